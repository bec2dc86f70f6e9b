#pragma once
// Service client for EBS volumes, snapshots and AMIs over the EC2 query API.
//
// Components, one file each: the region table (ebs_endpoints.cpp), the request builder
// (ebs_request_builder.cpp), the response verifier (ebs_response_verifier.cpp), the
// one-request operations (ebs_operations.cpp), instance and volume discovery
// (ebs_discovery.cpp), AMIs (ebs_images.cpp), multi-volume and remote snapshots and tags
// (ebs_snapshots.cpp).
//
// Thread-safety: a client carries per-request state and serves one caller at a time.

#include <string>

#include "api/amazon_api_base.h"
#include "api/api_versions.h"

// The error of a request the builder has no query for, or the verifier no judgement.
constexpr const char* EBS_NOT_SUPPORTED = "Operation not supported for Amazon EBS";

class AmazonAPIEBS : public AmazonAPIBase {
  public:
    AmazonAPIEBS();
    explicit AmazonAPIEBS(ZRSO::SnapInfo* logger);
    ~AmazonAPIEBS() override;

    CNuError PopulateServiceRegionURLMap() override;
    CNuError FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp) override;
    CNuError VerifyRESTResponse(ObjectRequestInfo& r, AmazonOp op) override;
    // The proxy's own instance id, attached volumes (attachment name -> volume id),
    // availability zone and region, asked from inside the instance.
    CNuError DiscoverVolumes(ObjectRequestInfo& r, std::string& instanceId, DeviceVolumeId& volumes,
                             std::string& zone, std::string& region) override;
    // The first free name of the documented EBS data-volume names on r.instanceId
    // (common/ebs_device_names.h).
    CNuError DiscoverEmptyVolume(ObjectRequestInfo& r, std::string& device) override;
    CNuError DiscoverEmptyVolumeExcept(ObjectRequestInfo& r, const std::set<std::string>& reserved,
                                       std::string& device) override;
    CNuError CreateTag(ObjectRequestInfo& r, AmazonOp subOp) override;
    CNuError CreateRemoteSnap(ObjectRequestInfo& r) override;
    CNuError CreateImage(ObjectRequestInfo& r, EC2InstanceEBSVolumeMap& instanceDevices,
                         DeviceVolumeId& volumes) override;
    CNuError DescribeAMIAndMapSnapsToVolumes(ObjectRequestInfo& r,
                                             AmazonSnapMetaMap& snaps) override;
    CNuError FilterVolumes(ObjectRequestInfo& r, DeviceVolumeId& volumes) override;
    CNuError GetTags(ObjectRequestInfo& r, AmazonOp subOp) override;
    CNuError ApplyTags(ObjectRequestInfo& r, AmazonOp subOp) override;
    CNuError ListSnapshotForNameTag(ObjectRequestInfo& r, std::string& snapshotId) override;
    CNuError CallAMICreateWithDeleteAndRetry(ObjectRequestInfo& r,
                                             EC2InstanceEBSVolumeMap& instanceDevices,
                                             DeviceVolumeId& volumes) override;
    CNuError DescribeSnapshotShares(ObjectRequestInfo& r) override;
    CNuError CreateConcurrentSnapshots(ObjectRequestInfo& r, AmazonSnapMetaMap& snaps) override;
    // Reads a CreateSnapshots answer into `snaps` (volume id -> snapshot metadata).
    CNuError ParseConcurrentSnapshotList(const std::string& response, AmazonSnapMetaMap& snaps);

    // What the client keeps between FilterVolumes/CreateImage and the request builder.
    const DeviceVolumeId& GetDeviceVolumeMap() const { return deviceVolumeMap; }
    const std::string& GetRootDeviceName() const { return rootDeviceName; }
    void SetInstanceDeviceMap(const EC2InstanceEBSVolumeMap& map) { instanceDeviceMap = map; }
    void SetDeviceVolumeMap(const DeviceVolumeId& map) { deviceVolumeMap = map; }
    void SetRootDeviceName(const std::string& name) { rootDeviceName = name; }

  protected:
    // SendEBSRequest: the one-request operations are logged the EBS way.
    CNuError SendOperation(ObjectRequestInfo& r, AmazonOp op, const char* function) override;
    // The snapshot and image creates are looked for by description or name once their
    // answer is lost (ebs_create_guards.cpp).
    CreateGuard GuardOf(const ObjectRequestInfo& r) override;
    // Snapshots, copies and volumes are first looked for among what a dead earlier run of the
    // job left, by their ownership tags (ebs_create_guards.cpp).
    void AddResumeLook(const ObjectRequestInfo& r, ResumeLook& look);
    // Volumes (DescribeVolumes), snapshots (DescribeSnapshots), instances (DescribeInstances)
    // and images (DescribeImages) are asked for many at once (ebs_shared_describes.cpp).
    bool SharedFormOf(AmazonOp op, const ObjectRequestInfo& r, SharedDescribeForm& form,
                      std::string& id) const override;

  private:
    void Initialize();
    void Cleanup();

    // How a request of the multi-step operations is sent and where its line is logged.
    enum class Send { RETRY, ONCE };
    // Signs and sends `op` without verifying the answer; the answer is in r.response.
    CNuError SendOnly(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp, Send send,
                      std::string& url);
    // The one-request wrapper: sign, send with repetition, log, verify. Nothing is sent when
    // the builder refuses. The lines of the often-polled describes (snapshot and volume) go
    // to the debug log, the others to the job's log.
    CNuError SendEBSRequest(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp,
                            const char* function);
    // Logs an error at level 2 and returns it.
    CNuError Logged(const CNuError& err, const char* function);
    // Query of a CreateVolume from a snapshot (ops 3, 5 and 6).
    CNuError BuildCreateVolume(ObjectRequestInfo& r, AmazonOp op, std::string& query);
};
