#include "common/wait_budget.h"

#include <chrono>
#include <mutex>

#include "common/array_settings.h"
#include "common/snap_metadata.h"
#include "host/nu_sleep.h"

namespace AmazonCommonUtils {

namespace {

constexpr unsigned long long kMillisecondsPerSecond = 1000;

thread_local unsigned long long t_pollClockMs = 0;

// The status words of the answers that are polled, in the order they are tried: EC2
// snapshots, volumes and images; RDS and DocumentDB instances, clusters and snapshots;
// Redshift clusters and snapshots.
constexpr const char* kStatePath =
    "(//status | //imageState | //DBInstanceStatus | //Status | //ClusterStatus)[1]";

const char* ResultStateWord(int resultState) {
    switch (resultState) {
        case RESULT_STATE_READY:
            return "ready";
        case RESULT_STATE_IN_PROGRESS:
            return "in progress";
        case RESULT_STATE_ATTACHING:
            return "attaching";
        case RESULT_STATE_DETACHING:
            return "detaching";
        default:
            return "not ready";
    }
}

}  // namespace

void PollSleep(unsigned int milliseconds) {
    NUSLEEP(milliseconds);
    t_pollClockMs += milliseconds;
}

void PollSleepSeconds(int seconds) {
    if (seconds < 0) seconds = 0;
    PollSleep(static_cast<unsigned int>(seconds) *
              static_cast<unsigned int>(kMillisecondsPerSecond));
}

unsigned long long PollClockMs() {
    return t_pollClockMs;
}

WaitBudget::WaitBudget() : WaitBudget(GetMaxWaitInSec()) {}

WaitBudget::WaitBudget(int limitSeconds)
    : limitSeconds_(limitSeconds > 0 ? limitSeconds : 0), startMs_(t_pollClockMs) {}

int WaitBudget::WaitedSeconds() const {
    return static_cast<int>((t_pollClockMs - startMs_) / kMillisecondsPerSecond);
}

bool WaitBudget::Spent() const {
    return Bounded() && t_pollClockMs - startMs_ >=
                            static_cast<unsigned long long>(limitSeconds_) * kMillisecondsPerSecond;
}

std::string WaitBudget::Message(const std::string& what, const std::string& state) const {
    return "Gave up waiting for " + what + ": still [" + state + "] after [" +
           std::to_string(WaitedSeconds()) + "] seconds (" + KEY_MAX_WAIT + " is [" +
           std::to_string(limitSeconds_) + "])";
}

CNuError WaitBudget::Error(const FXCodeLocation& where, const std::string& what,
                           const std::string& state) const {
    return CNuError(where, WAIT_BUDGET_SPENT_CODE, Message(what, state));
}

bool VisibilityWait::StillHidden() {
    if (!started_) {
        budget_ = WaitBudget(VISIBILITY_SECONDS);
        started_ = true;
    }
    return !budget_.Spent();
}

bool IsWaitBudgetSpent(const CNuError& err) {
    return !err.IsNot(WAIT_BUDGET_SPENT_CODE);
}

std::string WaitStateOf(const ObjectRequestInfo& r) {
    // An attachment's own state says more than the status of the volume it belongs to.
    if (r.resultState == RESULT_STATE_ATTACHING || r.resultState == RESULT_STATE_DETACHING) {
        return ResultStateWord(r.resultState);
    }
    std::string word;
    if (!r.response.empty() && FindFirstValueFromXML(r.response, kStatePath, word).Success() &&
        !word.empty()) {
        return word;
    }
    return ResultStateWord(r.resultState);
}

namespace {
std::mutex g_clockLock;
std::function<double()> g_clock;
}  // namespace

double MonotonicSeconds() {
    std::function<double()> clock;
    {
        std::lock_guard<std::mutex> guard(g_clockLock);
        clock = g_clock;
    }
    if (clock) return clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::function<double()> SetMonotonicClockForTesting(std::function<double()> clock) {
    std::lock_guard<std::mutex> guard(g_clockLock);
    std::function<double()> previous = std::move(g_clock);
    g_clock = std::move(clock);
    return previous;
}

}  // namespace AmazonCommonUtils
