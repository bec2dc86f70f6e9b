/*
 * Checks the state-file writer and the JSON it builds. A write atomically replaces the file,
 * leaves it readable by the owner only and leaves no temporary behind, while a failed write leaves
 * nothing. Device records carry flags as hex text and omit unset values. Text that is not UTF-8 is
 * written with replacement characters in the state and in both forms of the report.
 */
#include "tools/state_file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <fstream>
#include <memory>
#include <sstream>

#include "host/snap_constants.h"
#include "tools/log_writer.h"
#include "tools/report.h"

using namespace zrsohost;

namespace {

// Names in dir other than . and .., so a leftover temporary would show up as an extra entry.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

TEST(StateFile, ReplacesTheFileWholeAndReadableByTheOwnerOnly) {
    const std::string dir = ::testing::TempDir() + "/state_file_test";
    mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/state.json";
    {
        // Old contents longer than the new ones would leave a tail behind if the file were
        // rewritten in place rather than replaced.
        std::ofstream old(path);
        old << "old contents that are longer than the new ones";
    }
    // The file is group- and world-readable before the write, so the test sees the mode brought
    // back to 0600.
    chmod(path.c_str(), 0644);
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(path, "{}\n", error)) << error;
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ("{}\n", text.str());
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    EXPECT_EQ(std::vector<std::string>{"state.json"}, Entries(dir));  // no temporary left
}

TEST(StateFile, AFailedWriteLeavesNothing) {
    std::string error;
    // The error must name the path that could not be written.
    EXPECT_FALSE(WriteFileAtomically("/nonexistent/dir/state.json", "{}", error));
    EXPECT_NE(std::string::npos, error.find("/nonexistent/dir/state.json")) << error;

    // Renaming onto a directory fails after the temporary was written: it must be removed.
    const std::string dir = ::testing::TempDir() + "/state_file_test_dir";
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/taken").c_str(), 0700);
    EXPECT_FALSE(WriteFileAtomically(dir + "/taken", "{}", error));
    EXPECT_EQ(std::vector<std::string>{"taken"}, Entries(dir));
}

TEST(StateFile, DevicesCarryFlagsAsHexAndOnlyTheValuesTheyHave) {
    JobDevice d;
    d.sourceDevice = "/us-east-1/xvdf";
    // 0x108000000 does not fit in 32 bits and must come out as exactly this hex text.
    d.snapFlags = 0x108000000;
    d.status = 1;
    Json j = DeviceJson(d);
    EXPECT_EQ("0x108000000", j["snapFlags"]);
    EXPECT_EQ(1, j["status"]);
    // Fields never set are left out, not written as empty or zero.
    EXPECT_FALSE(j.contains("error"));
    EXPECT_FALSE(j.contains("snapUUID"));
    EXPECT_FALSE(j.contains("snapSize"));
}

// What the plug-in leaves in a record need not be UTF-8 (an AWS or proxy answer in Latin-1
// quoted in an error, an id cut inside a character): the state and the report still come out
// as valid JSON, with each stray byte replaced, never as an exception that loses the state.
TEST(StateFile, TextsThatAreNotUtf8AreWrittenWithReplacements) {
    const std::string fffd = "\xEF\xBF\xBD";
    JobDevice d;
    d.sourceDevice = "/us-east-1/xvdf";
    // The E2 82 sequence is cut before its third byte; each stray byte gets its own replacement,
    // two here.
    d.snapUUID = std::string("snap-\xE2\x82");
    d.errorCode = 62009;
    d.errorMessage = "Error [<h1>Acc\xE8s refus\xE9</h1>]";
    d.texts[ZRSO::GET_VALUE_SNAP_METADATA] = "snapUUID:\xFF;";
    Job job;
    job.document = Json::object();
    const Json state = StateDocument(job, {d});
    std::string text;
    // dump must not throw on these texts, so the state can still be written.
    ASSERT_NO_THROW(text = state.dump(2));
    const Json back = Json::parse(text);
    const Json& device = back["devices"][0];
    EXPECT_EQ(device["snapUUID"], "snap-" + fffd + fffd);
    EXPECT_EQ(device["error"]["message"], "Error [<h1>Acc" + fffd + "s refus" + fffd + "</h1>]");
    EXPECT_EQ(device["snapMetadata"], "snapUUID:" + fffd + ";");

    std::unique_ptr<LogWriter> log;
    std::string error;
    log = LogWriter::Open(::testing::TempDir() + "/utf8_report.log", error);
    ASSERT_TRUE(log) << error;
    const Json report = ReportJson("snap", {d}, 1, *log);
    ASSERT_NO_THROW(text = report.dump());
    EXPECT_EQ(Json::parse(text)["devices"][0]["snapUUID"], "snap-" + fffd + fffd);
    const std::string table = ReportTable({d}, 1, *log);
    EXPECT_NE(table.find("Acc" + fffd + "s refus" + fffd), std::string::npos) << table;
    // No raw Latin-1 byte reaches the table.
    EXPECT_EQ(table.find("\xE8"), std::string::npos);
}

}  // namespace
