// The one-request runner of the DocumentDB client and its wrapper operations.
#include "documentdb/amazon_api_documentdb.h"

using namespace AmazonEngineDefines;

CNuError AmazonAPIDocumentDB::ProcessAmazonOperation(ObjectRequestInfo& r, AmazonOp op) {
    return RunOperation(r, op, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIDocumentDB::SnapAmazonDevice(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_SNAP);
}

// Creates one DB instance (transMeta.targetInstance) in the cluster.
CNuError AmazonAPIDocumentDB::RestoreAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_RESTORE);
}

// A cluster is restored into a new one by the mount flow; nothing reverts in place.
CNuError AmazonAPIDocumentDB::RevertAmazonDeviceSnapshot(ObjectRequestInfo&) {
    return CNuError();
}

// Describes the cluster transMeta.dbClusterName.
CNuError AmazonAPIDocumentDB::ListAndVerifyAmazonDevices(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_FIND_DB_CLUSTER);
}

CNuError AmazonAPIDocumentDB::CreateDocumentDBCluster(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_CREATE_DB_CLUSTER);
}

CNuError AmazonAPIDocumentDB::CheckDocumentDBInstance(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_LIST_DEVICES);
}

CNuError AmazonAPIDocumentDB::VerifyAmazonSnapShot(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_VERIFY_SNAP);
}

CNuError AmazonAPIDocumentDB::DeleteAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_DELETE_SNAP);
}

// Releasing a mount deletes the snapshot, as deletion does.
CNuError AmazonAPIDocumentDB::UnMapAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_DELETE_SNAP);
}

CNuError AmazonAPIDocumentDB::MapAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return RestoreAmazonDeviceSnapshot(r);
}

CNuError AmazonAPIDocumentDB::PrepareAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return ListAndVerifyAmazonDevices(r);
}

CNuError AmazonAPIDocumentDB::IsAmazonDevice(ObjectRequestInfo& r) {
    return ListAndVerifyAmazonDevices(r);
}

CNuError AmazonAPIDocumentDB::IsAmazonDeviceMapped(ObjectRequestInfo& r) {
    return ListAndVerifyAmazonDevices(r);
}

CNuError AmazonAPIDocumentDB::ReconcileAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return VerifyAmazonSnapShot(r);
}

// RDS cluster operations have no meaning here: nothing is sent.
// (Instance and cluster deletion have builders and checkers, but no operation sends them.)
CNuError AmazonAPIDocumentDB::FindDBClusterName(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::CreateRDSDBCluster(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::DeleteRDSDBCluster(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::ListSnapshotForNameTag(ObjectRequestInfo&, std::string&) {
    return CNuError();
}
