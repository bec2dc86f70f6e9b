// The one-request runner of the Redshift client and its wrapper operations.
#include "redshift/amazon_api_redshift.h"

using namespace AmazonEngineDefines;

CNuError AmazonAPIRedshift::ProcessAmazonOperation(ObjectRequestInfo& r, AmazonOp op) {
    return RunOperation(r, op, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIRedshift::SnapAmazonDevice(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_SNAP);
}

CNuError AmazonAPIRedshift::RestoreAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_RESTORE);
}

CNuError AmazonAPIRedshift::RevertAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_REVERT);
}

CNuError AmazonAPIRedshift::ListAndVerifyAmazonDevices(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_LIST_DEVICES);
}

CNuError AmazonAPIRedshift::VerifyAmazonSnapShot(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_VERIFY_SNAP);
}

CNuError AmazonAPIRedshift::DeleteAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_DELETE_SNAP);
}

// Releasing a mount deletes the snapshot, as deletion does.
CNuError AmazonAPIRedshift::UnMapAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_DELETE_SNAP);
}

CNuError AmazonAPIRedshift::FindDBClusterName(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_FIND_DB_CLUSTER);
}

CNuError AmazonAPIRedshift::DeleteRDSDBCluster(ObjectRequestInfo& r) {
    return ProcessAmazonOperation(r, AMAZON_OP_DELETE_DB_CLUSTER);
}

CNuError AmazonAPIRedshift::ListSnapshotForNameTag(ObjectRequestInfo& r, std::string&) {
    return ProcessAmazonOperation(r, AMAZON_OP_LIST_SNAP_BY_NAME_TAG);
}

CNuError AmazonAPIRedshift::MapAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return RestoreAmazonDeviceSnapshot(r);
}

CNuError AmazonAPIRedshift::CreateRDSDBCluster(ObjectRequestInfo& r) {
    return RestoreAmazonDeviceSnapshot(r);
}

CNuError AmazonAPIRedshift::PrepareAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return ListAndVerifyAmazonDevices(r);
}

CNuError AmazonAPIRedshift::IsAmazonDevice(ObjectRequestInfo& r) {
    return ListAndVerifyAmazonDevices(r);
}

CNuError AmazonAPIRedshift::IsAmazonDeviceMapped(ObjectRequestInfo& r) {
    return ListAndVerifyAmazonDevices(r);
}

CNuError AmazonAPIRedshift::ReconcileAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return VerifyAmazonSnapShot(r);
}
