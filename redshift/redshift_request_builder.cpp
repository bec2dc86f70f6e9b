// Query strings of the Redshift requests. Parameters are written in the byte order of their
// names: the signature is computed over the query exactly as written.
#include "redshift/amazon_api_redshift.h"
#include "cluster/cluster_service_support.h"

using namespace AmazonEngineDefines;
using AmazonClusterSupport::QueryValue;
using AmazonClusterSupport::ResourceQuery;
using AmazonClusterSupport::RestoreQueryTail;
using AmazonClusterSupport::SnapshotTags;
using AmazonClusterSupport::VersionParameter;

namespace {

const char* TrueFalse(int flag) {
    return flag != 0 ? "true" : "false";
}

}  // namespace

CNuError AmazonAPIRedshift::FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp op,
                                                     AmazonOp /*subOp*/) {
    CNuError err = SelectEndpoint(r);
    if (err.IsError()) return err;
    switch (op) {
        case AMAZON_OP_DESCRIBE_DEVICE:
        case AMAZON_OP_LIST_DEVICES:
        case AMAZON_OP_FIND_DB_CLUSTER:
            err = FormDescribeClustersRequest(r);
            break;
        case AMAZON_OP_SNAP:
            err = FormCreateClusterSnapshotRequest(r);
            break;
        case AMAZON_OP_MAP:
        case AMAZON_OP_RESTORE:
        case AMAZON_OP_REVERT:
            err = FormRestoreFromClusterSnapshotRequest(r);
            break;
        case AMAZON_OP_DELETE_SNAP:
            err = FormDeleteClusterSnapshotRequest(r);
            break;
        case AMAZON_OP_VERIFY_SNAP:
        case AMAZON_OP_LIST_SNAP_BY_NAME_TAG:
            err = FormDescribeClusterSnapshotRequest(r);
            break;
        case AMAZON_OP_DELETE_DB_CLUSTER:
            err = FormDeleteClusterRequest(r);
            break;
        default:
            return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                           "Operation not supported for Amazon Redshift");
    }
    if (err.IsError()) return err.Push(FXLOC);
    return CNuError();
}

CNuError AmazonAPIRedshift::FormDescribeClustersRequest(ObjectRequestInfo& r) {
    r.queryString =
        ResourceQuery("DescribeClusters", "ClusterIdentifier", r.targetId, REDSHIFT_API_VERSION);
    return CNuError();
}

CNuError AmazonAPIRedshift::FormCreateClusterSnapshotRequest(ObjectRequestInfo& r) {
    std::string q = "Action=CreateClusterSnapshot&ClusterIdentifier=" + QueryValue(r.targetId) +
                    "&SnapshotIdentifier=" + QueryValue(r.transMeta.snapUUID);
    r.queryString = q + SnapshotTags(r.transMeta) + VersionParameter(REDSHIFT_API_VERSION);
    return CNuError();
}

CNuError AmazonAPIRedshift::FormDescribeClusterSnapshotRequest(ObjectRequestInfo& r) {
    r.queryString = ResourceQuery("DescribeClusterSnapshots", "SnapshotIdentifier",
                                  r.transMeta.snapUUID, REDSHIFT_API_VERSION);
    return CNuError();
}

CNuError AmazonAPIRedshift::FormDeleteClusterSnapshotRequest(ObjectRequestInfo& r) {
    r.queryString = ResourceQuery("DeleteClusterSnapshot", "SnapshotIdentifier",
                                  r.transMeta.snapUUID, REDSHIFT_API_VERSION);
    return CNuError();
}

CNuError AmazonAPIRedshift::FormDeleteClusterRequest(ObjectRequestInfo& r) {
    r.queryString = ResourceQuery("DeleteCluster", "ClusterIdentifier", r.transMeta.dbClusterName,
                                  REDSHIFT_API_VERSION, "&SkipFinalClusterSnapshot=true");
    return CNuError();
}

CNuError AmazonAPIRedshift::FormRestoreFromClusterSnapshotRequest(ObjectRequestInfo& r) {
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
    if (!t.targetDBInstanceClass.empty()) q += "&NodeType=" + QueryValue(t.targetDBInstanceClass);
    q += std::string("&PubliclyAccessible=") + TrueFalse(t.publicAccess);
    q += "&SnapshotIdentifier=" + QueryValue(t.snapUUID);
    r.queryString = q + RestoreQueryTail(t, REDSHIFT_API_VERSION);
    return CNuError();
}
