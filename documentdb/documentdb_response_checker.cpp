// Judging DocumentDB answers (RDS Query API): result state, responseOK and the snapshot size.
// A checker that fails clears both integers first, so a poller sees "neither ready nor
// understood" and stops.
#include "documentdb/amazon_api_documentdb.h"
#include "cluster/cluster_service_support.h"

using namespace AmazonEngineDefines;
using namespace AmazonClusterSupport;

namespace {

constexpr const char* kCreateSnapshotStatusPath =
    "./CreateDBClusterSnapshotResponse/CreateDBClusterSnapshotResult/DBClusterSnapshot/Status";
constexpr const char* kSnapshotStatusPath =
    "./DescribeDBClusterSnapshotsResponse/DescribeDBClusterSnapshotsResult/DBClusterSnapshots/"
    "DBClusterSnapshot/Status";
constexpr const char* kSnapshotSizePath =
    "./DescribeDBClusterSnapshotsResponse/DescribeDBClusterSnapshotsResult/DBClusterSnapshots/"
    "DBClusterSnapshot/AllocatedStorage";
constexpr const char* kClusterStatusPath =
    "./DescribeDBClustersResponse/DescribeDBClustersResult/DBClusters/DBCluster/Status";
constexpr const char* kDeleteSnapshotStatusPath =
    "./DeleteDBClusterSnapshotResponse/DeleteDBClusterSnapshotResult/DBClusterSnapshot/Status";
constexpr const char* kCreateInstanceStatusPath =
    "./CreateDBInstanceResponse/CreateDBInstanceResult/DBInstance/DBInstanceStatus";
constexpr const char* kInstanceStatusPath =
    "./DescribeDBInstancesResponse/DescribeDBInstancesResult/DBInstances/DBInstance/"
    "DBInstanceStatus";
constexpr const char* kDeleteInstanceStatusPath =
    "./DeleteDBInstanceResponse/DeleteDBInstanceResult/DBInstance/DBInstanceStatus";
constexpr const char* kDeleteClusterStatusPath =
    "./DeleteDBClusterResponse/DeleteDBClusterResult/DBCluster/Status";
constexpr const char* kRestoreStatusPath =
    "./RestoreDBClusterFromSnapshotResponse/RestoreDBClusterFromSnapshotResult/DBCluster/Status";

}  // namespace

CNuError AmazonAPIDocumentDB::VerifyRESTResponse(ObjectRequestInfo& r, AmazonOp op) {
    if (IsEmptyResponse(r.response)) return EmptyResponseError(r);
    CNuError err;
    switch (op) {
        case AMAZON_OP_SNAP:
            err = ProcessCreateDBClusterSnapshotResponse(r);
            break;
        case AMAZON_OP_MAP:
        case AMAZON_OP_RESTORE:
        case AMAZON_OP_REVERT:
            err = ProcessCreateDBInstanceResponse(r);
            break;
        case AMAZON_OP_UNMAP:
            err = ProcessDeleteDBInstanceResponse(r);
            break;
        case AMAZON_OP_DELETE_SNAP:
            err = ProcessDeleteDBClusterSnapshotResponse(r);
            break;
        case AMAZON_OP_DESCRIBE_SNAP:
        case AMAZON_OP_VERIFY_SNAP:
        case AMAZON_OP_LIST_SNAP_BY_NAME_TAG:
            err = ProcessDescribeDBClusterSnapshotResponse(r);
            break;
        case AMAZON_OP_LIST_DEVICES:
            err = ProcessDescribeDBInstanceResponse(r);
            break;
        case AMAZON_OP_FIND_DB_CLUSTER:
            err = ProcessDescribeDBClustersResponse(r);
            break;
        case AMAZON_OP_CREATE_DB_CLUSTER:
            err = ProcessRestoreDBClusterFromSnapshotResponse(r);
            break;
        case AMAZON_OP_DELETE_DB_CLUSTER:
            err = ProcessDeleteDBClusterResponse(r);
            break;
        default:
            r.responseOK = 0;
            return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                           "Operation not supported for Amazon DocumentDB");
    }
    if (err.IsError()) return err.Push(FXLOC);
    return CNuError();
}

CNuError AmazonAPIDocumentDB::ProcessCreateDBClusterSnapshotResponse(ObjectRequestInfo& r) {
    if (ExpectStatus(r, kCreateSnapshotStatusPath, "creating", RESULT_STATE_NONE))
        return CNuError();
    return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                   "Could not create snap for Amazon DocumentDB cluster [%s] "
                                   "Error [%s]",
                                   r.transMeta.dbClusterName.c_str(),
                                   MessageOrBody(r.response).c_str());
}

CNuError AmazonAPIDocumentDB::ProcessDescribeDBClusterSnapshotResponse(ObjectRequestInfo& r) {
    const std::string status = Value(r.response, kSnapshotStatusPath);
    if (Same(status, "available")) {
        r.transMeta.snapshotSize =
            SizeInBytes(Value(r.response, kSnapshotSizePath), BYTES_PER_GIBIBYTE);
        SetState(r, RESULT_STATE_READY, 1);
        return CNuError();
    }
    if (Same(status, "pending") || Same(status, "copying") || Same(status, "creating")) {
        SetState(r, RESULT_STATE_IN_PROGRESS, 1);
        return CNuError();
    }
    // Only "no such snapshot" says it is gone; a refused request (InvalidParameterValue and
    // the like) says nothing about it.
    if (Same(Value(r.response, ERROR_CODE_PATH), "DBClusterSnapshotNotFoundFault")) {
        SetState(r, RESULT_STATE_NONE, 1);
        return CNuError();
    }
    SetState(r, RESULT_STATE_NONE, 0);
    return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                   "Could not find Amazon Document DB cluster snapshot [%s]. "
                                   "Error [%s]",
                                   r.transMeta.snapUUID.c_str(), MessageOrBody(r.response).c_str());
}

CNuError AmazonAPIDocumentDB::ProcessDescribeDBClustersResponse(ObjectRequestInfo& r) {
    const std::string status = Value(r.response, kClusterStatusPath);
    if (Same(status, "available")) {
        SetState(r, RESULT_STATE_READY, 1);
    } else if (Same(status, "creating") || Same(status, "migrating")) {
        SetState(r, RESULT_STATE_IN_PROGRESS, 1);
    } else if (!status.empty()) {
        LogLine(__PRETTY_FUNCTION__, 1,
                "DocumentDB cluster [%s] is not in available state. Got status : [%s]",
                r.transMeta.dbClusterName.c_str(), status.c_str());
        SetState(r, RESULT_STATE_NONE, 1);
    } else if (Same(Value(r.response, ERROR_CODE_PATH), "DBClusterNotFoundFault")) {
        SetState(r, RESULT_STATE_NONE, 1);
    } else {
        SetState(r, RESULT_STATE_NONE, 0);
        return FXErrorUtil::ErrorErrNo(
            FXLOC, -1, "Amazon DocumentDB cluster [%s] not found. Error [%s]",
            r.transMeta.dbClusterName.c_str(), MessageOrBody(r.response).c_str());
    }
    return CNuError();
}

// The answer shows the snapshot as it was when its deletion began.
CNuError AmazonAPIDocumentDB::ProcessDeleteDBClusterSnapshotResponse(ObjectRequestInfo& r) {
    if (ExpectStatus(r, kDeleteSnapshotStatusPath, "available", RESULT_STATE_READY))
        return CNuError();
    return FXErrorUtil::ErrorErrNo(
        FXLOC, -1, "Could not delete Amazon DocumentDB cluster snapshot [%s]. Response : [%s]",
        r.transMeta.snapUUID.c_str(), r.response.c_str());
}

CNuError AmazonAPIDocumentDB::ProcessCreateDBInstanceResponse(ObjectRequestInfo& r) {
    if (ExpectStatus(r, kCreateInstanceStatusPath, "creating", RESULT_STATE_NONE))
        return CNuError();
    return FXErrorUtil::ErrorErrNo(
        FXLOC, -1, "Could not create Amazon DocumentDB cluster instance [%s][%s]",
        r.transMeta.targetInstance.c_str(), MessageOrBody(r.response).c_str());
}

CNuError AmazonAPIDocumentDB::ProcessDescribeDBInstanceResponse(ObjectRequestInfo& r) {
    const std::string status = Value(r.response, kInstanceStatusPath);
    if (Same(status, "available")) {
        SetState(r, RESULT_STATE_READY, 1);
        return CNuError();
    }
    if (Same(status, "creating")) {
        SetState(r, RESULT_STATE_IN_PROGRESS, 1);
        return CNuError();
    }
    SetState(r, RESULT_STATE_NONE, 0);
    return FXErrorUtil::ErrorErrNo(
        FXLOC, -1, "Could not create Amazon DocumentDB instance [%s][%s]",
        r.transMeta.targetInstance.c_str(), MessageOrBody(r.response).c_str());
}

CNuError AmazonAPIDocumentDB::ProcessDeleteDBInstanceResponse(ObjectRequestInfo& r) {
    if (ExpectStatus(r, kDeleteInstanceStatusPath, "deleting", RESULT_STATE_NONE))
        return CNuError();
    return FXErrorUtil::ErrorErrNo(
        FXLOC, -1, "Could not delete Amazon DocumentDB cluster instance [%s][%s]",
        r.transMeta.targetInstance.c_str(), MessageOrBody(r.response).c_str());
}

CNuError AmazonAPIDocumentDB::ProcessDeleteDBClusterResponse(ObjectRequestInfo& r) {
    if (ExpectStatus(r, kDeleteClusterStatusPath, "available", RESULT_STATE_NONE))
        return CNuError();
    return FXErrorUtil::ErrorErrNo(
        FXLOC, -1, "Could not delete Amazon DocumentDB cluster instance [%s][%s]",
        r.transMeta.dbClusterName.c_str(), MessageOrBody(r.response).c_str());
}

CNuError AmazonAPIDocumentDB::ProcessRestoreDBClusterFromSnapshotResponse(ObjectRequestInfo& r) {
    if (ExpectStatus(r, kRestoreStatusPath, "creating", RESULT_STATE_NONE)) return CNuError();
    return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                   "Could not create Amazon DocumentDB cluster [%s]. Error [%s]",
                                   r.transMeta.dbClusterName.c_str(), r.response.c_str());
}
