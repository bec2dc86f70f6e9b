// The client-side pacing: free until AWS throttles, then a token bucket whose rate drops
// on a throttle (once per burst) and grows back along the cubic curve; one per service and
// region for the whole process; and the transport feeding it.

#include "api/client_rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "api/aws_transport.h"
#include "tests/support/scripted_transport.h"

namespace {

// A clock that only the limiter's pauses move (and the test).
struct FakeTime {
    double now = 1000.0;
    std::vector<double> pauses;
    AdaptiveRateLimiter Limiter() {
        return AdaptiveRateLimiter([this] { return now; },
                                   [this](double s) {
                                       pauses.push_back(s);
                                       now += s;
                                   });
    }
};

// `count` requests answered `spacing` seconds apart, none throttled; the last send time.
double Steady(AdaptiveRateLimiter& limiter, FakeTime& time, int count, double spacing) {
    double sent = 0;
    for (int i = 0; i < count; ++i) {
        time.now += spacing;
        sent = limiter.Acquire();
        limiter.OnAnswer(sent, false);
    }
    return sent;
}

}  // namespace

TEST(AdaptiveRateLimiter, FreeUntilTheFirstThrottleThenPacedAtPartOfTheMeasuredRate) {
    FakeTime time;
    AdaptiveRateLimiter limiter = time.Limiter();
    Steady(limiter, time, 30, 0.1);  // 10 answers a second
    EXPECT_TRUE(time.pauses.empty());
    EXPECT_FALSE(limiter.Pacing());

    time.now += 0.1;
    const double sent = limiter.Acquire();
    limiter.OnAnswer(sent, true);
    ASSERT_TRUE(limiter.Pacing());
    EXPECT_NEAR(limiter.Rate(), 10 * AdaptiveRateLimiter::BETA, 0.01);
    // Back to back, the next sends are spaced at that rate.
    for (int i = 0; i < 4; ++i) limiter.Acquire();
    ASSERT_EQ(time.pauses.size(), 4u);
    for (double pause : time.pauses) EXPECT_NEAR(pause, 1 / limiter.Rate(), 1e-9);
}

// The answers to a burst sent at one rate lower it once; a throttle of a request sent after
// the decrease lowers it again, never below the minimum.
TEST(AdaptiveRateLimiter, ABurstOfThrottlesLowersTheRateOnce) {
    FakeTime time;
    AdaptiveRateLimiter limiter = time.Limiter();
    Steady(limiter, time, 20, 0.05);  // 20 a second
    std::vector<double> burst;
    for (int i = 0; i < 8; ++i) burst.push_back(limiter.Acquire());
    time.now += 0.01;
    for (double sent : burst) limiter.OnAnswer(sent, true);
    // The first answer of the burst counts in the measured rate.
    const double first = limiter.Rate();
    EXPECT_NEAR(first, 21 * AdaptiveRateLimiter::BETA, 1e-9);

    time.now += 0.01;
    const double late = limiter.Acquire();
    limiter.OnAnswer(late, true);
    EXPECT_LT(limiter.Rate(), first * AdaptiveRateLimiter::BETA + 1e-9);

    for (int i = 0; i < 30; ++i) {
        time.now += 0.01;
        limiter.OnAnswer(limiter.Acquire(), true);
    }
    EXPECT_DOUBLE_EQ(limiter.Rate(), AdaptiveRateLimiter::MIN_RATE);
}

// After a throttle at rate W the rate climbs back: below W before the curve's zero point,
// about W at it, above it later; never more than twice what is really sent.
TEST(AdaptiveRateLimiter, TheRateGrowsBackAlongTheCubicCurve) {
    FakeTime time;
    AdaptiveRateLimiter limiter = time.Limiter();
    Steady(limiter, time, 20, 0.1);
    time.now += 0.1;
    const double throttledAt = limiter.Acquire();
    limiter.OnAnswer(throttledAt, true);
    const double w = 10.0;  // the measured rate at the throttle
    const double k = std::cbrt(w * (1 - AdaptiveRateLimiter::BETA) / AdaptiveRateLimiter::SCALE);
    struct Point {
        double after;  // seconds after the throttle
        double low, high;
    } points[] = {
        {k / 2, w * AdaptiveRateLimiter::BETA, w - 0.1},
        {k, w - 0.5, w + 0.5},
        {k + 2, w + 2, 2 * w + 1},
    };
    for (const Point& p : points) {
        SCOPED_TRACE(p.after);
        // Keep sending at 10 a second so the cap of twice the measured rate stays at 20.
        while (time.now < throttledAt + p.after) {
            time.now += 0.1;
            limiter.OnAnswer(time.now, false);
        }
        EXPECT_GE(limiter.Rate(), p.low);
        EXPECT_LE(limiter.Rate(), p.high);
    }
    // An idle stretch earns no more than twice what is sent.
    time.now += 30;
    limiter.OnAnswer(time.now, false);
    EXPECT_LE(limiter.Rate(), 2.0);
}

// Threads share one bucket: with the clock standing still, N callers are handed N distinct
// turns one spacing apart.
TEST(AdaptiveRateLimiter, EveryThreadQueuesInTheSameBucket) {
    const double now = 50.0;
    std::mutex lock;
    std::vector<double> waits;
    AdaptiveRateLimiter limiter([now] { return now; },
                                [&](double s) {
                                    std::lock_guard<std::mutex> guard(lock);
                                    waits.push_back(s);
                                });
    for (int i = 0; i < 10; ++i) limiter.OnAnswer(now, false);  // 10 a second
    limiter.OnAnswer(now, true);                                // paced at 7 a second
    const double rate = limiter.Rate();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) limiter.Acquire();
        });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(waits.size(), 20u);
    std::sort(waits.begin(), waits.end());
    for (size_t i = 0; i < waits.size(); ++i) EXPECT_NEAR(waits[i], (i + 1) / rate, 1e-9);
}

TEST(AdaptiveRateLimiter, OneLimiterPerServiceAndRegionUnlessTheRetryModeIsStandard) {
    AdaptiveRateLimiter::SetProcessPacing(AdaptiveRateLimiter::ProcessPacing::ENVIRONMENT);
    unsetenv("AWS_RETRY_MODE");
    auto ec2 = AdaptiveRateLimiter::For("ec2", "us-east-1", "DescribeVolumes");
    ASSERT_TRUE(ec2);
    EXPECT_EQ(AdaptiveRateLimiter::For("ec2", "us-east-1", "DescribeVolumes"), ec2);
    EXPECT_NE(AdaptiveRateLimiter::For("ec2", "eu-west-1", "DescribeVolumes"), ec2);
    EXPECT_NE(AdaptiveRateLimiter::For("rds", "us-east-1"), ec2);
    // EC2's kinds of action are metered apart, as AWS's buckets are; RDS has one bucket.
    EXPECT_EQ(AdaptiveRateLimiter::For("ec2", "us-east-1", "DescribeSnapshots"), ec2);
    EXPECT_NE(AdaptiveRateLimiter::For("ec2", "us-east-1", "CreateVolume"), ec2);
    EXPECT_EQ(AdaptiveRateLimiter::For("ec2", "us-east-1", "DeleteVolume"),
              AdaptiveRateLimiter::For("ec2", "us-east-1", "CreateSnapshots"));
    EXPECT_NE(AdaptiveRateLimiter::For("ec2", "us-east-1", "AttachVolume"),
              AdaptiveRateLimiter::For("ec2", "us-east-1", "CreateVolume"));
    EXPECT_EQ(AdaptiveRateLimiter::For("rds", "us-east-1", "CreateDBSnapshot"),
              AdaptiveRateLimiter::For("rds", "us-east-1", "DescribeDBInstances"));
    setenv("AWS_RETRY_MODE", "adaptive", 1);
    EXPECT_EQ(AdaptiveRateLimiter::For("ec2", "us-east-1", "DescribeVolumes"), ec2);
    setenv("AWS_RETRY_MODE", "Standard", 1);
    EXPECT_FALSE(AdaptiveRateLimiter::For("ec2", "us-east-1"));
    unsetenv("AWS_RETRY_MODE");
    AdaptiveRateLimiter::SetProcessPacing(AdaptiveRateLimiter::ProcessPacing::OFF);
    EXPECT_FALSE(AdaptiveRateLimiter::For("ec2", "us-east-1"));
}

// The transport waits for its turn before every send and reports each answer: a throttling
// code (either error form, any case) starts the pacing; other errors and lost answers don't.
TEST(AdaptiveRateLimiter, TheTransportReportsThrottledAnswers) {
    struct Case {
        const char* name;
        ScriptedTransport::Reply reply;
        bool pacing;
        size_t sends;
    } cases[] = {
        {"EC2",
         ScriptedTransport::Body("<Response><Errors><Error><Code>RequestLimitExceeded</Code>"
                                 "</Error></Errors></Response>",
                                 503),
         true, 2},
        {"RDS",
         ScriptedTransport::Body("<ErrorResponse><Error><Code>Throttling</Code></Error>"
                                 "</ErrorResponse>",
                                 400),
         true, 2},
        {"not retried but throttling",
         ScriptedTransport::Body("<ErrorResponse><Error><Code>TooManyRequestsException</Code>"
                                 "</Error></ErrorResponse>",
                                 400),
         true, 1},
        {"other error",
         ScriptedTransport::Body("<Response><Errors><Error><Code>"
                                 "InvalidParameterValue</Code></Error></Errors>"
                                 "</Response>",
                                 400),
         false, 1},
        {"lost", ScriptedTransport::NoAnswer(), false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport http;
        http.Queue(c.reply);
        http.QueueBody("<DescribeVolumesResponse/>");
        FakeTime time;
        AdaptiveRateLimiter limiter = time.Limiter();
        DebugOnlyRequestLog log;
        AwsTransport transport(log);
        transport.SetJitter([] { return 0.0; });
        std::string response;
        transport.SendWithRetry("https://ec2.us-east-1.amazonaws.com/?Action=DescribeVolumes", {},
                                {}, response, &limiter);
        EXPECT_EQ(limiter.Pacing(), c.pacing);
        EXPECT_EQ(http.Requests().size(), c.sends);
    }
}
