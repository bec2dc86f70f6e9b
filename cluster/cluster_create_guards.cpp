// How the Redshift and DocumentDB creates are recognised once their answer is lost, or once
// AWS says the identifier this run chose is taken: by that identifier, with the proof the
// service's table names for each create (the snapshot's cluster, the instance's cluster, the
// marker tag of a tagged restore, or, for Redshift's untagged restore, a cluster restored
// since the create was signed).

#include "cluster/amazon_api_cluster.h"

CreateGuard AmazonAPICluster::GuardOf(const ObjectRequestInfo& r) {
    const AmazonClusterApi::Request* request =
        api_.FindAction(IdempotentCreate::QueryValue(r.queryString, "Action"));
    if (request == nullptr || request->lookup.idParameter == nullptr) return CreateGuard();
    return GuardByIdentifier(r, request->lookup, request->query.action, api_.apiVersion);
}
