// `zrso-host restore-test` through the real binary and plug-in: the exit statuses an operator's
// script relies on when nothing can be restored (usage 64, plug-in or AWS unreachable 69).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Exit status and captured output of one run; exitCode stays -1 when the child did not exit
// normally.
struct HostRun {
    int exitCode = -1;
    std::string out, err;
};

// Reads a whole file as bytes; a file that cannot be opened reads as an empty string, which is how
// the tests compare stdout or a log against nothing.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class RestoreTestCli : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own directory named after it, wiped and recreated through the shell,
        // so files from another test or an earlier run cannot be seen.
        dir_ = ::testing::TempDir() + "/restore_test_cli_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(0, std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str()));
        state_ = dir_ + "/state.json";
        // One RDS snapshot of an account given by keys: no instance metadata is needed.
        std::ofstream(state_) << R"({
  "arrays": {"acct": {"id": 7, "properties":
    "{hostid:3,arrayId:7,hostUserName:AKIDCLITEST000000001,hostPassword:cliTestSecret/000000000000000000000000,engineName:Amazon,hostOption:0}"}},
  "devices": [{"sourceDevice": "/us-east-1/db", "snapFlags": "0x80000000", "array": "acct",
               "snapUUID": "db-snap-1",
               "snapMetadata": "sourceRegion:us-east-1;targetRegion:us-east-1;snapUUID:db-snap-1;"}]
})";
    }

    // zrso-host restore-test `args`, every AWS endpoint pointed at `endpoint` when given.
    HostRun Host(const std::vector<std::string>& args, const std::string& endpoint = "") const {
        const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
        // The child sends stdout and stderr to files in the test directory and clears the
        // settings, debug-log and per-service endpoint variables, so that only AWS_ENDPOINT_URL
        // can steer it. It then execs the binary with restore-test placed first; 127 marks a
        // failed exec.
        pid_t pid = fork();
        if (pid == 0) {
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            unsetenv("ZRSO_SETTINGS_FILE");
            unsetenv("ZRSO_DEBUG_LOG");
            for (const char* v : {"AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL_RDS",
                                  "AWS_ENDPOINT_URL_EC2", "AWS_ENDPOINT_URL_IAM"}) {
                unsetenv(v);
            }
            if (!endpoint.empty()) setenv("AWS_ENDPOINT_URL", endpoint.c_str(), 1);
            std::vector<char*> argv = {const_cast<char*>(ZRSO_HOST_BINARY),
                                       const_cast<char*>("restore-test")};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(ZRSO_HOST_BINARY, argv.data());
            _exit(127);
        }
        int status = 0;
        // Waits for the child so both capture files are complete before they are read.
        waitpid(pid, &status, 0);
        return HostRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
    }

    std::string dir_, state_;
};

TEST_F(RestoreTestCli, NothingToRestoreIsAUsageError) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{}, "needs a STATE file"},
        {{"/no/such/state.json"}, "/no/such/state.json"},
        {{"STATE", "--devices", "/us-east-1/other"}, "no device \"/us-east-1/other\""},
        {{"STATE", "--sample", "0"}, "--sample"},
        {{"STATE", "--bogus"}, "unknown option --bogus"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        // STATE in a case stands for this test's state file, whose path differs per test
        // directory.
        for (const auto& a : c.args) args.push_back(a == "STATE" ? state_ : a);
        HostRun r = Host(args);
        // Every refusal must exit 64, name its cause on stderr and print no report.
        EXPECT_EQ(r.exitCode, 64) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(RestoreTestCli, UnreachablePluginOrAwsIs69) {
    // A --plugin path that does not exist exits 69.
    HostRun noPlugin = Host({state_, "--plugin", dir_ + "/missing.so"});
    EXPECT_EQ(noPlugin.exitCode, 69) << noPlugin.err;
    // Nothing listens on port 1: no AWS answer, nothing restored, no report.
    HostRun noAws = Host({state_, "--log", dir_ + "/log"}, "http://127.0.0.1:1");
    EXPECT_EQ(noAws.exitCode, 69) << noAws.err;
    EXPECT_EQ(noAws.out, "");
    // The log must not contain the secret from the array's properties in the state file, even
    // though the run fails.
    EXPECT_EQ(ReadAll(dir_ + "/log").find("cliTestSecret"), std::string::npos);
}

TEST_F(RestoreTestCli, HelpNamesEveryOption) {
    // --help exits 0, and its text names every option plus the p50 and p95 figures of the report.
    HostRun r = Host({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* option : {"--plugin", "--devices", "--sample", "--rto", "--keep-failed",
                               "--device-dir", "--hook", "--json", "p50", "p95"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
}

}  // namespace
