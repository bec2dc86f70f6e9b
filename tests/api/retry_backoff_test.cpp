// Backoff of repeated requests: exponential from the base, capped, a random share of the
// ceiling (full jitter).

#include "api/retry_backoff.h"

#include <gtest/gtest.h>

TEST(RetryBackoff, GrowsFromTheBaseUpToTheCapTimesTheJitter) {
    struct Case {
        unsigned base, cap;
        double jitter;
        int retry;
        unsigned expected;
    } cases[] = {
        {3000, 20000, 1.0, 1, 3000},
        {3000, 20000, 1.0, 2, 6000},
        {3000, 20000, 1.0, 3, 12000},
        {3000, 20000, 1.0, 4, 20000},
        {3000, 20000, 1.0, 40, 20000},
        {3000, 20000, 0.5, 3, 6000},
        {3000, 20000, 0.0, 3, 0},
        {1000, 500, 1.0, 1, 500},
        // A source outside [0, 1] is held to it.
        {3000, 20000, 7.0, 1, 3000},
        {3000, 20000, -1.0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.base << "/" << c.cap << " x" << c.jitter << " #" << c.retry);
        RetryBackoff backoff(c.base, c.cap, [&c] { return c.jitter; });
        EXPECT_EQ(backoff.DelayMs(c.retry), c.expected);
    }
}

TEST(RetryBackoff, SystemJitterSpreadsOverTheWholeRange) {
    RetryBackoff backoff(10000, 20000, {});
    unsigned low = 10000, high = 0;
    for (int i = 0; i < 2000; ++i) {
        const unsigned d = backoff.DelayMs(1);
        ASSERT_LE(d, 10000u);
        low = std::min(low, d);
        high = std::max(high, d);
    }
    EXPECT_LT(low, 1000u);
    EXPECT_GT(high, 9000u);
}
