#pragma once
// Seconds since the epoch (UTC). Components that read the time take a clock, so that tests
// can set it.

#include <cstdint>
#include <ctime>
#include <functional>

using AmazonClock = std::function<int64_t()>;

inline int64_t SystemSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

// The time of `clock`, or the system's when it is empty.
inline int64_t NowOf(const AmazonClock& clock) {
    return clock ? clock() : SystemSeconds();
}
