#pragma once
// `zrso-host doctor JOB`: a read-only preflight of a job. Reads the job as the operations do,
// checks credentials, instance metadata, clock, reach, permissions, devices and copies, and
// prints one row per finding with what to fix. Every mutating AWS call it makes is a dry run;
// nothing in AWS changes.

#include <string>
#include <vector>

#include "tools/doctor/doctor_report.h"
#include "tools/job_file.h"
#include "tools/log_writer.h"
#include "tools/plugin_library.h"

namespace zrsohost {

// Every check of `job`, rows ordered by family. Configures the host stand-ins from the job.
std::vector<DoctorCheck> RunDoctor(const Job& job, const PluginLibrary& plugin,
                                   const std::string& pluginPath, LogWriter& log);

// RunDoctor, printed as a table (or JSON); returns the exit status (0 nothing failed, 1 a
// check failed).
int RunDoctorCommand(const Job& job, const PluginLibrary& plugin, const std::string& pluginPath,
                     bool json, LogWriter& log);

}  // namespace zrsohost
