#pragma once
// `zrso-host orphans JOB|STATE... [--all] [--older-than DURATION] [--delete] [--json]`: finds
// what killed jobs left in AWS (resources with the marker tag, of the given jobs, that no
// record of the given files holds) in every account and region the jobs reach, and with
// --delete removes them. Without --delete nothing in AWS changes: every call is a read.

#include <cstdint>
#include <string>
#include <vector>

namespace zrsohost {

struct OrphansOptions {
    std::vector<std::string> files;
    bool all = false;
    int64_t olderThan = 3600;
    bool remove = false;  // --delete
    bool json = false;
    std::string logPath;
    bool help = false;
};

// The arguments after "orphans". False with `error` set on a bad command line.
bool ParseOrphansArgs(const std::vector<std::string>& args, OrphansOptions& options,
                      std::string& error);

// The whole command; argv[1] is "orphans". Returns the exit status.
int RunOrphansMain(int argc, char** argv);

}  // namespace zrsohost
