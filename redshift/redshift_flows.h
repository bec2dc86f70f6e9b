#pragma once
// Whole-array flows for Amazon Redshift devices: each device is one cluster.

#include "cluster/cluster_flows.h"

struct AmazonRedshift : AmazonClusterFlows::BoundFlows<AmazonRedshift> {
    static const AmazonClusterFlows::ClusterService& Description();
};
