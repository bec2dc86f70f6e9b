#pragma once
// The state file: the job written back with every device as the plug-in left it, so the next
// operation can take it as its job.

#include <string>
#include <vector>

#include "tools/job_file.h"

namespace zrsohost {

Json DeviceJson(const JobDevice& device);
// The job's document with its device list replaced by `devices`.
Json StateDocument(const Job& job, const std::vector<JobDevice>& devices);

// Writes `text` to a temporary file beside `path` (readable by the owner only: it carries the
// arrays' credentials) and renames it over `path`, so a reader sees the old file or the whole
// new one, never a part. False with `error` set on failure; nothing is left behind.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace zrsohost
