#pragma once
// Redshift service client: cluster descriptions, cluster snapshots, restores into new
// clusters and deletions over the Redshift Query API. Every wrapper operation sends its one
// request through ProcessAmazonOperation.
//
// Thread-safety: like every client, one caller at a time (per-request state, region).

#include <string>

#include "cluster/amazon_api_cluster.h"

// Query API version of every Redshift request.
constexpr const char* REDSHIFT_API_VERSION = "2012-12-01";

class AmazonAPIRedshift : public AmazonAPICluster {
  public:
    AmazonAPIRedshift();
    explicit AmazonAPIRedshift(ZRSO::SnapInfo* logger);
    ~AmazonAPIRedshift() override;

    CNuError PopulateServiceRegionURLMap() override;
    CNuError FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp) override;
    CNuError VerifyRESTResponse(ObjectRequestInfo& r, AmazonOp op) override;

    // One signed request for `op` (AmazonAPICluster::RunOperation, logged under this name).
    CNuError ProcessAmazonOperation(ObjectRequestInfo& r, AmazonOp op);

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
    CNuError FindDBClusterName(ObjectRequestInfo& r) override;
    CNuError CreateRDSDBCluster(ObjectRequestInfo& r) override;
    CNuError DeleteRDSDBCluster(ObjectRequestInfo& r) override;
    CNuError ListSnapshotForNameTag(ObjectRequestInfo& r, std::string& nameTag) override;

    // Request builders: each writes r.queryString.
    CNuError FormDescribeClustersRequest(ObjectRequestInfo& r);
    CNuError FormCreateClusterSnapshotRequest(ObjectRequestInfo& r);
    CNuError FormDescribeClusterSnapshotRequest(ObjectRequestInfo& r);
    CNuError FormDeleteClusterSnapshotRequest(ObjectRequestInfo& r);
    CNuError FormDeleteClusterRequest(ObjectRequestInfo& r);
    CNuError FormRestoreFromClusterSnapshotRequest(ObjectRequestInfo& r);

    // Response checkers: each reads r.response and sets resultState / responseOK.
    CNuError ProcessDescribeClustersResponse(ObjectRequestInfo& r);
    CNuError ProcessCreateClusterSnapshotResponse(ObjectRequestInfo& r);
    CNuError ProcessDescribeClusterSnapshotResponse(ObjectRequestInfo& r);
    CNuError ProcessDeleteClusterSnapshotResponse(ObjectRequestInfo& r);
    CNuError ProcessDeleteClusterResponse(ObjectRequestInfo& r);
    CNuError ProcessRestoreFromClusterSnapshotResponse(ObjectRequestInfo& r);
};
