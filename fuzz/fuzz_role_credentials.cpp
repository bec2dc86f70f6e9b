// The instance role's credentials document (JSON) from the instance metadata service: the
// fuzzed bytes are the document, behind a well-behaved role list. The provider is asked
// directly: the client would keep the first good answer for the process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/credentials_provider_imds.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr const char* kRole = "zrso-proxy-role";
std::string g_document;

HttpResult Answer(const HttpRequest& request) {
    const std::string& url = request.url;
    if (url.find(METADATA_PATH_TOKEN) != std::string::npos) return zrsofuzz::Ok("token");
    const std::string roles = METADATA_PATH_ROLE_CREDENTIALS;
    const size_t at = url.find(roles);
    if (at != std::string::npos && at + roles.size() == url.size()) return zrsofuzz::Ok(kRole);
    return zrsofuzz::Ok(g_document);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
    zrsofuzz::AnswerAllRequests(Answer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ImdsClient imds(ImdsSettings::FromEnvironment());
    static DebugOnlyRequestLog log;
    g_document = zrsofuzz::AsText(data, size);
    InstanceRoleCredentialsProvider provider(imds, log);
    AwsCredentials credentials;
    provider.GetCredentials(0, credentials);
    return 0;
}
