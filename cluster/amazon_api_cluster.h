#pragma once
// What the Redshift and DocumentDB clients share: the one-request runner, the regional
// endpoint table (the same regions, each service on its own host prefix) and the copy and
// sharing operations that have no meaning for clusters.
//
// Thread-safety: like every client, one caller at a time (per-request state, region).

#include <string>

#include "api/amazon_api_database.h"

class AmazonAPICluster : public AmazonAPIDatabase {
  public:
    AmazonAPICluster() = default;
    explicit AmazonAPICluster(ZRSO::SnapInfo* logger) : AmazonAPIDatabase(logger) {}
    ~AmazonAPICluster() override;

    // Copy and sharing operations: nothing is sent, success.
    CNuError CreateRemoteSnap(ObjectRequestInfo& r) override;
    CNuError ShareSnapshot(ObjectRequestInfo& r) override;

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
