// Whole-array flows of Redshift devices: the shared cluster skeleton with Redshift's texts;
// the snapshot is awaited only when the job asks, and so is the restored cluster.
#include "redshift/redshift_flows.h"

#include "cluster/cluster_flows.h"
#include "cluster/cluster_service_support.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "host/fx_string.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "redshift/amazon_api_redshift.h"

using namespace AmazonClusterFlows;

namespace {

std::unique_ptr<AmazonAPIBase> NewRedshiftClient(ZRSO::SnapInfo* first, const std::string& region,
                                                 const std::string& key,
                                                 const std::string& secret) {
    return NewClient<AmazonAPIRedshift>(first, region, key, secret);
}

void NameCluster(ObjectRequestInfo& r, const std::string& cluster) {
    r.targetId = cluster;
}

// The describe answer names a snapshot in status "failed" (its checker reads it as absent).
bool FailedSnapshot(const ObjectRequestInfo& r) {
    return AmazonClusterSupport::Same(
        AmazonClusterSupport::Value(r.response,
                                    "./DescribeClusterSnapshotsResponse/"
                                    "DescribeClusterSnapshotsResult/Snapshots/Snapshot/Status"),
        "failed");
}

bool FinishSnapshot(DeviceStep& step) {
    const std::string& snapshot = step.r.transMeta.snapUUID;
    std::string metaText;
    AmazonSnapMetaInfo meta = BaseSnapMeta(step);
    AmazonCommonUtils::FormatSnapMetaData(meta, metaText);
    step.log("Snap Metadata [%s]", metaText.c_str());
    step.device->SetValueString(ZRSO::GET_VALUE_SNAP_METADATA, metaText.c_str());

    if (step.r.transMeta.opType != OP_TYPE_WAIT) {
        step.device->SetStatus(ZRSO::SNAP_STATUS_SNAPPED);
        return true;
    }
    step.log("Snap UUID set as [%s]", snapshot.c_str());
    step.log("Snap UUID Metadata updated as [%s]", metaText.c_str());
    bool ready = false;
    const CNuError err = AwaitSnapshot(step, ready);
    return ReportSnapshot(step, err, ready);
}

bool RestoreCluster(DeviceStep& step, const std::string& target, const std::string& targetRegion) {
    step.log(" Snapshot [%s] [%s] ready to map.", step.r.transMeta.snapUUID.c_str(),
             step.cluster.c_str());
    CNuError err = step.client.MapAmazonDeviceSnapshot(step.r);
    NUSLEEP(SHORT_PAUSE_MS);
    if (err.IsError()) {
        Fail(step.device, ZRSO::SNAP_ERR_MAP, step.log,
             FXString::Format("Redshift Cluster Restore failed - Error : [%s]",
                              err.AsString().c_str()));
        return false;
    }
    // The restore takes no tags: the cluster is tagged as soon as it exists. It is the
    // mount's all the same (the snap device will name it), so a refused tag is only logged.
    const CNuError tagged =
        static_cast<AmazonAPIRedshift&>(step.client).TagRestoredCluster(step.r);
    if (tagged.IsError()) {
        step.log("Could not tag the restored Redshift cluster [%s] [%s] - Error : [%s]",
                 targetRegion.c_str(), target.c_str(), tagged.AsString().c_str());
    }

    if (step.r.transMeta.opType != OP_TYPE_WAIT) {
        const std::string name = FXString::Format("/%s/%s", targetRegion.c_str(), target.c_str());
        MarkMapped(step.device, name);
        step.log("SnapDeviceName = [%s]", name.c_str());
        return true;
    }
    err = WaitForNew(
        step.r, [&](ObjectRequestInfo& q) { return step.client.ListAndVerifyAmazonDevices(q); },
        step.interval,
        [&] {
            step.log("The Redshift cluster [%s] [%s] is still in creating state ",
                     targetRegion.c_str(), target.c_str());
        },
        "Redshift cluster [" + target + "]");
    if (AmazonCommonUtils::IsWaitBudgetSpent(err)) {
        Fail(step.device, ZRSO::SNAP_ERR_MAP, step.log, err.Message());
        return false;
    }
    if (err.IsError()) {
        Fail(step.device, ZRSO::SNAP_ERR_MAP, step.log,
             FXString::Format("Error while checking the restored Redshift cluster [%s] [%s] - "
                              "Error : [%s]",
                              targetRegion.c_str(), target.c_str(), err.AsString().c_str()));
        return false;
    }
    if (step.r.resultState != RESULT_STATE_READY) {
        const std::string state = AmazonClusterSupport::Value(
            step.r.response,
            "./DescribeClustersResponse/DescribeClustersResult/Clusters/Cluster/ClusterStatus");
        Fail(step.device, ZRSO::SNAP_ERR_MAP, step.log,
             FXString::Format("Restored Redshift cluster [%s] [%s] did not become available. "
                              "Status : [%s]",
                              targetRegion.c_str(), target.c_str(),
                              state.empty() ? "not found" : state.c_str()));
        return false;
    }
    const std::string name = FXString::Format("/%s/%s", targetRegion.c_str(), target.c_str());
    MarkMapped(step.device, name);
    step.log(" Device [%s] [%s] is mapped with snap device name [%s]", targetRegion.c_str(),
             target.c_str(), name.c_str());
    return true;
}

const ClusterService kRedshift = {
    "AmazonRedshift",
    "Redshift",
    ZRSO::SNAP_FLAG_REDSHIFT,
    "Device is not of type Amazon Redshift. Skipping it",
    NewRedshiftClient,
    NameCluster,
    {"Pre-snapshot dicover redshift instance failed - Error : [%s]",
     "Amazon Redshift cluster [%s] , Region [%s] is ready for snap"},
    {"_Source_Redshift_",
     true,
     true,
     false,
     FinishSnapshot,
     "Error in Verifying Amazon Snapshot [%s]  Redshift Cluster [%s]",
     "Error: Snapshot with given name doesnt exist for amazon account. Snapshot [%s] Redshift "
     "Cluster [%s]",
     {"Ending Snap with errors", "Could not snap any Redshift Clusters",
      "Ending Snap with partial errors. Successfully snapped [%d] redshift clusters out [%d]",
      "Ending Snap with partial Errors", "End Snap success"}},
    {nullptr,
     "Check whether the redshift cluster exists : [%s]",
     "Error while listing redshift cluster [%s]. snapshot : [%s]. Error [%s]",
     "Error: Amazon Instance already exists. Input Snapshot : [%s] Redshift Cluster [%s]",
     "Redshift cluster does not exist : [%s]",
     nullptr,
     "Error while describing snapshot [%s]. Redshift Cluster : [%s]",
     "Error: Snapshot with given name [%s] doesnt exist for Redshift Cluster [%s]",
     RestoreCluster,
     {"End Map with errors", "Could not map any Redshift Cluster Snapshots",
      "End Map with partial errors", "Ending Map with partial Errors", "End Map success"}},
    {true,
     FailedSnapshot,
     "Snapshot creation has not finished yet. Snapshot : [%s] Redshift Cluster : [%s]",
     "Snapshot [%s] has been deleted successfully.",
     {"End Delete Snaps with errors", "Could not delete any Redshift Cluster Snapshots",
      "End Delete Snaps with partial errors", "Ending Delete Snaps with partial Errors",
      "End Delete Snaps success"}},
    {true, "Reconcile Snapshot returned error Snapshot : [%s] Redshift Cluster : [%s]"},
};

}  // namespace

const AmazonClusterFlows::ClusterService& AmazonRedshift::Description() {
    return kRedshift;
}
