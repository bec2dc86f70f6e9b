/*
 * Runs the whole-array flows the cluster services share: prepare, snapshot, post-snapshot wait,
 * mount, unmount, delete and reconcile. Each flow is driven by a ClusterService, which supplies
 * the client factory, the log texts and hooks for each service. A flow that asks AWS first calls
 * Flow::Begin, which reads the run's array settings through the first device. It then walks the
 * devices in order: it reads each device's records, builds a request, makes a client for the
 * region concerned and calls the client's one-request operations. Each device's outcome is written
 * back as status flags and an error on the device. The number of devices that completed goes to
 * Summarize.
 */
#include "cluster/cluster_flows.h"

#include "cluster/cluster_service_support.h"
#include "common/array_settings.h"
#include "common/device_naming.h"
#include "common/device_utils.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "host/fx_string.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"

namespace AmazonClusterFlows {

namespace {

// For example, flowNamespace "X" and flow "SnapDevices" give the log tag "X::SnapDevices".
std::string TagOf(const ClusterService& service, const char* flow) {
    return std::string(service.flowNamespace) + "::" + flow;
}

bool IsOfService(const ClusterService& service, ZRSO::SnapInfo* device, const FlowLog& log) {
    // A device whose extended snap flags lack the service's bit is logged and skipped by delete
    // and reconcile, and it is never counted as completed.
    if ((device->GetSnapFlagsEx() & service.flag) != 0) return true;
    log("%s", service.notOfType);
    return false;
}

// What every flow that asks AWS opens with: its log, tagged for the flow, its first line and
// the run's array settings.
struct Flow {
    // devices[0] must exist, because the first device carries the log and the array settings for
    // the whole flow.
    Flow(const ClusterService& service, ZRSO::SnapInfo** devices, const char* name)
        : first(devices[0]), log(first, TagOf(service, name)) {}
    // An error (the run's array cannot be read) ends the flow.
    CNuError Begin(ZRSO::ZROSUtil* util) {
        log("Beginning Amazon SnapEngine");
        // These settings hold the host user name and password that prepare and snapshot sign with,
        // and the access and secret keys that the mount signs with.
        CNuError err = AmazonCommonUtils::GetArrayInfo(first, util, settings, log.Tag());
        if (err.IsError()) return err.Push(FXLOC);
        return CNuError();
    }
    ZRSO::SnapInfo* const first;
    const FlowLog log;
    AmazonArrayInfo settings;
};

// Each device's snapshot lives in its own array's account: that array's keys sign the requests
// about it, through a client of the service for `region`, with a request for the device.
struct DeviceClient {
    AmazonArrayInfo array;
    std::unique_ptr<AmazonAPIBase> client;
    ObjectRequestInfo r;
};
// NO_ARRAY: the device's array cannot be read (its error is set); NO_CLIENT: no client.
enum class Opened { OK, NO_ARRAY, NO_CLIENT };
// The device's own array is read first, because its host user name and password become the
// client's keys and the request copies that array, not the run's settings.
Opened OpenDeviceClient(const ClusterService& service, const Flow& flow, ZRSO::SnapInfo* device,
                        ZRSO::ZROSUtil* util, const std::string& region, DeviceClient& own) {
    // The read's error is dropped here. Each caller decides whether NO_ARRAY skips the device,
    // leaves it failed or counts it as unchecked.
    if (AmazonCommonUtils::GetArrayInfo(device, util, own.array, flow.log.Tag()).IsError()) {
        return Opened::NO_ARRAY;
    }
    own.client =
        service.newClient(flow.first, region, own.array.hostUserName, own.array.hostPassword);
    if (!own.client) return Opened::NO_CLIENT;
    own.r = NewRequest(own.array, device);
    return Opened::OK;
}

// What a flow reads of a device's records, in this order: its source cluster and region, its
// transient options (when `options` is given) and the snapshot name the host holds for it.
CNuError ReadDeviceRecords(ZRSO::SnapInfo* device, const FlowLog& log, std::string& cluster,
                           std::string& region, AmazonSnapTransMetaInfo* options,
                           std::string& snapshot) {
    // Each read runs only if the one before it succeeded, so the first failing read's error is
    // returned and later outputs keep their old values.
    CNuError err =
        AmazonCommonUtils::GetSourceDeviceNameAndRegion(device, cluster, region, log.Tag());
    if (err.Success() && options) {
        err = AmazonCommonUtils::GetAmazonSnapTransMetadataOptions(device, *options, log.Tag());
    }
    if (err.Success()) err = AmazonCommonUtils::GetSnapUUIDFromDevice(device, snapshot, log.Tag());
    return err;
}

// The snapshot AWS accepted for a device that failed is no backup the host will keep: it goes.
void DeleteFailedSnapshot(DeviceStep& step) {
    const char* snapshot = step.r.transMeta.snapUUID.c_str();
    CNuError err = step.client.DeleteAmazonDeviceSnapshot(step.r);
    // A NotFound error code means the snapshot is already gone, so only other delete failures are
    // logged.
    if (err.Success()) {
        step.log("Deleted snapshot [%s] of a device that failed", snapshot);
    } else if (AmazonClusterSupport::Value(step.r.response, AmazonClusterSupport::ERROR_CODE_PATH)
                   .find("NotFound") == std::string::npos) {
        step.log("Snapshot [%s] of a device that failed could not be deleted - Err[%s]", snapshot,
                 err.AsString().c_str());
    }
}

}  // namespace

void Fail(ZRSO::SnapInfo* device, int code, const FlowLog& log, const std::string& message) {
    AmazonCommonUtils::SetError(device, code, log.Tag().c_str(), message.c_str());
}

// ready is true only when the wait ended without error and the last poll read READY. A spent
// budget or a none state leaves it false, and err tells these apart.
CNuError AwaitSnapshot(DeviceStep& step, bool& ready) {
    ObjectRequestInfo& r = step.r;
    const std::string& snapshot = r.transMeta.snapUUID;
    CNuError err = WaitWhileInProgress(
        r, [&](ObjectRequestInfo& q) { return step.client.VerifyAmazonSnapShot(q); }, step.interval,
        [&] { step.log("Waiting for snapshot [%s] to be created", snapshot.c_str()); },
        std::string(step.service.kind) + " snapshot [" + snapshot + "]");
    ready = err.Success() && r.resultState == RESULT_STATE_READY;
    if (ready) {
        // The size is copied to the device only for a ready snapshot, the answer from which the
        // checker reads the size.
        step.device->SetSnapSize(r.transMeta.snapshotSize);
        step.log(" Snap [%s] [%s] Size [%lu] bytes creation completed.", snapshot.c_str(),
                 step.region.c_str(), static_cast<unsigned long>(r.transMeta.snapshotSize));
    }
    return err;
}

// Returns true only for a ready snapshot. Every other outcome records SNAP_ERR_SNAP on the device,
// with a text that tells the cases apart.
bool ReportSnapshot(DeviceStep& step, const CNuError& waited, bool ready) {
    const char* snapshot = step.r.transMeta.snapUUID.c_str();
    // The spent budget is tested before the general error case, because it is also an error and
    // its own message names what was awaited, its state and the time waited.
    if (AmazonCommonUtils::IsWaitBudgetSpent(waited)) {
        Fail(step.device, ZRSO::SNAP_ERR_SNAP, step.log, waited.Message());
    } else if (waited.IsError()) {
        Fail(step.device, ZRSO::SNAP_ERR_SNAP, step.log,
             FXString::Format(step.service.snap.verifyFailed, snapshot, step.cluster.c_str()));
    } else if (!ready) {
        Fail(step.device, ZRSO::SNAP_ERR_SNAP, step.log,
             FXString::Format(step.service.snap.missing, snapshot, step.cluster.c_str()));
    } else {
        step.device->SetStatus(ZRSO::SNAP_STATUS_SNAPPED);
        return true;
    }
    return false;
}

// Both regions are set to the step's region, and reservedStr1 carries the Name tag chosen for the
// snapshot.
AmazonSnapMetaInfo BaseSnapMeta(const DeviceStep& step) {
    const AmazonSnapTransMetaInfo& t = step.r.transMeta;
    AmazonSnapMetaInfo meta;
    meta.sourceRegion = step.region;
    meta.targetRegion = step.region;
    meta.sourceInstance = step.cluster;
    meta.snapUUID = t.snapUUID;
    meta.description = t.description;
    meta.reservedStr1 = t.nameTag;
    meta.contentId = t.contentId;
    meta.regionId = t.regionId;
    meta.opType = t.opType;
    meta.subclientId = t.subclientId;
    return meta;
}

// Sets the same pair of flags MapSnaps sets for a device already mapped, and records the mounted
// name as the device's snap device.
void MarkMapped(ZRSO::SnapInfo* device, const std::string& name) {
    device->SetStatus(ZRSO::SNAP_STATUS_MAPPED);
    device->SetStatus(ZRSO::SNAP_STATUS_MAP_COMPLETE);
    device->SetSnapDevice(name.c_str());
}

CNuError PrepareDevices(const ClusterService& service, ZRSO::SnapInfo** devices, int16_t count,
                        ZRSO::ZROSUtil* util) {
    Flow flow(service, devices, "PrepareDevices");
    CNuError err = flow.Begin(util);
    if (err.IsError()) return err.Push(FXLOC);
    const FlowLog& log = flow.log;

    for (int i = 0; i < count; ++i) {
        ZRSO::SnapInfo* device = devices[i];
        // The device starts out marked failed and is marked prepared only at the end of its
        // iteration, so any return before that leaves it failed.
        device->SetStatus(ZRSO::SNAP_STATUS_PREPARE_FAILED);
        std::string cluster, region;
        err = AmazonCommonUtils::GetSourceDeviceNameAndRegion(device, cluster, region, log.Tag());
        // A device whose records cannot be read ends the whole prepare, not just that device.
        if (err.IsError()) return err.Push(FXLOC);

        ObjectRequestInfo r = NewRequest(flow.settings, device);
        service.nameCluster(r, cluster);
        r.targetRegion = region;
        log("Index : [%d] Region [%s] Device [%s].", i, region.c_str(), cluster.c_str());
        auto client =
            service.newClient(flow.first, region, flow.settings.hostUserName,
                              flow.settings.hostPassword);
        if (!client) return ClientUnavailable(FXLOC);
        err = client->PrepareAmazonDeviceSnapshot(r);
        NUSLEEP(SHORT_PAUSE_MS);

        std::string text;
        if (err.IsError()) {
            text = FXString::Format(service.prepare.failed, err.AsString().c_str());
        } else if (r.resultState == RESULT_STATE_NONE) {
            // A cluster that is gone (or going, or failed) cannot be snapped: say so now, not
            // at the snapshot request. Only AWS's error answer says it does not exist.
            const bool gone =
                !AmazonClusterSupport::Value(r.response, AmazonClusterSupport::ERROR_CODE_PATH)
                     .empty();
            // A call that succeeds with state none is still a refusal. For example, cluster c1 in
            // us-east-1 with an AWS error code in the answer gives "cluster c1 not found at region
            // us-east-1"; without an error code, the text says the cluster's state cannot be
            // snapped.
            const std::string missing =
                gone ? FXString::Format("cluster %s not found at region %s", cluster.c_str(),
                                        region.c_str())
                     : FXString::Format(
                           "cluster %s at region %s is in a state that cannot be "
                           "snapped",
                           cluster.c_str(), region.c_str());
            text = FXString::Format(service.prepare.failed, missing.c_str());
        }
        if (!text.empty()) {
            // The first device that cannot be prepared ends the flow, and the devices after it are
            // not touched.
            Fail(device, ZRSO::SNAP_ERR_PREPARE, log, text);
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", text.c_str());
        }
        log(service.prepare.ready, cluster.c_str(), region.c_str());
        device->SetStatus(ZRSO::SNAP_STATUS_PREPARED);
    }
    return CNuError();
}

CNuError SnapDevices(const ClusterService& service, ZRSO::SnapInfo** devices, int16_t count,
                     ZRSO::ZROSUtil* util) {
    Flow flow(service, devices, "SnapDevices");
    CNuError err = flow.Begin(util);
    if (err.IsError()) return err.Push(FXLOC);
    const FlowLog& log = flow.log;
    // The poll interval is read once and used for every device of the flow.
    const int interval = PollIntervalSeconds();

    int completed = 0;
    // A flow that ends early leaves no device without a result, and a device it snapped
    // counts: the export then says "partial", not "nothing".
    auto endEarly = [&](int failing, CNuError failure) {
        const std::string reason = failure.AsString();
        // Each device after the failing one is marked failed with the reason. For example, with
        // count 4, failing 1 and completed 1, devices 2 and 3 get "Not attempted" and Summarize
        // returns the partial code for 1 of 4.
        for (int j = failing + 1; j < count; ++j) {
            devices[j]->SetStatus(ZRSO::SNAP_STATUS_SNAP_FAILED);
            Fail(devices[j], ZRSO::SNAP_ERR_SNAP, log,
                 "Not attempted: an earlier device failed - Err[" + reason + "]");
        }
        // With nothing completed, the failure that ended the flow is returned as it is.
        if (completed == 0) return failure;
        return Summarize(log, completed, count, service.snap.summary);
    };
    for (int i = 0; i < count; ++i) {
        ZRSO::SnapInfo* device = devices[i];
        device->SetStatus(ZRSO::SNAP_STATUS_SNAP_FAILED);
        std::string cluster, region, hostUUID;
        AmazonSnapTransMetaInfo options;
        err = ReadDeviceRecords(device, log, cluster, region, &options, hostUUID);
        if (err.Success() && options.snapUUID.empty()) {
            // Nothing to name the snapshot by: the host's UUID stays as it is.
            const std::string text =
                "Failed to take snapshot : Error [no snapshot name in the transient metadata "
                "of cluster [" +
                cluster + "]]";
            Fail(device, ZRSO::SNAP_ERR_SNAP, log, text);
            // stopAtRefusal chooses between skipping this device, which stays failed, and ending
            // the whole flow through endEarly.
            if (!service.snap.stopAtRefusal) continue;
            return endEarly(i, FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", text.c_str()));
        }
        if (err.Success()) {
            // The snapshot name from the options is written to the device before the request, so
            // the device holds the name the snapshot is created under.
            err = AmazonCommonUtils::SetSnapUUIDToDevice(device, options.snapUUID, log.Tag());
        }
        // A failed records read or name write ends the flow whatever stopAtRefusal says.
        if (err.IsError()) return endEarly(i, err.Push(FXLOC));
        // Default tags are derived from the host UUID only when the job gave no description.
        if (options.description.empty()) {
            SetDefaultTags(log, hostUUID, cluster, service.snap.sourceMarker, options);
        }

        ObjectRequestInfo r = NewRequest(flow.settings, device);
        r.transMeta = options;
        service.nameCluster(r, cluster);
        if (service.snap.logIndex) {
            log("Index : [%d] Region [%s] Device [%s].", i, region.c_str(), cluster.c_str());
        }
        auto client =
            service.newClient(flow.first, region, flow.settings.hostUserName,
                              flow.settings.hostPassword);
        if (!client) return ClientUnavailable(FXLOC);
        err = client->SnapAmazonDevice(r);
        if (err.IsError()) {
            std::string text =
                FXString::Format("Failed to take snapshot : Error [%s]", err.AsString().c_str());
            Fail(device, ZRSO::SNAP_ERR_SNAP, log, text);
            if (!service.snap.stopAtRefusal) continue;
            return endEarly(i, FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", text.c_str()));
        }
        if (options.opType == OP_TYPE_WAIT) NUSLEEP(SNAP_SETTLE_MS);

        DeviceStep step{service, log, device, *client, r, cluster, region, interval};
        // The service's finish hook decides whether the snapshot counts. When it does not, the
        // snapshot AWS accepted is deleted.
        if (service.snap.finish(step)) {
            ++completed;
            continue;
        }
        DeleteFailedSnapshot(step);
    }
    return Summarize(log, completed, count, service.snap.summary);
}

CNuError PostSnapDevices(const ClusterService& service, ZRSO::SnapInfo** devices, int16_t count,
                         ZRSO::ZROSUtil* util) {
    // When every snapshot was awaited at creation, the flow returns before Begin, so no settings
    // are read and no device status changes.
    Flow flow(service, devices, "PostSnapDevices");
    // Every snapshot was awaited when it was made: nothing is left to ask.
    if (service.snap.awaitsEverySnapshot) return CNuError();
    CNuError err = flow.Begin(util);
    if (err.IsError()) return err.Push(FXLOC);
    const FlowLog& log = flow.log;
    const int interval = PollIntervalSeconds();

    int completed = 0;
    for (int i = 0; i < count; ++i) {
        ZRSO::SnapInfo* device = devices[i];
        std::string cluster, region, snapshot;
        AmazonSnapTransMetaInfo options;
        err = ReadDeviceRecords(device, log, cluster, region, &options, snapshot);
        // Unreadable records fail just this device and the loop goes on, unlike prepare and
        // delete, which end the flow.
        if (err.IsError()) {
            device->SetStatus(ZRSO::SNAP_STATUS_SNAP_FAILED);
            continue;
        }
        if (options.opType == OP_TYPE_WAIT) {
            ++completed;  // awaited when it was made
            continue;
        }
        DeviceClient own;
        const Opened opened = OpenDeviceClient(service, flow, device, util, region, own);
        if (opened == Opened::NO_CLIENT) return ClientUnavailable(FXLOC);
        if (opened == Opened::NO_ARRAY) {
            device->SetStatus(ZRSO::SNAP_STATUS_SNAP_FAILED);
            continue;
        }
        auto& client = own.client;
        ObjectRequestInfo& r = own.r;
        r.transMeta = options;
        // The snapshot name comes from the host's device record and overrides any name the options
        // carried.
        r.transMeta.snapUUID = snapshot;
        service.nameCluster(r, cluster);
        log("Index : [%d] Region [%s] Device [%s] Snapshot [%s].", i, region.c_str(),
            cluster.c_str(), snapshot.c_str());

        DeviceStep step{service, log, device, *client, r, cluster, region, interval};
        bool ready = false;
        err = AwaitSnapshot(step, ready);
        if (ReportSnapshot(step, err, ready)) {
            ++completed;
            continue;
        }
        // A snapshot that is missing, failed its check or outlasted the budget is marked failed
        // and then deleted.
        device->SetStatus(ZRSO::SNAP_STATUS_SNAP_FAILED);
        DeleteFailedSnapshot(step);
    }
    return Summarize(log, completed, count, service.snap.summary);
}

CNuError MapSnaps(const ClusterService& service, ZRSO::SnapInfo** devices, int16_t count,
                  ZRSO::ZROSUtil* util) {
    Flow flow(service, devices, "MapSnaps");
    CNuError err = flow.Begin(util);
    if (err.IsError()) return err.Push(FXLOC);
    const FlowLog& log = flow.log;
    const int interval = PollIntervalSeconds();

    int completed = 0;
    for (int i = 0; i < count; ++i) {
        ZRSO::SnapInfo* device = devices[i];
        device->SetStatus(ZRSO::SNAP_STATUS_MAP_FAILED);
        std::string mapped;
        // A device that already names a snap device counts as completed without a request to AWS,
        // so a rerun does not restore it again.
        if (device->GetSnapDeviceString(mapped) && !mapped.empty()) {
            device->SetStatus(ZRSO::SNAP_STATUS_MAPPED);
            device->SetStatus(ZRSO::SNAP_STATUS_MAP_COMPLETE);
            log("SnapDeviceName is set. Return mapped = [%s]", mapped.c_str());
            ++completed;
            continue;
        }
        std::string cluster, region, hostUUID;
        AmazonSnapMetaInfo snapMeta;
        AmazonSnapTransMetaInfo options;
        err = AmazonCommonUtils::GetSourceDeviceNameAndRegion(device, cluster, region, log.Tag());
        if (err.Success()) err = AmazonCommonUtils::GetAmazonSnapInfo(device, snapMeta, log.Tag());
        // Failing to read the source records or the snapshot metadata ends the whole mount flow.
        if (err.IsError()) return err.Push(FXLOC);
        err = AmazonCommonUtils::GetAmazonSnapTransMetadataOptions(device, options, log.Tag());
        if (err.IsError()) {
            return err.Push(FXLOC,
                            "Failed to retrieve or parse AmazonTransientMetadata for device [%s]",
                            cluster.c_str());
        }
        err = AmazonCommonUtils::GetSnapUUIDFromDevice(device, hostUUID, log.Tag());
        if (err.IsError()) return err.Push(FXLOC);

        // The new cluster is named by the job's target instance.
        const std::string target = options.targetInstance;
        // The job's target region wins. For example, with an empty options.targetRegion and
        // snapMeta.targetRegion "eu-west-1", the restore goes to eu-west-1.
        const std::string targetRegion =
            options.targetRegion.empty() ? snapMeta.targetRegion : options.targetRegion;
        ObjectRequestInfo r = NewRequest(flow.settings, device);
        r.transMeta = options;
        service.nameCluster(r, target);
        r.targetRegion = targetRegion;
        r.transMeta.snapUUID = hostUUID;
        // Set when the host runs this mount as a restore test: the restore is tagged for it.
        r.restoreTestId = AmazonCommonUtils::GetRegKeyValue(AmazonCommonUtils::KEY_RESTORE_TEST_ID);
        // The optional hook sees the request and the snapshot metadata before any client exists,
        // so anything it sets goes into every request of this device.
        if (service.map.completeRequest) service.map.completeRequest(r, snapMeta);
        log("Index : [%d] Region [%s] Device [%s] ==> Region [%s] Device [%s]", i, region.c_str(),
            cluster.c_str(), targetRegion.c_str(), target.c_str());
        // Unlike the other flows, the mount signs with the run's access and secret keys, not a
        // host user name and password.
        auto client =
            service.newClient(flow.first, targetRegion, flow.settings.accessKey,
                              flow.settings.secretKey);
        if (!client) return ClientUnavailable(FXLOC);

        log(service.map.checkExists, target.c_str());
        err = client->ListAndVerifyAmazonDevices(r);
        if (err.IsError()) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log,
                 FXString::Format(service.map.listFailed, target.c_str(), hostUUID.c_str(),
                                  err.AsString().c_str()));
            continue;
        }
        // READY means a cluster of the target name already exists, so the device fails before any
        // restore is asked.
        if (r.resultState == RESULT_STATE_READY) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log,
                 FXString::Format(service.map.alreadyExists, hostUUID.c_str(), target.c_str()));
            continue;
        }
        log(service.map.doesNotExist, target.c_str());

        std::function<void()> onWaiting;
        // With no snapshotWaiting text, the wait polls silently.
        if (service.map.snapshotWaiting) {
            onWaiting = [&] { log(service.map.snapshotWaiting, hostUUID.c_str()); };
        }
        // The restore starts only once the snapshot has left the in-progress state. For example, a
        // snapshot that answers in progress three times is polled four times.
        err = WaitWhileInProgress(
            r, [&](ObjectRequestInfo& q) { return client->VerifyAmazonSnapShot(q); }, interval,
            onWaiting, std::string(service.kind) + " snapshot [" + hostUUID + "]");
        // The spent budget is tested first for its more specific message, as in ReportSnapshot.
        if (AmazonCommonUtils::IsWaitBudgetSpent(err)) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log, err.Message());
            continue;
        }
        if (err.IsError()) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log,
                 FXString::Format(service.map.describeFailed, hostUUID.c_str(), cluster.c_str()));
            continue;
        }
        if (r.resultState != RESULT_STATE_READY) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log,
                 FXString::Format(service.map.snapshotMissing, hostUUID.c_str(), cluster.c_str()));
            continue;
        }
        DeviceStep step{service, log, device, *client, r, cluster, region, interval};
        // Only a device whose restore hook returns true counts. The hook receives the target name
        // and region computed above.
        if (service.map.restore(step, target, targetRegion)) ++completed;
    }
    return Summarize(log, completed, count, service.map.summary);
}

CNuError UnMapSnaps(const ClusterService& service, ZRSO::SnapInfo** devices, int16_t count) {
    const FlowLog log(devices[0], TagOf(service, "UnMapSnaps"));
    log("Beginning Amazon SnapEngine");
    // A cluster created by a mount is the user's to keep: nothing is sent.
    for (int i = 0; i < count; ++i) devices[i]->SetStatus(ZRSO::SNAP_STATUS_UNMAPPED);
    return CNuError();
}

CNuError DeleteSnaps(const ClusterService& service, ZRSO::SnapInfo** devices, int16_t count,
                     ZRSO::ZROSUtil* util, int& completed) {
    // completed is reset before anything can fail, so an early Begin error reports zero.
    completed = 0;
    Flow flow(service, devices, "DeleteSnaps");
    CNuError err = flow.Begin(util);
    if (err.IsError()) return err.Push(FXLOC);
    const FlowLog& log = flow.log;

    // `completed` is kept current, so a flow that ends early still reports what it deleted.
    for (int i = 0; i < count; ++i) {
        ZRSO::SnapInfo* device = devices[i];
        // Skipped devices still count in count, so Summarize reports partial success whenever any
        // device belongs to another service.
        if (!IsOfService(service, device, log)) continue;
        device->SetStatus(ZRSO::SNAP_STATUS_DELETE_FAILED);
        std::string cluster, region, snapshot;
        err = ReadDeviceRecords(device, log, cluster, region, nullptr, snapshot);
        if (err.IsError()) return err.Push(FXLOC);
        DeviceClient own;
        const Opened opened = OpenDeviceClient(service, flow, device, util, region, own);
        if (opened == Opened::NO_CLIENT) return ClientUnavailable(FXLOC);
        // The device keeps its delete-failed status and is not counted.
        if (opened == Opened::NO_ARRAY) continue;
        auto& client = own.client;
        ObjectRequestInfo& r = own.r;
        r.transMeta.snapUUID = snapshot;
        if (service.remove.logIndex) {
            log("Index : [%d] Source Region [%s] Source Device [%s] Snapshot [%s].", i,
                region.c_str(), cluster.c_str(), snapshot.c_str());
        }

        // Describing first lets a missing snapshot count as deleted and keeps a snapshot still in
        // progress from being deleted.
        err = client->VerifyAmazonSnapShot(r);
        NUSLEEP(SHORT_PAUSE_MS);
        // A describe error does not stop the delete: the device gets the error text and the flow
        // falls through to the delete request.
        if (err.IsError()) {
            Fail(device, ZRSO::SNAP_ERR_DELETE, log,
                 FXString::Format("Could not verify Amazon Snapshot exists - Error [%s]",
                                  err.AsString().c_str()));
            log("Attempt to delete Snapshot [%s] in error state.", snapshot.c_str());
        } else if (r.resultState == RESULT_STATE_NONE && service.remove.failedSnapshot &&
                   service.remove.failedSnapshot(r)) {
            // A failed snapshot still exists (and is billed): it is deleted like any other.
            log("Attempt to delete Snapshot [%s] in error state.", snapshot.c_str());
        } else if (r.resultState == RESULT_STATE_NONE) {
            // A none state that the failedSnapshot hook does not claim means the snapshot is gone,
            // so the device succeeds without a delete request.
            ++completed;
            device->SetStatus(ZRSO::SNAP_STATUS_DELETED);
            log("Snapshot [%s] does not exist on the account. Marking deletion as successful",
                snapshot.c_str());
            continue;
        } else if (r.resultState == RESULT_STATE_IN_PROGRESS) {
            // A snapshot still in progress is left alone and the device fails. A ready snapshot,
            // or any other state, goes on to the delete.
            Fail(device, ZRSO::SNAP_ERR_DELETE, log,
                 FXString::Format(service.remove.notFinished, snapshot.c_str(), cluster.c_str()));
            device->SetStatus(ZRSO::SNAP_STATUS_DELETE_FAILED);
            continue;
        }

        err = client->DeleteAmazonDeviceSnapshot(r);
        NUSLEEP(SHORT_PAUSE_MS);
        if (err.IsError()) {
            Fail(device, ZRSO::SNAP_ERR_DELETE, log,
                 FXString::Format("Delete Amazon Snapshot failed - Err[%s]",
                                  err.AsString().c_str()));
            continue;
        }
        log(service.remove.deleted, snapshot.c_str());
        device->SetStatus(ZRSO::SNAP_STATUS_DELETED);
        ++completed;
    }
    return Summarize(log, completed, count, service.remove.summary);
}

CNuError ReconcileSnaps(const ClusterService& service, ZRSO::SnapInfo** devices, int16_t count,
                        ZRSO::ZROSUtil* util, int& completed) {
    // completed counts devices marked externally deleted, not devices checked.
    completed = 0;
    Flow flow(service, devices, "ReconcileSnaps");
    CNuError err = flow.Begin(util);
    if (err.IsError()) return err.Push(FXLOC);
    const FlowLog& log = flow.log;

    int unchecked = 0;  // snapshots AWS could not be asked about
    for (int i = 0; i < count; ++i) {
        ZRSO::SnapInfo* device = devices[i];
        if (!IsOfService(service, device, log)) continue;
        std::string cluster, region, snapshot;
        AmazonSnapMetaInfo snapMeta;
        const bool inSnapshotRegion = service.reconcile.inSnapshotRegion;
        err = AmazonCommonUtils::GetSourceDeviceNameAndRegion(device, cluster, region, log.Tag());
        // With inSnapshotRegion, the snapshot metadata is also read, because AWS is then asked in
        // the snapshot's target region instead of the source cluster's region.
        if (err.Success() && inSnapshotRegion)
            err = AmazonCommonUtils::GetAmazonSnapInfo(device, snapMeta, log.Tag());
        if (err.Success())
            err = AmazonCommonUtils::GetSnapUUIDFromDevice(device, snapshot, log.Tag());
        if (err.IsError()) return err.Push(FXLOC);
        if (inSnapshotRegion) {
            log("Index : [%d] Source Region [%s] Source Device [%s] Snapshot [%s]", i,
                snapMeta.targetRegion.c_str(), cluster.c_str(), snapshot.c_str());
        }

        DeviceClient own;
        const Opened opened = OpenDeviceClient(
            service, flow, device, util, inSnapshotRegion ? snapMeta.targetRegion : region, own);
        if (opened == Opened::NO_CLIENT) return ClientUnavailable(FXLOC);
        if (opened == Opened::NO_ARRAY) {
            // A device whose array cannot be read is counted as unchecked.
            ++unchecked;
            continue;
        }
        auto& client = own.client;
        ObjectRequestInfo& r = own.r;
        r.transMeta.snapUUID = snapshot;
        err = client->ReconcileAmazonDeviceSnapshot(r);
        NUSLEEP(SHORT_PAUSE_MS);
        if (err.IsError()) {
            ++unchecked;
            log(service.reconcile.failed, snapshot.c_str(), cluster.c_str());
        } else if (r.resultState == RESULT_STATE_NONE) {
            // Only a none state marks the device externally deleted; any other state leaves it
            // untouched.
            ++completed;
            device->SetStatus(ZRSO::SNAP_STATUS_EXTERNALLY_DELETED);
            log("Snap [%s] does not exist on the account.. marking Externally deleted.",
                snapshot.c_str());
        }
    }
    // A run that could check nothing is no proof that every snapshot exists.
    if (completed == 0 && unchecked > 0) {
        // For example, 0 marked and 3 unchecked ends with "Could not check [3] snapshots".
        log("End Reconcile with errors. Snapshots not checked [%d]", unchecked);
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Could not check [%d] snapshots", unchecked);
    }
    // With 2 marked and 1 unchecked, this returns the partial code naming 2; with none marked and
    // none unchecked, it returns success.
    return SummarizeReconcile(log, completed);
}

}  // namespace AmazonClusterFlows
