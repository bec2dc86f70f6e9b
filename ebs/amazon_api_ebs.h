#pragma once
// EBS service client. Its requests arrive with the EBS client; until then every
// operation reports that it is not available, so no caller mistakes it for success.

#include "api/amazon_api_base.h"

class AmazonAPIEBS : public AmazonAPIBase {
public:
    AmazonAPIEBS();
    explicit AmazonAPIEBS(ZRSO::SnapInfo* logger);
    ~AmazonAPIEBS() override;

    CNuError PopulateServiceRegionURLMap() override;
    CNuError FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp) override;
    CNuError VerifyRESTResponse(ObjectRequestInfo& r, AmazonOp op) override;
    CNuError SnapAmazonDevice(ObjectRequestInfo& r) override;
    CNuError MapAmazonDeviceSnapshot(ObjectRequestInfo& r) override;
    CNuError RestoreAmazonDeviceSnapshot(ObjectRequestInfo& r) override;
    CNuError RevertAmazonDeviceSnapshot(ObjectRequestInfo& r) override;
    CNuError ListAndVerifyAmazonDevices(ObjectRequestInfo& r) override;
    CNuError VerifyAmazonSnapShot(ObjectRequestInfo& r) override;
    CNuError DeleteAmazonDeviceSnapshot(ObjectRequestInfo& r) override;
    CNuError UnMapAmazonDeviceSnapshot(ObjectRequestInfo& r) override;
    CNuError PrepareAmazonDeviceSnapshot(ObjectRequestInfo& r) override;
    CNuError ReconcileAmazonDeviceSnapshot(ObjectRequestInfo& r) override;
    CNuError IsAmazonDevice(ObjectRequestInfo& r) override;
    CNuError IsAmazonDeviceMapped(ObjectRequestInfo& r) override;
    CNuError AttachVolume(ObjectRequestInfo& r) override;
    CNuError DetachVolume(ObjectRequestInfo& r) override;
    CNuError DiscoverVolumes(ObjectRequestInfo& r, std::string& instanceId, DeviceVolumeId& volumes, std::string& zone, std::string& rootDevice) override;
    CNuError DiscoverEmptyVolume(ObjectRequestInfo& r, std::string& device) override;
    CNuError CreateTag(ObjectRequestInfo& r, AmazonOp subOp) override;
    CNuError CreateRemoteSnap(ObjectRequestInfo& r) override;
    CNuError FindDBClusterName(ObjectRequestInfo& r) override;
    CNuError CreateRDSDBCluster(ObjectRequestInfo& r) override;
    CNuError DeleteRDSDBCluster(ObjectRequestInfo& r) override;
    CNuError CreateImage(ObjectRequestInfo& r, EC2InstanceEBSVolumeMap& instanceDevices, DeviceVolumeId& volumes) override;
    CNuError DeregisterImage(ObjectRequestInfo& r) override;
    CNuError DescribeAMIAndMapSnapsToVolumes(ObjectRequestInfo& r, AmazonSnapMetaMap& snaps) override;
    CNuError DescribeAMI(ObjectRequestInfo& r) override;
    CNuError FilterVolumes(ObjectRequestInfo& r, DeviceVolumeId& volumes) override;
    CNuError GetTags(ObjectRequestInfo& r, AmazonOp subOp) override;
    CNuError ApplyTags(ObjectRequestInfo& r, AmazonOp subOp) override;
    CNuError ShareSnapshot(ObjectRequestInfo& r) override;
    CNuError ListSnapshotForNameTag(ObjectRequestInfo& r, std::string& nameTag) override;
    CNuError CallAMICreateWithDeleteAndRetry(ObjectRequestInfo& r, EC2InstanceEBSVolumeMap& instanceDevices, DeviceVolumeId& volumes) override;
    CNuError DescribeAMIWithName(ObjectRequestInfo& r) override;
    CNuError UnShareSnapshot(ObjectRequestInfo& r) override;
    CNuError CreateConcurrentSnapshots(ObjectRequestInfo& r, AmazonSnapMetaMap& snaps) override;

private:
    void Initialize();
    void Cleanup();
};
