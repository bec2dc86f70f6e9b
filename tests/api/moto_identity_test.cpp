// Identity calls and role credentials against the emulator through the real libcurl
// transport, with a check that no secret reaches any log output.

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/amazon_api_base.h"
#include "api/credentials_cache.h"
#include "api/imds_client.h"
#include "host/ev_debug.h"
#include "tests/api/test_client.h"
#include "tests/support/moto_env.h"
#include "tests/support/recording_snap_info.h"

namespace {

constexpr const char* kSessionToken = "MotoKnownSessionToken/0123456789+abcdefXYZ==";

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string Encoded(std::string s) {
    AmazonAPIBase::URLEncode3986Pure(s);
    return s;
}

}  // namespace

TEST(MotoIdentity, CallerUserAccountAndAssumedRoleWithoutSecretsInLogs) {
    ZRSO_REQUIRE_MOTO();
    const std::string endpoint = moto::Endpoint();
    setenv("AWS_ENDPOINT_URL", endpoint.c_str(), 1);
    // moto answers the metadata paths itself, with an instance role of its own.
    setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint.c_str(), 1);
    bool ok = false;
    std::string seeded = moto::RunBoto(
        "iam = client('iam')\n"
        "iam.create_user(UserName='zrso-user')\n"
        "role = iam.create_role(RoleName='zrso-copy', AssumeRolePolicyDocument='{}')\n"
        "print(role['Role']['Arn'])\n"
        "print(client('sts').get_caller_identity()['Account'])\n",
        &ok);
    ASSERT_TRUE(ok) << seeded;
    const std::string roleArn = Trim(seeded.substr(0, seeded.find('\n')));
    const std::string account = Trim(seeded.substr(seeded.find('\n') + 1));

    std::string debugText;
    CredentialsCache::Shared().Clear();
    ImdsClient::ResetShared();
    EvDebug::SetSink([&debugText](const char* f, int, const std::string& t) {
        debugText += std::string(f) + " " + t + "\n";
    });
    RecordingSnapInfo device;
    std::vector<std::string> secrets = {moto::kSecretKey, kSessionToken};
    std::vector<std::string> signatures;
    {
        TestClient client(AMAZON_SERVICE_EBS);
        client.SetLogger(&device);
        client.SetAccessKey(moto::kAccessKey);
        client.SetSecretAccessKey(moto::kSecretKey);
        client.SetSessionToken(kSessionToken);
        client.SetServiceRegion("us-east-1");

        ObjectRequestInfo r;
        r.sourceRegion = "us-east-1";
        std::string arn;
        CNuError err = client.GetCallerIdentity(r, arn);
        ASSERT_TRUE(err.Success()) << err.AsString();
        EXPECT_EQ(arn.rfind("arn:aws:", 0), 0u) << arn;
        signatures.push_back(r.signature);

        err = client.GetUser(r, arn);
        ASSERT_TRUE(err.Success()) << err.AsString();
        EXPECT_EQ(arn.rfind("arn:aws:iam::", 0), 0u) << arn;
        signatures.push_back(r.signature);

        err = client.GetAmazonAccount(r);
        ASSERT_TRUE(err.Success()) << err.AsString();
        EXPECT_EQ(r.accountId, account);
        signatures.push_back(r.signature);

        // A role assumed with the client's keys, then a call made with what it gave.
        ObjectRequestInfo assumed;
        assumed.arrayInfo.roleARN = roleArn;
        err = client.FillCurrentServiceTime(assumed);
        ASSERT_TRUE(err.Success()) << err.AsString();
        EXPECT_FALSE(client.GetSessionToken().empty());
        EXPECT_GT(client.GetSessionExpiryTime(), 0);
        secrets.push_back(client.SecretKey());
        secrets.push_back(client.GetSessionToken());
        err = client.GetCallerIdentity(assumed, arn);
        ASSERT_TRUE(err.Success()) << err.AsString();
        EXPECT_NE(arn.find("assumed-role/zrso-copy"), std::string::npos) << arn;
        signatures.push_back(assumed.signature);
    }
    {
        // Without keys: the instance role's credentials (served by moto), then the role
        // assumed with them; the account id from STS.
        TestClient client(AMAZON_SERVICE_EBS);
        client.SetLogger(&device);
        client.SetServiceRegion("us-east-1");
        ObjectRequestInfo own;
        own.sourceRegion = "us-east-1";
        CNuError err = client.GetAmazonAccount(own);
        ASSERT_TRUE(err.Success()) << err.AsString();
        EXPECT_EQ(own.accountId, account);
        EXPECT_TRUE(own.arrayInfo.useIAMRole);
        secrets.push_back(client.SecretKey());
        secrets.push_back(client.GetSessionToken());
        signatures.push_back(own.signature);

        ObjectRequestInfo assumed;
        assumed.arrayInfo.roleARN = roleArn;
        std::string arn;
        err = client.GetCallerIdentity(assumed, arn);
        ASSERT_TRUE(err.Success()) << err.AsString();
        EXPECT_NE(arn.find("assumed-role/zrso-copy"), std::string::npos) << arn;
        secrets.push_back(client.SecretKey());
        secrets.push_back(client.GetSessionToken());
        signatures.push_back(assumed.signature);
    }
    EvDebug::SetSink(nullptr);
    unsetenv("AWS_ENDPOINT_URL");
    unsetenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");

    const std::string logs = device.AllLogText() + debugText;
    EXPECT_NE(logs.find("user arn=["), std::string::npos);  // logging did happen
    for (const std::string& secret : secrets) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(logs.find(secret), std::string::npos) << "secret in logs: " << secret;
        EXPECT_EQ(logs.find(Encoded(secret)), std::string::npos) << "encoded secret in logs";
    }
    for (const std::string& signature : signatures) {
        ASSERT_EQ(signature.size(), 64u);
        EXPECT_EQ(logs.find(signature), std::string::npos) << "signature in logs";
    }
}
