#pragma once
// RDS service client: DB instances and Aurora DB clusters over the RDS Query API.
// The transient option `instanceType` == 1 selects the DB cluster form of every request.
//
// Thread-safety: like every client, one caller at a time (per-request state, region).

#include <set>
#include <string>

#include "api/amazon_api_base.h"
#include "api/api_versions.h"

// Transient `instanceType` of an Aurora DB cluster.
constexpr int RDS_INSTANCE_TYPE_CLUSTER = 1;

// Whether the request is about an Aurora DB cluster rather than a DB instance.
inline bool IsRdsCluster(const ObjectRequestInfo& r) {
    return r.transMeta.instanceType == RDS_INSTANCE_TYPE_CLUSTER;
}

class AmazonAPIRDS : public AmazonAPIBase {
  public:
    AmazonAPIRDS();
    explicit AmazonAPIRDS(ZRSO::SnapInfo* logger);
    ~AmazonAPIRDS() override;

    CNuError PopulateServiceRegionURLMap() override;
    CNuError FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp) override;
    CNuError VerifyRESTResponse(ObjectRequestInfo& r, AmazonOp op) override;
    CNuError CreateRemoteSnap(ObjectRequestInfo& r) override;
    CNuError DescribeSnapshotShares(ObjectRequestInfo& r) override;
    CNuError FetchInstanceDetails(ObjectRequestInfo& r) override;

    // One "&Tags.member.N.Key=..&Tags.member.N.Value=.." fragment per tag of `r.tags`
    // ("Tags.Tag" form for ops other than snapshot and copy); "aws:" keys are skipped.
    // The set orders the fragments as the signature needs them (tag 10 before tag 2).
    void PrepareTags(const ObjectRequestInfo& r, std::set<std::string>& fragments,
                     AmazonOp op) const;

  protected:
    // SendRDSRequest: the one-request operations are logged the RDS way (sharing through
    // ModifySnapshotSharing).
    CNuError SendOperation(ObjectRequestInfo& r, AmazonOp op, const char* function) override;
    // The creates, restores and copies are looked for by the identifier this run chose once
    // their answer is lost or the identifier is taken (rds_create_guards.cpp).
    CreateGuard GuardOf(const ObjectRequestInfo& r) override;
    // DB instances, clusters and their snapshots are asked for many at once, by identifier
    // filters (rds_shared_describes.cpp).
    bool SharedFormOf(AmazonOp op, const ObjectRequestInfo& r, SharedDescribeForm& form,
                      std::string& id) const override;

  private:
    void InitRDS();
    void Cleanup();

    // One signed request for `op`, logged the RDS way: the url/response line where the
    // operation's table row says (rds_operations.cpp), errors at level 2 unless the row
    // expects them. `verify` false stops after the send (the body is in r.response).
    CNuError SendRDSRequest(ObjectRequestInfo& r, AmazonOp op, const char* function,
                            bool verify = true);
    // Sharing and unsharing: one refusal of snapshots with options is accepted.
    CNuError ModifySnapshotSharing(ObjectRequestInfo& r, AmazonOp op, const char* function);
    // The pre-signed source-region CopyDB(Cluster)Snapshot URL of an encrypted copy.
    CNuError PresignRemoteCopy(ObjectRequestInfo& r);
};
