// Whole-array flows of DocumentDB devices: each device is one cluster, named in its source
// device as "/<region>/<cluster>". The skeleton is the Redshift one; the mount differs most:
// it restores a cluster and then creates its instances, five at a time.
#include "documentdb/documentdb_flows.h"

#include <vector>

#include "common/array_settings.h"
#include "common/device_naming.h"
#include "common/device_utils.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "documentdb/amazon_api_documentdb.h"
#include "host/fx_string.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "redshift/cluster_flow_support.h"

using namespace AmazonClusterFlows;
using AmazonCommonUtils::SetError;

namespace AmazonDocumentDB {

namespace {

constexpr const char* kSourceMarker = "_Source_DocumentDB_";
// Instances of a restored cluster are created, then awaited, this many at a time.
constexpr int kInstanceBatchSize = 5;

const SummaryTexts kSnapSummary = {"Ending Snap with errors",
                                   "Could not snap any DocumentDB Clusters",
                                   "Ending Snap with partial errors. Processed [%d] out [%d]",
                                   "Ending Snap with partial Errors", "End Snap success"};
const SummaryTexts kMapSummary = {
    "End Map with errors", "Could not map any DocumentDB Cluster Snapshots",
    "End Map with partial errors", "Ending Map with partial Errors", "End Map success"};
const SummaryTexts kDeleteSummary = {
    "End Delete Snaps with errors", "Could not delete any DocumentDB Cluster Snapshots",
    "End Delete Snaps with partial errors", "Ending Delete Snaps with partial Errors",
    "End Delete Snaps success"};

using Client = std::unique_ptr<AmazonAPIDocumentDB>;

Client ClientFor(ZRSO::SnapInfo* first, const std::string& region, const std::string& key,
                 const std::string& secret) {
    return NewClient<AmazonAPIDocumentDB>(first, region, key, secret);
}

void Fail(ZRSO::SnapInfo* device, int code, const FlowLog& log, const std::string& message) {
    SetError(device, code, log.Tag().c_str(), message.c_str());
}

// Creates the instances "<cluster>-1" .. "<cluster>-n" of a restored cluster in batches and
// returns how many exist. A job that waits (opType 2) counts an instance once it is
// available; any other job counts it once AWS accepted its creation.
int CreateClusterInstances(AmazonAPIDocumentDB& client, const ObjectRequestInfo& r, int n,
                           int interval, ZRSO::SnapInfo* device, const FlowLog& log) {
    const std::string& cluster = r.transMeta.dbClusterName;
    const bool wait = r.transMeta.opType == OP_TYPE_WAIT;
    int created = 0;
    for (int batchStart = 1; batchStart <= n; batchStart += kInstanceBatchSize) {
        const int batchEnd = std::min(n, batchStart + kInstanceBatchSize - 1);
        std::vector<ObjectRequestInfo> pending;
        for (int k = batchStart; k <= batchEnd; ++k) {
            ObjectRequestInfo instance = r;
            instance.transMeta.targetInstance = FXString::Format("%s-%d", cluster.c_str(), k);
            CNuError err = client.MapAmazonDeviceSnapshot(instance);
            if (err.IsError()) {
                Fail(device, ZRSO::SNAP_ERR_MAP, log,
                     FXString::Format("DocumentDB Cluster Instance Creation failed - Error : [%s]",
                                      err.AsString().c_str()));
            } else if (wait) {
                pending.push_back(std::move(instance));
            } else {
                ++created;
            }
            NUSLEEP(SHORT_PAUSE_MS);
        }
        for (ObjectRequestInfo& instance : pending) {
            const std::string& name = instance.transMeta.targetInstance;
            CNuError err = WaitWhileInProgress(
                instance, [&](ObjectRequestInfo& q) { return client.CheckDocumentDBInstance(q); },
                interval,
                [&] {
                    log("Instance is still on creating state : [%s] [%s]", name.c_str(),
                        instance.targetRegion.c_str());
                },
                "DocumentDB instance [" + name + "]");
            if (err.IsError()) {
                Fail(device, ZRSO::SNAP_ERR_MAP, log,
                     FXString::Format("DocumentDB Cluster Instance Creation failed - Error : [%s]",
                                      err.AsString().c_str()));
                continue;
            }
            if (instance.resultState == RESULT_STATE_READY) {
                log(" DocumentDB Instance [%s] [%s] is mapped.", name.c_str(),
                    instance.targetRegion.c_str());
            }
            ++created;
        }
    }
    return created;
}

}  // namespace

CNuError PrepareDevices(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util) {
    ZRSO::SnapInfo* first = devices[0];
    const FlowLog log(first, "AmazonDocumentDB::PrepareDevices");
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
        r.transMeta.dbClusterName = cluster;
        log("Index : [%d] Region [%s] Device [%s].", i, region.c_str(), cluster.c_str());
        Client client = ClientFor(first, region, settings.hostUserName, settings.hostPassword);
        if (!client) return ClientUnavailable(FXLOC);
        err = client->PrepareAmazonDeviceSnapshot(r);
        NUSLEEP(SHORT_PAUSE_MS);

        std::string text;
        if (err.IsError()) {
            text = FXString::Format("Pre-snapshot discover documentdb cluster failed. Error : [%s]",
                                    err.AsString().c_str());
        } else if (r.resultState == RESULT_STATE_NONE) {
            text = FXString::Format(
                "Pre-snapshot discover documentdb cluster failed. Error : [cluster %s not found "
                "at region %s]",
                cluster.c_str(), region.c_str());
        }
        if (!text.empty()) {
            Fail(device, ZRSO::SNAP_ERR_PREPARE, log, text);
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", text.c_str());
        }
        log("Amazon DocumentDB cluster [%s] , Region [%s] is ready for snap", cluster.c_str(),
            region.c_str());
        device->SetStatus(ZRSO::SNAP_STATUS_PREPARED);
    }
    return CNuError();
}

CNuError SnapDevices(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util) {
    ZRSO::SnapInfo* first = devices[0];
    const FlowLog log(first, "AmazonDocumentDB::SnapDevices");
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

        Client client(new (std::nothrow) AmazonAPIDocumentDB());
        if (!client) return ClientUnavailable(FXLOC);
        client->SetServiceRegion(region);
        client->SetAccessKey(settings.hostUserName);
        client->SetSecretAccessKey(settings.hostPassword);
        client->SetLogger(first);
        client->SetDebug(true);

        ObjectRequestInfo r = NewRequest(settings, device);
        r.transMeta = options;
        r.transMeta.dbClusterName = cluster;
        const std::string& snapshot = r.transMeta.snapUUID;
        err = client->SnapAmazonDevice(r);
        if (err.IsError()) {
            std::string text =
                FXString::Format("Failed to take snapshot : Error [%s]", err.AsString().c_str());
            Fail(device, ZRSO::SNAP_ERR_SNAP, log, text);
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", text.c_str());
        }
        if (options.opType == OP_TYPE_WAIT) NUSLEEP(SNAP_SETTLE_MS);

        // Whatever the job asked, the snapshot is awaited so that its size can be stored.
        r.transMeta.snapshotSize = 0;
        err = WaitWhileInProgress(
            r, [&](ObjectRequestInfo& q) { return client->VerifyAmazonSnapShot(q); }, interval,
            [&] { log("Waiting for snapshot [%s] to be created", snapshot.c_str()); },
            "DocumentDB snapshot [" + snapshot + "]");
        const bool ready = err.Success() && r.resultState == RESULT_STATE_READY;
        if (ready) {
            device->SetSnapSize(r.transMeta.snapshotSize);
            log(" Snap [%s] [%s] Size [%lu] bytes creation completed.", snapshot.c_str(),
                region.c_str(), static_cast<unsigned long>(r.transMeta.snapshotSize));
        }

        const AmazonSnapTransMetaInfo& t = r.transMeta;
        AmazonSnapMetaInfo meta;
        meta.sourceRegion = region;
        meta.targetRegion = region;
        meta.sourceInstance = cluster;
        meta.snapUUID = snapshot;
        meta.targetAvailibilityZone = t.targetAvailibilityZone;
        meta.description = t.description;
        meta.encryptKey = t.encryptKey;
        meta.dbClusterName = t.dbClusterName;
        meta.dbInstanceClass = t.dbInstanceClass;
        meta.volumeType = t.volumeType;
        meta.reservedStr1 = t.nameTag;
        meta.isMultiAZ = t.isMultiAZ;
        meta.contentId = t.contentId;
        meta.regionId = t.regionId;
        meta.encrypt = t.encrypt;
        meta.instanceType = t.instanceType;
        meta.opType = t.opType;
        meta.subclientId = t.subclientId;
        meta.volumeIops = t.iops;
        meta.snapshotSize = ready ? t.snapshotSize : 0;
        std::string metaText;
        AmazonCommonUtils::FormatSnapMetaData(meta, metaText);
        device->SetValueString(ZRSO::GET_VALUE_SNAP_METADATA, metaText.c_str());
        log("Snap Metadata [%s]", metaText.c_str());
        log("Snap UUID set as [%s]", snapshot.c_str());
        log("Snap UUID Metadata updated as [%s]", metaText.c_str());

        if (AmazonCommonUtils::IsWaitBudgetSpent(err)) {
            Fail(device, ZRSO::SNAP_ERR_SNAP, log, err.Message());
        } else if (err.IsError()) {
            Fail(device, ZRSO::SNAP_ERR_SNAP, log,
                 FXString::Format("Error in Verifying Amazon Snapshot [%s] DocumentDB Cluster [%s]",
                                  snapshot.c_str(), cluster.c_str()));
        } else if (!ready) {
            Fail(device, ZRSO::SNAP_ERR_SNAP, log,
                 FXString::Format("Error: Snapshot with given name doesnt exist for amazon "
                                  "account. Snapshot [%s] DocumentDB Cluster [%s]",
                                  snapshot.c_str(), cluster.c_str()));
        } else {
            device->SetStatus(ZRSO::SNAP_STATUS_SNAPPED);
            ++completed;
        }
    }
    return Summarize(log, completed, count, kSnapSummary);
}

CNuError MapSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util) {
    ZRSO::SnapInfo* first = devices[0];
    const FlowLog log(first, "AmazonDocumentDB::MapSnaps");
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
        r.targetRegion =
            options.targetRegion.empty() ? snapMeta.targetRegion : options.targetRegion;
        r.transMeta = options;
        r.transMeta.dbClusterName = options.targetInstance;
        r.transMeta.snapUUID = hostUUID;
        if (r.transMeta.targetDBInstanceClass.empty()) {
            r.transMeta.targetDBInstanceClass = snapMeta.dbInstanceClass;
        }
        const std::string target = r.transMeta.dbClusterName, targetRegion = r.targetRegion;
        log("Index : [%d] Region [%s] Device [%s] ==> Region [%s] Device [%s]", i, region.c_str(),
            cluster.c_str(), targetRegion.c_str(), target.c_str());
        Client client = ClientFor(first, targetRegion, settings.accessKey, settings.secretKey);
        if (!client) return ClientUnavailable(FXLOC);

        log("Check whether the documentdb cluster exists : [%s]", target.c_str());
        err = client->ListAndVerifyAmazonDevices(r);
        if (err.IsError()) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log,
                 FXString::Format("Error while listing documentdb cluster [%s]. snapshot : [%s]. "
                                  "Error %s",
                                  target.c_str(), hostUUID.c_str(), err.AsString().c_str()));
            continue;
        }
        if (r.resultState == RESULT_STATE_READY) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log,
                 FXString::Format("Error: Amazon DocumentDB cluster already exists. Input "
                                  "Snapshot : [%s] DocumentDB Cluster [%s]",
                                  hostUUID.c_str(), target.c_str()));
            continue;
        }
        log("DocumentDB cluster does not exist : [%s]", target.c_str());

        err = WaitWhileInProgress(
            r, [&](ObjectRequestInfo& q) { return client->VerifyAmazonSnapShot(q); }, interval,
            [&] {
                log("Snapshot is in creating state. Waiting for snapshot [%s] to be created",
                    hostUUID.c_str());
            },
            "DocumentDB snapshot [" + hostUUID + "]");
        if (AmazonCommonUtils::IsWaitBudgetSpent(err)) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log, err.Message());
            continue;
        }
        if (err.IsError()) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log,
                 FXString::Format("Error while describing snapshot [%s]. Source DocumentDB "
                                  "Cluster : [%s]",
                                  hostUUID.c_str(), cluster.c_str()));
            continue;
        }
        if (r.resultState != RESULT_STATE_READY) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log,
                 FXString::Format("Error: Snapshot with given name [%s] doesnt exist for "
                                  "DocumentDB Cluster [%s]",
                                  hostUUID.c_str(), cluster.c_str()));
            continue;
        }
        log(" Snapshot [%s] [%s] ready to map.", hostUUID.c_str(), targetRegion.c_str());

        err = client->CreateDocumentDBCluster(r);
        if (err.IsError()) {
            Fail(device, ZRSO::SNAP_ERR_MAP, log,
                 FXString::Format("DocumentDB Cluster Restore failed - Error : [%s]",
                                  err.AsString().c_str()));
            continue;
        }
        // Instances can only be added to a cluster that exists; they are attempted whatever
        // this wait ends with, and their own checks report what went wrong.
        err = WaitWhileInProgress(
            r, [&](ObjectRequestInfo& q) { return client->ListAndVerifyAmazonDevices(q); },
            interval,
            [&] {
                log("DocumentDB is in creating state. Waiting for DocumentDB cluster [%s] to be "
                    "created",
                    target.c_str());
            },
            "DocumentDB cluster [" + target + "]");
        if (AmazonCommonUtils::IsWaitBudgetSpent(err)) {
            // Instances cannot be added to a cluster that never became available.
            Fail(device, ZRSO::SNAP_ERR_MAP, log, err.Message());
            continue;
        }
        if (err.Success() && r.resultState == RESULT_STATE_READY) {
            log(" DocumentDB cluster [%s] [%s] is ready for instances to be added", target.c_str(),
                targetRegion.c_str());
        }

        const int n = r.transMeta.numberOfNodes;
        log("[%d] Instances of Class [%s] will be created for DocumentDB cluster [%s]", n,
            r.transMeta.targetDBInstanceClass.c_str(), target.c_str());
        const int created = CreateClusterInstances(*client, r, n, interval, device, log);
        if (created == n) {
            const std::string name =
                FXString::Format("/%s/%s", targetRegion.c_str(), target.c_str());
            device->SetStatus(ZRSO::SNAP_STATUS_MAPPED);
            device->SetStatus(ZRSO::SNAP_STATUS_MAP_COMPLETE);
            device->SetSnapDevice(name.c_str());
            log("SnapDeviceName = [%s]", name.c_str());
            ++completed;
        }
    }
    return Summarize(log, completed, count, kMapSummary);
}

CNuError UnMapSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil*) {
    const FlowLog log(devices[0], "AmazonDocumentDB::UnMapSnaps");
    log("Beginning Amazon SnapEngine");
    // A cluster created by a mount is the user's to keep: nothing is sent.
    for (int i = 0; i < count; ++i) devices[i]->SetStatus(ZRSO::SNAP_STATUS_UNMAPPED);
    return CNuError();
}

CNuError DeleteSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util,
                     int& completed) {
    completed = 0;
    ZRSO::SnapInfo* first = devices[0];
    const FlowLog log(first, "AmazonDocumentDB::DeleteSnaps");
    log("Beginning Amazon SnapEngine");
    AmazonArrayInfo settings;
    CNuError err = AmazonCommonUtils::GetArrayInfo(first, util, settings, log.Tag());
    if (err.IsError()) return err.Push(FXLOC);

    // `completed` is kept current, so a flow that ends early still reports what it deleted.
    for (int i = 0; i < count; ++i) {
        ZRSO::SnapInfo* device = devices[i];
        if ((device->GetSnapFlagsEx() & ZRSO::SNAP_FLAG_DOCUMENTDB) == 0) {
            log("Device is not of type Amazon DocumentDB. Skipping it");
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
                                  "DocumentDB Cluster : [%s]",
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
        log("DocumentDB cluster Snapshot [%s] deleted successfully", snapshot.c_str());
        device->SetStatus(ZRSO::SNAP_STATUS_DELETED);
        ++completed;
    }
    return Summarize(log, completed, count, kDeleteSummary);
}

CNuError ReconcileSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util,
                        int& completed) {
    completed = 0;
    ZRSO::SnapInfo* first = devices[0];
    const FlowLog log(first, "AmazonDocumentDB::ReconcileSnaps");
    log("Beginning Amazon SnapEngine");
    AmazonArrayInfo settings;
    CNuError err = AmazonCommonUtils::GetArrayInfo(first, util, settings, log.Tag());
    if (err.IsError()) return err.Push(FXLOC);

    for (int i = 0; i < count; ++i) {
        ZRSO::SnapInfo* device = devices[i];
        if ((device->GetSnapFlagsEx() & ZRSO::SNAP_FLAG_DOCUMENTDB) == 0) {
            log("Device is not of type Amazon DocumentDB. Skipping it");
            continue;
        }
        std::string cluster, region, snapshot;
        err = AmazonCommonUtils::GetSourceDeviceNameAndRegion(device, cluster, region, log.Tag());
        if (err.Success())
            err = AmazonCommonUtils::GetSnapUUIDFromDevice(device, snapshot, log.Tag());
        if (err.IsError()) return err.Push(FXLOC);

        Client client = ClientFor(first, region, settings.hostUserName, settings.hostPassword);
        if (!client) return ClientUnavailable(FXLOC);
        ObjectRequestInfo r = NewRequest(settings, device);
        r.transMeta.snapUUID = snapshot;
        err = client->ReconcileAmazonDeviceSnapshot(r);
        NUSLEEP(SHORT_PAUSE_MS);
        if (err.IsError()) {
            log("Reconcile Snapshot returned error Snapshot : [%s] DocumentDB Cluster : [%s]",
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

}  // namespace AmazonDocumentDB
