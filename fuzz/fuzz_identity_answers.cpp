// STS and IAM answers: the AssumeRole credentials (with their expiry time), GetUser,
// GetCallerIdentity and the account id of GetAccountAuthorizationDetails. The first byte
// picks the call and partition ('@' AssumeRole, 'A' GetUser, 'B' GetCallerIdentity, 'C'
// account id; 'D'..'G' the same in China); the rest answers every STS and IAM request, and
// the instance role behind them answers correctly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/credentials_cache.h"
#include "api/imds_client.h"
#include "ebs/amazon_api_ebs.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string g_answer;

constexpr const char* kRoleDocument =
    "{\"Code\":\"Success\",\"Type\":\"AWS-HMAC\",\"AccessKeyId\":\"ASIAIOSFODNN7EXAMPLE\","
    "\"SecretAccessKey\":\"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\",\"Token\":\"IQoJb3JpZ2lu\","
    "\"Expiration\":\"2030-01-01T00:00:00Z\"}";

HttpResult Answer(const HttpRequest& request) {
    const std::string& url = request.url;
    if (url.find(METADATA_PATH_TOKEN) != std::string::npos) return zrsofuzz::Ok("token");
    const std::string roles = METADATA_PATH_ROLE_CREDENTIALS;
    const size_t at = url.find(roles);
    if (at != std::string::npos) {
        return zrsofuzz::Ok(at + roles.size() == url.size() ? "zrso-role" : kRoleDocument);
    }
    return zrsofuzz::Ok(g_answer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
    zrsofuzz::AnswerAllRequests(Answer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static zrsofuzz::NullSnapInfo logger;
    static AmazonAPIEBS client(&logger);
    g_answer = zrsofuzz::AsText(data + 1, size - 1);
    // The first byte picks the call (modulo 4) and the partition (bit 2: China).
    const int call = data[0] % 4;
    const char* region = (data[0] / 4) % 2 == 1 ? "cn-north-1" : "us-east-1";
    client.SetServiceRegion(region);
    ObjectRequestInfo r;
    r.sourceRegion = region;
    if (call == 0) {
        // Kept credentials would spare the next inputs the AssumeRole answer.
        CredentialsCache::Shared().Clear();
        r.transMeta.targetRoleARN = "arn:aws:iam::444455556666:role/zrso-copy";
        client.GetSTSAssumeRoleCredentials(r);
        return 0;
    }
    // Identity calls with long-term keys.
    client.SetAccessKey("AKIAIOSFODNN7EXAMPLE");
    client.SetSecretAccessKey("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    client.SetUseIAM(false);
    std::string arn;
    if (call == 1) client.GetUser(r, arn);
    if (call == 2) client.GetCallerIdentity(r, arn);
    if (call == 3) client.GetAmazonAccount(r);
    return 0;
}
