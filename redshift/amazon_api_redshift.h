#pragma once
// Redshift service client: cluster descriptions, cluster snapshots, restores into new
// clusters and deletions over the Redshift Query API, as the table of the cluster client.
//
// Thread-safety: like every client, one caller at a time (per-request state, region).

#include "cluster/amazon_api_cluster.h"

class AmazonAPIRedshift : public AmazonAPICluster {
  public:
    explicit AmazonAPIRedshift(ZRSO::SnapInfo* logger = nullptr);

    // Tags the cluster r.targetId, just restored in the client's region, with the marker and
    // the mount's ownership tags (RestoreFromClusterSnapshot takes no tags): CreateTags on
    // the cluster's ARN, whose account is r.accountId (asked of STS when empty).
    CNuError TagRestoredCluster(ObjectRequestInfo& r);
};
