// The RDS client's answer verifier. The first byte picks the operation (its value modulo 32:
// every AmazonOp, unused values and one past the table) and whether the request is for a DB
// cluster (bit 5); the rest is the answer. Seeds start with '@' + op for a DB instance and
// '`' + op for a DB cluster ('A'/'a' = 1, ...).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "rds/amazon_api_rds.h"

namespace {

constexpr int kOpChoices = 32;
static_assert(AmazonEngineDefines::AMAZON_OP_UNSHARE_SNAP < kOpChoices - 1,
              "one choice must stay outside the operation table");

ObjectRequestInfo Request(const std::string& response, bool cluster) {
    ObjectRequestInfo r;
    r.sourceId = "database-1";
    r.targetId = "database-1-restored";
    r.snapshotId = "zrso-snap-1";
    r.sourceRegion = "us-east-1";
    r.targetRegion = "us-west-2";
    r.availabilityZone = "us-west-2a";
    r.transMeta.instanceType = cluster ? RDS_INSTANCE_TYPE_CLUSTER : 0;
    r.transMeta.dbClusterName = "cluster-1";
    r.response = response;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static zrsofuzz::NullSnapInfo logger;
    static AmazonAPIRDS rds(&logger);
    rds.SetServiceRegion("us-east-1");
    const auto op = static_cast<AmazonEngineDefines::AmazonOp>(data[0] % kOpChoices);
    const bool cluster = (data[0] / kOpChoices) % 2 == 1;
    ObjectRequestInfo r = Request(zrsofuzz::AsText(data + 1, size - 1), cluster);
    rds.VerifyRESTResponse(r, op);
    return 0;
}
