// The RDS client's answer verifier: the first byte picks the operation and, by its variant
// bit, a DB cluster instead of a DB instance (see OpOf); the rest is the answer.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "rds/amazon_api_rds.h"

namespace {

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
    const auto op = zrsofuzz::OpOf(data[0]);
    const bool cluster = zrsofuzz::VariantOf(data[0]);
    ObjectRequestInfo r = Request(zrsofuzz::AsText(data + 1, size - 1), cluster);
    rds.VerifyRESTResponse(r, op);
    return 0;
}
