#pragma once
// Reads of the host's device record shared by mount, unmount, revert, deletion and reconcile,
// each into the fixed buffer size the host expects and always NUL-terminated; and the pauses
// and per-device clients those operations share.

#include <cstdint>
#include <memory>
#include <string>

#include "api/amazon_api_base.h"
#include "host/snap_info.h"

namespace RecordReads {

// A text value (metadata strings: 4096 bytes). False when the host read fails.
bool ReadValueBuffer(ZRSO::SnapInfo* device, int valueId, std::string& text);
// The snapshot device name (1024 bytes). False when the host read fails.
bool ReadSnapDevice(ZRSO::SnapInfo* device, std::string& name);
// The snapshot identifier (1024 bytes). False when the host read fails.
bool ReadSnapUUID(ZRSO::SnapInfo* device, std::string& uuid);
// The source device name (1024 bytes). False when the host read fails.
bool ReadSourceDevice(ZRSO::SnapInfo* device, std::string& name);

// Pauses between polls through the host's sleep (so tests can count them), on the poll
// clock that wait budgets read.
void SleepSeconds(int seconds);

// True when the flags ask for the RDS client.
bool IsRDS(int64_t flags);

// A client for `flags` holding the array's keys, the first device as logger and debug on;
// null when none could be made.
std::unique_ptr<AmazonAPIBase> NewClient(int64_t flags, const AmazonArrayInfo& array,
                                         ZRSO::SnapInfo* logger);

}  // namespace RecordReads
