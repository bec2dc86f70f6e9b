/*
 * AmazonAPIRDS as defined here sets its service type to AMAZON_SERVICE_RDS and answers every
 * request operation with the same error built by NotAvailable, so none of them forms or sends a
 * request. Either constructor runs Initialize. Destruction runs Cleanup, which hands over to
 * CleanupBase. PopulateServiceRegionURLMap fills nothing and returns a default-constructed
 * CNuError.
 */
#include "rds/amazon_api_rds.h"

namespace {
// The code -1 and the fixed message are shared by every stub; only the location differs, since
// each stub passes FXLOC from its own body.
CNuError NotAvailable(const FXCodeLocation& where) {
    return FXErrorUtil::ErrorErrNo(where, -1, "Operation not supported for Amazon RDS");
}
}  // namespace

AmazonAPIRDS::AmazonAPIRDS() { Initialize(); }

// The logger goes to AmazonAPIBase; the default constructor leaves the base default-constructed.
AmazonAPIRDS::AmazonAPIRDS(ZRSO::SnapInfo* logger) : AmazonAPIBase(logger) { Initialize(); }

AmazonAPIRDS::~AmazonAPIRDS() { Cleanup(); }

// The virtual call made during construction resolves to this class's PopulateServiceRegionURLMap,
// since a constructor's virtual calls go to the class being built; its result is dropped.
void AmazonAPIRDS::Initialize() {
    serviceType = AMAZON_SERVICE_RDS;
    PopulateServiceRegionURLMap();
}

void AmazonAPIRDS::Cleanup() { CleanupBase(); }

CNuError AmazonAPIRDS::PopulateServiceRegionURLMap() { return CNuError(); }

// Both operation arguments are ignored, so the error is the same for every op and subOp.
CNuError AmazonAPIRDS::FormAmazonRESTURLRequest(ObjectRequestInfo&, AmazonOp, AmazonOp) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::VerifyRESTResponse(ObjectRequestInfo&, AmazonOp) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::SnapAmazonDevice(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::MapAmazonDeviceSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::RestoreAmazonDeviceSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::RevertAmazonDeviceSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::ListAndVerifyAmazonDevices(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::VerifyAmazonSnapShot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::DeleteAmazonDeviceSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::UnMapAmazonDeviceSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::PrepareAmazonDeviceSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::ReconcileAmazonDeviceSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

// IsAmazonDevice and IsAmazonDeviceMapped give their answer only as this error, so neither can
// return success.
CNuError AmazonAPIRDS::IsAmazonDevice(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::IsAmazonDeviceMapped(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::AttachVolume(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::DetachVolume(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

// The output arguments of DiscoverVolumes are left untouched when it returns its error.
CNuError AmazonAPIRDS::DiscoverVolumes(ObjectRequestInfo&, std::string&, DeviceVolumeId&, std::string&, std::string&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::DiscoverEmptyVolume(ObjectRequestInfo&, std::string&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::CreateTag(ObjectRequestInfo&, AmazonOp) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::CreateRemoteSnap(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::FindDBClusterName(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::CreateRDSDBCluster(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::DeleteRDSDBCluster(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

// Like every stub here, this one neither reads nor writes its arguments, so callers get back
// exactly what they passed in.
CNuError AmazonAPIRDS::CreateImage(ObjectRequestInfo&, EC2InstanceEBSVolumeMap&, DeviceVolumeId&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::DeregisterImage(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::DescribeAMIAndMapSnapsToVolumes(ObjectRequestInfo&, AmazonSnapMetaMap&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::DescribeAMI(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::FilterVolumes(ObjectRequestInfo&, DeviceVolumeId&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::GetTags(ObjectRequestInfo&, AmazonOp) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::ApplyTags(ObjectRequestInfo&, AmazonOp) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::ShareSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::ListSnapshotForNameTag(ObjectRequestInfo&, std::string&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::CallAMICreateWithDeleteAndRetry(ObjectRequestInfo&, EC2InstanceEBSVolumeMap&, DeviceVolumeId&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::DescribeAMIWithName(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::UnShareSnapshot(ObjectRequestInfo&) { return NotAvailable(FXLOC); }

CNuError AmazonAPIRDS::FetchInstanceDetails(ObjectRequestInfo&) { return NotAvailable(FXLOC); }
