#pragma once
// The pause before a repeated request: exponential growth with full jitter and a cap, as the
// SDKs' standard retry mode does, so that many callers throttled at once do not come back in
// step. The n-th retry waits a random time in [0, min(cap, base * 2^(n-1))].

#include <functional>

// A random number in [0, 1]; tests give a fixed one.
using JitterSource = std::function<double()>;

// Uniform in [0, 1) from a per-thread generator seeded once from the system, unless a test
// has installed a source of its own (SetJitterForTesting).
double SystemJitter();
// Installs `jitter` for every later SystemJitter; an empty one restores the random one.
// Returns the previous source.
JitterSource SetJitterForTesting(JitterSource jitter);

class RetryBackoff {
  public:
    static constexpr unsigned DEFAULT_CAP_MS = 20000;

    RetryBackoff(unsigned baseMs, unsigned capMs, JitterSource jitter);

    // Milliseconds to wait before retry `retry` (1 for the first repetition).
    unsigned DelayMs(int retry) const;
    // The upper end of that wait.
    unsigned CeilingMs(int retry) const;

  private:
    unsigned baseMs_;
    unsigned capMs_;
    JitterSource jitter_;
};
