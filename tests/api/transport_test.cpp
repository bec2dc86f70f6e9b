// Transport: repetition on throttling (with backoff, signed afresh), the clock-skew retry,
// empty answers, time-out clamp, proxy choice, encoders, and the secrets kept out of the
// header debug line.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/ev_debug.h"
#include "host/nu_sleep.h"
#include "host/platform_info.h"
#include "host/proxy_settings.h"
#include "host/zr_password.h"
#include "tests/api/test_client.h"
#include "tests/support/scripted_transport.h"

namespace {

std::string ErrorResponse(const std::string& code) {
    return "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Code>" +
           code + "</Code><Message>m</Message></Error></ErrorResponse>";
}
std::string Ec2Error(const std::string& code) {
    return "<Response><Errors><Error><Code>" + code +
           "</Code><Message>m</Message></Error></Errors><RequestID>x</RequestID></Response>";
}

// Counts pauses instead of sleeping; restores settings and stand-ins afterwards.
class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZRPlatformInfo::Instance().Reset();
        previousSleeper = SetSleeper([this](unsigned ms) { sleeps.push_back(ms); });
    }
    void TearDown() override {
        SetSleeper(previousSleeper);
        ZRPlatformInfo::Instance().Reset();
        ZRClient::SetLookupForTesting(nullptr);
        HTTPProxySettingsHelper::SetServiceForTesting(nullptr);
    }
    std::vector<unsigned> sleeps;
    Sleeper previousSleeper;
};

}  // namespace

TEST_F(TransportTest, RepeatsRetryableCodesIgnoringCaseOnly) {
    struct Case {
        std::string body;
        bool repeated;
    } cases[] = {
        {ErrorResponse("Throttling"), true},
        {ErrorResponse("THROTTLINGEXCEPTION"), true},
        {Ec2Error("RequestLimitExceeded"), true},
        {Ec2Error("requestlimitexceeded"), true},
        {Ec2Error("ServiceUnavailable"), true},
        {Ec2Error("InvalidParameterValue"), false},
        {"<DescribeVolumesResponse><volumeSet/></DescribeVolumesResponse>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        sleeps.clear();
        ScriptedTransport http;
        http.QueueBody(c.body);
        http.QueueBody("<ok/>");
        TestClient client;
        client.SetRetryJitter([] { return 1.0; });
        std::string response;
        EXPECT_TRUE(client.SendGetRequestRetry("https://x/", response, nullptr).Success());
        EXPECT_EQ(http.Requests().size(), c.repeated ? 2u : 1u);
        EXPECT_EQ(response, c.repeated ? "<ok/>" : c.body);
        EXPECT_EQ(sleeps, c.repeated ? std::vector<unsigned>{3000} : std::vector<unsigned>{});
    }
}

// The pauses grow from the configured delay, doubling, each a random share of its ceiling.
TEST_F(TransportTest, GivesUpAfterTheAttemptCountWithTheLastBodyAndGrowingPauses) {
    ZRPlatformInfo::Instance().Set("~MediaAgent", "sAmazonRetryRequestCount", "4");
    ZRPlatformInfo::Instance().Set("~MediaAgent", "sAmazonRetryRequestDelaySec", "2");
    struct Case {
        double jitter;
        std::vector<unsigned> pauses;
    } cases[] = {{1.0, {2000, 4000, 8000}}, {0.25, {500, 1000, 2000}}, {0.0, {0, 0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jitter);
        sleeps.clear();
        ScriptedTransport http;
        for (int i = 0; i < 3; ++i) http.QueueBody(ErrorResponse("Throttling"));
        http.QueueBody(ErrorResponse("Throttling") + "<!--last-->");
        http.QueueBody("<never/>");
        TestClient client;
        client.SetRetryJitter([&c] { return c.jitter; });
        std::string response;
        EXPECT_TRUE(client.SendGetRequestRetry("https://x/", response, nullptr).Success());
        EXPECT_EQ(http.Requests().size(), 4u);
        EXPECT_NE(response.find("<!--last-->"), std::string::npos);
        EXPECT_EQ(sleeps, c.pauses);
    }
}

TEST_F(TransportTest, DefaultAttemptsAreFifteen) {
    ScriptedTransport http;
    http.SetResponder(
        [](const HttpRequest&) { return ScriptedTransport::Body(Ec2Error("Throttling")); });
    TestClient client;
    std::string response;
    client.SendGetRequestRetry("https://x/", response, nullptr);
    EXPECT_EQ(http.Requests().size(), 15u);
}

TEST_F(TransportTest, EmptyAndMissingAnswersAreRepeatedAndNeverLeaveStaleText) {
    ScriptedTransport http;
    http.QueueBody("");
    http.QueueNoAnswer();
    http.QueueBody("<DescribeVolumesResponse/>");
    TestClient client;
    std::string response = "<stale answer of an earlier request/>";
    EXPECT_TRUE(client.SendGetRequestRetry("https://x/", response, nullptr).Success());
    EXPECT_EQ(http.Requests().size(), 3u);
    EXPECT_EQ(response, "<DescribeVolumesResponse/>");

    // A single GET with nothing back leaves nothing behind.
    http.QueueBody("");
    response = "<stale/>";
    EXPECT_TRUE(client.SendGetRequest("https://x/", response, nullptr).Success());
    EXPECT_EQ(response, "");
}

TEST_F(TransportTest, TimeOutIsClampedAndNoSignalSet) {
    struct Case {
        const char* setting;
        long expected;
    } cases[] = {{nullptr, 20}, {"0", 20}, {"121", 20}, {"120", 120}, {"1", 1}, {"-5", 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        ZRPlatformInfo::Instance().Reset();
        if (c.setting)
            ZRPlatformInfo::Instance().Set("~MediaAgent", "nAmazonCurlTimeOutInSec", c.setting);
        ScriptedTransport http;
        http.QueueBody("<ok/>");
        TestClient client;
        std::string response;
        client.SendGetRequest("https://x/", response, nullptr);
        ASSERT_EQ(http.Requests().size(), 1u);
        EXPECT_EQ(http.Requests()[0].intOptions.at(CURLOPT_TIMEOUT), c.expected);
        EXPECT_EQ(http.Requests()[0].intOptions.at(CURLOPT_NOSIGNAL), 1);
        EXPECT_EQ(http.Requests()[0].method, "GET");
    }
}

// Proxy sources in their order: host service record, global parameters when the service
// fails, the registry override over both; 0.0.0.0 from any source means no proxy.
TEST_F(TransportTest, ProxyChoice) {
    struct Case {
        const char* name;
        bool clientFound;
        bool serviceFails;
        HTTPProxySettingsRecord record;
        std::vector<std::pair<std::string, std::string>> globals;
        std::vector<std::pair<const char*, const char*>> registry;
        std::string expectProxy;    // CURLOPT_PROXY, empty: none
        std::string expectUserPwd;  // CURLOPT_PROXYUSERPWD, empty: none
        std::string expectNoProxy;
    };
    HTTPProxySettingsRecord withAuth;
    withAuth.hasProxyHost = true;
    withAuth.enabled = true;
    withAuth.host = "proxy.corp";
    withAuth.port = 3128;
    withAuth.useAuthentication = true;
    withAuth.user = "puser";
    withAuth.passwordStored = ZRPassword::Encrypt("p@ss");
    withAuth.exclusionList = "10.0.0.1,.internal";
    HTTPProxySettingsRecord zero = withAuth;
    zero.host = "0.0.0.0";
    HTTPProxySettingsRecord disabled = withAuth;
    disabled.enabled = false;
    HTTPProxySettingsRecord withoutAuth = withAuth;
    withoutAuth.useAuthentication = false;
    HTTPProxySettingsRecord noPassword = withAuth;
    noPassword.passwordStored.clear();
    const std::string storedGlobalPassword = ZRPassword::Encrypt("gp");
    const std::vector<std::pair<std::string, std::string>> globalsOn = {
        {"SENDLOGS_USE_HTTP_PROXY", "1"},
        {"SENDLOGS_HTTP_PROXY_SITE", "gp.host"},
        {"SENDLOGS_HTTP_PROXY_PORT", "8080"},
        {"MGMTSERV_USE_PROXY_AUTHENTICATION", "1"},
        {"SENDLOGS_HTTP_PROXY_USER", "gu"},
        {"SENDLOGS_HTTP_PROXY_PASSWORD", storedGlobalPassword}};
    std::vector<std::pair<std::string, std::string>> globalsZero = globalsOn;
    globalsZero[1].second = "0.0.0.0";
    const Case cases[] = {
        {"no client, no proxy", false, false, {}, globalsOn, {}, "", "", ""},
        {"service record with auth",
         true,
         false,
         withAuth,
         {},
         {},
         "proxy.corp:3128",
         "puser:p@ss",
         "169.254.169.254,10.0.0.1,.internal"},
        {"service record 0.0.0.0", true, false, zero, {}, {}, "", "", ""},
        {"service record disabled", true, false, disabled, {}, {}, "", "", ""},
        {"service record without auth: the exclusions still bypass it",
         true,
         false,
         withoutAuth,
         {},
         {},
         "proxy.corp:3128",
         "",
         "169.254.169.254,10.0.0.1,.internal"},
        {"service record without password",
         true,
         false,
         noPassword,
         {},
         {},
         "proxy.corp:3128",
         "",
         "169.254.169.254,10.0.0.1,.internal"},
        {"service fails: global parameters",
         true,
         true,
         {},
         globalsOn,
         {},
         "gp.host:8080",
         "gu:gp",
         "169.254.169.254"},
        {"service fails: global 0.0.0.0", true, true, {}, globalsZero, {}, "", "", ""},
        {"registry overrides",
         true,
         false,
         withAuth,
         {},
         {{"httpProxyName", "reg.host"}, {"httpProxyPort", "9999"}},
         "reg.host:9999",
         "",
         "169.254.169.254,10.0.0.1,.internal"},
        {"registry with user",
         false,
         false,
         {},
         {},
         {{"httpProxyName", "reg.host"}, {"httpProxyUser", "ru"}, {"httpProxyPassword", "rp"}},
         "reg.host:",
         "ru:rp",
         "169.254.169.254"},
        {"registry 0.0.0.0 disables",
         true,
         false,
         withAuth,
         {},
         {{"httpProxyName", "0.0.0.0"}},
         "",
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZRPlatformInfo::Instance().Reset();
        for (const auto& [k, v] : c.globals) ZRGlobalParam::Set(k, v);
        for (const auto& [k, v] : c.registry) ZRPlatformInfo::Instance().Set("VirtualServer", k, v);
        ZRClient::SetLookupForTesting([&c](const std::string&, unsigned long& id) {
            id = 42;
            return c.clientFound;
        });
        HTTPProxySettingsHelper::SetServiceForTesting(
            [&c](unsigned long id, HTTPProxySettingsRecord& s, std::string& error) {
                EXPECT_EQ(id, 42u);
                if (c.serviceFails) {
                    error = "service down";
                    return false;
                }
                s = c.record;
                return true;
            });
        ScriptedTransport http;
        http.QueueBody("<ok/>");
        TestClient client;
        std::string response;
        client.SendGetRequest("https://x/", response, nullptr);
        ASSERT_EQ(http.Requests().size(), 1u);
        const auto& strings = http.Requests()[0].stringOptions;
        auto option = [&strings](CURLoption o) {
            auto it = strings.find(o);
            return it == strings.end() ? std::string() : it->second;
        };
        EXPECT_EQ(option(CURLOPT_PROXY), c.expectProxy);
        EXPECT_EQ(option(CURLOPT_PROXYUSERPWD), c.expectUserPwd);
        EXPECT_EQ(option(CURLOPT_NOPROXY), c.expectNoProxy);
        EXPECT_EQ(http.Requests()[0].intOptions.count(CURLOPT_PROXYAUTH),
                  c.expectUserPwd.empty() ? 0u : 1u);
    }
}

TEST(URLEncode, Table) {
    struct Case {
        std::string in, pure, query;
    } cases[] = {
        {"arn:aws:kms:a/b", "arn%3Aaws%3Akms%3Aa%2Fb", "arn%3Aaws%3Akms%3Aa%2Fb"},
        {"A=1&B=%2F", "A%3D1%26B%3D%252F", "A=1&B=%2F"},
        {"a b", "a%20b", "a%20b"},
        {"\xC3\xA9-_.~", "%C3%A9-_.~", "%C3%A9-_.~"},
        {"+*", "%2B%2A", "%2B%2A"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        std::string pure = c.in, query = c.in;
        EXPECT_EQ(AmazonAPIBase::URLEncode3986Pure(pure), 0);
        EXPECT_EQ(AmazonAPIBase::URLEncode3986(query), 0);
        EXPECT_EQ(pure, c.pure) << c.in;
        EXPECT_EQ(query, c.query) << c.in;
    }
}

TEST_F(TransportTest, HeaderDebugLineCarriesNeitherTokenNorSignature) {
    std::string debugText;
    EvDebug::SetSink(
        [&debugText](const char*, int, const std::string& text) { debugText += text + "\n"; });
    ScriptedTransport http;
    http.QueueBody("<ok/>");
    TestClient client;
    client.SetAccessKey("AKIDHEADERTEST000001");
    client.SetSecretAccessKey("headerTestSecretKey0000000000000000000000");
    client.SetServiceRegion("us-east-1");
    client.SetSessionToken("HeaderTestSessionToken/abc+def==");
    ObjectRequestInfo r;
    client.FillCurrentServiceTime(r);
    r.endpointURL = "https://ec2.us-east-1.amazonaws.com";
    r.queryString = "Action=DescribeRegions&Version=2016-11-15";
    client.FormCanonicalRequest(r, true);
    client.GenerateAmazonV4Signature(r, "");
    std::string response;
    client.SendGetRequest(r.endpointURL + "/?" + r.queryString, response, &r);
    EvDebug::SetSink(nullptr);
    ASSERT_EQ(http.Requests().size(), 1u);
    EXPECT_EQ(http.Requests()[0].Header("X-Amz-Security-Token"),
              "HeaderTestSessionToken/abc+def==");
    EXPECT_NE(debugText.find("HeaderInfo [X-Amz-Security-Token: ****]"), std::string::npos)
        << debugText;
    EXPECT_NE(debugText.find("Credential=AKIDHEADERTEST000001/"), std::string::npos);
    EXPECT_EQ(debugText.find("HeaderTestSessionToken"), std::string::npos);
    EXPECT_EQ(debugText.find(r.signature), std::string::npos);
}

namespace {

// A client whose clock the test moves; signed with long-term keys.
struct SignedClient {
    explicit SignedClient(int64_t* now) {
        client.SetAccessKey("AKIDRESIGN0000000001");
        client.SetSecretAccessKey("resignSecret/000000000000000000000000000");
        client.SetServiceRegion("us-east-1");
        client.SetClock([now] { return *now; });
        client.SetRetryJitter([] { return 1.0; });
    }
    // Signs the client's test request and sends it with repetition.
    CNuError Send(ObjectRequestInfo& r, std::string& response) {
        client.FillCurrentServiceTime(r);
        client.FormAmazonRESTURLRequest(r, AmazonEngineDefines::AMAZON_OP_LIST_DEVICES,
                                        AmazonEngineDefines::AMAZON_OP_NONE);
        client.FormCanonicalRequest(r, true);
        client.GenerateAmazonV4Signature(r, "");
        return client.SendGetRequestRetry(r.endpointURL + "/?" + r.queryString, response, &r);
    }
    TestClient client;
};

std::string SignatureOf(const HttpRequest& q) {
    const std::string auth = q.Header("Authorization");
    const size_t at = auth.find("Signature=");
    return at == std::string::npos ? std::string() : auth.substr(at + 10);
}

ScriptedTransport::Reply WithDate(ScriptedTransport::Reply reply, const std::string& date) {
    reply.headers.push_back("Date: " + date);
    return reply;
}

}  // namespace

// A repetition is a new request: its own time stamp, scope and signature, not the first
// one's again (AWS refuses a signature once it is five minutes old).
TEST_F(TransportTest, EveryRepetitionIsSignedAfresh) {
    int64_t now = UtcSeconds(2026, 12, 5, 23, 59, 54);
    ScriptedTransport http;
    // Each pause lasts as long as it says.
    SetSleeper([&now, this](unsigned ms) {
        sleeps.push_back(ms);
        now += ms / 1000;
    });
    http.QueueBody(Ec2Error("RequestLimitExceeded"));
    http.QueueBody(Ec2Error("RequestLimitExceeded"));
    http.QueueBody("<DescribeRegionsResponse/>");
    SignedClient signer(&now);
    ObjectRequestInfo r;
    std::string response;
    ASSERT_TRUE(signer.Send(r, response).Success());
    ASSERT_EQ(http.Requests().size(), 3u);
    const char* dates[] = {"20261205T235954Z", "20261205T235957Z", "20261206T000003Z"};
    const char* scopes[] = {"/20261205/us-east-1/ec2/", "/20261205/us-east-1/ec2/",
                            "/20261206/us-east-1/ec2/"};
    std::set<std::string> signatures;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const HttpRequest& q = http.Requests()[i];
        EXPECT_EQ(q.url, http.Requests()[0].url);
        EXPECT_EQ(q.Header("x-amz-date"), dates[i]);
        EXPECT_NE(q.Header("Authorization")
                      .find("Credential=AKIDRESIGN0000000001" + std::string(scopes[i])),
                  std::string::npos);
        signatures.insert(SignatureOf(q));
    }
    EXPECT_EQ(signatures.size(), 3u);
    // The first send is the caller's own signature.
    EXPECT_EQ(SignatureOf(http.Requests()[0]), r.signature);
    EXPECT_EQ(response, "<DescribeRegionsResponse/>");
}

// An answer that finds the clock off: the offset from its Date header corrects the clock,
// and the request is signed with the corrected time and sent once more, without a pause and
// outside the attempt count. Other refusals are the request's outcome.
TEST_F(TransportTest, ClockSkewIsCorrectedFromTheDateHeaderAndRetriedOnce) {
    const int64_t local = UtcSeconds(2026, 12, 5, 9, 0, 0);
    const char* serverDate = "Sat, 05 Dec 2026 09:17:30 GMT";  // 1050 s ahead
    const std::string expiredMessage =
        "<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code><Message>Signature expired: "
        "20261205T090000Z is now earlier than 20261205T091230Z</Message></Error></ErrorResponse>";
    const std::string mismatch =
        "<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code><Message>The request signature "
        "we calculated does not match</Message></Error></ErrorResponse>";
    struct Case {
        const char* name;
        std::vector<ScriptedTransport::Reply> replies;
        size_t requests;
        int64_t offset;
        const char* secondDate;
    } cases[] = {
        {"too skewed",
         {WithDate(ScriptedTransport::Body(ErrorResponse("RequestTimeTooSkewed"), 403), serverDate),
          ScriptedTransport::Body("<ok/>")},
         2,
         1050,
         "20261205T091730Z"},
        {"EC2 request expired",
         {WithDate(ScriptedTransport::Body(Ec2Error("RequestExpired"), 400), serverDate),
          ScriptedTransport::Body("<ok/>")},
         2,
         1050,
         "20261205T091730Z"},
        {"signature expired",
         {WithDate(ScriptedTransport::Body(expiredMessage, 403), serverDate),
          ScriptedTransport::Body("<ok/>")},
         2,
         1050,
         "20261205T091730Z"},
        {"other signature mismatch",
         {WithDate(ScriptedTransport::Body(mismatch, 403), serverDate)},
         1,
         0,
         nullptr},
        {"no Date header",
         {ScriptedTransport::Body(ErrorResponse("RequestTimeTooSkewed"), 403)},
         1,
         0,
         nullptr},
        {"skewed again: once only",
         {WithDate(ScriptedTransport::Body(ErrorResponse("RequestTimeTooSkewed"), 403), serverDate),
          WithDate(ScriptedTransport::Body(ErrorResponse("RequestTimeTooSkewed"), 403),
                   "Sat, 05 Dec 2026 10:00:00 GMT"),
          ScriptedTransport::Body("<never/>")},
         2,
         1050,
         "20261205T091730Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sleeps.clear();
        ScriptedTransport http;
        for (const auto& reply : c.replies) http.Queue(reply);
        int64_t now = local;
        SignedClient signer(&now);
        ObjectRequestInfo r;
        std::string response;
        EXPECT_TRUE(signer.Send(r, response).Success());
        ASSERT_EQ(http.Requests().size(), c.requests);
        EXPECT_EQ(signer.client.GetClockOffset(), c.offset);
        EXPECT_TRUE(sleeps.empty());
        if (c.secondDate) {
            EXPECT_EQ(http.Requests()[1].Header("x-amz-date"), c.secondDate);
            EXPECT_NE(SignatureOf(http.Requests()[1]), SignatureOf(http.Requests()[0]));
        }
    }
    // The corrected clock stays with the client: its next request is signed with it.
    ScriptedTransport http;
    http.Queue(
        WithDate(ScriptedTransport::Body(ErrorResponse("RequestTimeTooSkewed"), 403), serverDate));
    http.QueueBody("<ok/>");
    http.QueueBody("<ok/>");
    int64_t now = local;
    SignedClient signer(&now);
    ObjectRequestInfo r;
    std::string response;
    signer.Send(r, response);
    signer.Send(r, response);
    ASSERT_EQ(http.Requests().size(), 3u);
    EXPECT_EQ(http.Requests()[2].Header("x-amz-date"), "20261205T091730Z");
}
