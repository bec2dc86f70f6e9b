#pragma once
// DocumentDB service client: clusters, their instances and cluster snapshots over the RDS
// Query API (DocumentDB shares the RDS endpoints and signs as "rds"). Every wrapper
// operation sends its one request through ProcessAmazonOperation.
//
// Thread-safety: like every client, one caller at a time (per-request state, region).

#include <string>

#include "api/amazon_api_base.h"

// Query API version of every DocumentDB request (the RDS one).
constexpr const char* DOCUMENTDB_API_VERSION = "2014-10-31";

class AmazonAPIDocumentDB : public AmazonAPIBase {
  public:
    AmazonAPIDocumentDB();
    explicit AmazonAPIDocumentDB(ZRSO::SnapInfo* logger);
    ~AmazonAPIDocumentDB() override;

    CNuError PopulateServiceRegionURLMap() override;
    CNuError FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp) override;
    CNuError VerifyRESTResponse(ObjectRequestInfo& r, AmazonOp op) override;

    // One signed request for `op`; see AmazonAPIRedshift::ProcessAmazonOperation.
    CNuError ProcessAmazonOperation(ObjectRequestInfo& r, AmazonOp op);

    // Restores the cluster transMeta.dbClusterName from the snapshot transMeta.snapUUID.
    CNuError CreateDocumentDBCluster(ObjectRequestInfo& r);
    // Describes the instance transMeta.targetInstance.
    CNuError CheckDocumentDBInstance(ObjectRequestInfo& r);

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
    CNuError DiscoverVolumes(ObjectRequestInfo& r, std::string& instanceId, DeviceVolumeId& volumes,
                             std::string& zone, std::string& rootDevice) override;
    CNuError DiscoverEmptyVolume(ObjectRequestInfo& r, std::string& device) override;
    CNuError CreateTag(ObjectRequestInfo& r, AmazonOp subOp) override;
    CNuError CreateRemoteSnap(ObjectRequestInfo& r) override;
    CNuError FindDBClusterName(ObjectRequestInfo& r) override;
    CNuError CreateRDSDBCluster(ObjectRequestInfo& r) override;
    CNuError DeleteRDSDBCluster(ObjectRequestInfo& r) override;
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
    CNuError ListSnapshotForNameTag(ObjectRequestInfo& r, std::string& nameTag) override;
    CNuError CallAMICreateWithDeleteAndRetry(ObjectRequestInfo& r,
                                             EC2InstanceEBSVolumeMap& instanceDevices,
                                             DeviceVolumeId& volumes) override;
    CNuError DescribeAMIWithName(ObjectRequestInfo& r) override;

    // Request builders: each writes r.queryString.
    CNuError FormCreateDBClusterSnapshotRequest(ObjectRequestInfo& r);
    CNuError FormDescribeDBClusterSnapshotRequest(ObjectRequestInfo& r);
    CNuError FormDescribeDBClustersRequest(ObjectRequestInfo& r);
    CNuError FormDeleteDBClusterSnapshotRequest(ObjectRequestInfo& r);
    CNuError FormCreateDBInstanceRequest(ObjectRequestInfo& r);
    CNuError FormDeleteDBInstanceRequest(ObjectRequestInfo& r);
    CNuError FormDescribeDBInstanceRequest(ObjectRequestInfo& r);
    CNuError FormDeleteDBClusterRequest(ObjectRequestInfo& r);
    CNuError FormRestoreDBClusterFromSnapshotRequest(ObjectRequestInfo& r);

    // Response checkers: each reads r.response and sets resultState / responseOK.
    CNuError ProcessCreateDBClusterSnapshotResponse(ObjectRequestInfo& r);
    CNuError ProcessDescribeDBClusterSnapshotResponse(ObjectRequestInfo& r);
    CNuError ProcessDescribeDBClustersResponse(ObjectRequestInfo& r);
    CNuError ProcessDeleteDBClusterSnapshotResponse(ObjectRequestInfo& r);
    CNuError ProcessCreateDBInstanceResponse(ObjectRequestInfo& r);
    CNuError ProcessDeleteDBInstanceResponse(ObjectRequestInfo& r);
    CNuError ProcessDescribeDBInstanceResponse(ObjectRequestInfo& r);
    CNuError ProcessDeleteDBClusterResponse(ObjectRequestInfo& r);
    CNuError ProcessRestoreDBClusterFromSnapshotResponse(ObjectRequestInfo& r);

  private:
    void InitDocumentDB();
    void Cleanup();
};
