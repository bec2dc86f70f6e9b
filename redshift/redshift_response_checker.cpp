// Judging Redshift answers: result state, responseOK and the facts copied into the request.
// A checker that fails clears both integers first, so a poller sees "neither ready nor
// understood" and stops.
#include "redshift/amazon_api_redshift.h"
#include "cluster/cluster_service_support.h"

using namespace AmazonEngineDefines;
using namespace AmazonClusterSupport;

namespace {

constexpr const char* kClusterStatusPath =
    "./DescribeClustersResponse/DescribeClustersResult/Clusters/Cluster/ClusterStatus";
constexpr const char* kCreateSnapshotStatusPath =
    "./CreateClusterSnapshotResponse/CreateClusterSnapshotResult/Snapshot/Status";
constexpr const char* kCreateSnapshotZonePath =
    "./CreateClusterSnapshotResponse/CreateClusterSnapshotResult/Snapshot/AvailabilityZone";
constexpr const char* kSnapshotStatusPath =
    "./DescribeClusterSnapshotsResponse/DescribeClusterSnapshotsResult/Snapshots/Snapshot/Status";
constexpr const char* kSnapshotSizePath =
    "./DescribeClusterSnapshotsResponse/DescribeClusterSnapshotsResult/Snapshots/Snapshot/"
    "TotalBackupSizeInMegaBytes";
constexpr const char* kDeleteSnapshotStatusPath =
    "./DeleteClusterSnapshotResponse/DeleteClusterSnapshotResult/Snapshot/Status";
constexpr const char* kDeleteClusterStatusPath =
    "./DeleteClusterResponse/DeleteClusterResult/Cluster/ClusterStatus";
constexpr const char* kRestoreStatusPath =
    "./RestoreFromClusterSnapshotResponse/RestoreFromClusterSnapshotResult/Cluster/ClusterStatus";

}  // namespace

CNuError AmazonAPIRedshift::VerifyRESTResponse(ObjectRequestInfo& r, AmazonOp op) {
    if (IsEmptyResponse(r.response)) return EmptyResponseError(r);
    CNuError err;
    switch (op) {
        case AMAZON_OP_DESCRIBE_DEVICE:
        case AMAZON_OP_LIST_DEVICES:
        case AMAZON_OP_FIND_DB_CLUSTER:
            err = ProcessDescribeClustersResponse(r);
            break;
        case AMAZON_OP_SNAP:
            err = ProcessCreateClusterSnapshotResponse(r);
            break;
        case AMAZON_OP_MAP:
        case AMAZON_OP_RESTORE:
        case AMAZON_OP_REVERT:
            err = ProcessRestoreFromClusterSnapshotResponse(r);
            break;
        case AMAZON_OP_DELETE_SNAP:
            err = ProcessDeleteClusterSnapshotResponse(r);
            break;
        case AMAZON_OP_VERIFY_SNAP:
        case AMAZON_OP_LIST_SNAP_BY_NAME_TAG:
            err = ProcessDescribeClusterSnapshotResponse(r);
            break;
        case AMAZON_OP_DELETE_DB_CLUSTER:
            err = ProcessDeleteClusterResponse(r);
            break;
        default:
            r.responseOK = 0;
            return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                           "Operation not supported for Amazon Redshift");
    }
    if (err.IsError()) return err.Push(FXLOC);
    return CNuError();
}

CNuError AmazonAPIRedshift::ProcessDescribeClustersResponse(ObjectRequestInfo& r) {
    const std::string status = Value(r.response, kClusterStatusPath);
    if (Same(status, "available")) {
        SetState(r, RESULT_STATE_READY, 1);
    } else if (Same(status, "creating")) {
        SetState(r, RESULT_STATE_IN_PROGRESS, 1);
    } else if (Same(status, "deleting") ||
               Same(Value(r.response, ERROR_CODE_PATH), "ClusterNotFound")) {
        SetState(r, RESULT_STATE_NONE, 1);
    } else {
        SetState(r, RESULT_STATE_NONE, 0);
        return FXErrorUtil::ErrorErrNo(
            FXLOC, -1, "Could not determine if Amazon Redshift cluster [%s] is present. Error [%s]",
            r.targetId.c_str(), MessageOrBody(r.response).c_str());
    }
    return CNuError();
}

CNuError AmazonAPIRedshift::ProcessCreateClusterSnapshotResponse(ObjectRequestInfo& r) {
    r.availabilityZone = Value(r.response, kCreateSnapshotZonePath);
    // A zone is its region followed by one letter.
    r.targetRegion = r.availabilityZone.empty()
                         ? std::string()
                         : r.availabilityZone.substr(0, r.availabilityZone.size() - 1);
    if (ExpectStatus(r, kCreateSnapshotStatusPath, "creating", RESULT_STATE_NONE))
        return CNuError();
    return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                   "Could not create snapshot for Amazon Redshift instance [%s] "
                                   "Error [%s]",
                                   r.targetId.c_str(), MessageOrBody(r.response).c_str());
}

CNuError AmazonAPIRedshift::ProcessDescribeClusterSnapshotResponse(ObjectRequestInfo& r) {
    const std::string status = Value(r.response, kSnapshotStatusPath);
    if (Same(status, "available") || Same(status, "final snapshot")) {
        r.transMeta.snapshotSize =
            SizeInBytes(Value(r.response, kSnapshotSizePath), BYTES_PER_MEBIBYTE);
        SetState(r, RESULT_STATE_READY, 1);
    } else if (Same(status, "creating")) {
        SetState(r, RESULT_STATE_IN_PROGRESS, 1);
    } else if (Same(status, "failed") ||
               Same(Value(r.response, ERROR_CODE_PATH), "ClusterSnapshotNotFound")) {
        SetState(r, RESULT_STATE_NONE, 1);
    } else {
        SetState(r, RESULT_STATE_NONE, 0);
        return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                       "Could not find Amazon Redshift cluster snapshot [%s]. "
                                       "Error [%s]",
                                       r.transMeta.snapUUID.c_str(),
                                       MessageOrBody(r.response).c_str());
    }
    return CNuError();
}

CNuError AmazonAPIRedshift::ProcessDeleteClusterSnapshotResponse(ObjectRequestInfo& r) {
    if (ExpectStatus(r, kDeleteSnapshotStatusPath, "deleted", RESULT_STATE_READY))
        return CNuError();
    return FXErrorUtil::ErrorErrNo(
        FXLOC, -1, "Could not delete Amazon Redshift cluster snapshot [%s]. Response : [%s]",
        r.transMeta.snapUUID.c_str(), r.response.c_str());
}

CNuError AmazonAPIRedshift::ProcessDeleteClusterResponse(ObjectRequestInfo& r) {
    if (Same(Value(r.response, kDeleteClusterStatusPath), "deleting") ||
        Same(Value(r.response, ERROR_CODE_PATH), "InvalidClusterState")) {
        SetState(r, RESULT_STATE_NONE, 1);
        return CNuError();
    }
    SetState(r, RESULT_STATE_NONE, 0);
    return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                   "Could not delete Amazon Redshift cluster instance [%s][%s]",
                                   r.targetId.c_str(), MessageOrBody(r.response).c_str());
}

CNuError AmazonAPIRedshift::ProcessRestoreFromClusterSnapshotResponse(ObjectRequestInfo& r) {
    if (ExpectStatus(r, kRestoreStatusPath, "creating", RESULT_STATE_NONE)) return CNuError();
    return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                   "Could not create Amazon Redshift cluster [%s]. Error [%s]",
                                   r.targetId.c_str(), r.response.c_str());
}
