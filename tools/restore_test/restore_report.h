#pragma once
// What `zrso-host restore-test` prints: per device the snapshot, what was restored from it,
// pass or fail, the seconds from the restore request to a usable resource and every check
// with its outcome; then the counts and the median and 95th percentile of the restore times.
// As a table, or as one JSON document.

#include <optional>
#include <string>
#include <vector>

#include "tools/job_file.h"
#include "tools/log_writer.h"

namespace zrsohost {

enum class Outcome { Pass, Warn, Fail };

struct RestoreCheck {
    std::string name;  // "volume available", "endpoint reachable", "hook"
    Outcome outcome = Outcome::Pass;
    std::string detail;
};

struct RestoreResult {
    std::string device;    // the source device as the job names it
    std::string snapshot;  // the snapshot under test
    std::string resource;  // what was restored from it; empty when nothing was
    std::optional<double> restoreSeconds;
    std::vector<RestoreCheck> checks;
    std::string detail;

    // A device passes when it was checked and no check failed (warnings pass).
    bool Passed() const;
};

// "pass", "warn", "fail".
const char* OutcomeWord(Outcome outcome);

// Nearest-rank percentile (0 < p <= 100) of `values`; nullopt when there are none.
std::optional<double> Percentile(std::vector<double> values, double p);

// Texts pass through `redact` so no secret reaches standard output.
std::string RestoreTable(const std::vector<RestoreResult>& results, const LogWriter& redact);
// {"results": [{"device", "snapshot", "resource", "result", "restore_seconds",
//   "checks": [{"check", "result", "detail"}], "detail"}],
//  "summary": {"passed", "failed", "p50_seconds", "p95_seconds"}}
Json RestoreJson(const std::vector<RestoreResult>& results, const LogWriter& redact);

// 0 when every device passed, 1 when one failed or there was none to test.
int RestoreExitStatus(const std::vector<RestoreResult>& results);

}  // namespace zrsohost
