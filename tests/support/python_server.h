#pragma once
// A python fixture process (an emulator bridge, the metadata fixture): started with
// "--port-file" so it picks a free loopback port and writes it there, stopped (SIGTERM, then
// waited for) when the object is destroyed.

#include <sys/types.h>

#include <string>
#include <vector>

class PythonServer {
public:
    // `script` is a path, or a file name in tests/support. The port file goes into `dir`, or
    // into a private temporary directory when `dir` is empty.
    PythonServer(const std::string& script, std::vector<std::string> args,
                 const std::string& dir = "");
    ~PythonServer();
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;

    // Empty until the process has written its port (it is waited for up to 5 s).
    std::string Port() const;
    std::string Url() const { return "http://127.0.0.1:" + Port(); }

private:
    pid_t pid_ = 0;
    std::string ownDir_;  // removed on destruction when we made it
    std::string portFile_;
};
