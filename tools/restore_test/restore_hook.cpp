/*
 * Runs the user's hook under /bin/sh in a child process, with the given variables laid over this
 * process's environment, and turns how it ended into the "hook" check. Run records each child in
 * running_ under lock_, so StopAll can signal its process group from any thread. stopped_ makes
 * later calls to Run refuse, and it marks a death by signal as an interruption.
 */
#include "tools/restore_test/restore_hook.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zrsohost {

RestoreCheck HookRunner::Run(const HookEnvironment& environment) {
    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    std::vector<std::string> entries;
    // An inherited entry whose name is overridden is dropped, so each variable appears once. With
    // {"PATH","/x"}, the old PATH entry is skipped and PATH=/x is appended.
    for (char** e = environ; e && *e; ++e) {
        bool replaced = false;
        for (const auto& kv : environment) {
            replaced =
                replaced || std::strncmp(*e, (kv.first + "=").c_str(), kv.first.size() + 1) == 0;
        }
        if (!replaced) entries.push_back(*e);
    }
    for (const auto& kv : environment) entries.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string shell = "/bin/sh", dashC = "-c", command = command_;
    char* argv[] = {shell.data(), dashC.data(), command.data(), nullptr};

    pid_t pid;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopped_) return RestoreCheck{"hook", Outcome::Fail, "not run: interrupted"};
        // Forking under the lock means StopAll either sets stopped_ first or finds this pid in
        // running_.
        pid = fork();
        if (pid == 0) {
            // The child leads its own group, so kill(-pid) reaches the shell and everything it
            // starts. Its signal mask is cleared so that SIGTERM is not blocked. A failed execve
            // ends with status 127.
            setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            pthread_sigmask(SIG_SETMASK, &none, nullptr);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            execve(shell.c_str(), argv, envp.data());
            _exit(127);
        }
        if (pid < 0) {
            return RestoreCheck{"hook", Outcome::Fail,
                                std::string("cannot start: ") + std::strerror(errno)};
        }
        // Both sides set the group, so a StopAll right after fork finds it.
        setpgid(pid, pid);
        running_.insert(pid);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool stopped;
    {
        std::lock_guard<std::mutex> hold(lock_);
        running_.erase(pid);
        stopped = stopped_;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return RestoreCheck{"hook", Outcome::Pass, "exit status 0"};
    }
    if (WIFEXITED(status)) {
        return RestoreCheck{"hook", Outcome::Fail,
                            "exit status " + std::to_string(WEXITSTATUS(status))};
    }
    return RestoreCheck{"hook", Outcome::Fail,
                        stopped ? std::string("stopped: interrupted")
                                : "ended by signal " + std::to_string(WTERMSIG(status))};
}

void HookRunner::StopAll() {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    for (pid_t pid : running_) kill(-pid, SIGTERM);
}

}  // namespace zrsohost
