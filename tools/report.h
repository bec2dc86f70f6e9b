#pragma once
// What the command-line host prints after a call: a table with one row per device and the
// result code's name, or the same as one JSON document.

#include <string>
#include <vector>

#include "tools/job_file.h"
#include "tools/log_writer.h"

namespace zrsohost {

std::string StatusName(int status);
std::string ResultName(int result);

// Texts pass through `redact` so no secret reaches standard output.
std::string ReportTable(const std::vector<JobDevice>& devices, int result, const LogWriter& redact);
Json ReportJson(const std::string& operation, const std::vector<JobDevice>& devices, int result,
                const LogWriter& redact);

}  // namespace zrsohost
