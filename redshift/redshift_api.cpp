// The Redshift Query API as the cluster client's table: each operation's request, its query
// and the judging of its answer.
#include "api/api_versions.h"
#include "cluster/cluster_service_support.h"
#include "common/regions.h"
#include "redshift/amazon_api_redshift.h"

using namespace AmazonEngineDefines;
using namespace AmazonClusterApi;
using AmazonClusterSupport::BYTES_PER_MEBIBYTE;
using AmazonClusterSupport::QueryValue;

namespace {

// Any non-zero flag is sent as "true", and zero as "false".
const char* TrueFalse(int flag) {
    return flag != 0 ? "true" : "false";
}

// Builds the restore query with parameters appended in name order. Optional ones (zone, parameter
// group, subnet group, node type) are left out when empty; the flags, cluster and snapshot are
// always sent.
std::string RestoreQuery(const ObjectRequestInfo& r, const char* apiVersion) {
    const AmazonSnapTransMetaInfo& t = r.transMeta;
    std::string q = "Action=RestoreFromClusterSnapshot";
    q += std::string("&AllowVersionUpgrade=") + TrueFalse(t.autoMinorVersionUpgrade);
    if (!t.targetAvailibilityZone.empty()) {
        q += "&AvailabilityZone=" + QueryValue(t.targetAvailibilityZone);
    }
    q += "&ClusterIdentifier=" + QueryValue(r.targetId);
    if (!t.targetParameterGroupName.empty()) {
        q += "&ClusterParameterGroupName=" + QueryValue(t.targetParameterGroupName);
    }
    if (!t.targetSubnetGroupName.empty()) {
        q += "&ClusterSubnetGroupName=" + QueryValue(t.targetSubnetGroupName);
    }
    // The node type comes from the DB instance class field of the transfer metadata.
    if (!t.targetDBInstanceClass.empty()) q += "&NodeType=" + QueryValue(t.targetDBInstanceClass);
    q += std::string("&PubliclyAccessible=") + TrueFalse(t.publicAccess);
    // The snapshot to restore is named by transMeta.snapUUID, not by r.snapshotId.
    q += "&SnapshotIdentifier=" + QueryValue(t.snapUUID);
    // Everything after SnapshotIdentifier, including the version, comes from the shared tail for
    // this API version.
    return q + AmazonClusterSupport::RestoreQueryTail(t, apiVersion);
}

// Built on first use, so that no client made during static initialisation sees it empty.
const ServiceApi& RedshiftApi() {
    // A function-local static is built once on first call; C++ makes that first construction
    // thread-safe. Each entry maps operations to a request (action and fields) and an answer rule
    // (status path, status-to-state map, error text, field named in it, and the accepted error
    // code).
    static const ServiceApi api = {
        AMAZON_SERVICE_REDSHIFT,
        "Amazon Redshift",
        "redshift",
        REDSHIFT_API_VERSION,
        // Releasing a mount deletes the snapshot, as deletion does; a new cluster is a restore.
        {AMAZON_OP_SNAP, AMAZON_OP_RESTORE, AMAZON_OP_REVERT, AMAZON_OP_LIST_DEVICES,
         AMAZON_OP_VERIFY_SNAP, AMAZON_OP_DELETE_SNAP, AMAZON_OP_DELETE_SNAP,
         AMAZON_OP_FIND_DB_CLUSTER, AMAZON_OP_RESTORE, AMAZON_OP_DELETE_DB_CLUSTER,
         AMAZON_OP_LIST_SNAP_BY_NAME_TAG},
        {
            {{AMAZON_OP_DESCRIBE_DEVICE, AMAZON_OP_LIST_DEVICES, AMAZON_OP_FIND_DB_CLUSTER},
             {"DescribeClusters", {{"ClusterIdentifier", Field::TargetId}}},
             {"./DescribeClustersResponse/DescribeClustersResult/Clusters/Cluster/ClusterStatus",
              {{"available", RESULT_STATE_READY},
               {"creating", RESULT_STATE_IN_PROGRESS},
               {"modifying", RESULT_STATE_IN_PROGRESS},
               {"rebooting", RESULT_STATE_IN_PROGRESS},
               {"renaming", RESULT_STATE_IN_PROGRESS},
               {"resizing", RESULT_STATE_IN_PROGRESS},
               {"prep-for-resize", RESULT_STATE_IN_PROGRESS},
               {"resize-cleanup", RESULT_STATE_IN_PROGRESS},
               {"cancelling-resize", RESULT_STATE_IN_PROGRESS},
               {"rotating-keys", RESULT_STATE_IN_PROGRESS},
               {"updating-hsm", RESULT_STATE_IN_PROGRESS},
               {"paused", RESULT_STATE_IN_PROGRESS},
               // Gone or going, or a cluster that will not become available by waiting.
               {"deleting", RESULT_STATE_NONE},
               {"final-snapshot", RESULT_STATE_NONE},
               {"hardware-failure", RESULT_STATE_NONE},
               {"incompatible-hsm", RESULT_STATE_NONE},
               {"incompatible-network", RESULT_STATE_NONE},
               {"incompatible-parameters", RESULT_STATE_NONE},
               {"incompatible-restore", RESULT_STATE_NONE},
               {"insufficient-capacity", RESULT_STATE_NONE},
               {"storage-full", RESULT_STATE_NONE}},
              "Could not determine if Amazon Redshift cluster [%s] is present. Error [%s]",
              Field::TargetId,
              "ClusterNotFound",
              false,
              nullptr,
              0,
              nullptr,
              "Redshift cluster [%s] is not in available state. Got status : [%s]"}},
            {{AMAZON_OP_SNAP},
             {"CreateClusterSnapshot",
              {{"ClusterIdentifier", Field::TargetId}, {"SnapshotIdentifier", Field::Snapshot}},
              CreateTags::Snapshot},
             {"./CreateClusterSnapshotResponse/CreateClusterSnapshotResult/Snapshot/Status",
              {{"creating", RESULT_STATE_NONE}},
              "Could not create snapshot for Amazon Redshift instance [%s] Error [%s]",
              Field::TargetId,
              nullptr,
              false,
              nullptr,
              0,
              "./CreateClusterSnapshotResponse/CreateClusterSnapshotResult/Snapshot/"
              "AvailabilityZone"},
             {"SnapshotIdentifier", "DescribeClusterSnapshots", "SnapshotIdentifier", "Snapshots",
              "Snapshot", "Status", "ClusterSnapshotAlreadyExists", "ClusterSnapshotNotFound",
              Proof::Source, "ClusterIdentifier", "ClusterIdentifier"}},
            {{AMAZON_OP_MAP, AMAZON_OP_RESTORE, AMAZON_OP_REVERT},
             {"RestoreFromClusterSnapshot", {}, CreateTags::None, "", RestoreQuery},
             {"./RestoreFromClusterSnapshotResponse/RestoreFromClusterSnapshotResult/Cluster/"
              "ClusterStatus",
              {{"creating", RESULT_STATE_NONE}},
              "Could not create Amazon Redshift cluster [%s]. Error [%s]",
              Field::TargetId,
              nullptr,
              true},
             // The restore takes no tags and a cluster names no snapshot it came from.
             {"ClusterIdentifier", "DescribeClusters", "ClusterIdentifier", "Clusters", "Cluster",
              "ClusterStatus", "ClusterAlreadyExists", "ClusterNotFound", Proof::RestoredSince}},
            {{AMAZON_OP_DELETE_SNAP},
             {"DeleteClusterSnapshot", {{"SnapshotIdentifier", Field::Snapshot}}},
             {"./DeleteClusterSnapshotResponse/DeleteClusterSnapshotResult/Snapshot/Status",
              {{"deleted", RESULT_STATE_READY}},
              "Could not delete Amazon Redshift cluster snapshot [%s]. Response : [%s]",
              Field::Snapshot,
              nullptr,
              true}},
            {{AMAZON_OP_VERIFY_SNAP, AMAZON_OP_LIST_SNAP_BY_NAME_TAG},
             {"DescribeClusterSnapshots", {{"SnapshotIdentifier", Field::Snapshot}}},
             {"./DescribeClusterSnapshotsResponse/DescribeClusterSnapshotsResult/Snapshots/"
              "Snapshot/Status",
              {{"available", RESULT_STATE_READY},
               {"final snapshot", RESULT_STATE_READY},
               {"creating", RESULT_STATE_IN_PROGRESS},
               {"failed", RESULT_STATE_NONE}},
              "Could not find Amazon Redshift cluster snapshot [%s]. Error [%s]",
              Field::Snapshot,
              "ClusterSnapshotNotFound",
              false,
              "./DescribeClusterSnapshotsResponse/DescribeClusterSnapshotsResult/Snapshots/"
              "Snapshot/TotalBackupSizeInMegaBytes",
              BYTES_PER_MEBIBYTE,
              nullptr,
              "Redshift snapshot [%s] is not available yet. Got status : [%s]"}},
            {{AMAZON_OP_DELETE_DB_CLUSTER},
             {"DeleteCluster",
              {{"ClusterIdentifier", Field::Cluster}},
              CreateTags::None,
              "&SkipFinalClusterSnapshot=true"},
             {"./DeleteClusterResponse/DeleteClusterResult/Cluster/ClusterStatus",
              {{"deleting", RESULT_STATE_NONE}},
              "Could not delete Amazon Redshift cluster instance [%s][%s]",
              Field::TargetId,
              "InvalidClusterState"}},
        },
    };
    // Returns a reference to the static table, which lives until program exit.
    return api;
}

}  // namespace

// The client adds no behaviour of its own to requests; every operation runs from the table handed
// to the cluster base.
AmazonAPIRedshift::AmazonAPIRedshift(ZRSO::SnapInfo* logger)
    : AmazonAPICluster(RedshiftApi(), logger) {}

CNuError AmazonAPIRedshift::TagRestoredCluster(ObjectRequestInfo& r) {
    using namespace AmazonClusterSupport;
    // A request of its own: the restore's answer in `r` stays as it was.
    ObjectRequestInfo tag = r;
    // Tags in the client's current service region, the region the restore ran in.
    const std::string region = GetServiceRegion();
    if (tag.accountId.empty()) {
        // The account is asked for on the copy and then written back to `r`, so later calls on the
        // same request skip the lookup.
        CNuError err = GetAmazonAccount(tag);
        if (err.IsError()) return err.Push(FXLOC);
        r.accountId = tag.accountId;
    }
    auto endpoint = serviceRegionURLMap.find(region);
    // A region with no endpoint fails with PARTIAL_SUCCESS_CODE rather than -1.
    if (endpoint == serviceRegionURLMap.end()) {
        return FXErrorUtil::ErrorWin32(FXLOC, PARTIAL_SUCCESS_CODE,
                                       "Cannot find the service region : [%s]", region.c_str());
    }
    // For region "us-east-1", account "111122223333" and target "c1", this gives "arn:" +
    // PartitionOf("us-east-1") + ":redshift:us-east-1:111122223333:cluster:c1".
    const std::string arn = "arn:" + AmazonRegions::PartitionOf(region) + ":redshift:" + region +
                            ":" + tag.accountId + ":cluster:" + r.targetId;
    // The signing time must be filled before SignAndSend signs the request.
    CNuError err = FillCurrentServiceTime(tag);
    if (err.IsError()) return err.Push(FXLOC);
    tag.endpointURL = endpoint->second;
    // The tags come from the original request `r`, not from the copy.
    tag.queryString = "Action=CreateTags&ResourceName=" + QueryValue(arn) +
                      TagParameters(RestoredTags(r)) + VersionParameter(REDSHIFT_API_VERSION);
    std::string url;
    // Sends the signed request, filling `url` and tag.response.
    err = SignAndSend(tag, url);
    if (err.IsError()) return err.Push(FXLOC);
    LogLine(__PRETTY_FUNCTION__, 0, "url=[%s] response=[%s]", url.c_str(), tag.response.c_str());
    // CreateTags answers nothing but its request id; anything else is a refusal.
    if (IsEmptyResponse(tag.response)) return EmptyResponseError(tag);
    // A RequestId is the only sign of success. A body without one, such as an error answer, is
    // reported with its message or the whole body.
    if (Value(tag.response, "./CreateTagsResponse/ResponseMetadata/RequestId").empty()) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Could not tag Amazon Redshift cluster [%s]. Error [%s]",
                                       arn.c_str(), MessageOrBody(tag.response).c_str());
    }
    return CNuError();
}
