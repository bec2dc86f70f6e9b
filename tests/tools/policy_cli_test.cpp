// `zrso-host policy` as an operator runs it: the documents it prints and its exit statuses.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Outcome of one run of the tool: what it wrote to standard output and its exit code. exitCode
// stays -1 when popen fails or when the child did not exit normally.
struct PolicyRun {
    int exitCode = -1;
    std::string out;
};

// The shell runs the command line built here, so args splits on spaces into separate arguments.
// Standard error goes to /dev/null, which leaves out holding only what the tool prints on standard
// output.
PolicyRun RunPolicy(const std::string& args) {
    PolicyRun r;
    const std::string command = std::string(ZRSO_HOST_BINARY) + " policy " + args + " 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        size_t n;
        // Reads in 4096-byte chunks until fread returns 0, so output of any length is kept whole.
        while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            r.out.append(buffer.data(), n);
        const int status = pclose(pipe);
        // pclose gives a wait status. Only a normal exit yields a code; death by a signal becomes
        // -1, which no test expects.
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

// Both tests write the same "job.json" path with the same text, so running them in either order
// leaves the same file.
std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + "/policy_cli_" + name;
    std::ofstream(path) << text;
    return path;
}

const char kJob[] = R"({
  "arrays": {"acct": {"id": 7, "properties": "{hostid:3,arrayId:7,hostUserName:AKIAEXAMPLE,hostPassword:x}"}},
  "devices": [
    {"sourceDevice": "/us-east-1/xvdf", "snapFlags": "0x100000000", "array": "acct"},
    {"sourceDevice": "/us-east-1/orders", "snapFlags": "0x80000000", "array": "acct"}
  ]
})";

TEST(PolicyCli, PrintsTheDocumentsAsJsonOrText) {
    const std::string job = WriteFile("job.json", kJob);
    PolicyRun json = RunPolicy(job + " --json");
    ASSERT_EQ(json.exitCode, 0) << json.out;
    // With exceptions turned off, bad output parses to a discarded value, and the assertion below
    // then prints the output instead of throwing.
    const auto doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << json.out;
    ASSERT_EQ(doc["policies"].size(), 1u);
    EXPECT_EQ(doc["policies"][0]["policy"]["Version"], "2012-10-17");
    EXPECT_EQ(doc["policies"][0]["policy"].dump().find("RevertReplacesSourceVolume"),
              std::string::npos);

    // Naming operations replaces the default set: with only prepare and revert, no snapshot
    // deletion is allowed.
    PolicyRun revert = RunPolicy(job + " --operations prepare,revert --json");
    ASSERT_EQ(revert.exitCode, 0);
    EXPECT_NE(revert.out.find("RevertReplacesSourceVolume"), std::string::npos);
    EXPECT_EQ(revert.out.find("ec2:DeleteSnapshot"), std::string::npos) << "delete not asked for";

    // The text form: each document is a policy to paste as it stands.
    PolicyRun text = RunPolicy(job);
    ASSERT_EQ(text.exitCode, 0);
    const size_t brace = text.out.find('{');
    ASSERT_NE(brace, std::string::npos);
    // rfind from position 0 tests only the prefix: the text form must begin with this header line.
    EXPECT_EQ(text.out.rfind("# policy 1 of 1: attach to ", 0), 0u) << text.out;
    // Everything from the first brace onward must be exactly the policy the --json form prints, so
    // the header holds no brace.
    const auto pasted = nlohmann::json::parse(text.out.substr(brace), nullptr, false);
    EXPECT_EQ(pasted, doc["policies"][0]["policy"]);
}

TEST(PolicyCli, UsageErrorsExit64) {
    const std::string job = WriteFile("job.json", kJob);
    const std::string broken = WriteFile("broken.json", R"({"devices": [{"snapFlags": 1}]})");
    // Each case must exit with 64 and print nothing: no job, an unknown operation, --operations
    // with no value, an unknown flag, two job files, a job whose snapFlags is a number, and a
    // missing file.
    for (const std::string& args :
         {std::string(""), job + " --operations snap,backup", job + " --operations",
          job + " --frobnicate", job + " " + job, broken, std::string("/nonexistent/job.json")}) {
        SCOPED_TRACE(args);
        PolicyRun r = RunPolicy(args);
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

}  // namespace
