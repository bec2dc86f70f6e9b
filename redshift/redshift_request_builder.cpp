// Query strings of the Redshift requests. Parameters are written in the byte order of their
// names: the signature is computed over the query exactly as written.
#include "redshift/amazon_api_redshift.h"
#include "redshift/cluster_service_support.h"

using namespace AmazonEngineDefines;
using AmazonClusterSupport::BACKUP_MARKER_TAG;
using AmazonClusterSupport::QueryValue;

namespace {

std::string Version() {
    return std::string("Version=") + REDSHIFT_API_VERSION;
}

const char* TrueFalse(int flag) {
    return flag != 0 ? "true" : "false";
}

}  // namespace

CNuError AmazonAPIRedshift::FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp op,
                                                     AmazonOp /*subOp*/) {
    const std::string region = GetServiceRegion();
    auto endpoint = serviceRegionURLMap.find(region);
    if (endpoint == serviceRegionURLMap.end()) {
        return FXErrorUtil::ErrorWin32(FXLOC, PARTIAL_SUCCESS_CODE,
                                       "Cannot find the service region : [%s]", region.c_str());
    }
    r.endpointURL = endpoint->second;

    CNuError err;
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
        "Action=DescribeClusters&ClusterIdentifier=" + QueryValue(r.targetId) + "&" + Version();
    return CNuError();
}

CNuError AmazonAPIRedshift::FormCreateClusterSnapshotRequest(ObjectRequestInfo& r) {
    std::string q = "Action=CreateClusterSnapshot&ClusterIdentifier=" + QueryValue(r.targetId) +
                    "&SnapshotIdentifier=" + QueryValue(r.transMeta.snapUUID);
    if (!r.transMeta.description.empty()) {
        q += "&Tags.Tag.1.Key=Name&Tags.Tag.1.Value=" + QueryValue(r.transMeta.nameTag);
        q += "&Tags.Tag.2.Key=Description&Tags.Tag.2.Value=" + QueryValue(r.transMeta.description);
        q += std::string("&Tags.Tag.3.Key=") + BACKUP_MARKER_TAG + "&Tags.Tag.3.Value=";
    }
    r.queryString = q + "&" + Version();
    return CNuError();
}

CNuError AmazonAPIRedshift::FormDescribeClusterSnapshotRequest(ObjectRequestInfo& r) {
    r.queryString =
        "Action=DescribeClusterSnapshots&SnapshotIdentifier=" + QueryValue(r.transMeta.snapUUID) +
        "&" + Version();
    return CNuError();
}

CNuError AmazonAPIRedshift::FormDeleteClusterSnapshotRequest(ObjectRequestInfo& r) {
    r.queryString =
        "Action=DeleteClusterSnapshot&SnapshotIdentifier=" + QueryValue(r.transMeta.snapUUID) +
        "&" + Version();
    return CNuError();
}

CNuError AmazonAPIRedshift::FormDeleteClusterRequest(ObjectRequestInfo& r) {
    r.queryString =
        "Action=DeleteCluster&ClusterIdentifier=" + QueryValue(r.transMeta.dbClusterName) +
        "&SkipFinalClusterSnapshot=true&" + Version();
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
    q += std::string("&Tags.Tag.1.Key=") + BACKUP_MARKER_TAG + "&Tags.Tag.1.Value=";
    q += "&" + Version();
    // The whole text is one id, as the job gives it.
    if (!t.securityGroup.empty()) {
        q += "&VpcSecurityGroupIds.VpcSecurityGroupId.1=" + QueryValue(t.securityGroup);
    }
    r.queryString = q;
    return CNuError();
}
