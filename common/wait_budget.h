#pragma once
// An opt-in upper bound on one wait for an AWS resource. Most waits end only when AWS reports
// a final state; a resource stuck in AWS would block the host's thread for good. With the
// setting "nAmazonMaxWaitInSec" > 0 a wait gives up after that many seconds of polling;
// unset, 0 or negative keeps every wait unbounded.
//
// Time is counted as the poll pauses slept through PollSleep (the host's NUSLEEP), on a
// per-thread clock: deterministic under a test sleeper, and fair to the windows that poll
// several resources in turn (each resource's budget sees every pause of the window). Not
// thread-safe; one budget belongs to the wait that started it.

#include <functional>
#include <string>

#include "common/records.h"
#include "host/nu_error.h"

namespace AmazonCommonUtils {

// Error code of a wait that ran out of its budget (the system's "timed out" code).
constexpr int WAIT_BUDGET_SPENT_CODE = 1460;

// Sleeps through NUSLEEP and advances this thread's poll clock.
void PollSleep(unsigned int milliseconds);
void PollSleepSeconds(int seconds);
// Milliseconds slept through PollSleep on this thread so far.
unsigned long long PollClockMs();

// Seconds on the steady clock, for spacing work that is no pause (the polls between a window's
// slow starts); a test may put a clock of its own in its place. Thread-safe.
double MonotonicSeconds();
// Installs `clock` for every later MonotonicSeconds; an empty one restores the steady clock.
// Returns the one it replaces.
std::function<double()> SetMonotonicClockForTesting(std::function<double()> clock);

class WaitBudget {
  public:
    // Bounded by the setting "nAmazonMaxWaitInSec".
    WaitBudget();
    // Bounded by `limitSeconds`; < 1 is unbounded.
    explicit WaitBudget(int limitSeconds);

    bool Bounded() const { return limitSeconds_ > 0; }
    int LimitSeconds() const { return limitSeconds_; }
    // Whole seconds slept since this budget started.
    int WaitedSeconds() const;
    // True once a bounded wait has slept its limit.
    bool Spent() const;

    // Pauses between polls; the same as PollSleep.
    void Sleep(unsigned int milliseconds) const { PollSleep(milliseconds); }
    void SleepSeconds(int seconds) const { PollSleepSeconds(seconds); }

    // What the device is told: `what` names the resource ("snapshot [snap-1]"), `state` the
    // state it stayed in.
    std::string Message(const std::string& what, const std::string& state) const;
    CNuError Error(const FXCodeLocation& where, const std::string& what,
                   const std::string& state) const;

  private:
    int limitSeconds_;
    unsigned long long startMs_;
};

// AWS is eventually consistent: a describe right after a create may answer NotFound for what
// the create made. For this long such an answer means "not visible yet".
constexpr int VISIBILITY_SECONDS = 180;

// The time one resource this run made may stay invisible to describes, counted from the first
// describe that did not find it (on the poll clock, as WaitBudget).
class VisibilityWait {
  public:
    // After a describe that did not find the resource: true while it may still appear.
    bool StillHidden();
    // After a describe that found it: a later NotFound starts a new count.
    void Seen() { started_ = false; }
    int WaitedSeconds() const { return started_ ? budget_.WaitedSeconds() : 0; }

  private:
    bool started_ = false;
    WaitBudget budget_{VISIBILITY_SECONDS};
};

// True for the error of a spent budget, whose message is the one to give the device.
bool IsWaitBudgetSpent(const CNuError& err);

// The state a polled resource was last seen in: "attaching"/"detaching" for an attachment,
// else the status word of the last answer when it has one, else the meaning of `resultState`.
std::string WaitStateOf(const ObjectRequestInfo& r);

}  // namespace AmazonCommonUtils
