#pragma once
// Which HTTP proxy the requests go through, found from the host's settings: its proxy
// settings service (for this machine's client), its global parameters when that service
// fails, and the "VirtualServer" registry override over both. "0.0.0.0" from any source means
// no proxy.

#include <string>

#include "api/request_log.h"

// The instance metadata service's address; requests to it never go through a proxy.
constexpr const char* AMAZON_METADATA_SERVICE_ADDRESS = "169.254.169.254";

struct ProxyConfig {
    ProxyConfig() = default;
    ProxyConfig(const ProxyConfig&) = default;
    ProxyConfig& operator=(const ProxyConfig&) = default;
    ~ProxyConfig();

    int useProxy = -1;      // 1: use the proxy
    int useProxyAuth = -1;  // 1: send the proxy credentials
    std::string host;
    std::string port;
    std::string user;
    std::string passwordStored;  // as the host stores it
    std::string password;        // usable form
    // Comma-separated hosts that bypass the proxy; the metadata service always does.
    std::string noProxyHosts = AMAZON_METADATA_SERVICE_ADDRESS;
};

namespace AmazonProxy {

// Reads the host's settings in their order of precedence; every step is logged through `log`
// under the name `function`.
ProxyConfig Discover(RequestLog& log, const char* function);

}  // namespace AmazonProxy
