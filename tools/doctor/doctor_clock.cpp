// The clock check: the local clock against the Date header of an AWS answer. AWS refuses a
// signature made 15 minutes off its own time; drift shows long before that.

#include <cstdlib>
#include <ctime>

#include "tools/doctor/doctor_context.h"

namespace zrsohost {
namespace {

// Both limits are compared with a strict greater-than, so a skew of exactly 60 s passes and
// exactly 300 s only warns.
constexpr int64_t kWarnAboveSec = 60;
constexpr int64_t kFailAboveSec = 5 * 60;
// strptime must consume the whole header with this pattern, and the fields are read as UTC because
// the pattern ends in a literal GMT.
constexpr const char* kHttpDateFormat = "%a, %d %b %Y %H:%M:%S GMT";
constexpr const char* kClockFix =
    "synchronise the clock (chrony or ntpd; on EC2 the Amazon Time Sync Service at "
    "169.254.169.123): AWS refuses signatures 15 minutes off";

// Renders a positive span in seconds. For example, 45 gives "45 s", 120 gives "2 min", and 125
// gives "2 min 5 s".
std::string Span(int64_t seconds) {
    if (seconds < 60) return std::to_string(seconds) + " s";
    std::string text = std::to_string(seconds / 60) + " min";
    if (seconds % 60) text += " " + std::to_string(seconds % 60) + " s";
    return text;
}

}  // namespace

// timegm reads the broken-down time as UTC, so the host's time zone does not shift the result. The
// zero-initialised tm leaves nothing unset for fields the pattern does not fill.
std::optional<int64_t> ParseHttpDate(const std::string& text) {
    std::tm tm{};
    const char* rest = strptime(text.c_str(), kHttpDateFormat, &tm);
    // A null result means the text did not match. Leftover characters mean the header carried more
    // than a date, and that is rejected too.
    if (!rest || *rest != '\0') return std::nullopt;
    return static_cast<int64_t>(timegm(&tm));
}

// A positive skew means the local clock is ahead. For example, a skew of -400 gives off 400 and "6
// min 40 s behind AWS: more than 5 minutes" with Fail, while 90 gives "1 min 30 s ahead of AWS:
// more than 1 minute" with Warn.
DoctorCheck ClockCheck(int64_t skew, const std::string& target) {
    const int64_t off = std::llabs(skew);
    const std::string where =
        off == 0 ? "the same as AWS's" : Span(off) + (skew > 0 ? " ahead of AWS" : " behind AWS");
    DoctorCheck row{Family::CLOCK, target, CheckResult::Pass, "local clock " + where, ""};
    if (off > kFailAboveSec) {
        row.result = CheckResult::Fail;
        row.detail += ": more than 5 minutes";
        row.fix = kClockFix;
    } else if (off > kWarnAboveSec) {
        row.result = CheckResult::Warn;
        row.detail += ": more than 1 minute";
        row.fix = kClockFix;
    }
    return row;
}

void CheckClock(DoctorContext& c) {
    // Falls back to the generic target "aws" when the credentials check did not record which
    // answer carried the Date.
    const std::string target = c.awsDateSource.empty() ? "aws" : c.awsDateSource;
    std::optional<int64_t> aws = ParseHttpDate(c.awsDate);
    // A missing or unreadable Date only warns, because the skew was never measured.
    if (!aws) {
        c.Add(Family::CLOCK, target, CheckResult::Warn,
              c.awsDate.empty() ? "not measured: no AWS answer carried a Date header"
                                : "not measured: unreadable Date header \"" + c.awsDate + "\"",
              "make STS reachable and run the doctor again");
        return;
    }
    // The skew is the local time at which the answer arrived minus the Date it carried, so network
    // delay counts toward it.
    DoctorCheck row = ClockCheck(c.awsDateLocal - *aws, target);
    row.detail += " (Date of the answer: " + c.awsDate + ")";
    // Goes through Add rather than storing the row directly, so the row is logged and ranked by
    // family like every other row.
    c.Add(Family::CLOCK, row.target, row.result, row.detail, row.fix);
}

}  // namespace zrsohost
