// The tag list kept in the snapshot metadata ("key<$>value<,>..."). Tags read from any text
// must be written back to a text that reads as the same tags.
#include <cstddef>
#include <cstdint>

#include "common/snap_metadata.h"
#include "fuzz/fuzz_support.h"

namespace {

// ":" is written as "$", so a key or value holding "<:>" is written as the separator "<$>":
// a limit of the stored format, not something a reader can undo.
bool Writable(const std::map<std::string, std::string>& tags) {
    for (const auto& [key, value] : tags) {
        if (key.find("<:>") != std::string::npos || value.find("<:>") != std::string::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto tags = AmazonCommonUtils::StringToTags(zrsofuzz::AsText(data, size));
    if (!Writable(tags)) return 0;
    const std::string written = AmazonCommonUtils::TagsToString(tags);
    if (AmazonCommonUtils::StringToTags(written) != tags) {
        zrsofuzz::Fail("tags changed through a write and read");
    }
    return 0;
}
