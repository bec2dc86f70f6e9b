#include "api/endpoint_override.h"

#include <cctype>
#include <cstdlib>

namespace AmazonEndpoints {
namespace {

constexpr const char* kGlobalOverride = "AWS_ENDPOINT_URL";
constexpr const char* kServiceOverridePrefix = "AWS_ENDPOINT_URL_";
constexpr const char* kMetadataOverride = "AWS_EC2_METADATA_SERVICE_ENDPOINT";
constexpr const char* kDefaultMetadataEndpoint = "http://169.254.169.254";
// Services whose host names may be redirected, by the first label of their host.
const char* const kOverridableServices[] = {"ec2", "rds", "redshift", "sts", "iam", "kms"};
const char* const kAwsDomains[] = {".amazonaws.com", ".amazonaws.com.cn"};

std::string Env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
}

std::string WithoutTrailingSlash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsAwsHost(const std::string& host) {
    for (const char* domain : kAwsDomains) {
        if (EndsWith(host, domain)) return true;
    }
    return false;
}

}  // namespace

std::string HostOf(const std::string& url) {
    size_t scheme = url.find("://");
    size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", begin);
    return url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string ApplyOverride(const std::string& endpointURL) {
    std::string host = HostOf(endpointURL);
    if (!IsAwsHost(host)) return endpointURL;
    std::string service = host.substr(0, host.find('.'));
    for (const char* known : kOverridableServices) {
        if (service != known) continue;
        std::string upper;
        for (char c : service)
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string specific = Env(kServiceOverridePrefix + upper);
        if (!specific.empty()) return WithoutTrailingSlash(specific);
        break;
    }
    std::string global = Env(kGlobalOverride);
    return global.empty() ? endpointURL : WithoutTrailingSlash(global);
}

std::string MetadataServiceEndpoint() {
    std::string value = Env(kMetadataOverride);
    return value.empty() ? kDefaultMetadataEndpoint : WithoutTrailingSlash(value);
}

}  // namespace AmazonEndpoints
