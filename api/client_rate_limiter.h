#pragma once
// Client-side pacing of AWS requests, in the manner of the SDKs' adaptive retry mode.
//
// AWS throttles per account and region with token buckets; a job that sends faster than a
// bucket refills has its requests refused (RequestLimitExceeded, Throttling) and each refusal
// costs a backoff pause. The limiter is a token bucket on our side that lets requests through
// freely until the first throttled answer, then paces them: on each throttled answer the
// rate drops to 0.7 of what was measured (multiplicative decrease), and with every good
// answer it grows back along a cubic curve, slowly near the rate that was throttled and
// faster beyond it, so a long job settles just under what AWS allows and is throttled
// rarely. Throttled answers to requests sent before the last decrease were caused by the
// old rate and lower it no further (a burst of refusals is one signal, not many).
//
// One limiter per service and region for the whole process (For), shared by every thread
// and client: AWS's buckets are per account and region, not per connection. EC2 keeps one
// bucket per kind of action (reads, mutating calls, resource-intensive calls such as
// CreateVolume), each with its own rate, so EC2 gets one limiter per kind: a throttled
// CreateVolume must not slow the describes that poll for it.
// AWS_RETRY_MODE=standard turns the pacing off (only the retry backoff remains), as in the
// SDKs; any other value, or none, keeps it on.
//
// Thread-safety: every member may be called from any thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class AdaptiveRateLimiter {
  public:
    // Monotonic seconds, and a pause of so many seconds; tests give a fake pair.
    using Clock = std::function<double()>;
    using Sleep = std::function<void(double seconds)>;

    static constexpr double MIN_RATE = 0.5;  // requests per second, never less
    static constexpr double BETA = 0.7;      // share of the measured rate kept on a throttle
    static constexpr double SCALE = 0.4;     // the cubic growth's constant
    static constexpr double MEASURE_WINDOW_SEC = 1.0;

    // Empty arguments: the steady clock and the host's sleep (NUSLEEP).
    explicit AdaptiveRateLimiter(Clock clock = {}, Sleep sleep = {});

    // Waits, once pacing is on, until a request may go; returns the moment it goes.
    double Acquire();
    // The answer to a request that went at `sentAt` (Acquire's value).
    void OnAnswer(double sentAt, bool throttled);

    bool Pacing() const;
    // Requests per second allowed while pacing.
    double Rate() const;

    // The process's limiter for `service` ("ec2", "rds", ...) in `region`; null when pacing
    // is off (AWS_RETRY_MODE=standard, or switched off below).
    static std::shared_ptr<AdaptiveRateLimiter> For(const std::string& service,
                                                    const std::string& region,
                                                    const std::string& action = std::string());
    // The bucket an EC2 action draws from at AWS: "non-mutating", "resource-intensive" or
    // "mutating".
    static const char* Ec2BucketOf(const std::string& action);
    // Turns the process's pacing on or off whatever the environment says, or back to what it
    // says (unit tests of other behaviour count every pause and want none of the limiter's);
    // forgets every limiter.
    enum class ProcessPacing { ENVIRONMENT, ON, OFF };
    static void SetProcessPacing(ProcessPacing pacing);

  private:
    void Refill(double now);
    double Measured(double now);
    double CubicRate(double now) const;
    void SetRate(double rate);

    const Clock clock_;
    const Sleep sleep_;
    mutable std::mutex lock_;
    bool pacing_ = false;
    double rate_ = 0;
    double tokens_ = 0;
    double lastRefill_ = 0;
    double wMax_ = 0;             // the rate at the last throttle
    double k_ = 0;                // seconds after a throttle at which the curve is back at wMax_
    double lastDecrease_ = 0;     // when the rate was last lowered
    std::deque<double> answers_;  // times of the answers within the measuring window
};
