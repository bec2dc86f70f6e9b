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

void Form(SharedDescribeForm& form, const char* action, const char* filter, const char* items,
          const char* idElement, bool includeShared) {
    form.fixed = {{"Action", action},
                  {kFilterName, filter},
                  {"MaxRecords", kPageSize},
                  {"Version", RDS_API_VERSION}};
    if (includeShared) form.fixed.emplace_back("IncludeShared", "true");
    form.idParameter = kFilterValue;
    form.pageSize = kRdsPageSize;
    form.itemsPath = items;
    form.idElement = idElement;
    // RDS keeps identifiers in lower case whatever case they were given in.
    form.idsIgnoreCase = true;
}

}  // namespace

bool AmazonAPIRDS::SharedFormOf(AmazonOp op, const ObjectRequestInfo& r, SharedDescribeForm& form,
                                std::string& id) const {
    const bool cluster = r.transMeta.instanceType == RDS_INSTANCE_TYPE_CLUSTER;
    switch (op) {
        case AmazonEngineDefines::AMAZON_OP_LIST_DEVICES:
            if (cluster) {
                Form(form, "DescribeDBClusters", "db-cluster-id",
                     "./DescribeDBClustersResponse/DescribeDBClustersResult/DBClusters/DBCluster",
                     "DBClusterIdentifier", false);
                id = r.transMeta.dbClusterName;
            } else {
                Form(form, "DescribeDBInstances", "db-instance-id",
                     "./DescribeDBInstancesResponse/DescribeDBInstancesResult/DBInstances/"
                     "DBInstance",
                     "DBInstanceIdentifier", false);
                id = r.targetId;
            }
            return true;
        case AmazonEngineDefines::AMAZON_OP_VERIFY_SNAP:
            if (cluster) {
                Form(form, "DescribeDBClusterSnapshots", "db-cluster-snapshot-id",
                     "./DescribeDBClusterSnapshotsResponse/DescribeDBClusterSnapshotsResult/"
                     "DBClusterSnapshots/DBClusterSnapshot",
                     "DBClusterSnapshotIdentifier", true);
            } else {
                Form(form, "DescribeDBSnapshots", "db-snapshot-id",
                     "./DescribeDBSnapshotsResponse/DescribeDBSnapshotsResult/DBSnapshots/"
                     "DBSnapshot",
                     "DBSnapshotIdentifier", true);
            }
            id = r.snapshotId;
            return true;
        default:
            return false;
    }
}
