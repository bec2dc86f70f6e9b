#include "tools/log_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/zr_password.h"

using namespace zrsohost;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LogWriter, MasksEverySecretTheJobCarries) {
    const std::string proxyPlain = "proxy-pass-1";
    const std::string json = R"({
      "settings": {"VirtualServer": {"httpProxyPassword": "vs-proxy-pw"}},
      "arrays": {
        "a": {"id": 1, "properties": "{arrayId:a,hostUserName:AKIA1,hostPassword:pa,ss\\,word,engineName:aws}"},
        "b": {"id": 2, "properties": "{arrayId:b,hostPassword:closing-brace-pw}"}
      },
      "host": {
        "globalParams": {"SENDLOGS_HTTP_PROXY_PASSWORD": ")" +
                             ZRPassword::Encrypt(proxyPlain) + R"("},
        "httpProxy": {"password": "stored-proxy-pw"},
        "crossAccount": {"clients": [{"id": 5, "instances": [{"id": 1, "appType": 134, "secretKey": "instance-secret"}]}]}
      }
    })";
    Job job = ParseJob(json, "job.json", true);

    const std::string path = ::testing::TempDir() + "/log_writer_test.log";
    std::remove(path.c_str());
    std::string error;
    auto log = LogWriter::Open(path, error);
    ASSERT_TRUE(log) << error;
    for (const auto& s : JobSecrets(job)) log->AddSecret(s);

    // The password ends only at ",engineName:", commas and escapes included; the plug-in
    // reads it with the escape removed.
    const char* leaks[] = {"pa,ss\\,word",    "pa,ss,word",      "closing-brace-pw", "vs-proxy-pw",
                           "stored-proxy-pw", "instance-secret", "proxy-pass-1"};
    for (const char* leak : leaks) {
        log->Write("device 0", 2, "tag", std::string("key=[") + leak + "]");
    }
    log.reset();
    const std::string written = ReadAll(path);
    for (const char* leak : leaks) {
        EXPECT_EQ(std::string::npos, written.find(leak)) << leak << "\n" << written;
    }
    EXPECT_NE(std::string::npos, written.find("[2 error] device 0 tag: key=[********]"));
}

TEST(LogWriter, ShowsTheLevelOfEachLine) {
    EXPECT_EQ("0 detail", LogWriter::LevelName(0));
    EXPECT_EQ("1 progress", LogWriter::LevelName(1));
    EXPECT_EQ("2 error", LogWriter::LevelName(2));
    EXPECT_EQ("-1 debug", LogWriter::LevelName(-1));
}

TEST(LogWriter, ALogFileThatCannotBeOpenedIsAnError) {
    std::string error;
    EXPECT_FALSE(LogWriter::Open("/nonexistent/dir/x.log", error));
    EXPECT_EQ("cannot open log file /nonexistent/dir/x.log", error);
}

}  // namespace
