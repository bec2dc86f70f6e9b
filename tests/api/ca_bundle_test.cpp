// AWS_CA_BUNDLE over real libcurl and a loopback HTTPS server whose certificate no system
// store trusts: the named file is the trust store, as the AWS SDKs and CLI use it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "api/zr_lib_curl.h"
#include "tests/support/python_server.h"

namespace {

constexpr const char* kVariable = "AWS_CA_BUNDLE";

// One GET through the plug-in's libcurl sender; true when an answer came back.
bool Get(const std::string& url, std::string& error) {
    ZRLibCurl curl;
    curl.ZRLibCurlInit(nullptr, true, false, nullptr);
    const bool delivered =
        curl.ZRLibCurlSendHttpReq(ZR_HTTP_GET, url.c_str(), nullptr, 0, false, nullptr);
    error = curl.LastError();
    return delivered && curl.GetHttpStatus() == 200;
}

TEST(CaBundle, TheNamedFileIsTheTrustStore) {
    char pattern[] = "/tmp/zrso-ca-bundle-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    PythonServer server(ZRSO_TLS_SERVER, {"--cert-dir", dir}, dir);
    ASSERT_FALSE(server.Port().empty());
    const std::string url = "https://127.0.0.1:" + server.Port() + "/";
    const char* previous = std::getenv(kVariable);
    const std::string saved = previous ? previous : "";

    struct Case {
        const char* name;
        std::string bundle;  // empty: unset
        bool answered;
    };
    const Case cases[] = {
        {"no bundle: the system's store does not know the server", "", false},
        {"the server's CA file", dir + "/cert.pem", true},
        {"a file that is not there: no fall-back to the system's store", dir + "/none.pem", false},
    };
    for (const Case& c : cases) {
        if (c.bundle.empty()) {
            unsetenv(kVariable);
        } else {
            setenv(kVariable, c.bundle.c_str(), 1);
        }
        std::string error;
        EXPECT_EQ(Get(url, error), c.answered) << c.name << ": " << error;
    }
    if (previous) {
        setenv(kVariable, saved.c_str(), 1);
    } else {
        unsetenv(kVariable);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
