// Whole-array flows of DocumentDB devices: the shared cluster skeleton with DocumentDB's texts.
// The snapshot is always awaited (its size goes into the metadata); the mount restores a
// cluster and then creates its instances, five at a time.
#include "documentdb/documentdb_flows.h"

#include <algorithm>
#include <string>
#include <vector>

#include "api/idempotent_create.h"
#include "cluster/cluster_flows.h"
#include "cluster/cluster_service_support.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "documentdb/amazon_api_documentdb.h"
#include "host/fx_string.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"

using namespace AmazonClusterFlows;

namespace {

// Instances of a restored cluster are created, then awaited, this many at a time.
constexpr int kInstanceBatchSize = 5;

std::unique_ptr<AmazonAPIBase> NewDocumentDBClient(ZRSO::SnapInfo* first, const std::string& region,
                                                   const std::string& key,
                                                   const std::string& secret) {
    return NewClient<AmazonAPIDocumentDB>(first, region, key, secret);
}

// DocumentDB names the cluster of every request in transMeta.dbClusterName.
void NameCluster(ObjectRequestInfo& r, const std::string& cluster) {
    r.transMeta.dbClusterName = cluster;
}

// The engine a restore (and each instance of it) names when the job gives none: AWS takes no
// restore without one.
constexpr const char* kDefaultEngine = "docdb";

void CompleteRestoreRequest(ObjectRequestInfo& r, const AmazonSnapMetaInfo& snapMeta) {
    if (r.transMeta.targetDBInstanceClass.empty()) {
        r.transMeta.targetDBInstanceClass = snapMeta.dbInstanceClass;
    }
    if (r.transMeta.targetEngine.empty()) r.transMeta.targetEngine = kDefaultEngine;
}

bool FinishSnapshot(DeviceStep& step) {
    // Whatever the job asked, the snapshot is awaited so that its size can be stored.
    step.r.transMeta.snapshotSize = 0;
    bool ready = false;
    const CNuError err = AwaitSnapshot(step, ready);

    const AmazonSnapTransMetaInfo& t = step.r.transMeta;
    AmazonSnapMetaInfo meta = BaseSnapMeta(step);
    meta.targetAvailibilityZone = t.targetAvailibilityZone;
    meta.encryptKey = t.encryptKey;
    meta.dbClusterName = t.dbClusterName;
    meta.dbInstanceClass = t.dbInstanceClass;
    meta.volumeType = t.volumeType;
    meta.isMultiAZ = t.isMultiAZ;
    meta.encrypt = t.encrypt;
    meta.instanceType = t.instanceType;
    meta.volumeIops = t.iops;
    meta.snapshotSize = ready ? t.snapshotSize : 0;
    std::string metaText;
    AmazonCommonUtils::FormatSnapMetaData(meta, metaText);
    step.device->SetValueString(ZRSO::GET_VALUE_SNAP_METADATA, metaText.c_str());
    step.log("Snap Metadata [%s]", metaText.c_str());
    step.log("Snap UUID set as [%s]", t.snapUUID.c_str());
    step.log("Snap UUID Metadata updated as [%s]", metaText.c_str());
    return ReportSnapshot(step, err, ready);
}

// Creates the instances "<cluster>-1" .. "<cluster>-n" of a restored cluster in batches and
// returns how many exist. A job that waits (opType 2) counts an instance once it is
// available; any other job counts it once AWS accepted its creation.
int CreateClusterInstances(AmazonAPIDocumentDB& client, const ObjectRequestInfo& r, int n,
                           int interval, ZRSO::SnapInfo* device, const FlowLog& log,
                           std::vector<std::string>& accepted) {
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
            // A create whose outcome is unknown may have made the instance: the failed mount
            // removes it with the others.
            if (err.Success() || IsCreateOutcomeUnknown(err)) {
                accepted.push_back(instance.transMeta.targetInstance);
            }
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
            CNuError err = WaitForNew(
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

// A mount that failed removes what it made (its instances, once gone, then the cluster), so
// that a retry can restore again; what cannot be removed is named in the device's error.
void RemoveFailedMount(AmazonAPIDocumentDB& client, const ObjectRequestInfo& r,
                       const std::vector<std::string>& instances, int interval,
                       ZRSO::SnapInfo* device, const FlowLog& log) {
    const std::string& cluster = r.transMeta.dbClusterName;
    std::string left;
    for (const std::string& name : instances) {
        ObjectRequestInfo instance = r;
        instance.transMeta.targetInstance = name;
        CNuError err = client.DeleteDocumentDBInstance(instance);
        if (err.Success()) {
            // Gone once AWS no longer knows it; "deleting" still holds the cluster.
            err = WaitWhileInProgress(
                instance,
                [&](ObjectRequestInfo& q) {
                    CNuError e = client.CheckDocumentDBInstance(q);
                    if (e.Success() && q.resultState == RESULT_STATE_NONE &&
                        AmazonClusterSupport::Value(q.response,
                                                    AmazonClusterSupport::ERROR_CODE_PATH)
                            .empty()) {
                        q.resultState = RESULT_STATE_IN_PROGRESS;
                    }
                    return e;
                },
                interval, nullptr, "DocumentDB instance [" + name + "]");
        }
        if (err.IsError()) left += " instance [" + name + "]";
    }
    ObjectRequestInfo whole = r;
    CNuError err = left.empty() ? client.DeleteDocumentDBCluster(whole) : CNuError();
    if (!left.empty() || err.IsError()) {
        left += " cluster [" + cluster + "]";
        Fail(device, ZRSO::SNAP_ERR_MAP, log,
             "The failed mount could not remove what it made:" + left +
                 (err.IsError() ? " - Error : [" + err.AsString() + "]" : std::string()));
        return;
    }
    log("Removed the DocumentDB cluster [%s] and [%zu] instances of a failed mount",
        cluster.c_str(), instances.size());
}

bool RestoreCluster(DeviceStep& step, const std::string& target, const std::string& targetRegion) {
    // The skeleton's client is the one NewDocumentDBClient made.
    AmazonAPIDocumentDB& client = static_cast<AmazonAPIDocumentDB&>(step.client);
    ObjectRequestInfo& r = step.r;
    step.log(" Snapshot [%s] [%s] ready to map.", r.transMeta.snapUUID.c_str(),
             targetRegion.c_str());
    CNuError err = client.CreateDocumentDBCluster(r);
    if (err.IsError()) {
        Fail(step.device, ZRSO::SNAP_ERR_MAP, step.log,
             FXString::Format("DocumentDB Cluster Restore failed - Error : [%s]",
                              err.AsString().c_str()));
        // The restore may have made the cluster: removed, or named in the error.
        if (IsCreateOutcomeUnknown(err)) {
            RemoveFailedMount(client, r, {}, step.interval, step.device, step.log);
        }
        return false;
    }
    // Instances can only be added to a cluster that exists; they are attempted whatever
    // this wait ends with, and their own checks report what went wrong.
    err = WaitForNew(
        r, [&](ObjectRequestInfo& q) { return client.ListAndVerifyAmazonDevices(q); },
        step.interval,
        [&] {
            step.log(
                "DocumentDB is in creating state. Waiting for DocumentDB cluster [%s] to be "
                "created",
                target.c_str());
        },
        "DocumentDB cluster [" + target + "]");
    if (AmazonCommonUtils::IsWaitBudgetSpent(err)) {
        // Instances cannot be added to a cluster that never became available.
        Fail(step.device, ZRSO::SNAP_ERR_MAP, step.log, err.Message());
        RemoveFailedMount(client, r, {}, step.interval, step.device, step.log);
        return false;
    }
    if (err.Success() && r.resultState == RESULT_STATE_READY) {
        step.log(" DocumentDB cluster [%s] [%s] is ready for instances to be added", target.c_str(),
                 targetRegion.c_str());
    }

    const int n = r.transMeta.numberOfNodes;
    step.log("[%d] Instances of Class [%s] will be created for DocumentDB cluster [%s]", n,
             r.transMeta.targetDBInstanceClass.c_str(), target.c_str());
    std::vector<std::string> accepted;
    if (CreateClusterInstances(client, r, n, step.interval, step.device, step.log, accepted) != n) {
        RemoveFailedMount(client, r, accepted, step.interval, step.device, step.log);
        return false;
    }
    const std::string name = FXString::Format("/%s/%s", targetRegion.c_str(), target.c_str());
    MarkMapped(step.device, name);
    step.log("SnapDeviceName = [%s]", name.c_str());
    return true;
}

// The describe answer names a snapshot in status "failed" (its checker reads it as absent).
bool FailedSnapshot(const ObjectRequestInfo& r) {
    return AmazonClusterSupport::Same(
        AmazonClusterSupport::Value(r.response,
                                    "./DescribeDBClusterSnapshotsResponse/"
                                    "DescribeDBClusterSnapshotsResult/DBClusterSnapshots/"
                                    "DBClusterSnapshot/Status"),
        "failed");
}

const ClusterService kDocumentDB = {
    "AmazonDocumentDB",
    "DocumentDB",
    ZRSO::SNAP_FLAG_DOCUMENTDB,
    "Device is not of type Amazon DocumentDB. Skipping it",
    NewDocumentDBClient,
    NameCluster,
    {"Pre-snapshot discover documentdb cluster failed. Error : [%s]",
     "Amazon DocumentDB cluster [%s] , Region [%s] is ready for snap"},
    {"_Source_DocumentDB_",
     false,
     false,
     true,
     FinishSnapshot,
     "Error in Verifying Amazon Snapshot [%s] DocumentDB Cluster [%s]",
     "Error: Snapshot with given name doesnt exist for amazon account. Snapshot [%s] DocumentDB "
     "Cluster [%s]",
     {"Ending Snap with errors", "Could not snap any DocumentDB Clusters",
      "Ending Snap with partial errors. Processed [%d] out [%d]", "Ending Snap with partial Errors",
      "End Snap success"}},
    {CompleteRestoreRequest,
     "Check whether the documentdb cluster exists : [%s]",
     "Error while listing documentdb cluster [%s]. snapshot : [%s]. Error %s",
     "Error: Amazon DocumentDB cluster already exists. Input Snapshot : [%s] DocumentDB Cluster "
     "[%s]",
     "DocumentDB cluster does not exist : [%s]",
     "Snapshot is in creating state. Waiting for snapshot [%s] to be created",
     "Error while describing snapshot [%s]. Source DocumentDB Cluster : [%s]",
     "Error: Snapshot with given name [%s] doesnt exist for DocumentDB Cluster [%s]",
     RestoreCluster,
     {"End Map with errors", "Could not map any DocumentDB Cluster Snapshots",
      "End Map with partial errors", "Ending Map with partial Errors", "End Map success"}},
    {false,
     FailedSnapshot,
     "Snapshot creation has not finished yet. Snapshot : [%s] DocumentDB Cluster : [%s]",
     "DocumentDB cluster Snapshot [%s] deleted successfully",
     {"End Delete Snaps with errors", "Could not delete any DocumentDB Cluster Snapshots",
      "End Delete Snaps with partial errors", "Ending Delete Snaps with partial Errors",
      "End Delete Snaps success"}},
    {false, "Reconcile Snapshot returned error Snapshot : [%s] DocumentDB Cluster : [%s]"},
};

}  // namespace

const AmazonClusterFlows::ClusterService& AmazonDocumentDB::Description() {
    return kDocumentDB;
}
