// The one-request operations of the client interface, written once: each sends the request
// the client's table names for it, or nothing (success) where the table names none.
#include "api/amazon_api_base.h"

using namespace AmazonEngineDefines;

CNuError AmazonAPIBase::RunOperation(ObjectRequestInfo& r, AmazonOp op, const char* function) {
    if (op == AMAZON_OP_NONE) return CNuError();
    return SendOperation(r, op, function);
}

CNuError AmazonAPIBase::SendOperation(ObjectRequestInfo& r, AmazonOp op, const char* function) {
    return SendAmazonRequest(r, op, AMAZON_OP_NONE, function);
}

CNuError AmazonAPIBase::SnapAmazonDevice(ObjectRequestInfo& r) {
    return RunOperation(r, operations.snap, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::RestoreAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return RunOperation(r, operations.restore, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::RevertAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return RunOperation(r, operations.revert, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::ListAndVerifyAmazonDevices(ObjectRequestInfo& r) {
    return RunOperation(r, operations.listDevices, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::VerifyAmazonSnapShot(ObjectRequestInfo& r) {
    return RunOperation(r, operations.verifySnapshot, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::DeleteAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return RunOperation(r, operations.deleteSnapshot, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::UnMapAmazonDeviceSnapshot(ObjectRequestInfo& r) {
    return RunOperation(r, operations.unmap, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::FindDBClusterName(ObjectRequestInfo& r) {
    return RunOperation(r, operations.findCluster, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::CreateRDSDBCluster(ObjectRequestInfo& r) {
    return RunOperation(r, operations.createCluster, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::DeleteRDSDBCluster(ObjectRequestInfo& r) {
    return RunOperation(r, operations.deleteCluster, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::ListSnapshotForNameTag(ObjectRequestInfo& r, std::string&) {
    return RunOperation(r, operations.listSnapshotsByName, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::AttachVolume(ObjectRequestInfo& r) {
    return RunOperation(r, operations.attachVolume, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::DetachVolume(ObjectRequestInfo& r) {
    return RunOperation(r, operations.detachVolume, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::DeregisterImage(ObjectRequestInfo& r) {
    return RunOperation(r, operations.deregisterImage, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::DescribeAMI(ObjectRequestInfo& r) {
    return RunOperation(r, operations.describeImage, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::DescribeAMIWithName(ObjectRequestInfo& r) {
    return RunOperation(r, operations.describeImageByName, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::ShareSnapshot(ObjectRequestInfo& r) {
    return RunOperation(r, operations.share, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIBase::UnShareSnapshot(ObjectRequestInfo& r) {
    return RunOperation(r, operations.unshare, __PRETTY_FUNCTION__);
}
