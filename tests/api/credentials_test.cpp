// Credential sources (instance role over IMDSv2 or v1, assumed roles), expiry edges and the
// identity calls, all through the scripted transport.

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/instance_metadata.h"
#include "host/nu_sleep.h"
#include "tests/api/test_client.h"
#include "tests/support/scripted_transport.h"

namespace {

constexpr const char* kImds = "http://imds.test";
constexpr const char* kRoleJson =
    R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"ASIAROLEKEY000000001",)"
    R"("SecretAccessKey":"roleSecret/00000000000000000000000000000","Token":"roleToken+abc==",)"
    R"("Expiration":"2026-12-05T15:00:00Z"})";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The metadata service: answers the token call with `tokenReply`, and role list and
// credentials to GETs (checking the token header when a token was handed out).
ScriptedTransport::Responder Imds(ScriptedTransport::Reply tokenReply, std::string roles,
                                  std::string* seenToken) {
    return [=](const HttpRequest& r) {
        if (r.method == "PUT") return tokenReply;
        *seenToken = r.Header("X-aws-ec2-metadata-token");
        if (Contains(r.url, "/latest/meta-data/iam/security-credentials/role-a")) {
            return ScriptedTransport::Body(kRoleJson);
        }
        if (Contains(r.url, "/latest/meta-data/iam/security-credentials/")) {
            return ScriptedTransport::Body(roles);
        }
        return ScriptedTransport::Body("not found", 404);
    };
}

std::string AssumeRoleAnswer(const std::string& expiration) {
    return "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
           "<AssumeRoleResult><Credentials><AccessKeyId>ASIAASSUMED000000001</AccessKeyId>"
           "<SecretAccessKey>assumedSecret/000000000000000000000000000</SecretAccessKey>"
           "<SessionToken>assumedToken+xyz==</SessionToken><Expiration>" +
           expiration + "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>";
}

class CredentialsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", kImds, 1);
        previousSleeper = SetSleeper([](unsigned) {});
    }
    void TearDown() override {
        unsetenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
        SetSleeper(previousSleeper);
    }
    Sleeper previousSleeper;
};

}  // namespace

TEST_F(CredentialsTest, LongTermKeysFetchNothing) {
    ScriptedTransport http;
    TestClient client;
    client.SetAccessKey("AKIDLONGTERM00000001");
    client.SetSecretAccessKey("longTermSecret");
    ObjectRequestInfo r;
    EXPECT_TRUE(client.FillCurrentServiceTime(r).Success());
    EXPECT_TRUE(http.Requests().empty());
    EXPECT_STREQ(client.GetAccessKey(), "AKIDLONGTERM00000001");
}

TEST_F(CredentialsTest, InstanceRoleOverImdsV2UsesTheTokenAndTheFirstRole) {
    ScriptedTransport http;
    std::string seenToken;
    http.SetResponder(
        Imds(ScriptedTransport::Body("imds-token-1"), "role-a\nrole-b\n", &seenToken));
    TestClient client;
    ObjectRequestInfo r;
    ASSERT_TRUE(client.FillCurrentServiceTime(r).Success());
    ASSERT_EQ(http.Requests().size(), 3u);
    EXPECT_EQ(http.Requests()[0].method, "PUT");
    EXPECT_EQ(http.Requests()[0].url, std::string(kImds) + "/latest/api/token");
    EXPECT_EQ(http.Requests()[0].Header("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(http.Requests()[i].method, "GET");
        EXPECT_EQ(http.Requests()[i].Header("X-aws-ec2-metadata-token"), "imds-token-1");
        EXPECT_EQ(http.Requests()[i].stringOptions.at(CURLOPT_NOPROXY), "*");
    }
    EXPECT_EQ(http.Requests()[2].url,
              std::string(kImds) + "/latest/meta-data/iam/security-credentials/role-a");
    EXPECT_STREQ(client.GetAccessKey(), "ASIAROLEKEY000000001");
    EXPECT_EQ(client.SecretKey(), "roleSecret/00000000000000000000000000000");
    EXPECT_EQ(client.GetSessionToken(), "roleToken+abc==");
    EXPECT_EQ(r.arrayInfo.hostUserName, "ASIAROLEKEY000000001");
    EXPECT_EQ(r.arrayInfo.sessionToken, "roleToken+abc==");
    EXPECT_TRUE(r.arrayInfo.useIAMRole);
    EXPECT_TRUE(client.GetUseIAM());
}

TEST_F(CredentialsTest, FallsBackToPlainRequestsOnlyWhenTheTokenCallIsRefused) {
    struct Case {
        const char* name;
        ScriptedTransport::Reply tokenReply;
        bool succeeds;
    } cases[] = {
        {"403", ScriptedTransport::Body("Forbidden", 403), true},
        {"404", ScriptedTransport::Body("", 404), true},
        {"405", ScriptedTransport::Body("", 405), true},
        {"no answer", ScriptedTransport::NoAnswer(), true},
        {"400", ScriptedTransport::Body("bad ttl", 400), false},
        {"500", ScriptedTransport::Body("", 500), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        std::string seenToken = "unset";
        http.SetResponder(Imds(c.tokenReply, "role-a", &seenToken));
        std::string value;
        InstanceMetadataClient metadata;
        CNuError err = metadata.Get(METADATA_PATH_ROLE_CREDENTIALS, value);
        EXPECT_EQ(err.Success(), c.succeeds) << err.AsString();
        if (c.succeeds) {
            EXPECT_EQ(value, "role-a");
            EXPECT_EQ(seenToken, "");
            EXPECT_FALSE(http.Requests().back().HasHeader("X-aws-ec2-metadata-token"));
        }
    }
}

TEST_F(CredentialsTest, MetadataFailuresAreErrorsNotValues) {
    struct Case {
        const char* name;
        std::string roles;
        long roleStatus;
        std::string credentials;
        const char* message;
    } cases[] = {
        {"empty role list", "", 200, kRoleJson, "Empty IAM role name."},
        {"role list 404", "<html>404</html>", 404, kRoleJson, "Instance metadata request failed"},
        {"empty credentials", "role-a", 200, "", "Empty IAM role info. "},
        {"no token in credentials", "role-a", 200, R"({"AccessKeyId":"A","SecretAccessKey":"S"})",
         "Empty secretkey or accesskey!!!"},
        {"not JSON", "role-a", 200, "AccessKeyId", "Empty secretkey or accesskey!!!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        http.SetResponder([&c](const HttpRequest& r) {
            if (r.method == "PUT") return ScriptedTransport::Body("", 404);
            if (Contains(r.url, "security-credentials/role-a")) {
                return ScriptedTransport::Body(c.credentials);
            }
            return ScriptedTransport::Body(c.roles, c.roleStatus);
        });
        TestClient client;
        ObjectRequestInfo r;
        CNuError err = client.GetAWSIAMAuthInfoLocal(r);
        ASSERT_TRUE(err.IsError());
        EXPECT_TRUE(Contains(err.AsString(), c.message)) << err.AsString();
        EXPECT_STREQ(client.GetAccessKey(), "");
    }
}

TEST(SessionExpiry, Edges) {
    const int64_t expiry = UtcSeconds(2026, 12, 5, 9, 10, 0);
    struct Case {
        const char* text;
        int64_t now;
        bool expired;
    } cases[] = {
        {"2026-12-05T09:10:00Z", UtcSeconds(2026, 12, 5, 9, 6, 0), true},  // exactly 240 s left
        {"2026-12-05T09:10:00Z", UtcSeconds(2026, 12, 5, 9, 5, 59), false},
        {"2026-12-05T09:10:00.359Z", UtcSeconds(2026, 12, 5, 9, 5, 59), false},
        {"2026-12-05T09:10:00Z", UtcSeconds(2026, 12, 5, 9, 20, 0), true},
        {"not a time", UtcSeconds(2026, 12, 5, 9, 0, 0), true},
        {"2026-12-05 09:10:00", UtcSeconds(2026, 12, 5, 9, 0, 0), true},
        {"", UtcSeconds(2026, 12, 5, 9, 0, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TestClient client;
        client.SetAccessKey("ASIAKEY");
        client.SetClock([&c] { return c.now; });
        client.SetSessionExpiryTime(c.text);
        if (!c.expired || std::string(c.text).find('T') != std::string::npos) {
            if (std::string(c.text).rfind("2026-12-05T", 0) == 0) {
                EXPECT_EQ(client.GetSessionExpiryTime(), expiry);
            }
        } else {
            EXPECT_LE(client.GetSessionExpiryTime(), 0);
        }
        EXPECT_EQ(client.HasSessionExpired(), c.expired);
    }
    TestClient noKey;
    noKey.SetClock([] { return UtcSeconds(2026, 12, 5, 9, 0, 0); });
    noKey.SetSessionExpiryTime("2026-12-05T09:10:00Z");
    EXPECT_TRUE(noKey.HasSessionExpired());  // no access key: nothing to reuse
}

TEST_F(CredentialsTest, AssumesTheTargetRoleOverTheArrayRoleAndRenewsBeforeExpiry) {
    ScriptedTransport http;
    std::string seenToken;
    auto imds = Imds(ScriptedTransport::Body("t"), "role-a", &seenToken);
    http.SetResponder([&imds](const HttpRequest& r) {
        if (Contains(r.url, "Action=AssumeRole")) {
            return ScriptedTransport::Body(AssumeRoleAnswer("2026-12-05T10:00:00Z"));
        }
        return imds(r);
    });
    TestClient client;
    client.SetServiceRegion("cn-north-1");
    int64_t now = UtcSeconds(2026, 12, 5, 9, 0, 0);
    client.SetClock([&now] { return now; });
    ObjectRequestInfo r;
    r.arrayInfo.roleARN = "arn:aws:iam::111122223333:role/ArrayRole";
    r.transMeta.targetRoleARN = "arn:aws-cn:iam::444455556666:role/TargetRole";
    ASSERT_TRUE(client.FillCurrentServiceTime(r).Success());
    auto assumed = http.RequestsTo("Action=AssumeRole");
    ASSERT_EQ(assumed.size(), 1u);
    EXPECT_EQ(
        assumed[0].url,
        "https://sts.cn-north-1.amazonaws.com.cn/?Action=AssumeRole&RoleArn=arn%3Aaws-cn%3Aiam"
        "%3A%3A444455556666%3Arole%2FTargetRole&RoleSessionName=qrvt&Version=2011-06-15");
    // Signed with the instance role's credentials, which carry a token.
    EXPECT_TRUE(Contains(assumed[0].Header("Authorization"), "Credential=ASIAROLEKEY000000001/"));
    EXPECT_TRUE(Contains(assumed[0].Header("Authorization"), "/cn-north-1/sts/aws4_request"));
    EXPECT_EQ(assumed[0].Header("X-Amz-Security-Token"), "roleToken+abc==");
    EXPECT_STREQ(client.GetAccessKey(), "ASIAASSUMED000000001");
    EXPECT_EQ(client.GetSessionToken(), "assumedToken+xyz==");
    EXPECT_EQ(r.arrayInfo.sessionToken, "assumedToken+xyz==");
    EXPECT_EQ(client.GetSessionExpiryTime(), UtcSeconds(2026, 12, 5, 10, 0, 0));

    // Still valid: no new AssumeRole; 240 s before expiry: a new one.
    now = UtcSeconds(2026, 12, 5, 9, 55, 59);
    client.FillCurrentServiceTime(r);
    EXPECT_EQ(http.RequestsTo("Action=AssumeRole").size(), 1u);
    now = UtcSeconds(2026, 12, 5, 9, 56, 0);
    client.FillCurrentServiceTime(r);
    EXPECT_EQ(http.RequestsTo("Action=AssumeRole").size(), 2u);
    client.ResetSession();
    client.FillCurrentServiceTime(r);
    EXPECT_EQ(http.RequestsTo("Action=AssumeRole").size(), 3u);
}

TEST_F(CredentialsTest, AssumeRoleErrorAnswerNeitherSetsKeysNorLeaksSecrets) {
    ScriptedTransport http;
    std::string seenToken;
    auto imds = Imds(ScriptedTransport::Body("t"), "role-a", &seenToken);
    // An answer that lacks the expiry but carries a secret key.
    std::string partial = AssumeRoleAnswer("");
    http.SetResponder([&](const HttpRequest& r) {
        return Contains(r.url, "Action=AssumeRole") ? ScriptedTransport::Body(partial) : imds(r);
    });
    TestClient client;
    client.SetServiceRegion("us-east-1");
    ObjectRequestInfo r;
    r.arrayInfo.roleARN = "arn:aws:iam::111122223333:role/ArrayRole";
    CNuError err = client.GetSTSAssumeRoleCredentials(r);
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(Contains(err.AsString(), "Couldnt fetch role credentials."));
    EXPECT_FALSE(Contains(err.AsString(), "assumedSecret"));
    EXPECT_FALSE(Contains(err.AsString(), "assumedToken"));
}

TEST_F(CredentialsTest, AccountIdAndUserArnByPartition) {
    struct Case {
        const char* sourceRegion;
        const char* iamUrl;
        const char* scope;
        std::string answer;
        const char* accountId;  // nullptr: error
    } cases[] = {
        {"us-east-1", "https://iam.amazonaws.com/", "/us-east-1/iam/aws4_request",
         "<GetAccountAuthorizationDetailsResponse><UserDetailList><member><Arn>arn:aws:iam::"
         "111122223333:user/a</Arn>",
         "111122223333"},
        {"cn-north-1", "https://iam.cn-north-1.amazonaws.com.cn/", "/cn-north-1/iam/aws4_request",
         "<x><Arn>arn:aws-cn:iam::444455556666:role/r</Arn></x>", "444455556666"},
        {"us-gov-west-1", "https://iam.us-gov.amazonaws.com/", "/us-gov-west-1/iam/aws4_request",
         "<x><Arn>arn:aws-us-gov:iam::777788889999:role/r</Arn></x>", "777788889999"},
        {"eu-west-1", "https://iam.amazonaws.com/", "/us-east-1/iam/aws4_request",
         "<x><ARN>nothing</ARN></x>", ""},
        {"eu-west-1", "https://iam.amazonaws.com/", "/us-east-1/iam/aws4_request", "<x/>", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sourceRegion);
        ScriptedTransport http;
        http.QueueBody(c.answer);
        TestClient client;
        client.SetAccessKey("AKIDACCOUNT000000001");
        client.SetSecretAccessKey("accountSecret");
        client.SetServiceRegion("eu-west-1");
        ObjectRequestInfo r;
        r.sourceRegion = c.sourceRegion;
        CNuError err = client.GetAmazonAccount(r);
        ASSERT_EQ(http.Requests().size(), 1u);
        EXPECT_EQ(
            http.Requests()[0].url,
            std::string(c.iamUrl) + "?Action=GetAccountAuthorizationDetails&Version=2010-05-08");
        EXPECT_TRUE(Contains(http.Requests()[0].Header("Authorization"), c.scope));
        EXPECT_STREQ(client.GetServiceRegion(), "eu-west-1");
        if (c.accountId == nullptr) {
            EXPECT_TRUE(Contains(err.AsString(), "Failed to get aws AccountId"));
        } else if (*c.accountId == '\0') {
            EXPECT_TRUE(Contains(err.AsString(), "Empty awsAccountId"));
        } else {
            EXPECT_TRUE(err.Success()) << err.AsString();
            EXPECT_EQ(r.accountId, c.accountId);
        }
    }
}

TEST_F(CredentialsTest, UserArnCallsRestoreTheSigningService) {
    ScriptedTransport http;
    http.QueueBody(
        "<GetUserResponse><GetUserResult><User><Arn>arn:aws:iam::1:user/u</Arn></User>"
        "</GetUserResult></GetUserResponse>");
    http.QueueBody(
        "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no way</Message>"
        "</Error></ErrorResponse>");
    TestClient client(AMAZON_SERVICE_REDSHIFT);
    client.SetAccessKey("AKIDUSER000000000001");
    client.SetSecretAccessKey("userSecret");
    client.SetServiceRegion("us-east-2");
    ObjectRequestInfo r;
    client.FillCurrentServiceTime(r);
    r.endpointURL = "https://redshift.us-east-2.amazonaws.com";
    client.FormCanonicalRequest(r, true);
    client.GenerateAmazonV4Signature(r, "");
    ASSERT_EQ(client.GetSigningService(), "redshift");
    std::string arn;
    EXPECT_TRUE(client.GetUser(r, arn).Success());
    EXPECT_EQ(arn, "arn:aws:iam::1:user/u");
    EXPECT_EQ(client.GetSigningService(), "redshift");
    CNuError err = client.GetCallerIdentity(r, arn);
    EXPECT_TRUE(Contains(err.AsString(), "User arn cannot be fetched. [no way]")) << err.AsString();
    EXPECT_EQ(http.Requests()[1].url,
              "https://sts.us-east-2.amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15");
    EXPECT_EQ(client.GetSigningService(), "redshift");
}
