#pragma once
// What the Redshift and DocumentDB clients share: the one-request runner, the regional
// endpoint table (the same regions, each service on its own host prefix) and the volume,
// image, tag and copy operations that have no meaning for clusters.
//
// Thread-safety: like every client, one caller at a time (per-request state, region).

#include <string>

#include "api/amazon_api_base.h"

class AmazonAPICluster : public AmazonAPIBase {
  public:
    AmazonAPICluster() = default;
    explicit AmazonAPICluster(ZRSO::SnapInfo* logger) : AmazonAPIBase(logger) {}
    ~AmazonAPICluster() override;

    // Volume, image, tag and copy operations: nothing is sent, success.
    CNuError AttachVolume(ObjectRequestInfo& r) override;
    CNuError DetachVolume(ObjectRequestInfo& r) override;
    CNuError DiscoverVolumes(ObjectRequestInfo& r, std::string& instanceId, DeviceVolumeId& volumes,
                             std::string& zone, std::string& rootDevice) override;
    CNuError DiscoverEmptyVolume(ObjectRequestInfo& r, std::string& device) override;
    CNuError CreateTag(ObjectRequestInfo& r, AmazonOp subOp) override;
    CNuError CreateRemoteSnap(ObjectRequestInfo& r) override;
    CNuError CreateImage(ObjectRequestInfo& r, EC2InstanceEBSVolumeMap& instanceDevices,
                         DeviceVolumeId& volumes) override;
    CNuError DeregisterImage(ObjectRequestInfo& r) override;
    CNuError DescribeAMIAndMapSnapsToVolumes(ObjectRequestInfo& r,
                                             AmazonSnapMetaMap& snaps) override;
    CNuError DescribeAMI(ObjectRequestInfo& r) override;
    CNuError FilterVolumes(ObjectRequestInfo& r, DeviceVolumeId& volumes) override;
    CNuError GetTags(ObjectRequestInfo& r, AmazonOp subOp) override;
    CNuError ApplyTags(ObjectRequestInfo& r, AmazonOp subOp) override;
    CNuError ShareSnapshot(ObjectRequestInfo& r) override;
    CNuError CallAMICreateWithDeleteAndRetry(ObjectRequestInfo& r,
                                             EC2InstanceEBSVolumeMap& instanceDevices,
                                             DeviceVolumeId& volumes) override;
    CNuError DescribeAMIWithName(ObjectRequestInfo& r) override;

  protected:
    // One signed request for `op`: time stamps and credentials, query, signature, send,
    // response check. The first failing step's error is returned; the result integers are
    // cleared first, so a failure at any step reads as "not found, not understood".
    // `function` names the caller in the log line of the answer.
    CNuError RunOperation(ObjectRequestInfo& r, AmazonOp op, const char* function);
    // Fills the endpoint table with "https://<hostPrefix>.<region>.<partition domain>".
    void PopulateClusterEndpoints(const char* hostPrefix);
    // Sets r.endpointURL for the client's region; an error naming the region when it has none.
    CNuError SelectEndpoint(ObjectRequestInfo& r) const;
};
