#pragma once
// The base of the database services' clients (RDS, Redshift, DocumentDB): the EC2 volume,
// image and tag operations of the client interface have no meaning for them, so these send
// nothing and succeed.
//
// Thread-safety: like every client, one caller at a time (per-request state, region).

#include <string>

#include "api/amazon_api_base.h"

class AmazonAPIDatabase : public AmazonAPIBase {
  public:
    using AmazonAPIBase::AmazonAPIBase;

    CNuError DiscoverVolumes(ObjectRequestInfo& r, std::string& instanceId, DeviceVolumeId& volumes,
                             std::string& zone, std::string& rootDevice) override;
    CNuError DiscoverEmptyVolume(ObjectRequestInfo& r, std::string& device) override;
    CNuError CreateTag(ObjectRequestInfo& r, AmazonOp subOp) override;
    CNuError CreateImage(ObjectRequestInfo& r, EC2InstanceEBSVolumeMap& instanceDevices,
                         DeviceVolumeId& volumes) override;
    CNuError DescribeAMIAndMapSnapsToVolumes(ObjectRequestInfo& r,
                                             AmazonSnapMetaMap& snaps) override;
    CNuError FilterVolumes(ObjectRequestInfo& r, DeviceVolumeId& volumes) override;
    CNuError GetTags(ObjectRequestInfo& r, AmazonOp subOp) override;
    CNuError ApplyTags(ObjectRequestInfo& r, AmazonOp subOp) override;
    CNuError CallAMICreateWithDeleteAndRetry(ObjectRequestInfo& r,
                                             EC2InstanceEBSVolumeMap& instanceDevices,
                                             DeviceVolumeId& volumes) override;
};
