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

}  // namespace botocore_ref
