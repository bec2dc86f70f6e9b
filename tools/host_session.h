#pragma once
// What every zrso-host command that drives the plug-in opens first, and the exit statuses it
// shares with the others.

#include <memory>
#include <string>

#include "tools/job_file.h"
#include "tools/log_writer.h"
#include "tools/plugin_library.h"

namespace zrsohost {

// Exit statuses besides an export's result code (0, 1, 2).
constexpr int EXIT_USAGE = 64;        // bad command line or job file; nothing was called
constexpr int EXIT_UNAVAILABLE = 69;  // the plug-in cannot be loaded
constexpr int EXIT_CANT_CREATE = 73;  // the log file cannot be opened
constexpr int EXIT_IO_ERROR = 74;     // the call ran but the state file could not be written

struct HostSession {
    std::unique_ptr<PluginLibrary> plugin;
    std::unique_ptr<LogWriter> log;  // redacts the job's secrets
};

// Loads the plug-in (`pluginPath`, or the one beside the program when empty) and opens the log
// (`logPath`, or standard error). 0 with `session` filled; else the exit status, the reason
// printed on standard error.
int OpenHostSession(const std::string& pluginPath, const std::string& logPath, const Job& job,
                    HostSession& session);

}  // namespace zrsohost
