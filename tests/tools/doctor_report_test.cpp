#include "tools/doctor/doctor_report.h"

#include <gtest/gtest.h>

using namespace zrsohost;

namespace {

std::unique_ptr<LogWriter> Redactor(const std::vector<std::string>& secrets) {
    std::string error;
    auto log = LogWriter::Open(::testing::TempDir() + "/doctor_report_test.log", error);
    for (const auto& s : secrets) log->AddSecret(s);
    return log;
}

const std::vector<DoctorCheck> kRows = {
    {"credentials", "array acct", CheckResult::Pass,
     "keys (access key …0001): arn:aws:iam::1:user/u", ""},
    {"metadata", "instance metadata", CheckResult::Warn, "token PUT\nunanswered",
     "set HttpPutResponseHopLimit to 2"},
    {"permissions", "ec2 us-east-1", CheckResult::Fail, "denied: ec2:CreateSnapshots s3cr3tValue",
     "allow ec2:CreateSnapshots"},
};

TEST(DoctorReport, TableAlignsColumnsAndEndsWithTheCounts) {
    auto log = Redactor({"s3cr3tValue"});
    // Every cell one line, an empty fix shown as "-", secrets masked, trailing blanks cut;
    // columns count characters, not bytes ("…" is three).
    EXPECT_EQ(DoctorTable(kRows, *log),
              "CHECK        TARGET             RESULT  DETAIL                                     "
              "     FIX\n"
              "credentials  array acct         PASS    keys (access key …0001): "
              "arn:aws:iam::1:user/u  -\n"
              "metadata     instance metadata  WARN    token PUT unanswered                       "
              "     set HttpPutResponseHopLimit to 2\n"
              "permissions  ec2 us-east-1      FAIL    denied: ec2:CreateSnapshots ********       "
              "     allow ec2:CreateSnapshots\n"
              "doctor: 3 checks, 1 pass, 1 warn, 1 fail\n");
}

TEST(DoctorReport, JsonHasOneObjectPerCheckWithLowerCaseResults) {
    auto log = Redactor({"s3cr3tValue"});
    const Json doc = DoctorJson(kRows, *log);
    ASSERT_EQ(doc.size(), 1u);
    ASSERT_EQ(doc["checks"].size(), 3u);
    EXPECT_EQ(doc["checks"][0].dump(),
              R"({"check":"credentials","target":"array acct","result":"pass",)"
              R"("detail":"keys (access key …0001): arn:aws:iam::1:user/u","fix":""})");
    EXPECT_EQ(doc["checks"][1]["result"], "warn");
    // JSON keeps the text as it is (line breaks are escaped), secrets masked all the same.
    EXPECT_EQ(doc["checks"][1]["detail"], "token PUT\nunanswered");
    EXPECT_EQ(doc["checks"][2]["result"], "fail");
    EXPECT_EQ(doc["checks"][2]["detail"], "denied: ec2:CreateSnapshots ********");
    EXPECT_EQ(DoctorJson({}, *log).dump(), R"({"checks":[]})");
}

TEST(DoctorReport, ExitStatusIsOneOnlyWhenACheckFailed) {
    const DoctorCheck pass{"c", "t", CheckResult::Pass, "", ""};
    const DoctorCheck warn{"c", "t", CheckResult::Warn, "", ""};
    const DoctorCheck fail{"c", "t", CheckResult::Fail, "", ""};
    const struct {
        std::vector<DoctorCheck> rows;
        int status;
    } cases[] = {
        {{}, 0}, {{pass}, 0}, {{pass, warn, warn}, 0}, {{warn, fail, pass}, 1}, {{fail}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(DoctorExitStatus(c.rows), c.status) << c.rows.size();
}

}  // namespace
