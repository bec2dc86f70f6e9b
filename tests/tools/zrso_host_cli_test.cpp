// Runs the real zrso-host binary, which loads the real plug-in, the way an operator does.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// Exit status and the captured stdout and stderr of one run; -1 means the child did not exit
// normally.
struct HostRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Reads a whole file as bytes; a file that cannot be opened reads as empty.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// True when stat succeeds; used to show that a file was never created.
bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// All names in dir, including . and ..; callers only search them for a substring.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

class ZrsoHostCli : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A fresh directory per test, named after it and wiped first, so log and state files from
        // another test or an earlier run cannot be seen.
        dir_ = ::testing::TempDir() + "/zrso_host_cli_" + info->name();
        std::string cmd = "rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'";
        ASSERT_EQ(0, std::system(cmd.c_str()));
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Writes text to name in the test directory as raw bytes and returns its path, so a case can
    // pass that path as the job.
    std::string WriteJob(const std::string& name, const std::string& text) const {
        std::ofstream(Path(name), std::ios::binary) << text;
        return Path(name);
    }

    // Runs zrso-host with `args`, with no settings file and no debug log from the environment.
    HostRun Host(const std::vector<std::string>& args) const {
        // The child writes stdout and stderr to files and execs the binary with args exactly as
        // given; 127 marks a failed exec. The parent waits for it before reading both files.
        const std::string out = Path("stdout"), err = Path("stderr");
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            unsetenv("ZRSO_SETTINGS_FILE");
            unsetenv("ZRSO_DEBUG_LOG");
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(ZRSO_HOST_BINARY));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(ZRSO_HOST_BINARY, argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        HostRun r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        return r;
    }

    std::string dir_;
};

TEST_F(ZrsoHostCli, VersionPrintsThePluginVersion) {
    // The plain form prints the version and a newline; --json prints it under the key version.
    HostRun r = Host({"version"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("1.0.0\n", r.out);

    r = Host({"version", "--json"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("1.0.0", Json::parse(r.out)["version"]);
}

TEST_F(ZrsoHostCli, HelpDocumentsEveryJobField) {
    HostRun r = Host({"--help"});
    EXPECT_EQ(0, r.exitCode);
    // Each name must appear in the help text; "array" is quoted so that it cannot match inside
    // arrays.
    for (const char* field : {"settings",
                              "MediaAgent",
                              "~MediaAgent",
                              "VirtualServer",
                              "arrays",
                              "properties",
                              "globalParams",
                              "httpProxy",
                              "copyRegionMap",
                              "crossAccount",
                              "devices",
                              "sourceDevice",
                              "snapFlags",
                              "appType",
                              "\"array\"",
                              "snapUUID",
                              "snapDevice",
                              "mountHost",
                              "snapMetadata",
                              "transientMetadata",
                              "sourceSnapMetadata",
                              "cleanupMetadata",
                              "volMountPath",
                              "subclientId",
                              "snapJobId",
                              "mountJobId",
                              "copyId",
                              "--plugin",
                              "--state",
                              "--log",
                              "--json",
                              "remote-delete",
                              "doctor"}) {
        EXPECT_NE(std::string::npos, r.out.find(field)) << field;
    }
}

// The settings of the help's example are keys the plug-in reads, each in its own section; a key
// it reads from another section, or nowhere, is warned about (it would have no effect).
TEST_F(ZrsoHostCli, SettingsThatNothingReadsAreWarnedAbout) {
    const std::string help = Host({"--help"}).out;
    Json settings = Json::object();
    // Cuts each section's example object out of the help, from the first { after the section's
    // name to the first } after it, so the example must hold no nested braces. The name drops the
    // opening quote, the closing quote and the colon: "\"MediaAgent\":" is 13 characters, and the
    // 10 starting at the second are MediaAgent.
    for (const char* section : {"\"MediaAgent\":", "\"~MediaAgent\":", "\"VirtualServer\":"}) {
        const size_t at = help.find(section);
        ASSERT_NE(at, std::string::npos) << section;
        const size_t open = help.find('{', at), close = help.find('}', at);
        const std::string name(section + 1, std::strlen(section) - 3);
        settings[name] = Json::parse(help.substr(open, close - open + 1));
    }
    struct Case {
        const char* name;
        Json settings;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"the help's example", settings, {}},
        {"a key in the wrong section",
         Json{{"MediaAgent", {{"sAmazonRequestPollTimeInSec", "5"}}}},
         {"zrso-host: warning: settings.MediaAgent.sAmazonRequestPollTimeInSec is read by "
          "nothing: the plug-in reads it from \"~MediaAgent\""}},
        {"a key nothing reads",
         Json{{"~MediaAgent", {{"nAmazonPollTime", 5}}}},
         {"zrso-host: warning: settings.~MediaAgent.nAmazonPollTime is read by nothing"}},
    };
    // Each settings block goes through unprepare with no devices. Only stderr lines containing
    // warning are compared, so other messages do not matter.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job =
            WriteJob("job.json", Json{{"settings", c.settings}, {"devices", Json::array()}}.dump());
        // The warnings must come from this run even though the job lists no devices.
        HostRun r = Host({"unprepare", job, "--log", Path("log.txt")});
        std::vector<std::string> warnings;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("warning") != std::string::npos) warnings.push_back(line);
        }
        EXPECT_EQ(warnings, c.warnings) << r.err;
    }
}

TEST_F(ZrsoHostCli, AnEmptyDeviceListFailsAndTouchesNothing) {
    const std::string job = WriteJob("job.json", R"({"devices": []})");
    const std::string before = ReadAll(job);
    // Every device operation refuses an empty list with exit 1 and RESULT_FAILURE, yet still
    // writes a state whose device list is empty.
    for (const char* op : {"prepare", "snap", "postsnap", "map", "unmap", "delete", "revert",
                           "reconcile", "remote-prepare", "remote-create", "remote-delete"}) {
        // All operations share one state path, so each run must write the file anew for the check
        // below to mean anything.
        HostRun r = Host({op, job, "--log", Path("log.txt"), "--state", Path("state.json")});
        EXPECT_EQ(1, r.exitCode) << op << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.out.find("result: 1 RESULT_FAILURE")) << op;
        // No record exists, so no line can come from one.
        EXPECT_EQ(std::string::npos, ReadAll(Path("log.txt")).find("device ")) << op;
        EXPECT_TRUE(Json::parse(ReadAll(Path("state.json")))["devices"].empty()) << op;
    }
    // The job file itself is never rewritten.
    EXPECT_EQ(before, ReadAll(job));
}

// One refused command line: its args, the job text written before the run, and the message that
// stderr must begin with.
struct BadJobCase {
    const char* name;
    std::vector<std::string> args;  // "JOB" stands for the job file
    const char* job;
    const char* message;  // "JOB" stands for the job file's path
};

TEST_F(ZrsoHostCli, ABadJobExits64WithOneMessageAndCallsNothing) {
    const std::string secret = "Sup3rSecretValue";
    // About 300 KB nested 150,000 deep: a well-formed document no job needs.
    const std::string deep = std::string(150000, '[') + std::string(150000, ']');
    const std::string deepSettings =
        R"({"settings":{"MediaAgent":)" + std::string(100, '[') + std::string(100, ']') + "}}";
    // Builds n copies of [0], the path into nested arrays.
    auto indexes = [](int n) {
        std::string path;
        for (int i = 0; i < n; ++i) path += "[0]";
        return path;
    };
    // The path names the first value past 64 levels: the top-level array is level 1, and 64
    // indexes below it reach level 65.
    const std::string deepAt =
        "JOB: nested deeper than 64 levels (at (top level)" + indexes(64) + ")";
    // Here the root object is level 1, settings level 2 and the MediaAgent array level 3, so 62
    // indexes reach level 65 again.
    const std::string deepSettingsAt =
        "JOB: nested deeper than 64 levels (at settings.MediaAgent" + indexes(62) + ")";
    // The cases cover depth, duplicate keys, syntax and type errors, a missing field that an
    // operation reads, unknown operations and options, a missing job, and --state on doctor. The
    // secret cases check that neither the duplicate-key message nor the syntax error quotes the
    // password; the syntax error gives only its column.
    const std::vector<BadJobCase> cases = {
        {"nested 150,000 deep", {"prepare", "JOB"}, deep.c_str(), deepAt.c_str()},
        {"nested deep inside a section",
         {"prepare", "JOB"},
         deepSettings.c_str(),
         deepSettingsAt.c_str()},
        {"a key given twice",
         {"prepare", "JOB"},
         R"({"devices":[{"sourceDevice":"/us-east-1/xvdf","appType":33,"appType":1}]})",
         "JOB: devices[0].appType: appears twice in one object (each field may be given once)"},
        {"a secret given twice",
         {"prepare", "JOB"},
         R"({"arrays":{"a":{"id":1,"properties":"{hostPassword:Sup3rSecretValue}"},"a":{"id":2}}})",
         "JOB: arrays.a: appears twice in one object (each field may be given once)"},
        {"not JSON",
         {"prepare", "JOB"},
         "{\"devices\": [",
         "JOB: not a JSON document (syntax error at line 1, column 14)"},
        {"wrong type",
         {"prepare", "JOB"},
         R"({"devices":[{"sourceDevice":"/us-east-1/xvdf","appType":"33"}]})",
         "JOB: devices[0].appType: expected a whole number from -2147483648 to 2147483647, got "
         "text"},
        {"no source device",
         {"snap", "JOB"},
         R"({"devices":[{"appType":33}]})",
         "JOB: devices[0].sourceDevice: expected the source device name (text): this operation "
         "reads it"},
        {"secret nearby",
         {"prepare", "JOB"},
         R"({"arrays":{"a":{"id":1,"properties":"{hostPassword:Sup3rSecretValue}"}},"devices":[{"sourceDevice":"x","snapFlags":"0xG"}]})",
         "JOB: devices[0].snapFlags: expected a number or \"0x…\" text, got text"},
        {"secret at the syntax error",
         {"prepare", "JOB"},
         R"({"arrays":{"a":{"id":1,"properties":"{hostPassword:Sup3rSecretValue\q}"}}})",
         "JOB: not a JSON document (syntax error at line 1, column 69)"},
        {"unknown operation",
         {"snapshot", "JOB"},
         "{}",
         "unknown operation \"snapshot\"; expected one of: version, is-supported, prepare, "
         "unprepare, snap, postsnap, is-mapped, map, unmap, delete, revert, reconcile, "
         "remote-prepare, remote-create, remote-delete, doctor"},
        {"no job", {"prepare"}, "{}", "prepare needs a JOB.json"},
        {"doctor without a job", {"doctor"}, "{}", "doctor needs a JOB.json"},
        {"doctor writes no state",
         {"doctor", "JOB"},
         "{}",
         "--state needs an operation on devices, not doctor"},
        {"unknown option", {"prepare", "JOB", "--verbose"}, "{}", "unknown option --verbose"},
        {"missing job file",
         {"prepare", "/nonexistent/job.json"},
         "{}",
         "/nonexistent/job.json: cannot be read"},
    };
    // Each case rewrites job.json, substitutes JOB in the args and at the head of the message, and
    // always adds --log and --state.
    for (const auto& c : cases) {
        const std::string job = WriteJob("job.json", c.job);
        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(a == "JOB" ? job : a);
        args.insert(args.end(), {"--log", Path("log.txt"), "--state", Path("state.json")});
        HostRun r = Host(args);
        std::string message = c.message;
        if (message.rfind("JOB", 0) == 0) message.replace(0, 3, job);
        // A refusal exits 64, with this one message first on stderr and no report on stdout.
        EXPECT_EQ(64, r.exitCode) << c.name;
        EXPECT_EQ(0u, r.err.rfind("zrso-host: " + message + "\n", 0)) << c.name << "\n" << r.err;
        EXPECT_EQ(std::string::npos, r.err.find(secret)) << c.name;
        EXPECT_EQ("", r.out) << c.name;
        // Neither the log nor the state file may exist after a refusal, which also keeps later
        // cases from seeing a file an earlier case made.
        EXPECT_FALSE(Exists(Path("log.txt"))) << c.name;
        EXPECT_FALSE(Exists(Path("state.json"))) << c.name;
    }
}

TEST_F(ZrsoHostCli, APluginThatCannotBeLoadedIsReported) {
    const std::string job = WriteJob("job.json", R"({"devices":[]})");
    // A device operation and doctor both exit 69 when the plug-in cannot be loaded, naming the
    // path first on stderr.
    for (const char* op : {"prepare", "doctor"}) {
        HostRun r = Host({op, job, "--plugin", Path("missing.so")});
        EXPECT_EQ(69, r.exitCode) << op;
        EXPECT_EQ(0u, r.err.rfind("zrso-host: cannot load the plug-in " + Path("missing.so"), 0))
            << r.err;
        EXPECT_EQ("", r.out) << op;
    }
}

TEST_F(ZrsoHostCli, DoctorOfAJobWithoutDevicesFailsBeforeAskingAws) {
    const std::string job = WriteJob("job.json", R"({"devices":[]})");
    HostRun r = Host({"doctor", job, "--json", "--log", Path("log.txt")});
    EXPECT_EQ(1, r.exitCode) << r.err;
    // With --json the result is two checks: a plug-in check that passes and a device check on the
    // job that fails and offers a fix.
    const Json checks = Json::parse(r.out)["checks"];
    ASSERT_EQ(2u, checks.size()) << r.out;
    EXPECT_EQ("plug-in", checks[0]["check"]);
    EXPECT_EQ("pass", checks[0]["result"]);
    EXPECT_EQ(Json({{"check", "device"},
                    {"target", "job"},
                    {"result", "fail"},
                    {"detail", "the job has no devices: every operation refuses it"},
                    {"fix", "list the devices to protect under \"devices\""}}),
              checks[1]);
    EXPECT_EQ(std::string::npos, ReadAll(Path("log.txt")).find("HeaderInfo"));

    // Without --json the same checks print as a table ending in a count line.
    r = Host({"doctor", job});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.out.find("CHECK    TARGET")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("doctor: 2 checks, 1 pass, 0 warn, 1 fail\n"));
}

TEST_F(ZrsoHostCli, PrepareWithoutArrayPropertiesReports62005OnTheFirstDevice) {
    // The example job has no array properties, so preparing its first device fails with 62005 and
    // status 2.
    HostRun r = Host(
        {"prepare", ZRSO_TOOLS_EXAMPLES "/prepare-ebs.json", "--json", "--log", Path("log.txt")});
    EXPECT_EQ(1, r.exitCode) << r.err;
    Json report = Json::parse(r.out);
    EXPECT_EQ("RESULT_FAILURE", report["resultName"]);
    // Only the first device is examined; its message starts with the failing call and an opening
    // bracket for the error.
    const Json& first = report["devices"].at(0);
    EXPECT_EQ(62005, first["errorCode"]);
    EXPECT_EQ(
        0u, first["errorMessage"].get<std::string>().rfind("GetAmazonArrayInfo failed - Err[", 0));
    EXPECT_EQ(2, first["status"]);
    EXPECT_EQ("PREPARE_FAILED", first["statusName"]);
    // Log lines carry their level and their device.
    const std::string log = ReadAll(Path("log.txt"));
    EXPECT_NE(
        std::string::npos,
        log.find(
            "[2 error] device 0 zrso_prepareDevices::Amazon: GetAmazonArrayInfo failed - Err["))
        << log;

    // The same without --json: a table row and the result's name.
    r = Host({"prepare", ZRSO_TOOLS_EXAMPLES "/prepare-ebs.json"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos,
              r.out.find("0  /us-east-1/xvdf  2 PREPARE_FAILED  62005 GetAmazonArrayInfo failed"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("result: 1 RESULT_FAILURE"));
    // Without --log, progress lines reach stderr carrying their level and device index.
    EXPECT_NE(std::string::npos,
              r.err.find(
                  "[1 progress] device 0 zrso_prepareDevices::Amazon: Beginning Amazon SnapEngine"))
        << r.err;
}

TEST_F(ZrsoHostCli, OnlyTheFirstDeviceCarriesTheArrayFailure) {
    const std::string job = WriteJob("job.json", R"({"devices":[
        {"sourceDevice":"/us-east-1/xvdf","appType":33},
        {"sourceDevice":"/us-east-1/xvdg","appType":33,"status":1}]})");
    // The array failure is set on device 0 only; device 1 keeps errorCode 0 and the status the job
    // gave it.
    HostRun r = Host({"prepare", job, "--json"});
    EXPECT_EQ(1, r.exitCode);
    Json devices = Json::parse(r.out)["devices"];
    EXPECT_EQ(62005, devices[0]["errorCode"]);
    EXPECT_EQ(0, devices[1]["errorCode"]);
    EXPECT_EQ(1, devices[1]["status"]);  // left as the job gave it
}

TEST_F(ZrsoHostCli, AStateFileIsTheNextOperationsJob) {
    const std::string job = WriteJob("job.json", R"({
        "settings": {"MediaAgent": {"sAmazonRequestPollTimeInSec": "3"}},
        "devices": [{"sourceDevice": "/us-east-1/xvdf", "snapFlags": 4294967296, "appType": 33,
                     "snapJobId": 7, "snapMetadata": "snapUUID:snap-1;",
                     "cleanupMetadata": "a<<>>b", "snapUUID": "snap-1"}]})");
    // prepare fails, since the job has no array properties, but still writes the state, readable
    // by the owner only.
    HostRun first = Host({"prepare", job, "--state", Path("state.json")});
    EXPECT_EQ(1, first.exitCode) << first.err;
    struct stat st {};
    ASSERT_EQ(0, stat(Path("state.json").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    Json state = Json::parse(ReadAll(Path("state.json")));
    const Json& d = state["devices"].at(0);
    // 4294967296 is 2^32 and is written back as the text 0x100000000.
    EXPECT_EQ("0x100000000", d["snapFlags"]);
    EXPECT_EQ(33, d["appType"]);
    EXPECT_EQ(7, d["snapJobId"]);
    EXPECT_EQ("snap-1", d["snapUUID"]);
    EXPECT_EQ("snapUUID:snap-1;", d["snapMetadata"]);
    EXPECT_EQ("a<<>>b", d["cleanupMetadata"]);
    EXPECT_EQ(2, d["status"]);
    EXPECT_EQ(62005, d["error"]["code"]);
    EXPECT_EQ("3", state["settings"]["MediaAgent"]["sAmazonRequestPollTimeInSec"]);

    // The state is accepted as the next job, and its records are what the plug-in sees.
    for (const char* next : {"snap", "unprepare", "map"}) {
        // Each operation takes the state as its job: no usage error, the same source device and
        // snapshot in the report, and cleanupMetadata carried into the next state.
        HostRun r = Host({next, Path("state.json"), "--json", "--state", Path("state2.json")});
        EXPECT_NE(64, r.exitCode) << next << "\n" << r.err;
        Json report = Json::parse(r.out);
        EXPECT_EQ("/us-east-1/xvdf", report["devices"][0]["sourceDevice"]) << next;
        EXPECT_EQ("snap-1", report["devices"][0]["snapUUID"]) << next;
        Json again = Json::parse(ReadAll(Path("state2.json")));
        EXPECT_EQ("a<<>>b", again["devices"][0]["cleanupMetadata"]) << next;
    }
    // Only finished files are left: the temporaries were renamed.
    for (const auto& name : Entries(dir_)) EXPECT_EQ(std::string::npos, name.find(".tmp.")) << name;
}

TEST_F(ZrsoHostCli, IsSupportedAndIsMappedAnswerAsThePluginDoes) {
    // is-supported needs no job and prints the plug-in's answer.
    HostRun r = Host({"is-supported"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("supported (1)\n", r.out);

    const std::string job = WriteJob("job.json", R"({"devices":[{"appType":33}]})");
    // is-mapped accepts a device without sourceDevice and fails with 1 rather than 64, unlike snap
    // in the bad-job cases.
    r = Host({"is-mapped", job});
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("result: 1 RESULT_FAILURE"));
}

}  // namespace
