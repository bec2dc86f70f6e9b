#pragma once
// What the Redshift and DocumentDB clients share: the one-request runner, the regional
// endpoint table (the same regions, each service on its own host prefix), the request
// builder and answer checker driven by the service's table (whose operations row the client
// base's one-request operations send), and the copy and sharing operations that have no
// meaning for clusters.
//
// Thread-safety: like every client, one caller at a time (per-request state, region).

#include <string>

#include "api/amazon_api_base.h"
#include "cluster/cluster_api_table.h"

class AmazonAPICluster : public AmazonAPIBase {
  public:
    // `api` outlives the client (each service's table is a static).
    AmazonAPICluster(const AmazonClusterApi::ServiceApi& api, ZRSO::SnapInfo* logger);
    ~AmazonAPICluster() override;

    CNuError PopulateServiceRegionURLMap() override;
    // The query of the request `op` sends (and the endpoint of the client's region).
    CNuError FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp) override;
    // Judges r.response as the answer to `op`: result state, responseOK and the facts copied
    // into the request. A checker that fails clears both integers first, so a poller sees
    // "neither ready nor understood" and stops.
    CNuError VerifyRESTResponse(ObjectRequestInfo& r, AmazonOp op) override;

    // One signed request for `op`: time stamps and credentials, query, signature, send,
    // response check. The first failing step's error is returned; the result integers are
    // cleared first, so a failure at any step reads as "not found, not understood".
    CNuError ProcessAmazonOperation(ObjectRequestInfo& r, AmazonOp op);

    // Copies: nothing is sent, success (as for sharing, which the table leaves out).
    CNuError CreateRemoteSnap(ObjectRequestInfo& r) override;

  protected:
    // ProcessAmazonOperation: the one-request operations send what the service's table names.
    CNuError SendOperation(ObjectRequestInfo& r, AmazonOp op, const char* function) override;
    // The guard of each create the service's table gives a lookup (cluster_create_guards.cpp).
    CreateGuard GuardOf(const ObjectRequestInfo& r) override;

  private:
    CNuError Judge(ObjectRequestInfo& r, const AmazonClusterApi::AnswerForm& answer);
    CNuError NotSupported() const;

    const AmazonClusterApi::ServiceApi& api_;
};
