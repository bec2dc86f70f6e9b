// The client's credentials: which source serves a request (keys, instance role, assumed role
// with the keys or the instance role as its source), what is kept for the process and when
// it is renewed, that a failed refresh never lets a request go out as someone else, the
// expiry edges, and the identity calls.

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/credentials_cache.h"
#include "api/imds_client.h"
#include "host/nu_sleep.h"
#include "tests/api/test_client.h"
#include "tests/support/recording_snap_info.h"
#include "tests/support/scripted_transport.h"

namespace {

constexpr const char* kImds = "http://imds.test";
constexpr const char* kKey = "AKIDCONFIGURED000001";
constexpr const char* kSecret = "configuredSecret/000000000000000000000000";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string RoleJson(int n, const std::string& expiration) {
    return R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"ASIAROLEKEY00000000)" +
           std::to_string(n) + R"(","SecretAccessKey":"roleSecret/)" + std::to_string(n) +
           R"(0000000000000000000000000000","Token":"roleToken+)" + std::to_string(n) +
           R"(==","Expiration":")" + expiration + "\"}";
}

std::string AssumeRoleAnswer(const std::string& key, const std::string& expiration) {
    return "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
           "<AssumeRoleResult><Credentials><AccessKeyId>" +
           key +
           "</AccessKeyId><SecretAccessKey>assumedSecret/000000000000000000000000000"
           "</SecretAccessKey><SessionToken>assumedToken+xyz==</SessionToken><Expiration>" +
           expiration + "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>";
}

// The metadata service over IMDSv2 with one role ("role-a"), whose credentials come from
// `document` (asked anew for each fetch); every other request goes to `aws`.
struct World {
    std::function<std::string()> document = [] { return RoleJson(1, "2026-12-05T15:00:00Z"); };
    ScriptedTransport::Responder aws = [](const HttpRequest&) {
        return ScriptedTransport::Body("<ok/>");
    };
    bool metadataDown = false;

    ScriptedTransport::Responder Responder() {
        return [this](const HttpRequest& r) {
            if (r.url.rfind(kImds, 0) != 0) return aws(r);
            if (metadataDown) return ScriptedTransport::NoAnswer();
            if (r.method == "PUT") return ScriptedTransport::Body("imds-token");
            if (r.Header("X-aws-ec2-metadata-token") != "imds-token") {
                return ScriptedTransport::Body("", 401);
            }
            if (Contains(r.url, "security-credentials/role-a")) {
                return ScriptedTransport::Body(document());
            }
            if (Contains(r.url, "security-credentials/")) {
                return ScriptedTransport::Body("role-a\nrole-b\n");
            }
            return ScriptedTransport::Body("not found", 404);
        };
    }
};

size_t MetadataRequests(const ScriptedTransport& http) {
    return http.RequestsTo(kImds).size();
}

std::string CredentialOf(const HttpRequest& q) {
    const std::string auth = q.Header("Authorization");
    const size_t at = auth.find("Credential=");
    return at == std::string::npos ? std::string()
                                   : auth.substr(at + 11, auth.find('/', at) - at - 11);
}

class CredentialsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", kImds, 1);
        CredentialsCache::Shared().Clear();
        ImdsClient::ResetShared();
        previousSleeper = SetSleeper([](unsigned) {});
        // Renewals at the earliest point of their jitter: 7 minutes before expiry.
        previousJitter = SetJitterForTesting([] { return 1.0; });
    }
    void TearDown() override {
        unsetenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
        SetSleeper(previousSleeper);
        SetJitterForTesting(previousJitter);
        CredentialsCache::Shared().Clear();
        ImdsClient::ResetShared();
    }
    Sleeper previousSleeper;
    JitterSource previousJitter;
};

// Sends the test client's request through the one-request wrapper.
CNuError Send(TestClient& client, ObjectRequestInfo& r) {
    return client.SendAmazonRequest(r, AmazonEngineDefines::AMAZON_OP_LIST_DEVICES,
                                    AmazonEngineDefines::AMAZON_OP_NONE, "test");
}

}  // namespace

TEST_F(CredentialsTest, LongTermKeysFetchNothing) {
    ScriptedTransport http;
    TestClient client;
    client.SetAccessKey(kKey);
    client.SetSecretAccessKey(kSecret);
    ObjectRequestInfo r;
    EXPECT_TRUE(client.FillCurrentServiceTime(r).Success());
    EXPECT_TRUE(http.Requests().empty());
    EXPECT_STREQ(client.GetAccessKey(), kKey);
}

// The token, the role list and the credentials: three metadata requests for the process,
// however many clients and requests follow.
TEST_F(CredentialsTest, InstanceRoleIsFetchedOnceForEveryClientOfTheProcess) {
    ScriptedTransport http;
    World world;
    http.SetResponder(world.Responder());
    for (int c = 0; c < 3; ++c) {
        TestClient client;
        client.SetServiceRegion("us-east-1");
        client.SetClock([] { return UtcSeconds(2026, 12, 5, 9, 0, 0); });
        for (int i = 0; i < 4; ++i) {
            ObjectRequestInfo r;
            ASSERT_TRUE(Send(client, r).Success());
            EXPECT_TRUE(r.arrayInfo.useIAMRole);
            // Temporary keys never land in the array record (they would travel on without
            // their token and be taken for the array's own keys).
            EXPECT_EQ(r.arrayInfo.hostUserName, "");
            EXPECT_EQ(r.arrayInfo.hostPassword, "");
            EXPECT_EQ(r.arrayInfo.sessionToken, "");
        }
        EXPECT_TRUE(client.GetUseIAM());
        EXPECT_STREQ(client.GetAccessKey(), "ASIAROLEKEY000000001");
        EXPECT_EQ(client.SecretKey(), "roleSecret/10000000000000000000000000000");
        EXPECT_EQ(client.GetSessionToken(), "roleToken+1==");
    }
    ASSERT_EQ(MetadataRequests(http), 3u);
    EXPECT_EQ(http.Requests()[0].method, "PUT");
    EXPECT_EQ(http.Requests()[2].url,
              std::string(kImds) + "/latest/meta-data/iam/security-credentials/role-a");
    for (const HttpRequest& q : http.Requests()) {
        if (q.url.rfind(kImds, 0) == 0) continue;
        EXPECT_EQ(CredentialOf(q), "ASIAROLEKEY000000001");
        EXPECT_EQ(q.Header("X-Amz-Security-Token"), "roleToken+1==");
    }
}

// A client that has used the instance role and is then given a device's own keys (an
// unmount of a volume made in another account) signs with those keys, not the role.
TEST_F(CredentialsTest, KeysGivenAfterTheInstanceRoleAreUsed) {
    ScriptedTransport http;
    World world;
    http.SetResponder(world.Responder());
    TestClient client;
    client.SetServiceRegion("us-east-1");
    client.SetClock([] { return UtcSeconds(2026, 12, 5, 9, 0, 0); });
    ObjectRequestInfo first;
    ASSERT_TRUE(Send(client, first).Success());
    ASSERT_TRUE(client.GetUseIAM());

    client.SetAccessKey(kKey);
    client.SetSecretAccessKey(kSecret);
    ObjectRequestInfo r;
    ASSERT_TRUE(Send(client, r).Success());
    EXPECT_FALSE(client.GetUseIAM());
    EXPECT_EQ(CredentialOf(http.Requests().back()), kKey);
    EXPECT_EQ(http.Requests().back().Header("X-Amz-Security-Token"), "");
}

// Expiring at 15:00: kept until 14:53 (5 minutes and the jitter's 2 before), then renewed;
// a repetition whose pause crosses that point is signed with the renewed credentials.
TEST_F(CredentialsTest, InstanceRoleIsRenewedBeforeItExpiresAndRetriesTakeTheRenewal) {
    ScriptedTransport http;
    World world;
    int fetched = 0;
    world.document = [&fetched] {
        ++fetched;
        return RoleJson(fetched, fetched == 1 ? "2026-12-05T15:00:00Z" : "2026-12-05T21:00:00Z");
    };
    int throttled = 0;
    world.aws = [&throttled](const HttpRequest&) {
        return ScriptedTransport::Body(
            throttled-- > 0 ? "<Response><Errors><Error><Code>Throttling</Code></Error></Errors>"
                              "</Response>"
                            : "<ok/>");
    };
    http.SetResponder(world.Responder());
    int64_t now = UtcSeconds(2026, 12, 5, 14, 0, 0);
    TestClient client;
    client.SetServiceRegion("us-east-1");
    client.SetClock([&now] { return now; });
    ObjectRequestInfo r;
    ASSERT_TRUE(Send(client, r).Success());
    now = UtcSeconds(2026, 12, 5, 14, 52, 59);
    ASSERT_TRUE(Send(client, r).Success());
    EXPECT_EQ(fetched, 1);
    EXPECT_EQ(CredentialOf(http.Requests().back()), "ASIAROLEKEY000000001");

    // Throttled once; the pause passes the renewal point.
    throttled = 1;
    SetSleeper([&now](unsigned ms) { now += 1 + ms / 1000; });
    ASSERT_TRUE(Send(client, r).Success());
    EXPECT_EQ(fetched, 2);
    const std::vector<HttpRequest> sent = http.RequestsTo("amazonaws.com");
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(CredentialOf(sent[sent.size() - 2]), "ASIAROLEKEY000000001");
    EXPECT_EQ(CredentialOf(sent.back()), "ASIAROLEKEY000000002");
    EXPECT_EQ(sent.back().Header("X-Amz-Security-Token"), "roleToken+2==");
}

// The metadata service goes away: the kept credentials serve while they are valid (with a
// warning), then the request is not sent and the error says why.
TEST_F(CredentialsTest, AFailedRenewalKeepsValidCredentialsThenStopsTheRequest) {
    ScriptedTransport http;
    World world;
    http.SetResponder(world.Responder());
    int64_t now = UtcSeconds(2026, 12, 5, 14, 0, 0);
    RecordingSnapInfo device;
    TestClient client;
    client.SetLogger(&device);
    client.SetServiceRegion("us-east-1");
    client.SetClock([&now] { return now; });
    ObjectRequestInfo r;
    ASSERT_TRUE(Send(client, r).Success());
    world.metadataDown = true;

    now = UtcSeconds(2026, 12, 5, 14, 55, 0);
    ASSERT_TRUE(Send(client, r).Success());
    EXPECT_EQ(CredentialOf(http.Requests().back()), "ASIAROLEKEY000000001");
    EXPECT_TRUE(Contains(device.AllLogText(), "stay valid until [2026-12-05T15:00:00Z]"))
        << device.AllLogText();

    const size_t before = http.RequestsTo("amazonaws.com").size();
    now = UtcSeconds(2026, 12, 5, 15, 0, 0);
    client.verified = 0;
    CNuError err = Send(client, r);
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(Contains(err.AsString(), "Credentials expired at [2026-12-05T15:00:00Z]"))
        << err.AsString();
    EXPECT_EQ(http.RequestsTo("amazonaws.com").size(), before);
    EXPECT_EQ(client.verified, 0);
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

// Without keys the role is assumed with the instance role; the target role wins over the
// array's; the credentials are kept for the process until 240 s before they expire.
TEST_F(CredentialsTest, AssumesTheTargetRoleWithTheInstanceRoleAndRenewsBeforeExpiry) {
    ScriptedTransport http;
    World world;
    world.aws = [](const HttpRequest& q) {
        return ScriptedTransport::Body(
            Contains(q.url, "Action=AssumeRole")
                ? AssumeRoleAnswer("ASIAASSUMED000000001", "2026-12-05T10:00:00Z")
                : "<ok/>");
    };
    http.SetResponder(world.Responder());
    int64_t now = UtcSeconds(2026, 12, 5, 9, 0, 0);
    TestClient client;
    client.SetServiceRegion("cn-north-1");
    client.SetClock([&now] { return now; });
    ObjectRequestInfo r;
    r.arrayInfo.roleARN = "arn:aws:iam::111122223333:role/ArrayRole";
    r.transMeta.targetRoleARN = "arn:aws-cn:iam::444455556666:role/TargetRole";
    ASSERT_TRUE(client.FillCurrentServiceTime(r).Success());
    auto assumed = http.RequestsTo("Action=AssumeRole");
    ASSERT_EQ(assumed.size(), 1u);
    EXPECT_EQ(assumed[0].url,
              "https://sts.cn-north-1.amazonaws.com.cn/?Action=AssumeRole&RoleArn=arn%3Aaws-cn%3A"
              "iam%3A%3A444455556666%3Arole%2FTargetRole&RoleSessionName=qrvt&Version=2011-06-15");
    EXPECT_EQ(CredentialOf(assumed[0]), "ASIAROLEKEY000000001");
    EXPECT_TRUE(Contains(assumed[0].Header("Authorization"), "/cn-north-1/sts/aws4_request"));
    EXPECT_EQ(assumed[0].Header("X-Amz-Security-Token"), "roleToken+1==");
    EXPECT_STREQ(client.GetAccessKey(), "ASIAASSUMED000000001");
    EXPECT_EQ(client.GetSessionToken(), "assumedToken+xyz==");
    EXPECT_EQ(client.GetSessionExpiryTime(), UtcSeconds(2026, 12, 5, 10, 0, 0));
    EXPECT_TRUE(r.arrayInfo.useIAMRole);
    EXPECT_EQ(r.arrayInfo.sessionToken, "");

    // Still valid: no new AssumeRole, not for a new client either (the copy flows make one per
    // pass and reset its session); 240 s before expiry: a new one.
    now = UtcSeconds(2026, 12, 5, 9, 55, 59);
    client.FillCurrentServiceTime(r);
    TestClient later;
    later.SetServiceRegion("cn-north-1");
    later.SetClock([&now] { return now; });
    later.ResetSession();
    ObjectRequestInfo r2 = r;
    later.FillCurrentServiceTime(r2);
    EXPECT_STREQ(later.GetAccessKey(), "ASIAASSUMED000000001");
    EXPECT_EQ(http.RequestsTo("Action=AssumeRole").size(), 1u);
    now = UtcSeconds(2026, 12, 5, 9, 56, 0);
    client.FillCurrentServiceTime(r);
    EXPECT_EQ(http.RequestsTo("Action=AssumeRole").size(), 2u);
    EXPECT_EQ(MetadataRequests(http), 3u);
}

// With keys configured the role is assumed with them: no metadata request at all.
TEST_F(CredentialsTest, AssumeRoleUsesTheConfiguredKeysAsItsSource) {
    ScriptedTransport http;
    World world;
    world.aws = [](const HttpRequest& q) {
        return ScriptedTransport::Body(
            Contains(q.url, "Action=AssumeRole")
                ? AssumeRoleAnswer("ASIAASSUMED000000001", "2026-12-05T10:00:00Z")
                : "<ok/>");
    };
    http.SetResponder(world.Responder());
    TestClient client;
    client.SetAccessKey(kKey);
    client.SetSecretAccessKey(kSecret);
    client.SetServiceRegion("us-east-1");
    client.SetClock([] { return UtcSeconds(2026, 12, 5, 9, 0, 0); });
    ObjectRequestInfo r;
    r.arrayInfo.roleARN = "arn:aws:iam::111122223333:role/ArrayRole";
    ASSERT_TRUE(Send(client, r).Success());
    auto assumed = http.RequestsTo("Action=AssumeRole");
    ASSERT_EQ(assumed.size(), 1u);
    EXPECT_EQ(CredentialOf(assumed[0]), kKey);
    EXPECT_FALSE(assumed[0].HasHeader("X-Amz-Security-Token"));
    EXPECT_EQ(CredentialOf(http.Requests().back()), "ASIAASSUMED000000001");
    EXPECT_EQ(MetadataRequests(http), 0u);
    EXPECT_FALSE(client.GetUseIAM());
    EXPECT_FALSE(r.arrayInfo.useIAMRole);
}

// Kept credentials are keyed by role and source: another role, or the same role reached
// with other keys or the instance role, is assumed anew.
TEST_F(CredentialsTest, AssumedRolesAreKeptApartByRoleAndSource) {
    ScriptedTransport http;
    World world;
    int issued = 0;
    world.aws = [&issued](const HttpRequest& q) {
        if (!Contains(q.url, "Action=AssumeRole")) return ScriptedTransport::Body("<ok/>");
        return ScriptedTransport::Body(AssumeRoleAnswer(
            "ASIAASSUMED00000000" + std::to_string(++issued), "2026-12-05T10:00:00Z"));
    };
    http.SetResponder(world.Responder());
    const std::string roleA = "arn:aws:iam::111122223333:role/A";
    const std::string roleB = "arn:aws:iam::111122223333:role/B";
    struct Step {
        const char* key;  // nullptr: no keys, the instance role
        const char* secret;
        std::string role;
        const char* signedWith;
    } steps[] = {
        {kKey, kSecret, roleA, "ASIAASSUMED000000001"},
        {kKey, kSecret, roleB, "ASIAASSUMED000000002"},
        {kKey, kSecret, roleA, "ASIAASSUMED000000001"},
        {kKey, "anotherSecret", roleA, "ASIAASSUMED000000003"},
        {"AKIDOTHER", kSecret, roleA, "ASIAASSUMED000000004"},
        {nullptr, nullptr, roleA, "ASIAASSUMED000000005"},
        {nullptr, nullptr, roleA, "ASIAASSUMED000000005"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.role + " " + (s.key ? s.key : "instance role"));
        TestClient client;
        if (s.key) {
            client.SetAccessKey(s.key);
            client.SetSecretAccessKey(s.secret);
        }
        client.SetServiceRegion("us-east-1");
        client.SetClock([] { return UtcSeconds(2026, 12, 5, 9, 0, 0); });
        ObjectRequestInfo r;
        r.arrayInfo.roleARN = s.role;
        ASSERT_TRUE(Send(client, r).Success());
        EXPECT_EQ(CredentialOf(http.Requests().back()), s.signedWith);
    }
    EXPECT_EQ(issued, 5);
}

// A role that cannot be assumed stops the request: it never goes out signed with the
// source's keys (the wrong account).
TEST_F(CredentialsTest, AFailedAssumeRoleStopsTheRequest) {
    for (bool keys : {false, true}) {
        SCOPED_TRACE(keys ? "keys" : "instance role");
        CredentialsCache::Shared().Clear();
        ScriptedTransport http;
        World world;
        world.aws = [](const HttpRequest& q) {
            return ScriptedTransport::Body(
                Contains(q.url, "Action=AssumeRole")
                    ? "<ErrorResponse><Error><Code>AccessDenied</Code><Message>not trusted"
                      "</Message></Error></ErrorResponse>"
                    : "<ok/>");
        };
        http.SetResponder(world.Responder());
        TestClient client;
        if (keys) {
            client.SetAccessKey(kKey);
            client.SetSecretAccessKey(kSecret);
        }
        client.SetServiceRegion("us-east-1");
        ObjectRequestInfo r;
        r.arrayInfo.roleARN = "arn:aws:iam::444455556666:role/Untrusted";
        CNuError err = Send(client, r);
        ASSERT_TRUE(err.IsError());
        EXPECT_TRUE(Contains(err.AsString(), "Couldnt fetch role credentials.")) << err.AsString();
        EXPECT_TRUE(http.RequestsTo("Action=DescribeRegions").empty());
        EXPECT_EQ(client.verified, 0);
        EXPECT_STREQ(client.GetAccessKey(), "");
    }
}

// After a role was used for one array, the next array's request is signed with the client's
// own keys again, and a request of an instance-role array does not make the instance role
// stick to the client.
TEST_F(CredentialsTest, EachArrayIsSignedWithItsOwnCredentials) {
    ScriptedTransport http;
    World world;
    world.aws = [](const HttpRequest& q) {
        return ScriptedTransport::Body(
            Contains(q.url, "Action=AssumeRole")
                ? AssumeRoleAnswer("ASIAASSUMED000000001", "2026-12-05T10:00:00Z")
                : "<ok/>");
    };
    http.SetResponder(world.Responder());
    TestClient client;
    client.SetAccessKey(kKey);
    client.SetSecretAccessKey(kSecret);
    client.SetServiceRegion("us-east-1");
    client.SetClock([] { return UtcSeconds(2026, 12, 5, 9, 0, 0); });
    struct Step {
        const char* role;
        bool instanceRoleArray;
        const char* signedWith;
    } steps[] = {
        {"arn:aws:iam::444455556666:role/Target", false, "ASIAASSUMED000000001"},
        {"", false, kKey},
        {"", true, "ASIAROLEKEY000000001"},
        {"", false, kKey},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.role) + (s.instanceRoleArray ? " instance role" : ""));
        ObjectRequestInfo r;
        r.arrayInfo.roleARN = s.role;
        r.arrayInfo.useIAMRole = s.instanceRoleArray;
        ASSERT_TRUE(Send(client, r).Success());
        EXPECT_EQ(CredentialOf(http.RequestsTo("Action=DescribeRegions").back()), s.signedWith);
    }
    EXPECT_FALSE(client.GetUseIAM());
}

TEST_F(CredentialsTest, AssumeRoleErrorAnswerNeitherSetsKeysNorLeaksSecrets) {
    ScriptedTransport http;
    World world;
    // An answer that lacks the expiry but carries a secret key.
    world.aws = [](const HttpRequest&) {
        return ScriptedTransport::Body(AssumeRoleAnswer("ASIAASSUMED000000001", ""));
    };
    http.SetResponder(world.Responder());
    TestClient client;
    client.SetServiceRegion("us-east-1");
    ObjectRequestInfo r;
    r.arrayInfo.roleARN = "arn:aws:iam::111122223333:role/ArrayRole";
    CNuError err = client.GetSTSAssumeRoleCredentials(r);
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(Contains(err.AsString(), "Couldnt fetch role credentials."));
    EXPECT_FALSE(Contains(err.AsString(), "assumedSecret"));
    EXPECT_FALSE(Contains(err.AsString(), "assumedToken"));
    EXPECT_STREQ(client.GetAccessKey(), "");
}

// The account id comes from GetCallerIdentity (no permission needed) in the partition of the
// source region; IAM's GetAccountAuthorizationDetails only when that gives none.
TEST_F(CredentialsTest, AccountIdFromCallerIdentityElseFromIamByPartition) {
    const std::string denied =
        "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error>"
        "</ErrorResponse>";
    auto identity = [](const char* account) {
        return std::string(
                   "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:"
                   "iam::111122223333:user/u</Arn><UserId>AIDA</UserId><Account>") +
               account + "</Account></GetCallerIdentityResult></GetCallerIdentityResponse>";
    };
    struct Case {
        const char* name;
        const char* sourceRegion;
        std::string stsAnswer;
        const char* stsUrl;
        const char* stsScope;
        std::string iamAnswer;  // empty: IAM is not asked
        const char* iamUrl;
        const char* iamScope;
        const char* accountId;  // nullptr: error
        const char* error;
    } cases[] = {
        {"sts", "us-east-1", identity("111122223333"), "https://sts.eu-west-1.amazonaws.com/",
         "/eu-west-1/sts/aws4_request", "", nullptr, nullptr, "111122223333", nullptr},
        {"sts china", "cn-north-1", identity("444455556666"),
         "https://sts.cn-north-1.amazonaws.com.cn/", "/cn-north-1/sts/aws4_request", "", nullptr,
         nullptr, "444455556666", nullptr},
        {"iam fallback", "us-east-1", denied, "https://sts.eu-west-1.amazonaws.com/",
         "/eu-west-1/sts/aws4_request",
         "<GetAccountAuthorizationDetailsResponse><UserDetailList><member><Arn>arn:aws:iam::"
         "111122223333:user/a</Arn>",
         "https://iam.amazonaws.com/", "/us-east-1/iam/aws4_request", "111122223333", nullptr},
        {"iam fallback china", "cn-north-1", denied, "https://sts.cn-north-1.amazonaws.com.cn/",
         "/cn-north-1/sts/aws4_request", "<x><Arn>arn:aws-cn:iam::444455556666:role/r</Arn></x>",
         "https://iam.cn-north-1.amazonaws.com.cn/", "/cn-north-1/iam/aws4_request", "444455556666",
         nullptr},
        {"iam fallback govcloud", "us-gov-west-1", identity("not-a-number"),
         "https://sts.us-gov-west-1.amazonaws.com/", "/us-gov-west-1/sts/aws4_request",
         "<x><Arn>arn:aws-us-gov:iam::777788889999:role/r</Arn></x>",
         "https://iam.us-gov.amazonaws.com/", "/us-gov-west-1/iam/aws4_request", "777788889999",
         nullptr},
        {"no arn", "eu-west-1", denied, "https://sts.eu-west-1.amazonaws.com/",
         "/eu-west-1/sts/aws4_request", "<x><ARN>nothing</ARN></x>", "https://iam.amazonaws.com/",
         "/us-east-1/iam/aws4_request", nullptr, "Empty awsAccountId"},
        {"no account", "eu-west-1", identity(""), "https://sts.eu-west-1.amazonaws.com/",
         "/eu-west-1/sts/aws4_request", "<x/>", "https://iam.amazonaws.com/",
         "/us-east-1/iam/aws4_request", nullptr, "Failed to get aws AccountId"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        http.QueueBody(c.stsAnswer);
        if (!c.iamAnswer.empty()) http.QueueBody(c.iamAnswer);
        TestClient client;
        client.SetAccessKey("AKIDACCOUNT000000001");
        client.SetSecretAccessKey("accountSecret");
        client.SetServiceRegion("eu-west-1");
        ObjectRequestInfo r;
        r.sourceRegion = c.sourceRegion;
        CNuError err = client.GetAmazonAccount(r);
        ASSERT_EQ(http.Requests().size(), c.iamAnswer.empty() ? 1u : 2u);
        EXPECT_EQ(http.Requests()[0].url,
                  std::string(c.stsUrl) + "?Action=GetCallerIdentity&Version=2011-06-15");
        EXPECT_TRUE(Contains(http.Requests()[0].Header("Authorization"), c.stsScope));
        if (!c.iamAnswer.empty()) {
            EXPECT_EQ(http.Requests()[1].url,
                      std::string(c.iamUrl) +
                          "?Action=GetAccountAuthorizationDetails&Version=2010-05-08");
            EXPECT_TRUE(Contains(http.Requests()[1].Header("Authorization"), c.iamScope));
        }
        EXPECT_STREQ(client.GetServiceRegion(), "eu-west-1");
        if (c.accountId) {
            EXPECT_TRUE(err.Success()) << err.AsString();
            EXPECT_EQ(r.accountId, c.accountId);
        } else {
            EXPECT_TRUE(Contains(err.AsString(), c.error)) << err.AsString();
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
