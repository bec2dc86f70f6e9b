// The one-request runner of the Redshift client and its wrapper operations.
#include "redshift/amazon_api_redshift.h"

using namespace AmazonEngineDefines;

CNuError AmazonAPIRedshift::ProcessAmazonOperation(ObjectRequestInfo& r, AmazonOp op) {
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

// Volume, image, tag and copy operations have no meaning for clusters: nothing is sent.
CNuError AmazonAPIRedshift::AttachVolume(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIRedshift::DetachVolume(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIRedshift::DiscoverVolumes(ObjectRequestInfo&, std::string&, DeviceVolumeId&,
                                            std::string&, std::string&) {
    return CNuError();
}
CNuError AmazonAPIRedshift::DiscoverEmptyVolume(ObjectRequestInfo&, std::string&) {
    return CNuError();
}
CNuError AmazonAPIRedshift::CreateTag(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPIRedshift::CreateRemoteSnap(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIRedshift::CreateImage(ObjectRequestInfo&, EC2InstanceEBSVolumeMap&,
                                        DeviceVolumeId&) {
    return CNuError();
}
CNuError AmazonAPIRedshift::DeregisterImage(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIRedshift::DescribeAMIAndMapSnapsToVolumes(ObjectRequestInfo&,
                                                            AmazonSnapMetaMap&) {
    return CNuError();
}
CNuError AmazonAPIRedshift::DescribeAMI(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIRedshift::FilterVolumes(ObjectRequestInfo&, DeviceVolumeId&) {
    return CNuError();
}
CNuError AmazonAPIRedshift::GetTags(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPIRedshift::ApplyTags(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPIRedshift::ShareSnapshot(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPIRedshift::CallAMICreateWithDeleteAndRetry(ObjectRequestInfo&,
                                                            EC2InstanceEBSVolumeMap&,
                                                            DeviceVolumeId&) {
    return CNuError();
}
CNuError AmazonAPIRedshift::DescribeAMIWithName(ObjectRequestInfo&) {
    return CNuError();
}
