#pragma once
// What `zrso-host doctor` prints: one row per check (check, target, PASS/WARN/FAIL, detail,
// fix) as a table or as one JSON document, and the exit status the checks add up to.

#include <string>
#include <vector>

#include "tools/job_file.h"
#include "tools/log_writer.h"

namespace zrsohost {

enum class CheckResult { Pass, Warn, Fail };

// One finding. `fix` is empty when there is nothing to do.
struct DoctorCheck {
    std::string check;   // the family: "credentials", "reach", "permissions", ...
    std::string target;  // what was checked: an array, "ec2 us-east-1", a device
    CheckResult result = CheckResult::Pass;
    std::string detail;
    std::string fix;
};

// "PASS", "WARN", "FAIL".
const char* ResultWord(CheckResult result);

// Texts pass through `redact` so no secret reaches standard output.
std::string DoctorTable(const std::vector<DoctorCheck>& checks, const LogWriter& redact);
// {"checks": [{"check", "target", "result": "pass"|"warn"|"fail", "detail", "fix"}, ...]}
Json DoctorJson(const std::vector<DoctorCheck>& checks, const LogWriter& redact);

// 0 when no check failed (warnings included), 1 when one did.
int DoctorExitStatus(const std::vector<DoctorCheck>& checks);

}  // namespace zrsohost
