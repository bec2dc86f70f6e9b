// The RDS client's answer verifier: one answer judged as the reply to every operation, for a
// DB instance and for a DB cluster, and to values outside the operation table.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "rds/amazon_api_rds.h"

namespace {

constexpr int kOpsToTry = AmazonEngineDefines::AMAZON_OP_UNSHARE_SNAP + 2;

ObjectRequestInfo Request(const std::string& response, int instanceType) {
    ObjectRequestInfo r;
    r.sourceId = "database-1";
    r.targetId = "database-1-restored";
    r.snapshotId = "zrso-snap-1";
    r.sourceRegion = "us-east-1";
    r.targetRegion = "us-west-2";
    r.availabilityZone = "us-west-2a";
    r.transMeta.instanceType = instanceType;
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
    static zrsofuzz::NullSnapInfo logger;
    static AmazonAPIRDS rds(&logger);
    rds.SetServiceRegion("us-east-1");
    const std::string response = zrsofuzz::AsText(data, size);
    for (int instanceType : {0, RDS_INSTANCE_TYPE_CLUSTER}) {
        for (int op = 0; op < kOpsToTry; ++op) {
            ObjectRequestInfo r = Request(response, instanceType);
            rds.VerifyRESTResponse(r, static_cast<AmazonEngineDefines::AmazonOp>(op));
        }
    }
    return 0;
}
