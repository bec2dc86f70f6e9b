// The credentials cache: kept until their expiry less the margin (and jitter), one refresh
// for all callers, still-valid credentials kept when a refresh fails, a clear error once they
// have expired, and entries apart by key.

#include "api/credentials_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Hands out "KEY1", "KEY2", ... expiring `lifetime` seconds after the time it is asked at;
// fails while `fail` is set.
class SequenceProvider : public CredentialsProvider {
  public:
    CNuError GetCredentials(int64_t now, AwsCredentials& out) override {
        ++calls;
        if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        if (fail) return FXErrorUtil::ErrorErrNo(FXLOC, -1, "metadata service unreachable");
        const std::string n = std::to_string(calls.load());
        out = AwsCredentials("KEY" + n, "secret" + n, "token" + n, lifetime ? now + lifetime : 0);
        return CNuError();
    }
    std::atomic<int> calls{0};
    bool fail = false;
    int64_t lifetime = 3600;
    int delayMs = 0;
};

// Keeps the job-log lines.
class LinesLog : public RequestLog {
  public:
    void Log(const char*, int level, const std::string& text) override {
        lines.push_back(std::to_string(level) + " " + text);
    }
    void Debug(const char*, int, const std::string&) override {}
    std::vector<std::string> lines;
};

constexpr CachePolicy kPolicy{300, 120};

}  // namespace

// Fetched at 0, expiring at 3600: renewed at 3600 - 300 - jitter * 120.
TEST(CredentialsCache, KeptUntilTheMarginAndItsJitter) {
    struct Case {
        double jitter;
        int64_t keptUntil;  // last second without a refresh
    } cases[] = {{0.0, 3299}, {0.5, 3239}, {1.0, 3179}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jitter);
        CredentialsCache cache([&c] { return c.jitter; });
        SequenceProvider source;
        LinesLog log;
        AwsCredentials out;
        for (int64_t at : {int64_t{0}, int64_t{1}, c.keptUntil}) {
            ASSERT_TRUE(cache.Get("k", at, source, kPolicy, log, out).Success());
            EXPECT_EQ(out.accessKeyId, "KEY1") << at;
        }
        ASSERT_TRUE(cache.Get("k", c.keptUntil + 1, source, kPolicy, log, out).Success());
        EXPECT_EQ(out.accessKeyId, "KEY2");
        EXPECT_EQ(source.calls, 2);
    }
}

TEST(CredentialsCache, AFailedRefreshKeepsValidCredentialsAndFailsClearlyOnceTheyExpired) {
    CredentialsCache cache([] { return 0.0; });
    SequenceProvider source;
    LinesLog log;
    AwsCredentials out;
    ASSERT_TRUE(cache.Get("k", 0, source, kPolicy, log, out).Success());
    source.fail = true;
    struct Step {
        int64_t at;
        bool ok;
    } steps[] = {{3300, true}, {3539, true}, {3540, false}, {3700, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        log.lines.clear();
        CNuError err = cache.Get("k", s.at, source, kPolicy, log, out);
        EXPECT_EQ(err.Success(), s.ok) << err.AsString();
        ASSERT_EQ(log.lines.size(), 1u);
        if (s.ok) {
            EXPECT_EQ(out.accessKeyId, "KEY1");
            EXPECT_TRUE(Contains(log.lines[0], "stay valid until [1970-01-01T01:00:00Z]"))
                << log.lines[0];
        } else {
            EXPECT_FALSE(out.Usable());
            EXPECT_TRUE(Contains(err.AsString(), "Credentials expired at [1970-01-01T01:00:00Z]"));
            EXPECT_TRUE(Contains(err.AsString(), "metadata service unreachable"));
            EXPECT_EQ(log.lines[0].rfind("2 ", 0), 0u);
        }
    }
    // Back again: fresh credentials.
    source.fail = false;
    ASSERT_TRUE(cache.Get("k", 3800, source, kPolicy, log, out).Success());
    EXPECT_EQ(out.accessKeyId, "KEY6");
}

TEST(CredentialsCache, NothingKeptGivesTheProvidersError) {
    CredentialsCache cache;
    SequenceProvider source;
    source.fail = true;
    LinesLog log;
    AwsCredentials out("old", "old");
    CNuError err = cache.Get("k", 0, source, kPolicy, log, out);
    EXPECT_EQ(err.Message(), "metadata service unreachable");
    EXPECT_FALSE(out.Usable());
}

TEST(CredentialsCache, CredentialsWithoutExpiryAreNotKept) {
    CredentialsCache cache;
    SequenceProvider source;
    source.lifetime = 0;
    LinesLog log;
    AwsCredentials out;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cache.Get("k", i, source, kPolicy, log, out).Success());
    EXPECT_EQ(source.calls, 3);
}

TEST(CredentialsCache, KeysKeepEntriesApart) {
    CredentialsCache cache;
    SequenceProvider roleA, roleB;
    LinesLog log;
    AwsCredentials a, b, again;
    cache.Get("role-a", 0, roleA, kPolicy, log, a);
    cache.Get("role-b", 0, roleB, kPolicy, log, b);
    cache.Get("role-a", 10, roleB, kPolicy, log, again);
    EXPECT_EQ(roleA.calls, 1);
    EXPECT_EQ(roleB.calls, 1);
    EXPECT_EQ(again.accessKeyId, a.accessKeyId);
    cache.Clear();
    cache.Get("role-a", 20, roleA, kPolicy, log, again);
    EXPECT_EQ(roleA.calls, 2);
}

// Parallel callers (a mount window) wait for the one refresh under way and share its result.
TEST(CredentialsCache, OneRefreshServesEveryThread) {
    CredentialsCache cache;
    SequenceProvider source;
    source.delayMs = 50;
    LinesLog log;
    std::vector<std::thread> threads;
    std::atomic<int> sameKey{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            AwsCredentials out;
            if (cache.Get("k", 100, source, kPolicy, log, out).Success() &&
                out.accessKeyId == "KEY1") {
                ++sameKey;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(source.calls, 1);
    EXPECT_EQ(sameKey, 8);
}
