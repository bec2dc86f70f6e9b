// The EC2 client's answer verifier. The first byte picks the operation the answer is judged
// for (its value modulo 32: every AmazonOp, unused values and one past the table); the rest
// is the answer. Seeds start with '@' + op ('A' = 1, 'B' = 2, ...).
#include <cstddef>
#include <cstdint>

#include "ebs/amazon_api_ebs.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr int kOpChoices = 32;
static_assert(AmazonEngineDefines::AMAZON_OP_UNSHARE_SNAP < kOpChoices - 1,
              "one choice must stay outside the operation table");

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
    if (size == 0) return 0;
    static zrsofuzz::NullSnapInfo logger;
    static AmazonAPIEBS ebs(&logger);
    ebs.SetServiceRegion("us-east-1");
    const auto op = static_cast<AmazonEngineDefines::AmazonOp>(data[0] % kOpChoices);
    ObjectRequestInfo r = Request(zrsofuzz::AsText(data + 1, size - 1));
    ebs.VerifyRESTResponse(r, op);
    return 0;
}
