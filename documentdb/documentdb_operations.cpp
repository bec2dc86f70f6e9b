// The one-request runner of the DocumentDB client and its wrapper operations.
#include "documentdb/amazon_api_documentdb.h"

using namespace AmazonEngineDefines;

CNuError AmazonAPIDocumentDB::ProcessAmazonOperation(ObjectRequestInfo& r, AmazonOp op) {
    // A step that fails before the response check must not leave the state of an earlier
    // answer behind: a poller still reading "in progress" would never stop.
    r.resultState = RESULT_STATE_NONE;
    r.responseOK = 0;

    CNuError err = FillCurrentServiceTime(r);
    if (err.IsError()) return err.Push(FXLOC);
    err = FormAmazonRESTURLRequest(r, op, AMAZON_OP_NONE);
    if (err.IsError()) return err.Push(FXLOC);
    err = FormCanonicalRequest(r, true);
    if (err.IsError()) return err.Push(FXLOC);
    err = GenerateAmazonV4Signature(r, "");
    if (err.IsError()) return err.Push(FXLOC);

    // The canonical request has settled the endpoint (overrides included).
    const std::string url = r.endpointURL + "/?" + r.queryString;
    std::string response;
    err = SendGetRequestRetry(url, response, &r);
    r.response = response;
    if (err.IsError()) return err.Push(FXLOC);
    LogLine(__PRETTY_FUNCTION__, 0, "url=[%s] response=[%s]", url.c_str(), response.c_str());

    err = VerifyRESTResponse(r, op);
    if (err.IsError()) return err.Push(FXLOC);
    return CNuError();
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

// Volume, image, tag, copy and RDS cluster operations have no meaning here: nothing is sent.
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
CNuError AmazonAPIDocumentDB::AttachVolume(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::DetachVolume(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::DiscoverVolumes(ObjectRequestInfo&, std::string&, DeviceVolumeId&,
                                              std::string&, std::string&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::DiscoverEmptyVolume(ObjectRequestInfo&, std::string&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::CreateTag(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::CreateRemoteSnap(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::CreateImage(ObjectRequestInfo&, EC2InstanceEBSVolumeMap&,
                                          DeviceVolumeId&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::DeregisterImage(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::DescribeAMIAndMapSnapsToVolumes(ObjectRequestInfo&,
                                                              AmazonSnapMetaMap&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::DescribeAMI(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::FilterVolumes(ObjectRequestInfo&, DeviceVolumeId&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::GetTags(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::ApplyTags(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::ShareSnapshot(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::CallAMICreateWithDeleteAndRetry(ObjectRequestInfo&,
                                                              EC2InstanceEBSVolumeMap&,
                                                              DeviceVolumeId&) {
    return CNuError();
}
CNuError AmazonAPIDocumentDB::DescribeAMIWithName(ObjectRequestInfo&) {
    return CNuError();
}
