// The EC2 client's answer verifier: one answer judged as the reply to every operation, and
// to values outside the operation table.
#include <cstddef>
#include <cstdint>

#include "ebs/amazon_api_ebs.h"
#include "fuzz/fuzz_support.h"

namespace {

// One past the last AmazonOp value, so the fall-through case is fuzzed too.
constexpr int kOpsToTry = AmazonEngineDefines::AMAZON_OP_UNSHARE_SNAP + 2;

ObjectRequestInfo Request(const std::string& response) {
    ObjectRequestInfo r;
    r.sourceId = "vol-0123456789abcdef0";
    r.targetId = "vol-0fedcba9876543210";
    r.snapshotId = "snap-0123456789abcdef0";
    r.imageId = "ami-0123456789abcdef0";
    r.instanceId = "i-0123456789abcdef0";
    r.sourceInstanceId = "i-0123456789abcdef0";
    r.sourceRegion = "us-east-1";
    r.targetRegion = "us-west-2";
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
    static AmazonAPIEBS ebs(&logger);
    ebs.SetServiceRegion("us-east-1");
    const std::string response = zrsofuzz::AsText(data, size);
    for (int op = 0; op < kOpsToTry; ++op) {
        ObjectRequestInfo r = Request(response);
        ebs.VerifyRESTResponse(r, static_cast<AmazonEngineDefines::AmazonOp>(op));
    }
    return 0;
}
