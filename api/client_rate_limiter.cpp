#include "api/client_rate_limiter.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>

#include "host/nu_sleep.h"

namespace {

constexpr const char* kRetryModeVariable = "AWS_RETRY_MODE";
constexpr const char* kServiceEc2 = "ec2";
// EC2 actions with a bucket of their own at AWS (deep, but slowly refilled).
const char* const kEc2ResourceIntensive[] = {"CreateVolume",    "CreateSnapshot",
                                             "CreateSnapshots", "DeleteSnapshot",
                                             "DeleteVolume",    "ModifySnapshotAttribute"};
const char* const kEc2NonMutatingPrefixes[] = {"Describe", "Get", "List", "Search"};
constexpr const char* kRetryModeWithoutPacing = "standard";

double SteadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void HostSleep(double seconds) {
    NUSLEEP(static_cast<unsigned>(std::ceil(seconds * 1000.0)));
}

struct Registry {
    std::mutex lock;
    int enabled = -1;  // -1: as the environment says
    std::map<std::string, std::shared_ptr<AdaptiveRateLimiter>> limiters;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

bool EnvironmentWantsPacing() {
    const char* mode = std::getenv(kRetryModeVariable);
    return !mode || strcasecmp(mode, kRetryModeWithoutPacing) != 0;
}

}  // namespace

AdaptiveRateLimiter::AdaptiveRateLimiter(Clock clock, Sleep sleep)
    : clock_(clock ? std::move(clock) : SteadySeconds),
      sleep_(sleep ? std::move(sleep) : HostSleep) {}

void AdaptiveRateLimiter::Refill(double now) {
    if (now > lastRefill_) {
        // One second's worth may be saved up, at least one request.
        const double capacity = std::max(rate_, 1.0);
        tokens_ = std::min(capacity, tokens_ + (now - lastRefill_) * rate_);
        lastRefill_ = now;
    }
}

double AdaptiveRateLimiter::Measured(double now) {
    while (!answers_.empty() && answers_.front() <= now - MEASURE_WINDOW_SEC) answers_.pop_front();
    return static_cast<double>(answers_.size()) / MEASURE_WINDOW_SEC;
}

double AdaptiveRateLimiter::CubicRate(double now) const {
    const double t = now - lastDecrease_ - k_;
    return SCALE * t * t * t + wMax_;
}

void AdaptiveRateLimiter::SetRate(double rate) {
    rate_ = std::max(MIN_RATE, rate);
    tokens_ = std::min(tokens_, std::max(rate_, 1.0));
}

double AdaptiveRateLimiter::Acquire() {
    double now = 0, wait = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        now = clock_();
        if (!pacing_) return now;
        Refill(now);
        // The token is taken now, in debt if need be: callers queue up at the rate's spacing.
        tokens_ -= 1.0;
        if (tokens_ < 0) wait = -tokens_ / rate_;
    }
    if (wait > 0) sleep_(wait);
    return now + wait;
}

void AdaptiveRateLimiter::OnAnswer(double sentAt, bool throttled) {
    std::lock_guard<std::mutex> guard(lock_);
    const double now = std::max(clock_(), sentAt);
    answers_.push_back(now);
    const double measured = Measured(now);
    if (!throttled) {
        if (!pacing_) return;
        Refill(now);
        // Never more than twice what the job really sends: an idle stretch must not earn a
        // rate nobody has tried.
        SetRate(std::min(CubicRate(now), 2.0 * measured));
        return;
    }
    if (pacing_ && sentAt < lastDecrease_) return;  // caused by the rate already lowered
    Refill(now);
    const double basis = pacing_ ? std::min(measured, rate_) : measured;
    wMax_ = std::max(basis, MIN_RATE);
    k_ = std::cbrt(wMax_ * (1.0 - BETA) / SCALE);
    lastDecrease_ = now;
    if (!pacing_) {
        pacing_ = true;
        lastRefill_ = now;
        tokens_ = 0;
    }
    SetRate(basis * BETA);
}

bool AdaptiveRateLimiter::Pacing() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pacing_;
}

double AdaptiveRateLimiter::Rate() const {
    std::lock_guard<std::mutex> guard(lock_);
    return rate_;
}

const char* AdaptiveRateLimiter::Ec2BucketOf(const std::string& action) {
    for (const char* name : kEc2ResourceIntensive) {
        if (action == name) return "resource-intensive";
    }
    for (const char* prefix : kEc2NonMutatingPrefixes) {
        if (action.rfind(prefix, 0) == 0) return "non-mutating";
    }
    return "mutating";
}

std::shared_ptr<AdaptiveRateLimiter> AdaptiveRateLimiter::For(const std::string& service,
                                                              const std::string& region,
                                                              const std::string& action) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const bool enabled = registry.enabled < 0 ? EnvironmentWantsPacing() : registry.enabled == 1;
    if (!enabled) return nullptr;
    std::string key = service + "|" + region;
    if (service == kServiceEc2) key += std::string("|") + Ec2BucketOf(action);
    std::shared_ptr<AdaptiveRateLimiter>& limiter = registry.limiters[key];
    if (!limiter) limiter = std::make_shared<AdaptiveRateLimiter>();
    return limiter;
}

void AdaptiveRateLimiter::SetProcessPacing(ProcessPacing pacing) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.enabled = pacing == ProcessPacing::ENVIRONMENT ? -1 : pacing == ProcessPacing::ON;
    registry.limiters.clear();
}
