#include "ebs/amazon_api_ebs.h"

namespace {
CNuError NotAvailable(const FXCodeLocation& where) {
    return FXErrorUtil::ErrorErrNo(where, -1, "Operation not supported for Amazon EBS");
}
}  // namespace

AmazonAPIEBS::AmazonAPIEBS() { Initialize(); }

AmazonAPIEBS::AmazonAPIEBS(ZRSO::SnapInfo* logger) : AmazonAPIBase(logger) { Initialize(); }

AmazonAPIEBS::~AmazonAPIEBS() { Cleanup(); }

void AmazonAPIEBS::Initialize() {
    serviceType = AMAZON_SERVICE_EBS;
    PopulateServiceRegionURLMap();
}

void AmazonAPIEBS::Cleanup() { CleanupBase(); }

CNuError AmazonAPIEBS::PopulateServiceRegionURLMap() { return CNuError(); }

CNuError AmazonAPIEBS::FormAmazonRESTURLRequest(ObjectRequestInfo&, AmazonOp, AmazonOp) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::VerifyRESTResponse(ObjectRequestInfo&, AmazonOp) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::SnapAmazonDevice(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::MapAmazonDeviceSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::RestoreAmazonDeviceSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::RevertAmazonDeviceSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::ListAndVerifyAmazonDevices(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::VerifyAmazonSnapShot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::DeleteAmazonDeviceSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::UnMapAmazonDeviceSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::PrepareAmazonDeviceSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::ReconcileAmazonDeviceSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::IsAmazonDevice(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::IsAmazonDeviceMapped(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::AttachVolume(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::DetachVolume(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::DiscoverVolumes(ObjectRequestInfo&, std::string&, DeviceVolumeId&, std::string&, std::string&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::DiscoverEmptyVolume(ObjectRequestInfo&, std::string&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::CreateTag(ObjectRequestInfo&, AmazonOp) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::CreateRemoteSnap(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::FindDBClusterName(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::CreateRDSDBCluster(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::DeleteRDSDBCluster(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::CreateImage(ObjectRequestInfo&, EC2InstanceEBSVolumeMap&, DeviceVolumeId&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::DeregisterImage(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::DescribeAMIAndMapSnapsToVolumes(ObjectRequestInfo&, AmazonSnapMetaMap&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::DescribeAMI(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::FilterVolumes(ObjectRequestInfo&, DeviceVolumeId&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::GetTags(ObjectRequestInfo&, AmazonOp) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::ApplyTags(ObjectRequestInfo&, AmazonOp) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::ShareSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::ListSnapshotForNameTag(ObjectRequestInfo&, std::string&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::CallAMICreateWithDeleteAndRetry(ObjectRequestInfo&, EC2InstanceEBSVolumeMap&, DeviceVolumeId&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::DescribeAMIWithName(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::UnShareSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIEBS::CreateConcurrentSnapshots(ObjectRequestInfo&, AmazonSnapMetaMap&) { return NotAvailable(FXLOC); }
