// The instance metadata client: the token kept for its TTL, the IMDSv1 fall-back remembered
// for the process (or refused, naming the hop limit), the environment's settings, values read
// once, and one token fetch for many threads.

#include "api/imds_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/scripted_transport.h"

namespace {

constexpr const char* kEndpoint = "http://imds.test";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

ImdsSettings Settings() {
    ImdsSettings s;
    s.endpoint = kEndpoint;
    return s;
}

// The metadata service: the token PUT answered with `tokenReply` (a fresh token "t1", "t2",
// ... when it is a 200), GETs answered "value of <path>" when they carry the newest token or,
// once no token was handed out, none.
struct Service {
    ScriptedTransport::Reply tokenReply = ScriptedTransport::Body("token");
    int tokens = 0;
    ScriptedTransport::Responder Responder() {
        return [this](const HttpRequest& r) {
            if (r.method == "PUT") {
                if (tokenReply.delivered && tokenReply.status == 200) {
                    ScriptedTransport::Reply reply = tokenReply;
                    reply.body = "t" + std::to_string(++tokens);
                    return reply;
                }
                return tokenReply;
            }
            const std::string given = r.Header("X-aws-ec2-metadata-token");
            const std::string wanted = tokens ? "t" + std::to_string(tokens) : "";
            if (given != wanted) return ScriptedTransport::Body("", 401);
            return ScriptedTransport::Body("value of " + r.url.substr(r.url.find("/latest")));
        };
    }
};

size_t Puts(const ScriptedTransport& http) {
    size_t n = 0;
    for (const HttpRequest& r : http.Requests()) n += r.method == "PUT";
    return n;
}

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (value) setenv(name, value, 1);
    }
    ~ScopedEnv() { unsetenv(name_); }

  private:
    const char* name_;
};

}  // namespace

TEST(ImdsClient, TokenIsKeptForItsTtlLessAMarginAndSentWithEveryGet) {
    ScriptedTransport http;
    Service service;
    http.SetResponder(service.Responder());
    int64_t now = 1000000;
    ImdsClient imds(Settings(), [&now] { return now; });
    std::string value;
    struct Step {
        int64_t at;  // seconds after the first request
        size_t puts;
    } steps[] = {
        {0, 1},
        {1, 1},
        {ImdsClient::TOKEN_TTL_SEC - ImdsClient::TOKEN_RENEWAL_MARGIN_SEC - 1, 1},
        {ImdsClient::TOKEN_TTL_SEC - ImdsClient::TOKEN_RENEWAL_MARGIN_SEC, 2},
        {ImdsClient::TOKEN_TTL_SEC, 2},
    };
    const int64_t start = now;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        now = start + s.at;
        ASSERT_TRUE(imds.Get(METADATA_PATH_INSTANCE_ID, value).Success());
        EXPECT_EQ(value, "value of /latest/meta-data/instance-id");
        EXPECT_EQ(Puts(http), s.puts);
    }
    const HttpRequest& put = http.Requests()[0];
    EXPECT_EQ(put.url, std::string(kEndpoint) + "/latest/api/token");
    EXPECT_EQ(put.Header("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
    for (const HttpRequest& r : http.Requests()) {
        EXPECT_EQ(r.stringOptions.at(CURLOPT_NOPROXY), "*");
        EXPECT_EQ(r.intOptions.at(CURLOPT_TIMEOUT_MS), 1000);
    }
    EXPECT_EQ(http.Requests().back().Header("X-aws-ec2-metadata-token"), "t2");
}

TEST(ImdsClient, AShorterTtlFromTheServiceIsHonoured) {
    ScriptedTransport http;
    Service service;
    service.tokenReply.headers.push_back("X-aws-ec2-metadata-token-ttl-seconds: 900");
    http.SetResponder(service.Responder());
    int64_t now = 5000;
    ImdsClient imds(Settings(), [&now] { return now; });
    std::string value;
    imds.Get(METADATA_PATH_INSTANCE_ID, value);
    now += 599;
    imds.Get(METADATA_PATH_INSTANCE_ID, value);
    EXPECT_EQ(Puts(http), 1u);
    now += 1;  // 900 - 300
    imds.Get(METADATA_PATH_INSTANCE_ID, value);
    EXPECT_EQ(Puts(http), 2u);
}

// No answer or a refusal means IMDSv1 for the rest of the process: the wait is paid once.
// Other failures are errors and the next call asks again.
TEST(ImdsClient, FallsBackToIMDSv1OnlyOnSilenceOrRefusalAndRemembersIt) {
    struct Case {
        const char* name;
        ScriptedTransport::Reply tokenReply;
        bool v1;
    } cases[] = {
        {"no answer", ScriptedTransport::NoAnswer(), true},
        {"403", ScriptedTransport::Body("Forbidden", 403), true},
        {"404", ScriptedTransport::Body("", 404), true},
        {"405", ScriptedTransport::Body("", 405), true},
        {"400", ScriptedTransport::Body("bad ttl", 400), false},
        {"500", ScriptedTransport::Body("", 500), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        Service service;
        service.tokenReply = c.tokenReply;
        http.SetResponder(service.Responder());
        ImdsClient imds(Settings());
        std::string value;
        for (int call = 0; call < 3; ++call) {
            CNuError err = imds.Get(METADATA_PATH_AVAILABILITY_ZONE, value);
            EXPECT_EQ(err.Success(), c.v1) << err.AsString();
        }
        EXPECT_EQ(imds.UsingV1(), c.v1);
        EXPECT_EQ(Puts(http), c.v1 ? 1u : 3u);
        if (c.v1) {
            EXPECT_EQ(value, "value of /latest/meta-data/placement/availability-zone");
            EXPECT_FALSE(http.Requests().back().HasHeader("X-aws-ec2-metadata-token"));
        }
    }
}

// An instance whose token PUT goes unanswered `silentPuts` times (a passing failure, or the
// hop limit for good) and then answers; with `v2Required` a GET without the latest token
// is answered 401, otherwise a GET without any token is served too.
struct Instance {
    bool v2Required = true;
    int silentPuts = 1;
    int puts = 0;
    ScriptedTransport::Responder Responder() {
        return [this](const HttpRequest& r) {
            if (r.method == "PUT") {
                ++puts;
                if (puts <= silentPuts) return ScriptedTransport::NoAnswer();
                return ScriptedTransport::Body("t" + std::to_string(puts));
            }
            const std::string given = r.Header("X-aws-ec2-metadata-token");
            const bool latest = !given.empty() && given == "t" + std::to_string(puts);
            if (!latest && (v2Required || !given.empty())) return ScriptedTransport::Body("", 401);
            return ScriptedTransport::Body(latest ? "with token" : "without token");
        };
    }
};

// The IMDSv1 fallback lasts no longer than the failure that caused it: a 401 sends the
// client back to IMDSv2 with one new token, and after V1_FALLBACK_SEC a token is asked for
// again anyway.
TEST(ImdsClient, TheIMDSv1FallbackEndsOnA401OrWhenItsTimeIsUp) {
    constexpr int kWindow = ImdsClient::V1_FALLBACK_SEC;
    struct Call {
        int64_t at;
        bool ok;
        const char* value;
        int puts;  // token requests so far
        bool v1;   // UsingV1 afterwards
    };
    struct Case {
        const char* name;
        bool v2Required;
        int silentPuts;
        std::vector<Call> calls;
    } cases[] = {
        // The review's case: one lost PUT, then an instance that requires IMDSv2.
        {"v2 required after one lost token",
         true,
         1,
         {{0, true, "with token", 2, false}, {1, true, "with token", 2, false}}},
        // Hop limit 1 for good: IMDSv1 keeps serving, a token is tried once per window.
        {"hop limit",
         false,
         1000,
         {{0, true, "without token", 1, true},
          {kWindow - 1, true, "without token", 1, true},
          {kWindow, true, "without token", 2, true}}},
        // A passing failure: back to IMDSv2 once the window has passed.
        {"passing failure",
         false,
         1,
         {{0, true, "without token", 1, true},
          {kWindow, true, "with token", 2, false},
          {kWindow + 1, true, "with token", 2, false}}},
        // IMDSv2 required and the token still unanswered: an error, and the next call asks
        // for a token again instead of falling back to IMDSv1.
        {"v2 required, token still lost",
         true,
         3,
         {{0, false, "", 2, false}, {1, false, "", 3, false}, {2, true, "with token", 4, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        Instance instance;
        instance.v2Required = c.v2Required;
        instance.silentPuts = c.silentPuts;
        http.SetResponder(instance.Responder());
        int64_t now = 2000000;
        const int64_t start = now;
        ImdsClient imds(Settings(), [&now] { return now; });
        for (const Call& call : c.calls) {
            SCOPED_TRACE(call.at);
            now = start + call.at;
            std::string value;
            CNuError err = imds.Get(METADATA_PATH_ROLE_CREDENTIALS, value);
            EXPECT_EQ(err.Success(), call.ok) << err.AsString();
            EXPECT_EQ(value, call.value);
            EXPECT_EQ(instance.puts, call.puts);
            EXPECT_EQ(imds.UsingV1(), call.v1);
            if (!call.ok) {
                EXPECT_TRUE(Contains(err.AsString(), "requires IMDSv2")) << err.AsString();
            }
        }
    }
}

TEST(ImdsClient, WithIMDSv1DisabledAnUnansweredTokenNamesTheHopLimitOnce) {
    ScriptedTransport http;
    http.SetResponder([](const HttpRequest& r) {
        return r.method == "PUT" ? ScriptedTransport::NoAnswer()
                                 : ScriptedTransport::Body("served without a token");
    });
    ImdsSettings settings = Settings();
    settings.v1Disabled = true;
    ImdsClient imds(settings);
    std::string value;
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        CNuError err = imds.Get(METADATA_PATH_INSTANCE_ID, value);
        ASSERT_TRUE(err.IsError());
        EXPECT_TRUE(Contains(err.AsString(), "hop limit")) << err.AsString();
        EXPECT_TRUE(Contains(err.AsString(), "AWS_EC2_METADATA_V1_DISABLED"));
    }
    // One wait for the process, no GET without a token.
    EXPECT_EQ(http.Requests().size(), 1u);
    EXPECT_EQ(value, "");

    ScriptedTransport refused;
    refused.QueueBody("", 403);
    ImdsClient strict(settings);
    CNuError err = strict.Get(METADATA_PATH_INSTANCE_ID, value);
    EXPECT_TRUE(Contains(err.AsString(), "refused [403]")) << err.AsString();
    EXPECT_EQ(refused.Requests().size(), 1u);
}

TEST(ImdsClient, DisabledMeansNoRequestAtAll) {
    ScriptedTransport http;
    ImdsSettings settings = Settings();
    settings.disabled = true;
    ImdsClient imds(settings);
    std::string value;
    CNuError err = imds.Get(METADATA_PATH_ROLE_CREDENTIALS, value);
    EXPECT_TRUE(Contains(err.AsString(), "AWS_EC2_METADATA_DISABLED")) << err.AsString();
    EXPECT_TRUE(http.Requests().empty());
}

TEST(ImdsClient, SettingsFromTheEnvironment) {
    struct Case {
        const char* disabled;
        const char* v1Disabled;
        const char* timeout;
        const char* attempts;
        bool expectDisabled;
        bool expectV1Disabled;
        long expectTimeoutMs;
        int expectAttempts;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, false, false, 1000, 1},
        {"true", "TRUE", "2", "3", true, true, 2000, 3},
        {"1", "yes", "0.5", "1", false, false, 500, 1},
        {"false", "false", "0", "0", false, false, 1000, 1},
        {"", "", "soon", "many", false, false, 1000, 1},
        {nullptr, nullptr, "-3", "-1", false, false, 1000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.timeout ? c.timeout : "unset") + "/" +
                     (c.attempts ? c.attempts : "unset"));
        ScopedEnv e1("AWS_EC2_METADATA_DISABLED", c.disabled);
        ScopedEnv e2("AWS_EC2_METADATA_V1_DISABLED", c.v1Disabled);
        ScopedEnv e3("AWS_METADATA_SERVICE_TIMEOUT", c.timeout);
        ScopedEnv e4("AWS_METADATA_SERVICE_NUM_ATTEMPTS", c.attempts);
        ScopedEnv e5("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:8111/");
        const ImdsSettings s = ImdsSettings::FromEnvironment();
        EXPECT_EQ(s.endpoint, "http://127.0.0.1:8111");
        EXPECT_EQ(s.disabled, c.expectDisabled);
        EXPECT_EQ(s.v1Disabled, c.expectV1Disabled);
        EXPECT_EQ(s.timeoutMs, c.expectTimeoutMs);
        EXPECT_EQ(s.attempts, c.expectAttempts);
    }
    EXPECT_EQ(ImdsSettings::FromEnvironment().endpoint, "http://169.254.169.254");
}

// The attempt count repeats requests that got no answer or a server error, nothing else.
TEST(ImdsClient, AttemptsRepeatSilenceAndServerErrors) {
    ImdsSettings settings = Settings();
    settings.attempts = 3;
    settings.timeoutMs = 250;
    ScriptedTransport http;
    http.QueueBody("t1");
    http.QueueNoAnswer();
    http.QueueBody("", 503);
    http.QueueBody("i-0abc");
    http.QueueBody("missing", 404);
    ImdsClient imds(settings);
    std::string value;
    ASSERT_TRUE(imds.Get(METADATA_PATH_INSTANCE_ID, value).Success());
    EXPECT_EQ(value, "i-0abc");
    EXPECT_EQ(http.Requests().size(), 4u);
    EXPECT_EQ(http.Requests()[1].intOptions.at(CURLOPT_TIMEOUT_MS), 250);
    EXPECT_TRUE(imds.Get(METADATA_PATH_AVAILABILITY_ZONE, value).IsError());
    EXPECT_EQ(http.Requests().size(), 5u);
}

// A token the service no longer accepts (the instance was stopped and started) is replaced.
TEST(ImdsClient, AnUnacceptedTokenIsReplacedOnce) {
    ScriptedTransport http;
    http.QueueBody("old");
    http.QueueBody("", 401);
    http.QueueBody("new");
    http.QueueBody("i-0abc");
    ImdsClient imds(Settings());
    std::string value;
    ASSERT_TRUE(imds.Get(METADATA_PATH_INSTANCE_ID, value).Success());
    EXPECT_EQ(value, "i-0abc");
    ASSERT_EQ(http.Requests().size(), 4u);
    EXPECT_EQ(http.Requests()[3].Header("X-aws-ec2-metadata-token"), "new");
}

TEST(ImdsClient, StaticValuesAreReadOncePerClient) {
    ScriptedTransport http;
    Service service;
    http.SetResponder(service.Responder());
    ImdsClient imds(Settings());
    std::string id, zone;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(imds.GetStatic(METADATA_PATH_INSTANCE_ID, id).Success());
        ASSERT_TRUE(imds.GetStatic(METADATA_PATH_AVAILABILITY_ZONE, zone).Success());
    }
    EXPECT_EQ(id, "value of /latest/meta-data/instance-id");
    EXPECT_EQ(zone, "value of /latest/meta-data/placement/availability-zone");
    EXPECT_EQ(http.Requests().size(), 3u);  // one token, two values
}

TEST(ImdsClient, TheSharedClientFollowsTheEnvironment) {
    ImdsClient::ResetShared();
    ScopedEnv endpoint("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://first.test");
    std::shared_ptr<ImdsClient> first = ImdsClient::Shared();
    EXPECT_EQ(ImdsClient::Shared(), first);
    setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://second.test", 1);
    std::shared_ptr<ImdsClient> second = ImdsClient::Shared();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->Settings().endpoint, "http://second.test");
    ImdsClient::ResetShared();
}

// Parallel callers share one token fetch.
TEST(ImdsClient, OneTokenFetchServesEveryThread) {
    std::mutex lock;
    std::atomic<int> puts{0}, gets{0};
    HttpSender previous = SetHttpSenderForTesting([&](const HttpRequest& r) {
        HttpResult reply;
        reply.delivered = true;
        reply.status = 200;
        if (r.method == "PUT") {
            ++puts;
            // Long enough for every thread to arrive while the fetch is under way.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            reply.body = "shared-token";
        } else {
            ++gets;
            reply.body = r.Header("X-aws-ec2-metadata-token") == "shared-token" ? "ok" : "";
        }
        return reply;
    });
    ImdsClient imds(Settings());
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            std::string value;
            if (imds.Get(METADATA_PATH_INSTANCE_ID, value).Success() && value == "ok") ++good;
        });
    }
    for (std::thread& t : threads) t.join();
    SetHttpSenderForTesting(previous);
    EXPECT_EQ(puts.load(), 1);
    EXPECT_EQ(gets.load(), 8);
    EXPECT_EQ(good.load(), 8);
}
