// zrso_prepareDevices for EBS volumes and RDS resources: every device is checked before the
// job snaps it, and marked prepared.
#include <cstring>

#include "common/device_naming.h"
#include "common/device_utils.h"
#include "common/snap_metadata.h"
#include "entry/snapshot_jobs.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "host/zr_exception.h"

using namespace ZRSO;

namespace {

// Pause after each device that reached the prepared status, before the next device starts.
constexpr unsigned int kPauseAfterDeviceMs = 100;

// The transient options of an RDS device. Neither a missing nor an empty text is an error
// here: the record stays default (a DB instance).
AmazonSnapTransMetaInfo ReadOptionalTransientMetadata(ExportFrame& frame, SnapInfo* device,
                                                      const std::string& sourceDevice) {
    // The buffer is zeroed first, so a failed read or one that writes nothing leaves a zero-length
    // text, and the empty-metadata log below fires.
    char buffer[METADATA_BUFFER_SIZE];
    std::memset(buffer, 0, sizeof buffer);
    uint32_t length = sizeof buffer;
    int rc = device->GetValueBuffer(GET_VALUE_TRANSIENT_METADATA, buffer, &length);
    // Forces termination even when the host filled every byte, so the redaction and the parse
    // never read past the buffer.
    buffer[sizeof buffer - 1] = '\0';
    // Only the redacted copy is logged; the raw buffer is what gets parsed.
    const std::string shown = AmazonCommonUtils::RedactTransientSecrets(buffer);
    // A failed read is logged but not fatal: parsing still runs on whatever the buffer holds.
    if (rc != 0) {
        frame.Log(1, "Amazon Transient Metadata for device[%s] - Err[%s] not found",
                  sourceDevice.c_str(), shown.c_str());
    }
    // Default-constructed; the caller reads its instanceType to decide whether the service
    // pre-check runs for this device.
    AmazonSnapTransMetaInfo meta;
    if (!AmazonCommonUtils::ParseTransientSnapMetaData(buffer, meta) || buffer[0] == '\0') {
        frame.Log(1, "Empty Transient Metadata[%s] for device[%s]", shown.c_str(),
                  sourceDevice.c_str());
    }
    return meta;
}

// The proxy's volume behind the local device `sourceDevice`.
void ResolveProxyVolume(ExportFrame& frame, SnapInfo* device, const std::string& sourceDevice,
                        ObjectRequestInfo& r) {
    // Filled by DiscoverVolumes; only the region and the attached-volume list are used afterwards.
    std::string instanceId, zone, region;
    DeviceVolumeId attached;
    CNuError err = frame.Client().DiscoverVolumes(r, instanceId, attached, zone, region);
    // Fail ends the call, so a discovery error never reaches the local volume lookup.
    if (err.IsError()) {
        frame.Fail(device, SNAP_ERR_PREPARE, SNAP_STATUS_PREPARE_FAILED,
                   "Pre Snapshot discover failed - Err[" + err.AsString() + "]");
    }
    AmazonCommonUtils::AttachedVolume found;
    // Matches sourceDevice against the volumes the proxy reports. The empty-name check runs before
    // the error check, so a missing sd name is the failure reported when both apply.
    err = SnapshotJobSteps::ResolveLocalVolume(frame, sourceDevice, attached, found);
    if (found.sdDevice.empty()) {
        frame.Fail(device, SNAP_ERR_PREPARE, SNAP_STATUS_PREPARE_FAILED,
                   "Failed to get sd device name for [" + sourceDevice + "]");
    }
    if (err.IsError()) {
        frame.Fail(device, SNAP_ERR_PREPARE, SNAP_STATUS_PREPARE_FAILED,
                   "Failed to get device info for [" + sourceDevice + "][" + found.sdDevice + "]");
    }
    // The discovered region overrides the one split from the device name; the target region is set
    // only for an NVMe match, so other matches keep what SplitIntoRequest left there.
    r.sourceRegion = region;
    if (found.match == AmazonCommonUtils::AttachedVolumeMatch::NVME) r.targetRegion = region;
    // The proxy's volume id becomes both the source and the target of the request.
    r.sourceId = r.targetId = found.volumeId;
    r.attachDevice = found.attachDevice;
}

// Reads the app type and source name, fills the request, resolves the proxy volume on EBS runs,
// then runs the service pre-check unless the device is an RDS cluster. Any failure leaves by Fail
// or a throw, so the loop in RunPrepareDevices stops at this device.
void PrepareDevice(ExportFrame& frame, int index, bool rdsRun, bool ebsRun) {
    SnapInfo* device = frame.Device(index);
    ObjectRequestInfo r = frame.NewRequest(device);
    const int appType =
        SnapshotJobSteps::ReadAppType(frame, device, SNAP_ERR_PREPARE, SNAP_STATUS_PREPARE_FAILED);
    const std::string sourceDevice = frame.ReadSourceDevice(device, 0);
    frame.Log(1, "Source device[%d] name [%s] appTypeId [%d].", index, sourceDevice.c_str(),
              appType);
    SnapshotJobSteps::SplitIntoRequest(sourceDevice, r);

    AmazonSnapTransMetaInfo transient;
    // EBS-only runs skip the read, so the record stays default and every EBS device gets the
    // service check below.
    if (rdsRun) transient = ReadOptionalTransientMetadata(frame, device, sourceDevice);
    r.transMeta = transient;
    // Points the client at the region taken from the device name before any service call is made.
    frame.PointClient(r.sourceRegion);

    if (ebsRun) {
        // Virtual-server devices are not resolved against the proxy; they only gain the prepared
        // flag, ORed in so their other flags stay.
        if (appType != APP_TYPE_VIRTUAL_SERVER) {
            ResolveProxyVolume(frame, device, sourceDevice, r);
        } else {
            device->SetSnapFlagsEx(device->GetSnapFlagsEx() | SNAP_FLAG_VIRTUAL_SERVER_PREPARED);
        }
    }
    frame.Log(1, "region [%s] device [%s].", r.sourceRegion.c_str(), r.sourceId.c_str());

    // DB clusters have nothing to check before their snapshot.
    if (transient.instanceType == 0) {
        CNuError err = frame.Client().PrepareAmazonDeviceSnapshot(r);
        if (err.IsError()) {
            const std::string message = "Pre Snapshot dicover failed - Err[" + err.AsString() + "]";
            // The device gets the error and the failed status before the throw, so the host sees
            // the reason even though the exception ends the run.
            AmazonCommonUtils::SetError(device, SNAP_ERR_PREPARE, frame.Tag().c_str(),
                                        message.c_str());
            device->SetStatus(SNAP_STATUS_PREPARE_FAILED);
            throw ZrException(__PRETTY_FUNCTION__,
                              "PrepareAmazonDeviceSnapshot failed - Err[" + err.AsString() + "]",
                              __FILE__, __LINE__);
        }
    }
    // Reached only when no step above failed; counted before the status change and the pause.
    frame.CountSuccess();
    device->SetStatus(SNAP_STATUS_PREPARED);
    NUSLEEP(kPauseAfterDeviceMs);
}

}  // namespace

// Flows that RouteToFlow handles return their own result. Otherwise the RDS and EBS bits of the
// routed flags choose which steps PrepareDevice runs, and both may be set.
ResultCode RunPrepareDevices(const ExportSpec& spec, SnapInfo** devices, int16_t count,
                             ZROSUtil* util) {
    ExportFrame frame(spec, devices, count, util);
    int64_t flags = 0;
    ResultCode routed = RESULT_FAILURE;
    if (frame.RouteToFlow(FlowOp::Prepare, flags, routed)) return routed;
    const bool rdsRun = (flags & SNAP_FLAG_RDS) != 0;
    const bool ebsRun = (flags & SNAP_FLAG_EBS) != 0;
    return frame.Run([&] {
        // The engine is opened once, before any device, with the prepare-failed status for its own
        // failures.
        frame.OpenEngine(flags, SNAP_STATUS_PREPARE_FAILED);
        for (int i = 0; i < count; ++i) PrepareDevice(frame, i, rdsRun, ebsRun);
    });
}
