#include "api/retry_backoff.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace {

std::mutex& InstalledLock() {
    static std::mutex m;
    return m;
}

JitterSource& Installed() {
    static JitterSource source;
    return source;
}

}  // namespace

double SystemJitter() {
    JitterSource installed;
    {
        std::lock_guard<std::mutex> guard(InstalledLock());
        installed = Installed();
    }
    if (installed) return installed();
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

JitterSource SetJitterForTesting(JitterSource jitter) {
    std::lock_guard<std::mutex> guard(InstalledLock());
    JitterSource previous = std::move(Installed());
    Installed() = std::move(jitter);
    return previous;
}

RetryBackoff::RetryBackoff(unsigned baseMs, unsigned capMs, JitterSource jitter)
    : baseMs_(baseMs), capMs_(capMs), jitter_(jitter ? std::move(jitter) : SystemJitter) {}

unsigned RetryBackoff::CeilingMs(int retry) const {
    unsigned long long ceiling = baseMs_;
    for (int i = 1; i < retry && ceiling < capMs_; ++i) ceiling *= 2;
    return static_cast<unsigned>(std::min<unsigned long long>(ceiling, capMs_));
}

unsigned RetryBackoff::DelayMs(int retry) const {
    const double share = std::clamp(jitter_(), 0.0, 1.0);
    return static_cast<unsigned>(share * CeilingMs(retry));
}
