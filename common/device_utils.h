#pragma once
// Checks and error reporting shared by every export and flow.

#include <cstdint>
#include <string>

#include "host/nu_error.h"
#include "host/snap_info.h"

namespace AmazonCommonUtils {

// True when the exports may use the arguments; logs the first problem to the debug log.
bool CheckPassedInDevices(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util);

// Snapshot flags of the first device; 0 reads as SNAP_FLAG_EBS.
CNuError GetSnapshotFlagEx(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util,
                           int64_t& flags);

// Reports an error into a device record (logged at level 2 under `tag`, then
// SetDeviceError) and raises *failed when given.
void SetError(ZRSO::SnapInfo* device, int code, const char* tag, const char* message,
              bool* failed = nullptr);

// Reads and checks the application type (> 0); reports 62008 into the device otherwise.
CNuError GetAppTypeId(ZRSO::SnapInfo* device, int& appType, const std::string& tag);

// Splits a source-device string "/region/device" at its last "/".
void SplitSourceDeviceName(const std::string& source, std::string& region, std::string& device);

}  // namespace AmazonCommonUtils
