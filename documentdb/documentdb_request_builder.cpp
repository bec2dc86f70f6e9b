// Query strings of the DocumentDB requests (RDS Query API). Parameters are written in the
// byte order of their names: the signature is computed over the query exactly as written.
#include "documentdb/amazon_api_documentdb.h"
#include "cluster/cluster_service_support.h"

using namespace AmazonEngineDefines;
using AmazonClusterSupport::QueryValue;
using AmazonClusterSupport::ResourceQuery;
using AmazonClusterSupport::RestoreQueryTail;
using AmazonClusterSupport::SnapshotTags;
using AmazonClusterSupport::VersionParameter;

CNuError AmazonAPIDocumentDB::FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp op,
                                                       AmazonOp /*subOp*/) {
    CNuError err = SelectEndpoint(r);
    if (err.IsError()) return err;
    switch (op) {
        case AMAZON_OP_SNAP:
            err = FormCreateDBClusterSnapshotRequest(r);
            break;
        case AMAZON_OP_MAP:
        case AMAZON_OP_RESTORE:
        case AMAZON_OP_REVERT:
            err = FormCreateDBInstanceRequest(r);
            break;
        case AMAZON_OP_UNMAP:
            err = FormDeleteDBInstanceRequest(r);
            break;
        case AMAZON_OP_DELETE_SNAP:
            err = FormDeleteDBClusterSnapshotRequest(r);
            break;
        case AMAZON_OP_DESCRIBE_SNAP:
        case AMAZON_OP_VERIFY_SNAP:
        case AMAZON_OP_LIST_SNAP_BY_NAME_TAG:
            err = FormDescribeDBClusterSnapshotRequest(r);
            break;
        case AMAZON_OP_LIST_DEVICES:
            err = FormDescribeDBInstanceRequest(r);
            break;
        case AMAZON_OP_FIND_DB_CLUSTER:
            err = FormDescribeDBClustersRequest(r);
            break;
        case AMAZON_OP_CREATE_DB_CLUSTER:
            err = FormRestoreDBClusterFromSnapshotRequest(r);
            break;
        case AMAZON_OP_DELETE_DB_CLUSTER:
            err = FormDeleteDBClusterRequest(r);
            break;
        default:
            return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                           "Operation not supported for Amazon DocumentDB");
    }
    if (err.IsError()) return err.Push(FXLOC);
    return CNuError();
}

CNuError AmazonAPIDocumentDB::FormCreateDBClusterSnapshotRequest(ObjectRequestInfo& r) {
    const AmazonSnapTransMetaInfo& t = r.transMeta;
    std::string q =
        "Action=CreateDBClusterSnapshot&DBClusterIdentifier=" + QueryValue(t.dbClusterName) +
        "&DBClusterSnapshotIdentifier=" + QueryValue(t.snapUUID);
    r.queryString = q + SnapshotTags(t) + VersionParameter(DOCUMENTDB_API_VERSION);
    return CNuError();
}

CNuError AmazonAPIDocumentDB::FormDescribeDBClusterSnapshotRequest(ObjectRequestInfo& r) {
    r.queryString = ResourceQuery("DescribeDBClusterSnapshots", "DBClusterSnapshotIdentifier",
                                  r.transMeta.snapUUID, DOCUMENTDB_API_VERSION);
    return CNuError();
}

CNuError AmazonAPIDocumentDB::FormDeleteDBClusterSnapshotRequest(ObjectRequestInfo& r) {
    r.queryString = ResourceQuery("DeleteDBClusterSnapshot", "DBClusterSnapshotIdentifier",
                                  r.transMeta.snapUUID, DOCUMENTDB_API_VERSION);
    return CNuError();
}

CNuError AmazonAPIDocumentDB::FormDescribeDBClustersRequest(ObjectRequestInfo& r) {
    r.queryString = ResourceQuery("DescribeDBClusters", "DBClusterIdentifier",
                                  r.transMeta.dbClusterName, DOCUMENTDB_API_VERSION);
    return CNuError();
}

CNuError AmazonAPIDocumentDB::FormDeleteDBClusterRequest(ObjectRequestInfo& r) {
    r.queryString =
        ResourceQuery("DeleteDBCluster", "DBClusterIdentifier", r.transMeta.dbClusterName,
                      DOCUMENTDB_API_VERSION, "&SkipFinalSnapshot=true");
    return CNuError();
}

CNuError AmazonAPIDocumentDB::FormCreateDBInstanceRequest(ObjectRequestInfo& r) {
    const AmazonSnapTransMetaInfo& t = r.transMeta;
    r.queryString = "Action=CreateDBInstance&DBClusterIdentifier=" + QueryValue(t.dbClusterName) +
                    "&DBInstanceClass=" + QueryValue(t.targetDBInstanceClass) +
                    "&DBInstanceIdentifier=" + QueryValue(t.targetInstance) +
                    "&Engine=" + QueryValue(t.targetEngine) +
                    VersionParameter(DOCUMENTDB_API_VERSION);
    return CNuError();
}

CNuError AmazonAPIDocumentDB::FormDescribeDBInstanceRequest(ObjectRequestInfo& r) {
    r.queryString = ResourceQuery("DescribeDBInstances", "DBInstanceIdentifier",
                                  r.transMeta.targetInstance, DOCUMENTDB_API_VERSION);
    return CNuError();
}

CNuError AmazonAPIDocumentDB::FormDeleteDBInstanceRequest(ObjectRequestInfo& r) {
    r.queryString = ResourceQuery("DeleteDBInstance", "DBInstanceIdentifier",
                                  r.transMeta.targetInstance, DOCUMENTDB_API_VERSION);
    return CNuError();
}

CNuError AmazonAPIDocumentDB::FormRestoreDBClusterFromSnapshotRequest(ObjectRequestInfo& r) {
    const AmazonSnapTransMetaInfo& t = r.transMeta;
    std::string q =
        "Action=RestoreDBClusterFromSnapshot&DBClusterIdentifier=" + QueryValue(t.dbClusterName);
    if (!t.targetSubnetGroupName.empty()) {
        q += "&DBSubnetGroupName=" + QueryValue(t.targetSubnetGroupName);
    }
    q += "&Engine=" + QueryValue(t.targetEngine);
    q += "&SnapshotIdentifier=" + QueryValue(t.snapUUID);
    r.queryString = q + RestoreQueryTail(t, DOCUMENTDB_API_VERSION);
    return CNuError();
}
