// Links the emulator audit into a test program: after every test that ran against the
// emulator, whatever the plug-in left there must be held by one of the test's device
// records in a success status (tests/support/emulator_audit.py). A test that did not run
// (skipped, no emulator) is not audited. Requests the bridges found outside AWS's service
// models (tests/support/realism.py, feature "model") fail the test that sent them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/emulator_audit.h"
#include "tests/support/moto_env.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the audit script; its output, and whether it exited with 0.
std::string RunAudit(const std::string& arguments, bool& ok) {
    const std::string command = "python3 '" + std::string(ZRSO_TEST_SUPPORT_DIR) +
                                "/emulator_audit.py' " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (pipe) {
        std::array<char, 4096> buf;
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    }
    const int status = pipe ? pclose(pipe) : -1;
    ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

class AuditListener : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo&) override {
        std::ofstream(ViolationsFile(), std::ios::trunc);
        endpoint_ = moto::Endpoint();
        if (endpoint_.empty()) return;
        dir_ = std::string(ZRSO_MOTO_DIR) + "/audit";
        mkdir(ZRSO_MOTO_DIR, 0755);
        mkdir(dir_.c_str(), 0755);
        const std::string baseline = dir_ + "/baseline.json";
        std::remove(baseline.c_str());
        // The inventory the previous audit left is this test's baseline when it was taken
        // of the same emulator; it is consumed, so a test that died leaves none behind.
        const std::string saved = dir_ + "/inventory.json", savedKey = dir_ + "/inventory.key";
        const bool reuse =
            ReadAll(savedKey) == Key() && std::rename(saved.c_str(), baseline.c_str()) == 0;
        std::remove(savedKey.c_str());
        if (!reuse) {
            bool ok = false;
            const std::string out =
                RunAudit("inventory --endpoint '" + endpoint_ + "' --out '" + baseline + "'", ok);
            if (!ok) {
                ADD_FAILURE() << "emulator audit: no inventory before the test\n" << out;
                endpoint_.clear();
                return;
            }
        }
        const std::string seeded = dir_ + "/seeded.txt";
        std::remove(seeded.c_str());
        emulator_audit::SetSeededFile(seeded);
        emulator_audit::Collect(true);
    }

    void OnTestEnd(const ::testing::TestInfo& test) override {
        const std::string violations = ReadAll(ViolationsFile());
        if (!violations.empty()) {
            ADD_FAILURE() << "requests AWS would refuse (botocore's service model):\n"
                          << violations;
        }
        if (endpoint_.empty()) return;
        const nlohmann::json records = emulator_audit::CollectedRecords();
        emulator_audit::Collect(false);
        const std::string seeded = emulator_audit::SeededFile();
        emulator_audit::SetSeededFile("");
        if (test.result()->Skipped()) return;

        const std::string recordsFile = dir_ + "/records.json";
        std::ofstream(recordsFile) << records.dump();
        bool ok = false;
        const std::string saved = dir_ + "/inventory.json";
        const std::string out =
            RunAudit("check --endpoint '" + endpoint_ + "' --baseline '" + dir_ +
                         "/baseline.json' --seeded '" + seeded + "' --records '" + recordsFile +
                         "' --after-out '" + saved + "'",
                     ok);
        std::ofstream(dir_ + "/inventory.key") << Key();
        if (!ok) {
            ADD_FAILURE() << "emulator audit: the test left resources nobody holds (rule: "
                             "handed to the host or removed)\n"
                          << out;
        }
    }

    // Where the bridges this process starts note model violations (they inherit it).
    static std::string ViolationsFile() {
        const char* path = std::getenv("ZRSO_MODEL_VIOLATIONS");
        return path ? path : "";
    }

  private:
    // Names the emulator the inventory was taken of: its address and its process.
    std::string Key() const {
        return endpoint_ + " " + ReadAll(std::string(ZRSO_MOTO_DIR) + "/pid");
    }

    std::string endpoint_;
    std::string dir_;
};

// Registered before main runs; placed ahead of the result printer so that a failure the
// audit adds is printed with its test.
const bool kRegistered = [] {
    if (!std::getenv("ZRSO_MODEL_VIOLATIONS")) {
        mkdir(ZRSO_MOTO_DIR, 0755);
        const std::string path =
            std::string(ZRSO_MOTO_DIR) + "/model-violations-" + std::to_string(getpid()) + ".txt";
        setenv("ZRSO_MODEL_VIOLATIONS", path.c_str(), 1);
    }
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    ::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new AuditListener);
    if (printer) listeners.Append(printer);
    return true;
}();

}  // namespace
