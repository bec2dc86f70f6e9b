#include "tests/support/python_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

PythonServer::PythonServer(const std::string& script, std::vector<std::string> args,
                           const std::string& dir) {
    std::string where = dir;
    if (where.empty()) {
        char temp[] = "/tmp/zrso-fixture-XXXXXX";
        if (mkdtemp(temp)) where = ownDir_ = temp;
    }
    const std::string name = script.substr(script.rfind('/') + 1);
    portFile_ = where + "/" + name + ".port";
    std::remove(portFile_.c_str());

    const std::string path =
        script.find('/') == std::string::npos ? std::string(ZRSO_TEST_SUPPORT_DIR) + "/" + script
                                              : script;
    std::vector<std::string> argv = {"python3", path};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--port-file");
    argv.push_back(portFile_);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, raw.data(), environ) != 0) pid_ = 0;
    for (int i = 0; pid_ && i < 100 && Port().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

PythonServer::~PythonServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::remove(portFile_.c_str());
    if (!ownDir_.empty()) rmdir(ownDir_.c_str());
}

std::string PythonServer::Port() const {
    std::ifstream in(portFile_);
    std::string port;
    in >> port;
    return port;
}
