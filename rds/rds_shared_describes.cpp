// How the RDS client asks for many DB instances, clusters or their snapshots at once: an
// identifier filter with one value per resource. Identifiers that match nothing are simply
// left out of the answer, and their requests ask for themselves.
#include "rds/amazon_api_rds.h"

namespace {

// Most records one RDS describe answers (its MaxRecords ceiling).
constexpr size_t kRdsPageSize = 100;
constexpr const char* kPageSize = "100";
constexpr const char* kFilterName = "Filters.Filter.1.Name";
constexpr const char* kFilterValue = "Filters.Filter.1.Values.Value.%d";

using namespace AmazonEngineDefines;

// One describe that can ask for many resources of one kind, as data.
struct SharedDescribe {
    AmazonOp op;
    bool cluster;  // for an Aurora cluster's request, else a DB instance's
    const char* action;
    const char* filter;
    const char* itemsPath;
    const char* idElement;
    bool includeShared;
    const std::string& (*id)(const ObjectRequestInfo& r);  // the resource one request asks for
};

const std::string& ClusterName(const ObjectRequestInfo& r) {
    return r.transMeta.dbClusterName;
}
const std::string& TargetId(const ObjectRequestInfo& r) {
    return r.targetId;
}
const std::string& SnapshotId(const ObjectRequestInfo& r) {
    return r.snapshotId;
}

const SharedDescribe kSharedDescribes[] = {
    {AMAZON_OP_LIST_DEVICES, true, "DescribeDBClusters", "db-cluster-id",
     "./DescribeDBClustersResponse/DescribeDBClustersResult/DBClusters/DBCluster",
     "DBClusterIdentifier", false, ClusterName},
    {AMAZON_OP_LIST_DEVICES, false, "DescribeDBInstances", "db-instance-id",
     "./DescribeDBInstancesResponse/DescribeDBInstancesResult/DBInstances/DBInstance",
     "DBInstanceIdentifier", false, TargetId},
    {AMAZON_OP_VERIFY_SNAP, true, "DescribeDBClusterSnapshots", "db-cluster-snapshot-id",
     "./DescribeDBClusterSnapshotsResponse/DescribeDBClusterSnapshotsResult/DBClusterSnapshots/"
     "DBClusterSnapshot",
     "DBClusterSnapshotIdentifier", true, SnapshotId},
    {AMAZON_OP_VERIFY_SNAP, false, "DescribeDBSnapshots", "db-snapshot-id",
     "./DescribeDBSnapshotsResponse/DescribeDBSnapshotsResult/DBSnapshots/DBSnapshot",
     "DBSnapshotIdentifier", true, SnapshotId},
};

}  // namespace

bool AmazonAPIRDS::SharedFormOf(AmazonOp op, const ObjectRequestInfo& r, SharedDescribeForm& form,
                                std::string& id) const {
    const bool cluster = IsRdsCluster(r);
    for (const SharedDescribe& d : kSharedDescribes) {
        if (d.op != op || d.cluster != cluster) continue;
        form.fixed = {{"Action", d.action},
                      {kFilterName, d.filter},
                      {"MaxRecords", kPageSize},
                      {"Version", RDS_API_VERSION}};
        if (d.includeShared) form.fixed.emplace_back("IncludeShared", "true");
        form.idParameter = kFilterValue;
        form.pageSize = kRdsPageSize;
        form.itemsPath = d.itemsPath;
        form.idElement = d.idElement;
        // RDS keeps identifiers in lower case whatever case they were given in.
        form.idsIgnoreCase = true;
        id = d.id(r);
        return true;
    }
    return false;
}
