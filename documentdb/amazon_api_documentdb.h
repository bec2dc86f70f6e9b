#pragma once
// DocumentDB service client: clusters, their instances and cluster snapshots over the RDS
// Query API (DocumentDB shares the RDS endpoints and signs as "rds"), as the table of the
// cluster client. A mount restores a cluster and then creates its instances; nothing reverts
// in place, and the RDS cluster operations send nothing.
//
// Thread-safety: like every client, one caller at a time (per-request state, region).

#include "cluster/amazon_api_cluster.h"

class AmazonAPIDocumentDB : public AmazonAPICluster {
  public:
    explicit AmazonAPIDocumentDB(ZRSO::SnapInfo* logger = nullptr);

    // Restores the cluster transMeta.dbClusterName from the snapshot transMeta.snapUUID.
    CNuError CreateDocumentDBCluster(ObjectRequestInfo& r);
    // Describes the instance transMeta.targetInstance.
    CNuError CheckDocumentDBInstance(ObjectRequestInfo& r);
    // Deletes the instance transMeta.targetInstance.
    CNuError DeleteDocumentDBInstance(ObjectRequestInfo& r);
    // Deletes the cluster transMeta.dbClusterName without a final snapshot.
    CNuError DeleteDocumentDBCluster(ObjectRequestInfo& r);
};
