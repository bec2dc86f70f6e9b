// The EC2 client's answer verifier: the first byte picks the operation (see OpOf), the
// rest is the answer.
#include <cstddef>
#include <cstdint>

#include "ebs/amazon_api_ebs.h"
#include "fuzz/fuzz_support.h"

namespace {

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
    const auto op = zrsofuzz::OpOf(data[0]);
    ObjectRequestInfo r = Request(zrsofuzz::AsText(data + 1, size - 1));
    ebs.VerifyRESTResponse(r, op);
    return 0;
}
