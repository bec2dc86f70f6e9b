/*
 * Checks the arguments passed to the exports, reads the first device's snapshot flags and
 * application type, and splits "/region/device" source strings. The functions keep no state.
 * SetError is how failures get written into a device record; GetAppTypeId uses it before returning
 * its error.
 */
#include "common/device_utils.h"

#include "host/ev_debug.h"
#include "host/snap_constants.h"

namespace AmazonCommonUtils {

bool CheckPassedInDevices(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util) {
    const char* fn = "AmazonUtils::checkPassedInDevices";
    // The checks run in order (count, list and first entry, util, every entry), and only the first
    // problem found is logged.
    if (count < 1) {
        EvDebug::DebugLvl(fn, -1, "Device count[%d] not valid", count);
        return false;
    }
    if (devices == nullptr || devices[0] == nullptr) {
        EvDebug::DebugLvl(fn, -1, "Device list is null");
        return false;
    }
    if (util == nullptr) {
        EvDebug::DebugLvl(fn, -1, "Snap Util object is null");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (devices[i] == nullptr) {
            EvDebug::DebugLvl(fn, -1, "Invalid SnapInfo pointer.");
            return false;
        }
    }
    return true;
}

CNuError GetSnapshotFlagEx(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil*,
                           int64_t& flags) {
    if (count <= 0) return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Device count[%d] not valid", count);
    if (devices == nullptr || devices[0] == nullptr) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Invalid SnapInfo pointer.");
    }
    flags = devices[0]->GetSnapFlagsEx();
    // No flags set means the device is handled as EBS.
    if (flags == 0) flags = ZRSO::SNAP_FLAG_EBS;
    return CNuError();
}

void SetError(ZRSO::SnapInfo* device, int code, const char* tag, const char* message,
              bool* failed) {
    // Nothing is recorded without a device, tag and message, but *failed is still raised.
    if (device && message && tag) {
        device->Log(2, tag, "%s", message);
        device->SetDeviceError(code, message);
    }
    if (failed) *failed = true;
}

CNuError GetAppTypeId(ZRSO::SnapInfo* device, int& appType, const std::string& tag) {
    int value = 0;
    // A null device gives rc -1, so it fails the check, and SetError then records nothing.
    int rc = device ? device->GetValueInt(ZRSO::GET_VALUE_APP_TYPE, &value) : -1;
    if (rc != 0 || value < 1) {
        CNuError err = FXErrorUtil::ErrorErrNo(
            FXLOC, -1, "Failed to fetch the apptype from ZRSO SnapInfo [%d]", value);
        SetError(device, ZRSO::SNAP_ERR_PREPARE, tag.c_str(), err.Message().c_str());
        return err;
    }
    appType = value;
    return CNuError();
}

void SplitSourceDeviceName(const std::string& source, std::string& region, std::string& device) {
    size_t last = source.rfind('/');
    if (last == std::string::npos) {
        region.clear();
        device = source;
        return;
    }
    // "/us-east-1/sdf" has last = 10, so region is "us-east-1" and device is "sdf". For "/sdf"
    // (last = 0) the guard leaves region empty.
    region = last >= 1 ? source.substr(1, last - 1) : std::string();
    device = source.substr(last + 1);
}

}  // namespace AmazonCommonUtils
