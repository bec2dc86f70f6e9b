// Assumed-role credentials: the AssumeRole request (endpoint by partition, every value
// encoded, external id), signed with the source's credentials afresh for every attempt, and
// the answers that give no credentials.

#include "api/credentials_provider_sts.h"

#include <gtest/gtest.h>

#include "host/nu_sleep.h"
#include "host/platform_info.h"
#include "tests/api/test_client.h"
#include "tests/support/scripted_transport.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string AssumeRoleAnswer(const std::string& expiration) {
    return "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
           "<AssumeRoleResult><Credentials><AccessKeyId>ASIAASSUMED000000001</AccessKeyId>"
           "<SecretAccessKey>assumedSecret/000000000000000000000000000</SecretAccessKey>"
           "<SessionToken>assumedToken+xyz==</SessionToken><Expiration>" +
           expiration + "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>";
}

// A source that counts how often it is asked and can be made to fail.
class CountingSource : public CredentialsProvider {
  public:
    CNuError GetCredentials(int64_t, AwsCredentials& out) override {
        ++calls;
        if (fail) return FXErrorUtil::ErrorErrNo(FXLOC, -1, "source unavailable");
        out = AwsCredentials("ASIASOURCE0000000001", "sourceSecret", "sourceToken");
        return CNuError();
    }
    int calls = 0;
    bool fail = false;
};

class AssumeRoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZRPlatformInfo::Instance().Reset();
        // Pauses pass on the clock: 3 s before the second attempt.
        previousSleeper_ = SetSleeper([this](unsigned ms) { now += ms / 1000; });
        transport.SetJitter([] { return 1.0; });
    }
    void TearDown() override { SetSleeper(previousSleeper_); }

    AssumeRoleCredentialsProvider Provider(AssumeRoleParams params) {
        return AssumeRoleCredentialsProvider(std::move(params), source, transport, log,
                                             [this] { return now; });
    }

    int64_t now = UtcSeconds(2026, 12, 5, 9, 0, 0);
    CountingSource source;
    DebugOnlyRequestLog log;
    AwsTransport transport{log};

  private:
    Sleeper previousSleeper_;
};

}  // namespace

TEST_F(AssumeRoleTest, RequestByPartitionWithEveryValueEncoded) {
    struct Case {
        AssumeRoleParams params;
        const char* url;
        const char* scope;
    } cases[] = {
        {{"arn:aws:iam::111122223333:role/Copy", "", "us-east-1"},
         "https://sts.us-east-1.amazonaws.com/?Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam%3A%3A"
         "111122223333%3Arole%2FCopy&RoleSessionName=qrvt&Version=2011-06-15",
         "/20261205/us-east-1/sts/aws4_request"},
        {{"arn:aws-cn:iam::444455556666:role/a+b=c,d.e@f", "", "cn-north-1"},
         "https://sts.cn-north-1.amazonaws.com.cn/?Action=AssumeRole&RoleArn=arn%3Aaws-cn%3Aiam"
         "%3A%3A444455556666%3Arole%2Fa%2Bb%3Dc%2Cd.e%40f&RoleSessionName=qrvt&Version=2011-06-15",
         "/20261205/cn-north-1/sts/aws4_request"},
        {{"arn:aws:iam::111122223333:role/Copy", "ext id/1", "eu-west-1"},
         "https://sts.eu-west-1.amazonaws.com/?Action=AssumeRole&ExternalId=ext%20id%2F1&RoleArn="
         "arn%3Aaws%3Aiam%3A%3A111122223333%3Arole%2FCopy&RoleSessionName=qrvt&Version=2011-06-15",
         "/20261205/eu-west-1/sts/aws4_request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.region);
        ScriptedTransport http;
        http.QueueBody(AssumeRoleAnswer("2026-12-05T10:00:00Z"));
        auto provider = Provider(c.params);
        AwsCredentials assumed;
        ASSERT_TRUE(provider.GetCredentials(now, assumed).Success());
        ASSERT_EQ(http.Requests().size(), 1u);
        const HttpRequest& q = http.Requests()[0];
        EXPECT_EQ(q.url, c.url);
        // Signed with the source's credentials, its token sent.
        EXPECT_TRUE(Contains(q.Header("Authorization"),
                             std::string("Credential=ASIASOURCE0000000001") + c.scope));
        EXPECT_EQ(q.Header("X-Amz-Security-Token"), "sourceToken");
        EXPECT_EQ(assumed.accessKeyId, "ASIAASSUMED000000001");
        EXPECT_EQ(assumed.secretAccessKey, "assumedSecret/000000000000000000000000000");
        EXPECT_EQ(assumed.sessionToken, "assumedToken+xyz==");
        EXPECT_EQ(assumed.expiration, UtcSeconds(2026, 12, 5, 10, 0, 0));
    }
}

TEST_F(AssumeRoleTest, EveryAttemptIsSignedAfreshWithTheSourceOfThatMoment) {
    ScriptedTransport http;
    http.QueueBody("<ErrorResponse><Error><Code>Throttling</Code></Error></ErrorResponse>");
    http.QueueBody(AssumeRoleAnswer("2026-12-05T10:00:00Z"));
    auto provider = Provider({"arn:aws:iam::1:role/r", "", "us-east-1"});
    AwsCredentials assumed;
    CNuError err = provider.GetCredentials(now, assumed);
    ASSERT_TRUE(err.Success()) << err.AsString();
    ASSERT_EQ(http.Requests().size(), 2u);
    EXPECT_EQ(source.calls, 2);
    EXPECT_NE(http.Requests()[0].Header("x-amz-date"), http.Requests()[1].Header("x-amz-date"));
    EXPECT_NE(http.Requests()[0].Header("Authorization"),
              http.Requests()[1].Header("Authorization"));
}

TEST_F(AssumeRoleTest, NoSourceNoRequest) {
    ScriptedTransport http;
    source.fail = true;
    auto provider = Provider({"arn:aws:iam::1:role/r", "", "us-east-1"});
    AwsCredentials assumed;
    CNuError err = provider.GetCredentials(now, assumed);
    EXPECT_TRUE(Contains(err.AsString(), "source unavailable")) << err.AsString();
    EXPECT_TRUE(http.Requests().empty());
}

TEST_F(AssumeRoleTest, AnswersWithoutCredentials) {
    struct Case {
        const char* name;
        std::string answer;
        const char* message;  // nullptr: success without an expiry
    } cases[] = {
        {"access denied",
         "<ErrorResponse><Error><Code>AccessDenied</Code><Message>not allowed</Message></Error>"
         "</ErrorResponse>",
         "Couldnt fetch role credentials."},
        // Lacks the expiry but carries a secret key and a token.
        {"partial", AssumeRoleAnswer(""), "Couldnt fetch role credentials."},
        {"unreadable expiry", AssumeRoleAnswer("in an hour"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        http.QueueBody(c.answer);
        auto provider = Provider({"arn:aws:iam::1:role/r", "", "us-east-1"});
        AwsCredentials assumed;
        CNuError err = provider.GetCredentials(now, assumed);
        if (!c.message) {
            EXPECT_TRUE(err.Success()) << err.AsString();
            EXPECT_EQ(assumed.expiration, 0);
            continue;
        }
        ASSERT_TRUE(err.IsError());
        EXPECT_TRUE(Contains(err.AsString(), c.message)) << err.AsString();
        EXPECT_FALSE(Contains(err.AsString(), "assumedSecret"));
        EXPECT_FALSE(Contains(err.AsString(), "assumedToken"));
        EXPECT_FALSE(assumed.Usable());
    }
}
