// The KMS ListGrants and CreateGrant answers, as sharing a copy's key reads them: the
// fuzzed bytes answer every request of ShareEncryptionKey.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ebs/amazon_api_ebs.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string g_answer;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
    zrsofuzz::AnswerAllRequests([](const HttpRequest&) { return zrsofuzz::Ok(g_answer); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zrsofuzz::NullSnapInfo logger;
    static AmazonAPIEBS client(&logger);
    g_answer = zrsofuzz::AsText(data, size);
    // Long-term keys: no credential requests, only the two KMS calls.
    client.SetAccessKey("AKIAIOSFODNN7EXAMPLE");
    client.SetSecretAccessKey("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    client.SetServiceRegion("us-east-1");
    ObjectRequestInfo r;
    EncryptionKeyInfo key;
    key.aliasArn = "arn:aws:kms:us-east-1:111122223333:key/1234abcd-12ab-34cd-56ef-1234567890ab";
    AmazonArrayInfo receiver;
    receiver.roleARN = "arn:aws:iam::444455556666:role/zrso-copy";
    client.ShareEncryptionKey(r, key, receiver);
    return 0;
}
