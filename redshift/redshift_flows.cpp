// Whole-array flows of Redshift devices: each device is one cluster, named in its source
// device as "/<region>/<cluster>". One client per device; host-record failures end the flow,
// AWS failures mark the device (except in prepare and at the snapshot request).
#include "redshift/redshift_flows.h"

#include "common/array_settings.h"
#include "common/device_naming.h"
#include "common/device_utils.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "host/fx_string.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "redshift/amazon_api_redshift.h"
#include "redshift/cluster_flow_support.h"

using namespace AmazonClusterFlows;
using AmazonCommonUtils::SetError;

namespace AmazonRedshift {

namespace {

constexpr const char* kSourceMarker = "_Source_Redshift_";

const SummaryTexts kSnapSummary = {
    "Ending Snap with errors", "Could not snap any Redshift Clusters",
    "Ending Snap with partial errors. Successfully snapped [%d] redshift clusters out [%d]",
    "Ending Snap with partial Errors", "End Snap success"};
const SummaryTexts kMapSummary = {
    "End Map with errors", "Could not map any Redshift Cluster Snapshots",
    "End Map with partial errors", "Ending Map with partial Errors", "End Map success"};
const SummaryTexts kDeleteSummary = {
    "End Delete Snaps with errors", "Could not delete any Redshift Cluster Snapshots",
    "End Delete Snaps with partial errors", "Ending Delete Snaps with partial Errors",
    "End Delete Snaps success"};

using Client = std::unique_ptr<AmazonAPIRedshift>;

Client ClientFor(ZRSO::SnapInfo* first, const std::string& region, const std::string& key,
                 const std::string& secret) {
    return NewClient<AmazonAPIRedshift>(first, region, key, secret);
}

void Fail(ZRSO::SnapInfo* device, int code, const FlowLog& log, const std::string& message) {
    SetError(device, code, log.Tag().c_str(), message.c_str());
}

}  // namespace

CNuError PrepareDevices(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util) {
    ZRSO::SnapInfo* first = devices[0];
    const FlowLog log(first, "AmazonRedshift::PrepareDevices");
    log("Beginning Amazon SnapEngine");
    AmazonArrayInfo settings;
    CNuError err = AmazonCommonUtils::GetArrayInfo(first, util, settings, log.Tag());
    if (err.IsError()) return err.Push(FXLOC);

    for (int i = 0; i < count; ++i) {
        ZRSO::SnapInfo* device = devices[i];
        device->SetStatus(ZRSO::SNAP_STATUS_PREPARE_FAILED);
        std::string cluster, region;
        err = AmazonCommonUtils::GetSourceDeviceNameAndRegion(device, cluster, region, log.Tag());
        if (err.IsError()) return err.Push(FXLOC);

        ObjectRequestInfo r = NewRequest(settings, device);
        r.targetId = cluster;
        r.targetRegion = region;
        log("Index : [%d] Region [%s] Device [%s].", i, region.c_str(), cluster.c_str());
        Client client = ClientFor(first, region, settings.hostUserName, settings.hostPassword);
        if (!client) return ClientUnavailable(FXLOC);
        err = client->PrepareAmazonDeviceSnapshot(r);
        NUSLEEP(SHORT_PAUSE_MS);

        std::string text;
        if (err.IsError()) {
            text = FXString::Format("Pre-snapshot dicover redshift instance failed - Error : [%s]",
                                    err.AsString().c_str());
        } else if (r.resultState == RESULT_STATE_NONE) {
            // A cluster that is gone (or going) cannot be snapped: say so now, not at the
            // snapshot request.
            text = FXString::Format(
                "Pre-snapshot dicover redshift instance failed - Error : [cluster %s not found "
                "at region %s]",
                cluster.c_str(), region.c_str());
        }
        if (!text.empty()) {
            Fail(device, ZRSO::SNAP_ERR_PREPARE, log, text);
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", text.c_str());
        }
        log("Amazon Redshift cluster [%s] , Region [%s] is ready for snap", cluster.c_str(),
            region.c_str());
        device->SetStatus(ZRSO::SNAP_STATUS_PREPARED);
    }
    return CNuError();
}

CNuError SnapDevices(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util) {
    ZRSO::SnapInfo* first = devices[0];
    const FlowLog log(first, "AmazonRedshift::SnapDevices");
    log("Beginning Amazon SnapEngine");
    AmazonArrayInfo settings;
    CNuError err = AmazonCommonUtils::GetArrayInfo(first, util, settings, log.Tag());
    if (err.IsError()) return err.Push(FXLOC);
    const int interval = PollIntervalSeconds();

    int completed = 0;
    for (int i = 0; i < count; ++i) {
        ZRSO::SnapInfo* device = devices[i];
        device->SetStatus(ZRSO::SNAP_STATUS_SNAP_FAILED);
        std::string cluster, region, hostUUID;
        AmazonSnapTransMetaInfo options;
        err = AmazonCommonUtils::GetSourceDeviceNameAndRegion(device, cluster, region, log.Tag());
        if (err.Success()) {
            err = AmazonCommonUtils::GetAmazonSnapTransMetadataOptions(device, options, log.Tag());
        }
        if (err.Success())
            err = AmazonCommonUtils::GetSnapUUIDFromDevice(device, hostUUID, log.Tag());
        if (err.Success()) {
            err = AmazonCommonUtils::SetSnapUUIDToDevice(device, options.snapUUID, log.Tag());
        }
        if (err.IsError()) return err.Push(FXLOC);
        if (options.description.empty()) {
            SetDefaultTags(log, hostUUID, cluster, kSourceMarker, options);
        }

        ObjectRequestInfo r = NewRequest(settings, device);
        r.targetId = cluster;
        r.transMeta = options;
        const std::string& snapshot = r.transMeta.snapUUID;
        log("Index : [%d] Region [%s] Device [%s].", i, region.c_str(), cluster.c_str());
        Client client = ClientFor(first, region, settings.hostUserName, settings.hostPassword);
        if (!client) return ClientUnavailable(FXLOC);
        err = client->SnapAmazonDevice(r);
        if (err.IsError()) {
            std::string text =
                FXString::Format("Failed to take snapshot : Error [%s]", err.AsString().c_str());
            Fail(device, ZRSO::SNAP_ERR_SNAP, log, text);
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", text.c_str());
        }
        const bool wait = options.opType == OP_TYPE_WAIT;
        if (wait) NUSLEEP(SNAP_SETTLE_MS);

        AmazonSnapMetaInfo meta;
        meta.sourceRegion = region;
        meta.targetRegion = region;
        meta.sourceInstance = cluster;
        meta.snapUUID = snapshot;
        meta.description = r.transMeta.description;
        meta.reservedStr1 = r.transMeta.nameTag;
        meta.contentId = options.contentId;
        meta.regionId = options.regionId;
        meta.opType = options.opType;
        meta.subclientId = options.subclientId;
        std::string metaText;
        AmazonCommonUtils::FormatSnapMetaData(meta, metaText);
        log("Snap Metadata [%s]", metaText.c_str());
        device->SetValueString(ZRSO::GET_VALUE_SNAP_METADATA, metaText.c_str());

        if (!wait) {
            device->SetStatus(ZRSO::SNAP_STATUS_SNAPPED);
            ++completed;
            continue;
        }
        log("Snap UUID set as [%s]", snapshot.c_str());
        log("Snap UUID Metadata updated as [%s]", metaText.c_str());
        err = WaitWhileInProgress(
            r, [&](ObjectRequestInfo& q) { return client->VerifyAmazonSnapShot(q); }, interval,
            [&] { log("Waiting for snapshot [%s] to be created", snapshot.c_str()); },
            "Redshift snapshot [" + snapshot + "]");
        if (AmazonCommonUtils::IsWaitBudgetSpent(err)) {
            Fail(device, ZRSO::SNAP_ERR_SNAP, log, err.Message());
        } else if (err.IsError()) {
            Fail(device, ZRSO::SNAP_ERR_SNAP, log,
                 FXString::Format("Error in Verifying Amazon Snapshot [%s]  Redshift Cluster [%s]",
                                  snapshot.c_str(), cluster.c_str()));
        } else if (r.resultState == RESULT_STATE_READY) {
            device->SetSnapSize(r.transMeta.snapshotSize);
            log(" Snap [%s] [%s] Size [%lu] bytes creation completed.", snapshot.c_str(),
                region.c_str(), static_cast<unsigned long>(r.transMeta.snapshotSize));
            device->SetStatus(ZRSO::SNAP_STATUS_SNAPPED);
            ++completed;
        } else {
            Fail(device, ZRSO::SNAP_ERR_SNAP, log,
                 FXString::Format("Error: Snapshot with given name doesnt exist for amazon "
                                  "account. Snapshot [%s] Redshift Cluster [%s]",
                                  snapshot.c_str(), cluster.c_str()));
        }
    }
    return Summarize(log, completed, count, kSnapSummary);
}

CNuError MapSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util) {
    ZRSO::SnapInfo* first = devices[0];
    const FlowLog log(first, "AmazonRedshift::MapSnaps");
    log("Beginning Amazon SnapEngine");
    AmazonArrayInfo settings;
    CNuError err = AmazonCommonUtils::GetArrayInfo(first, util, settings, log.Tag());
    if (err.IsError()) return err.Push(FXLOC);
    const int interval = PollIntervalSeconds();

    int completed = 0;
    for (int i = 0; i < count; ++i) {
        ZRSO::SnapInfo* device = devices[i];
        device->SetStatus(ZRSO::SNAP_STATUS_MAP_FAILED);
        std::string mapped;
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
        if (err.IsError()) return err.Push(FXLOC);
        err = AmazonCommonUtils::GetAmazonSnapTransMetadataOptions(device, options, log.Tag());
        if (err.IsError()) {
            return err.Push(FXLOC,
                            "Failed to retrieve or parse AmazonTransientMetadata for device [%s]",
                            cluster.c_str());
        }
        err = AmazonCommonUtils::GetSnapUUIDFromDevice(device, hostUUID, log.Tag());
        if (err.IsError()) return err.Push(FXLOC);

        ObjectRequestInfo r = NewRequest(settings, device);
        r.transMeta = options;
        r.targetId = options.targetInstance;
        r.targetRegion =
            options.targetRegion.empty() ? snapMeta.targetRegion : options.targetRegion;
        r.transMeta.snapUUID = hostUUID;
        const std::string target = r.targetId, targetRegion = r.targetRegion;
        log("Index : [%d] Region [%s] Device [%s] ==> Region [%s] Device [%s]", i, region.c_str(),
            cluster.c_str(), targetRegion.c_str(), target.c_str());
        Client client = ClientFor(first, targetRegion, settings.accessKey, settings.secretKey);
        if (!client) return ClientUnavailable(FXLOC);

        log("Check whether the redshift cluster exists : [%s]", target.c_str());
        err = client->ListAndVerifyAmazonDevices(r);
        if (err.IsError()) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log,
                 FXString::Format("Error while listing redshift cluster [%s]. snapshot : [%s]. "
                                  "Error [%s]",
                                  target.c_str(), hostUUID.c_str(), err.AsString().c_str()));
            continue;
        }
        if (r.resultState == RESULT_STATE_READY) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log,
                 FXString::Format("Error: Amazon Instance already exists. Input Snapshot : [%s] "
                                  "Redshift Cluster [%s]",
                                  hostUUID.c_str(), target.c_str()));
            continue;
        }
        log("Redshift cluster does not exist : [%s]", target.c_str());

        err = WaitWhileInProgress(
            r, [&](ObjectRequestInfo& q) { return client->VerifyAmazonSnapShot(q); }, interval,
            nullptr, "Redshift snapshot [" + hostUUID + "]");
        if (AmazonCommonUtils::IsWaitBudgetSpent(err)) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log, err.Message());
            continue;
        }
        if (err.IsError()) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log,
                 FXString::Format("Error while describing snapshot [%s]. Redshift Cluster : [%s]",
                                  hostUUID.c_str(), cluster.c_str()));
            continue;
        }
        if (r.resultState != RESULT_STATE_READY) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log,
                 FXString::Format("Error: Snapshot with given name [%s] doesnt exist for Redshift "
                                  "Cluster [%s]",
                                  hostUUID.c_str(), cluster.c_str()));
            continue;
        }
        log(" Snapshot [%s] [%s] ready to map.", hostUUID.c_str(), cluster.c_str());

        err = client->MapAmazonDeviceSnapshot(r);
        NUSLEEP(SHORT_PAUSE_MS);
        if (err.IsError()) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log,
                 FXString::Format("Redshift Cluster Restore failed - Error : [%s]",
                                  err.AsString().c_str()));
            continue;
        }

        if (options.opType != OP_TYPE_WAIT) {
            const std::string name =
                FXString::Format("%s/%s", targetRegion.c_str(), target.c_str());
            device->SetStatus(ZRSO::SNAP_STATUS_MAPPED);
            device->SetStatus(ZRSO::SNAP_STATUS_MAP_COMPLETE);
            device->SetSnapDevice(name.c_str());
            log("SnapDeviceName = [%s]", name.c_str());
            ++completed;
            continue;
        }
        err = WaitWhileInProgress(
            r, [&](ObjectRequestInfo& q) { return client->ListAndVerifyAmazonDevices(q); },
            interval,
            [&] {
                log("The Redshift cluster [%s] [%s] is still in creating state ",
                    targetRegion.c_str(), target.c_str());
            },
            "Redshift cluster [" + target + "]");
        if (AmazonCommonUtils::IsWaitBudgetSpent(err)) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log, err.Message());
        } else if (err.Success() && r.resultState == RESULT_STATE_READY) {
            const std::string name =
                FXString::Format("/%s/%s", targetRegion.c_str(), target.c_str());
            device->SetStatus(ZRSO::SNAP_STATUS_MAPPED);
            device->SetStatus(ZRSO::SNAP_STATUS_MAP_COMPLETE);
            device->SetSnapDevice(name.c_str());
            log(" Device [%s] [%s] is mapped with snap device name [%s]", targetRegion.c_str(),
                target.c_str(), name.c_str());
            ++completed;
        }
    }
    return Summarize(log, completed, count, kMapSummary);
}

CNuError UnMapSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil*) {
    const FlowLog log(devices[0], "AmazonRedshift::UnMapSnaps");
    log("Beginning Amazon SnapEngine");
    // A cluster created by a mount is the user's to keep: nothing is sent.
    for (int i = 0; i < count; ++i) devices[i]->SetStatus(ZRSO::SNAP_STATUS_UNMAPPED);
    return CNuError();
}

CNuError DeleteSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util,
                     int& completed) {
    completed = 0;
    ZRSO::SnapInfo* first = devices[0];
    const FlowLog log(first, "AmazonRedshift::DeleteSnaps");
    log("Beginning Amazon SnapEngine");
    AmazonArrayInfo settings;
    CNuError err = AmazonCommonUtils::GetArrayInfo(first, util, settings, log.Tag());
    if (err.IsError()) return err.Push(FXLOC);

    // `completed` is kept current, so a flow that ends early still reports what it deleted.
    for (int i = 0; i < count; ++i) {
        ZRSO::SnapInfo* device = devices[i];
        if ((device->GetSnapFlagsEx() & ZRSO::SNAP_FLAG_REDSHIFT) == 0) {
            log("Device is not of type Amazon Redshift. Skipping it");
            continue;
        }
        device->SetStatus(ZRSO::SNAP_STATUS_DELETE_FAILED);
        std::string cluster, region, snapshot;
        err = AmazonCommonUtils::GetSourceDeviceNameAndRegion(device, cluster, region, log.Tag());
        if (err.Success())
            err = AmazonCommonUtils::GetSnapUUIDFromDevice(device, snapshot, log.Tag());
        if (err.IsError()) return err.Push(FXLOC);

        Client client = ClientFor(first, region, settings.hostUserName, settings.hostPassword);
        if (!client) return ClientUnavailable(FXLOC);
        ObjectRequestInfo r = NewRequest(settings, device);
        r.transMeta.snapUUID = snapshot;
        log("Index : [%d] Source Region [%s] Source Device [%s] Snapshot [%s].", i, region.c_str(),
            cluster.c_str(), snapshot.c_str());

        err = client->VerifyAmazonSnapShot(r);
        NUSLEEP(SHORT_PAUSE_MS);
        if (err.IsError()) {
            Fail(device, ZRSO::SNAP_ERR_DELETE, log,
                 FXString::Format("Could not verify Amazon Snapshot exists - Error [%s]",
                                  err.AsString().c_str()));
            log("Attempt to delete Snapshot [%s] in error state.", snapshot.c_str());
        } else if (r.resultState == RESULT_STATE_NONE) {
            ++completed;
            device->SetStatus(ZRSO::SNAP_STATUS_DELETED);
            log("Snapshot [%s] does not exist on the account. Marking deletion as successful",
                snapshot.c_str());
            continue;
        } else if (r.resultState == RESULT_STATE_IN_PROGRESS) {
            Fail(device, ZRSO::SNAP_ERR_DELETE, log,
                 FXString::Format("Snapshot creation has not finished yet. Snapshot : [%s] "
                                  "Redshift Cluster : [%s]",
                                  snapshot.c_str(), cluster.c_str()));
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
        log("Snapshot [%s] has been deleted successfully.", snapshot.c_str());
        device->SetStatus(ZRSO::SNAP_STATUS_DELETED);
        ++completed;
    }
    return Summarize(log, completed, count, kDeleteSummary);
}

CNuError ReconcileSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util,
                        int& completed) {
    completed = 0;
    ZRSO::SnapInfo* first = devices[0];
    const FlowLog log(first, "AmazonRedshift::ReconcileSnaps");
    log("Beginning Amazon SnapEngine");
    AmazonArrayInfo settings;
    CNuError err = AmazonCommonUtils::GetArrayInfo(first, util, settings, log.Tag());
    if (err.IsError()) return err.Push(FXLOC);

    for (int i = 0; i < count; ++i) {
        ZRSO::SnapInfo* device = devices[i];
        if ((device->GetSnapFlagsEx() & ZRSO::SNAP_FLAG_REDSHIFT) == 0) {
            log("Device is not of type Amazon Redshift. Skipping it");
            continue;
        }
        std::string cluster, region, snapshot;
        AmazonSnapMetaInfo snapMeta;
        err = AmazonCommonUtils::GetSourceDeviceNameAndRegion(device, cluster, region, log.Tag());
        if (err.Success()) err = AmazonCommonUtils::GetAmazonSnapInfo(device, snapMeta, log.Tag());
        if (err.Success())
            err = AmazonCommonUtils::GetSnapUUIDFromDevice(device, snapshot, log.Tag());
        if (err.IsError()) return err.Push(FXLOC);
        log("Index : [%d] Source Region [%s] Source Device [%s] Snapshot [%s]", i,
            snapMeta.targetRegion.c_str(), cluster.c_str(), snapshot.c_str());

        Client client =
            ClientFor(first, snapMeta.targetRegion, settings.hostUserName, settings.hostPassword);
        if (!client) return ClientUnavailable(FXLOC);
        ObjectRequestInfo r = NewRequest(settings, device);
        r.transMeta.snapUUID = snapshot;
        err = client->ReconcileAmazonDeviceSnapshot(r);
        NUSLEEP(SHORT_PAUSE_MS);
        if (err.IsError()) {
            log("Reconcile Snapshot returned error Snapshot : [%s] Redshift Cluster : [%s]",
                snapshot.c_str(), cluster.c_str());
        } else if (r.resultState == RESULT_STATE_NONE) {
            ++completed;
            device->SetStatus(ZRSO::SNAP_STATUS_EXTERNALLY_DELETED);
            log("Snap [%s] does not exist on the account.. marking Externally deleted.",
                snapshot.c_str());
        }
    }
    return SummarizeReconcile(log, completed);
}

}  // namespace AmazonRedshift
