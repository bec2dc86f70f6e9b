// Linked into every unit-test program: the process-wide request pacing stays off there, so
// that the tests of retries and waits count only their own pauses. The pacing has tests of
// its own (tests/api/client_rate_limiter_test.cpp) and is on in the emulator suites.

#include "api/client_rate_limiter.h"

namespace {

const bool kPacingOff = [] {
    AdaptiveRateLimiter::SetProcessPacing(AdaptiveRateLimiter::ProcessPacing::OFF);
    return true;
}();

}  // namespace
