#pragma once
// DocumentDB service client: clusters, their instances and cluster snapshots over the RDS
// Query API (DocumentDB shares the RDS endpoints and signs as "rds"). Every wrapper
// operation sends its one request through ProcessAmazonOperation.
//
// Thread-safety: like every client, one caller at a time (per-request state, region).

#include <string>

#include "cluster/amazon_api_cluster.h"

// Query API version of every DocumentDB request (the RDS one).
constexpr const char* DOCUMENTDB_API_VERSION = "2014-10-31";

class AmazonAPIDocumentDB : public AmazonAPICluster {
  public:
    AmazonAPIDocumentDB();
    explicit AmazonAPIDocumentDB(ZRSO::SnapInfo* logger);
    ~AmazonAPIDocumentDB() override;

    CNuError PopulateServiceRegionURLMap() override;
    CNuError FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp) override;
    CNuError VerifyRESTResponse(ObjectRequestInfo& r, AmazonOp op) override;

    // One signed request for `op` (AmazonAPICluster::RunOperation, logged under this name).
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
    CNuError FindDBClusterName(ObjectRequestInfo& r) override;
    CNuError CreateRDSDBCluster(ObjectRequestInfo& r) override;
    CNuError DeleteRDSDBCluster(ObjectRequestInfo& r) override;
    CNuError ListSnapshotForNameTag(ObjectRequestInfo& r, std::string& nameTag) override;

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
};
