#include "tests/support/moto_env.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/records.h"
#include "tests/support/emulator_audit.h"

namespace moto {

std::string Endpoint() {
    if (const char* ep = std::getenv("ZRSO_MOTO_ENDPOINT"); ep && *ep) return ep;
    std::ifstream in(std::string(ZRSO_MOTO_DIR) + "/port");
    std::string port;
    if (!(in >> port) || port.empty()) return {};
    return "http://127.0.0.1:" + port;
}

CNuError AwaitReady(const std::function<CNuError()>& describe, const int& state, int tries) {
    CNuError err;
    for (int i = 0; i < tries; ++i) {
        err = describe();
        if (err.Success() && state == RESULT_STATE_READY) break;
    }
    return err;
}

std::string RunBoto(const std::string& script, bool* ok) {
    // The script goes through a file so that quoting never matters.
    char path[] = "/tmp/zrso-boto-XXXXXX.py";
    int fd = mkstemps(path, 3);
    if (fd < 0) {
        if (ok) *ok = false;
        return "cannot create a temporary script";
    }
    std::string prelude =
        "import boto3, json, sys\n"
        "EP = " + std::string("'") + Endpoint() + "'\n"
        "def client(service, region='us-east-1'):\n"
        "    return boto3.client(service, region_name=region, endpoint_url=EP,\n"
        "        aws_access_key_id='" + kAccessKey + "', aws_secret_access_key='" + kSecretKey +
        "')\n";
    // While a test is audited, what this script creates counts as seeded by the test.
    const std::string seeded = emulator_audit::SeededFile();
    if (!seeded.empty()) {
        prelude += "sys.path.insert(0, '" + std::string(ZRSO_TEST_SUPPORT_DIR) +
                   "')\nimport emulator_audit\nemulator_audit.seed_hook('" + seeded + "')\n";
    }
    std::string whole = prelude + script + "\n";
    ssize_t written = write(fd, whole.data(), whole.size());
    close(fd);
    if (written != static_cast<ssize_t>(whole.size())) {
        unlink(path);
        if (ok) *ok = false;
        return "cannot write a temporary script";
    }
    std::string command = std::string("python3 ") + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (pipe) {
        std::array<char, 4096> buf;
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    }
    int status = pipe ? pclose(pipe) : -1;
    unlink(path);
    if (ok) *ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

std::string Boto(const std::string& script) {
    bool ok = false;
    std::string out = RunBoto(script, &ok);
    EXPECT_TRUE(ok) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace moto
