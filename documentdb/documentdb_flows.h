#pragma once
// Whole-array flows for Amazon DocumentDB devices: each device is one cluster, restored with
// its instances.

#include "cluster/cluster_flows.h"

struct AmazonDocumentDB : AmazonClusterFlows::BoundFlows<AmazonDocumentDB> {
    static const AmazonClusterFlows::ClusterService& Description();
};
