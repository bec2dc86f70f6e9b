// The DocumentDB Query API (the RDS one) as the cluster client's table: each operation's
// request, its query and the judging of its answer. A restore (MAP, RESTORE, REVERT) creates
// one DB instance, transMeta.targetInstance, in the cluster.
#include "api/api_versions.h"
#include "cluster/cluster_service_support.h"
#include "documentdb/amazon_api_documentdb.h"

using namespace AmazonEngineDefines;
using namespace AmazonClusterApi;
using AmazonClusterSupport::BYTES_PER_GIBIBYTE;
using AmazonClusterSupport::QueryValue;

namespace {

std::string RestoreClusterQuery(const ObjectRequestInfo& r, const char* apiVersion) {
    const AmazonSnapTransMetaInfo& t = r.transMeta;
    std::string q =
        "Action=RestoreDBClusterFromSnapshot&DBClusterIdentifier=" + QueryValue(t.dbClusterName);
    if (!t.targetSubnetGroupName.empty()) {
        q += "&DBSubnetGroupName=" + QueryValue(t.targetSubnetGroupName);
    }
    q += "&Engine=" + QueryValue(t.targetEngine);
    q += "&SnapshotIdentifier=" + QueryValue(t.snapUUID);
    q += AmazonClusterSupport::TagParameters(AmazonClusterSupport::RestoredTags(r));
    return q + AmazonClusterSupport::RestoreQueryTail(t, apiVersion);
}

// Built on first use, so that no client made during static initialisation sees it empty.
const ServiceApi& DocumentDBApi() {
    static const ServiceApi api = {
        AMAZON_SERVICE_DOCUMENTDB,
        "Amazon DocumentDB",
        "rds",
        RDS_API_VERSION,
        // Releasing a mount deletes the snapshot, as deletion does. Revert and the RDS cluster
        // operations send nothing: a cluster is restored into a new one by the mount flow.
        // (Instance and cluster deletion have requests, but no operation sends them.)
        {AMAZON_OP_SNAP, AMAZON_OP_RESTORE, AMAZON_OP_NONE, AMAZON_OP_FIND_DB_CLUSTER,
         AMAZON_OP_VERIFY_SNAP, AMAZON_OP_DELETE_SNAP, AMAZON_OP_DELETE_SNAP, AMAZON_OP_NONE,
         AMAZON_OP_NONE, AMAZON_OP_NONE, AMAZON_OP_NONE},
        {
            {{AMAZON_OP_SNAP},
             {"CreateDBClusterSnapshot",
              {{"DBClusterIdentifier", Field::Cluster},
               {"DBClusterSnapshotIdentifier", Field::Snapshot}},
              CreateTags::Snapshot},
             {"./CreateDBClusterSnapshotResponse/CreateDBClusterSnapshotResult/DBClusterSnapshot/"
              "Status",
              {{"creating", RESULT_STATE_NONE}},
              "Could not create snap for Amazon DocumentDB cluster [%s] Error [%s]",
              Field::Cluster},
             {"DBClusterSnapshotIdentifier", "DescribeDBClusterSnapshots",
              "DBClusterSnapshotIdentifier", "DBClusterSnapshots", "DBClusterSnapshot", "Status",
              "DBClusterSnapshotAlreadyExistsFault", "DBClusterSnapshotNotFoundFault",
              Proof::Source, "DBClusterIdentifier", "DBClusterIdentifier"}},
            {{AMAZON_OP_MAP, AMAZON_OP_RESTORE, AMAZON_OP_REVERT},
             {"CreateDBInstance",
              {{"DBClusterIdentifier", Field::Cluster},
               {"DBInstanceClass", Field::InstanceClass},
               {"DBInstanceIdentifier", Field::Instance},
               {"Engine", Field::Engine}},
              CreateTags::Restored},
             {"./CreateDBInstanceResponse/CreateDBInstanceResult/DBInstance/DBInstanceStatus",
              {{"creating", RESULT_STATE_NONE}},
              "Could not create Amazon DocumentDB cluster instance [%s][%s]",
              Field::Instance},
             {"DBInstanceIdentifier", "DescribeDBInstances", "DBInstanceIdentifier", "DBInstances",
              "DBInstance", "DBInstanceStatus", "DBInstanceAlreadyExists", "DBInstanceNotFound",
              Proof::Source, "DBClusterIdentifier", "DBClusterIdentifier"}},
            {{AMAZON_OP_UNMAP},
             {"DeleteDBInstance", {{"DBInstanceIdentifier", Field::Instance}}},
             {"./DeleteDBInstanceResponse/DeleteDBInstanceResult/DBInstance/DBInstanceStatus",
              {{"deleting", RESULT_STATE_NONE}},
              "Could not delete Amazon DocumentDB cluster instance [%s][%s]",
              Field::Instance,
              // Gone already (or never made, after a create whose outcome was unknown).
              "DBInstanceNotFound"}},
            // The answer shows the snapshot as it was when its deletion began.
            {{AMAZON_OP_DELETE_SNAP},
             {"DeleteDBClusterSnapshot", {{"DBClusterSnapshotIdentifier", Field::Snapshot}}},
             {"./DeleteDBClusterSnapshotResponse/DeleteDBClusterSnapshotResult/DBClusterSnapshot/"
              "Status",
              {{"available", RESULT_STATE_READY}},
              "Could not delete Amazon DocumentDB cluster snapshot [%s]. Response : [%s]",
              Field::Snapshot,
              nullptr,
              true}},
            {{AMAZON_OP_DESCRIBE_SNAP, AMAZON_OP_VERIFY_SNAP, AMAZON_OP_LIST_SNAP_BY_NAME_TAG},
             {"DescribeDBClusterSnapshots", {{"DBClusterSnapshotIdentifier", Field::Snapshot}}},
             {"./DescribeDBClusterSnapshotsResponse/DescribeDBClusterSnapshotsResult/"
              "DBClusterSnapshots/DBClusterSnapshot/Status",
              {{"available", RESULT_STATE_READY},
               {"pending", RESULT_STATE_IN_PROGRESS},
               {"copying", RESULT_STATE_IN_PROGRESS},
               {"creating", RESULT_STATE_IN_PROGRESS},
               {"failed", RESULT_STATE_NONE}},
              "Could not find Amazon Document DB cluster snapshot [%s]. Error [%s]",
              Field::Snapshot,
              "DBClusterSnapshotNotFoundFault",
              false,
              "./DescribeDBClusterSnapshotsResponse/DescribeDBClusterSnapshotsResult/"
              "DBClusterSnapshots/DBClusterSnapshot/AllocatedStorage",
              BYTES_PER_GIBIBYTE,
              nullptr,
              "DocumentDB snapshot [%s] is not available yet. Got status : [%s]"}},
            {{AMAZON_OP_LIST_DEVICES},
             {"DescribeDBInstances", {{"DBInstanceIdentifier", Field::Instance}}},
             {"./DescribeDBInstancesResponse/DescribeDBInstancesResult/DBInstances/DBInstance/"
              "DBInstanceStatus",
              {{"available", RESULT_STATE_READY},
               {"creating", RESULT_STATE_IN_PROGRESS},
               {"backing-up", RESULT_STATE_IN_PROGRESS},
               {"configuring-log-exports", RESULT_STATE_IN_PROGRESS},
               {"modifying", RESULT_STATE_IN_PROGRESS},
               {"rebooting", RESULT_STATE_IN_PROGRESS},
               {"maintenance", RESULT_STATE_IN_PROGRESS},
               {"upgrading", RESULT_STATE_IN_PROGRESS},
               {"starting", RESULT_STATE_IN_PROGRESS},
               // An instance that will not become available by waiting.
               {"deleting", RESULT_STATE_NONE},
               {"failed", RESULT_STATE_NONE},
               {"inaccessible-encryption-credentials", RESULT_STATE_NONE},
               {"incompatible-network", RESULT_STATE_NONE},
               {"incompatible-parameters", RESULT_STATE_NONE},
               {"incompatible-restore", RESULT_STATE_NONE},
               {"restore-error", RESULT_STATE_NONE},
               {"storage-full", RESULT_STATE_NONE}},
              "Could not create Amazon DocumentDB instance [%s][%s]",
              Field::Instance,
              "DBInstanceNotFound",
              false,
              nullptr,
              0,
              nullptr,
              "DocumentDB instance [%s] is not in available state. Got status : [%s]"}},
            {{AMAZON_OP_FIND_DB_CLUSTER},
             {"DescribeDBClusters", {{"DBClusterIdentifier", Field::Cluster}}},
             {"./DescribeDBClustersResponse/DescribeDBClustersResult/DBClusters/DBCluster/Status",
              {{"available", RESULT_STATE_READY},
               {"creating", RESULT_STATE_IN_PROGRESS},
               {"migrating", RESULT_STATE_IN_PROGRESS},
               {"backing-up", RESULT_STATE_IN_PROGRESS},
               {"modifying", RESULT_STATE_IN_PROGRESS},
               {"maintenance", RESULT_STATE_IN_PROGRESS},
               {"upgrading", RESULT_STATE_IN_PROGRESS},
               {"renaming", RESULT_STATE_IN_PROGRESS},
               {"resetting-master-credentials", RESULT_STATE_IN_PROGRESS},
               {"failing-over", RESULT_STATE_IN_PROGRESS},
               {"starting", RESULT_STATE_IN_PROGRESS},
               {"stopping", RESULT_STATE_IN_PROGRESS},
               {"stopped", RESULT_STATE_IN_PROGRESS},
               // Gone or going, or a cluster that will not become available by waiting.
               {"deleting", RESULT_STATE_NONE},
               {"inaccessible-encryption-credentials", RESULT_STATE_NONE},
               {"migration-failed", RESULT_STATE_NONE}},
              "Amazon DocumentDB cluster [%s] not found. Error [%s]",
              Field::Cluster,
              "DBClusterNotFoundFault",
              false,
              nullptr,
              0,
              nullptr,
              "DocumentDB cluster [%s] is not in available state. Got status : [%s]"}},
            {{AMAZON_OP_CREATE_DB_CLUSTER},
             {"RestoreDBClusterFromSnapshot", {}, CreateTags::None, "", RestoreClusterQuery},
             {"./RestoreDBClusterFromSnapshotResponse/RestoreDBClusterFromSnapshotResult/"
              "DBCluster/Status",
              {{"creating", RESULT_STATE_NONE}},
              "Could not create Amazon DocumentDB cluster [%s]. Error [%s]",
              Field::Cluster,
              nullptr,
              true},
             // A cluster names no snapshot it came from; the restore's tags tell it.
             {"DBClusterIdentifier", "DescribeDBClusters", "DBClusterIdentifier", "DBClusters",
              "DBCluster", "Status", "DBClusterAlreadyExistsFault", "DBClusterNotFoundFault",
              Proof::MarkerTag}},
            {{AMAZON_OP_DELETE_DB_CLUSTER},
             {"DeleteDBCluster",
              {{"DBClusterIdentifier", Field::Cluster}},
              CreateTags::None,
              "&SkipFinalSnapshot=true"},
             {"./DeleteDBClusterResponse/DeleteDBClusterResult/DBCluster/Status",
              {{"available", RESULT_STATE_NONE}, {"deleting", RESULT_STATE_NONE}},
              "Could not delete Amazon DocumentDB cluster instance [%s][%s]",
              Field::Cluster,
              "DBClusterNotFoundFault"}},
        },
    };
    return api;
}

}  // namespace

AmazonAPIDocumentDB::AmazonAPIDocumentDB(ZRSO::SnapInfo* logger)
    : AmazonAPICluster(DocumentDBApi(), logger) {}

CNuError AmazonAPIDocumentDB::CreateDocumentDBCluster(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_CREATE_DB_CLUSTER);
}

CNuError AmazonAPIDocumentDB::CheckDocumentDBInstance(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_LIST_DEVICES);
}

CNuError AmazonAPIDocumentDB::DeleteDocumentDBInstance(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_UNMAP);
}

CNuError AmazonAPIDocumentDB::DeleteDocumentDBCluster(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_DELETE_DB_CLUSTER);
}
