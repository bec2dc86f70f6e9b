#pragma once
// The user's own check of a restored resource (`--hook CMD`): run by /bin/sh with the
// resource's details in its environment; its exit status is one more check. Its output goes
// to standard error, so a JSON report on standard output stays whole.
//
// Thread-safety: Run may be called from several threads at once; StopAll from any thread.

#include <sys/types.h>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/restore_test/restore_report.h"

namespace zrsohost {

using HookEnvironment = std::vector<std::pair<std::string, std::string>>;

class HookRunner {
  public:
    explicit HookRunner(std::string command) : command_(std::move(command)) {}

    // Runs the command to its end; the check "hook" with its exit status.
    RestoreCheck Run(const HookEnvironment& environment);
    // Ends every hook still running (its whole process group) and refuses new ones.
    void StopAll();

  private:
    std::string command_;
    std::mutex lock_;
    std::set<pid_t> running_;
    bool stopped_ = false;
};

}  // namespace zrsohost
