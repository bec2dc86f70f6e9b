/*
 * Loads the plug-in, then opens the log, stopping at the first failure with its own exit status.
 * Once the log exists, every secret of the job is registered with it, so later lines are redacted.
 */
#include "tools/host_session.h"

#include <cstdio>

namespace zrsohost {

int OpenHostSession(const std::string& pluginPath, const std::string& logPath, const Job& job,
                    HostSession& session) {
    std::string error;
    session.plugin = PluginLibrary::Load(pluginPath.empty() ? DefaultPluginPath() : pluginPath,
                                         error);
    if (!session.plugin) {
        std::fprintf(stderr, "zrso-host: %s\n", error.c_str());
        return EXIT_UNAVAILABLE;
    }
    session.log = LogWriter::Open(logPath, error);
    if (!session.log) {
        std::fprintf(stderr, "zrso-host: %s\n", error.c_str());
        return EXIT_CANT_CREATE;
    }
    for (const auto& secret : JobSecrets(job)) session.log->AddSecret(secret);
    return 0;
}

}  // namespace zrsohost
