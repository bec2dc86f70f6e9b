#include "tests/support/botocore_reference.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace botocore_ref {

nlohmann::json Run(const std::string& script, const nlohmann::json& input) {
    char path[] = "/tmp/zrso_reference_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return nlohmann::json::value_t::discarded;
    close(fd);
    // Invalid UTF-8 is written replaced: the comparison then fails, as it should.
    std::ofstream(path) << input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string command =
        std::string("python3 ") + ZRSO_TEST_SUPPORT_DIR + "/" + script + " < " + path;
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        size_t n;
        while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
        if (pclose(pipe) != 0) out.clear();
    }
    std::remove(path);
    return nlohmann::json::parse(out, nullptr, false);
}

void RequestCheck::Note(const std::string& query) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    queries_.emplace_back(test ? std::string(test->test_suite_name()) + "." + test->name() : "",
                          query);
}

void RequestCheck::TearDown() {
    if (queries_.empty()) return;
    nlohmann::json input = nlohmann::json::array();
    for (const auto& [test, query] : queries_) {
        input.push_back({{"service", service_}, {"query", query}});
    }
    const nlohmann::json out = Run("request_reference.py", input);
    ASSERT_TRUE(out.is_array() && out.size() == queries_.size())
        << "python3 with botocore is needed to check the requests against AWS's models";
    for (size_t i = 0; i < queries_.size(); ++i) {
        const nlohmann::json& answer = out[i];
        if (!answer["violation"].is_null()) {
            ADD_FAILURE() << queries_[i].first
                          << ": a request AWS refuses: " << answer["violation"].get<std::string>()
                          << "\n"
                          << queries_[i].second;
        } else if (!answer["differences"].empty()) {
            ADD_FAILURE() << queries_[i].first
                          << ": botocore writes it otherwise: " << answer["differences"].dump()
                          << "\n"
                          << queries_[i].second;
        }
    }
}

}  // namespace botocore_ref
