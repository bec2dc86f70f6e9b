#pragma once
// The command line of `zrso-host restore-test`.

#include <optional>
#include <string>
#include <vector>

namespace zrsohost {

struct RestoreTestOptions {
    std::string statePath;
    std::string pluginPath;
    std::string logPath;
    std::vector<std::string> devices;  // source devices as the job names them; empty: all
    std::optional<int> sample;         // this many devices, chosen at random
    std::optional<double> rtoSeconds;  // a slower restore fails
    bool keepFailed = false;
    std::string deviceDir = "/dev";
    std::string hook;
    bool json = false;
    bool help = false;
};

// `args` are the words after "restore-test". False with `error` set on a bad command line.
bool ParseRestoreTestArgs(const std::vector<std::string>& args, RestoreTestOptions& options,
                          std::string& error);

}  // namespace zrsohost
