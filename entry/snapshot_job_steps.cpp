/*
 * Shared device steps for the snapshot job operations. They read a device's app type, transient
 * metadata and default UUID from the host's SnapInfo, store a UUID, fill a request from a source
 * device name, poll a snapshot until it leaves the in-progress state, and find the attached volume
 * behind a local device. Each failure is reported through the frame's Fail with the device's error
 * code and status.
 */
#include <cstring>

#include "common/device_utils.h"
#include "common/snap_metadata.h"
#include "common/utf8_text.h"
#include "common/wait_budget.h"
#include "entry/snapshot_jobs.h"
#include "host/fx_string.h"
#include "host/snap_constants.h"

namespace SnapshotJobSteps {

int ReadAppType(ExportFrame& frame, ZRSO::SnapInfo* device, int code, int status) {
    int appType = 0;
    // Both a failed call and a value below 1 fail the device; a failed call leaves appType at 0.
    if (device->GetValueInt(ZRSO::GET_VALUE_APP_TYPE, &appType) != 0 || appType < 1) {
        frame.Fail(
            device, code, status,
            FXString::Format("Failed to fetch the apptype from ZRSO SnapInfo [%d]", appType));
    }
    return appType;
}

AmazonSnapTransMetaInfo ReadTransientMetadata(ExportFrame& frame, ZRSO::SnapInfo* device,
                                              const std::string& sourceDevice) {
    char buffer[ZRSO::METADATA_BUFFER_SIZE];
    std::memset(buffer, 0, sizeof buffer);
    // Passed in as the buffer's capacity; the host may write the length it used.
    uint32_t length = sizeof buffer;
    int rc = device->GetValueBuffer(ZRSO::GET_VALUE_TRANSIENT_METADATA, buffer, &length);
    // Forced termination: the host may fill every byte without a terminator.
    buffer[sizeof buffer - 1] = '\0';
    // The transient text may carry a target account's secret key: never repeat it as is.
    const std::string shown = AmazonCommonUtils::RedactTransientSecrets(buffer);
    // The error message uses only the redacted text, never the raw buffer.
    if (rc != 0) {
        frame.Fail(device, ZRSO::SNAP_ERR_SNAP, ZRSO::SNAP_STATUS_SNAP_FAILED,
                   "Failed to get Amazon Transient Metadata for device[" + sourceDevice +
                       "] - Err[" + shown + "]");
    }
    // A successful call can still return an empty text, which also fails the device.
    if (buffer[0] == '\0') {
        frame.Fail(device, ZRSO::SNAP_ERR_SNAP, ZRSO::SNAP_STATUS_SNAP_FAILED,
                   "Failed to get Amazon Transient Metadata for device[" + sourceDevice + "]");
    }
    AmazonSnapTransMetaInfo meta;
    // Parsing needs the raw text, secrets included; only the messages use the redacted copy.
    if (!AmazonCommonUtils::ParseTransientSnapMetaData(buffer, meta)) {
        frame.Fail(
            device, ZRSO::SNAP_ERR_SNAP, ZRSO::SNAP_STATUS_SNAP_FAILED,
            "Failed to parse Transient Metadata[" + shown + "] for device[" + sourceDevice + "]");
    }
    return meta;
}

std::string ReadDefaultUUID(ExportFrame& frame, ZRSO::SnapInfo* device) {
    char buffer[ZRSO::UUID_BUFFER_SIZE];
    std::memset(buffer, 0, sizeof buffer);
    uint16_t length = sizeof buffer;
    if (device->GetSnapUUID(buffer, &length) != 0) {
        frame.Fail(device, ZRSO::SNAP_ERR_SNAP, 0, "Unable to get default snapshot UUID.");
    }
    // Terminated after the call, since the host may fill the whole buffer.
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

int StoreSnapUUID(ZRSO::SnapInfo* device, const std::string& uuid) {
    // Cut on a character boundary: half a character would make the host's record invalid text.
    return device->SetSnapUUID(Utf8Text::Prefix(uuid, ZRSO::UUID_BUFFER_SIZE - 1).c_str());
}

void SplitIntoRequest(const std::string& sourceDevice, ObjectRequestInfo& r) {
    std::string region, name;
    AmazonCommonUtils::SplitSourceDeviceName(sourceDevice, region, name);
    // The snapshot stays in place, so source and target share one region and name.
    r.sourceRegion = r.targetRegion = region;
    r.sourceId = r.targetId = name;
}

CNuError AwaitSnapshot(AmazonAPIBase& client, ObjectRequestInfo& r, int pollSeconds) {
    // Made once before the loop, so it bounds the whole wait and not each poll.
    const AmazonCommonUtils::WaitBudget budget;
    for (;;) {
        // Reset so that a state left from the previous answer is not read as still pending.
        r.resultState = RESULT_STATE_NONE;
        CNuError err = client.VerifyAmazonSnapShot(r);
        // Any state other than in progress ends the wait with the call's result, success included.
        if (err.IsError() || r.resultState != RESULT_STATE_IN_PROGRESS) return err;
        if (budget.Spent()) {
            return budget.Error(FXLOC, "snapshot [" + r.snapshotId + "]",
                                AmazonCommonUtils::WaitStateOf(r));
        }
        budget.SleepSeconds(pollSeconds);
    }
}

CNuError ResolveLocalVolume(ExportFrame& frame, const std::string& sourceDevice,
                            const DeviceVolumeId& attached,
                            AmazonCommonUtils::AttachedVolume& found) {
    AmazonCommonUtils::AttachedVolumeOptions options;
    options.firstTryFormat = "Source device[%s] name [%s] volume id [%s].";
    return AmazonCommonUtils::ResolveAttachedVolume(sourceDevice, attached, found, frame.First(),
                                                    frame.Tag(), options);
}

}  // namespace SnapshotJobSteps
