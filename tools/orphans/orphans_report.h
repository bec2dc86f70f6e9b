#pragma once
// What `zrso-host orphans` prints: one row per orphan (type, id, account, region, created,
// job, why, and with --delete the outcome) and the places that could not be asked, as a table
// or as one JSON document; and the exit status they add up to.

#include <optional>
#include <string>
#include <vector>

#include "tools/job_file.h"
#include "tools/log_writer.h"
#include "tools/orphans/orphans_model.h"

namespace zrsohost {

struct OrphanRow {
    Finding finding;
    // With --delete: empty when deleted, else why not.
    std::optional<std::string> failure;
};

struct OrphansReport {
    std::vector<OrphanRow> rows;
    std::vector<std::string> problems;  // listings that could not be had
    bool deleteAsked = false;
};

// Texts pass through `redact` so no secret reaches standard output.
std::string OrphansTable(const OrphansReport& report, const LogWriter& redact);
// {"orphans": [{"type", "id", "account", "region", "created", "job", "why"[, "outcome",
// "error"]}], "problems": [...]}
Json OrphansJson(const OrphansReport& report, const LogWriter& redact);

// 69 when AWS could not be asked everywhere, else 1 when orphans remain (not deleted, or
// their deletion failed), else 0.
int OrphansExitStatus(const OrphansReport& report);

}  // namespace zrsohost
