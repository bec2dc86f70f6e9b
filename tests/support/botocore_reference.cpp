#include "tests/support/botocore_reference.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace botocore_ref {

namespace {

// `script`'s output for `text` from the run's reference server (reference_server.py, started
// by ctest for the unit tests); false when no server answers.
bool AskServer(const std::string& script, const std::string& text, std::string& out) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = ZRSO_REFERENCE_SOCKET;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    std::string answer;
    bool sent = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    const std::string request = nlohmann::json{{"script", script}, {"input", text}}.dump();
    for (size_t at = 0; sent && at < request.size();) {
        const ssize_t n = write(fd, request.data() + at, request.size() - at);
        sent = n > 0;
        if (sent) at += static_cast<size_t>(n);
    }
    if (sent) {
        shutdown(fd, SHUT_WR);
        std::array<char, 65536> buffer;
        ssize_t n;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) answer.append(buffer.data(), n);
    }
    close(fd);
    const nlohmann::json reply = nlohmann::json::parse(answer, nullptr, false);
    if (!reply.is_object() || !reply.contains("ok")) return false;
    out = reply["ok"].get<bool>() ? reply["output"].get<std::string>() : std::string();
    return true;
}

}  // namespace

nlohmann::json Run(const std::string& script, const nlohmann::json& input) {
    // Invalid UTF-8 is written replaced: the comparison then fails, as it should.
    const std::string text =
        input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string served;
    if (AskServer(script, text, served)) return nlohmann::json::parse(served, nullptr, false);

    char path[] = "/tmp/zrso_reference_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return nlohmann::json::value_t::discarded;
    close(fd);
    std::ofstream(path) << text;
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
