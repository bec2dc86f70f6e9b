#pragma once
// What the first bytes of a restored disk say it holds: a partition table or a known
// filesystem or volume signature. A restored volume that reads back with one of these is
// very likely the data the snapshot was taken of.

#include <cstddef>
#include <string>

namespace zrsohost {

// How much of a device the restore test reads.
constexpr size_t kSignatureReadBytes = 1 << 20;

// The name of the first signature found in `data` ("GPT partition table", "ext4
// filesystem", "XFS filesystem", ...); empty when there is none (a blank or unknown disk).
std::string DetectBlockSignature(const unsigned char* data, size_t size);

}  // namespace zrsohost
