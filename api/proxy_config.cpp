#include "api/proxy_config.h"

#include <openssl/crypto.h>

#include "common/array_settings.h"
#include "common/secure_wipe.h"
#include "host/fx_string.h"
#include "host/platform_info.h"
#include "host/proxy_settings.h"
#include "host/zr_password.h"

namespace {

// Global parameters of the host's proxy fall-back.
constexpr const char* kParamUseProxy = "SENDLOGS_USE_HTTP_PROXY";
constexpr const char* kParamProxySite = "SENDLOGS_HTTP_PROXY_SITE";
constexpr const char* kParamProxyPort = "SENDLOGS_HTTP_PROXY_PORT";
constexpr const char* kParamUseProxyAuth = "MGMTSERV_USE_PROXY_AUTHENTICATION";
constexpr const char* kParamProxyUser = "SENDLOGS_HTTP_PROXY_USER";
constexpr const char* kParamProxyPassword = "SENDLOGS_HTTP_PROXY_PASSWORD";
// Registry override, section "VirtualServer".
using AmazonCommonUtils::KEY_HTTP_PROXY_NAME;
using AmazonCommonUtils::KEY_HTTP_PROXY_PASSWORD;
using AmazonCommonUtils::KEY_HTTP_PROXY_PORT;
using AmazonCommonUtils::KEY_HTTP_PROXY_USER;
// A proxy host that means "no proxy" from whichever source it comes.
constexpr const char* kNoProxyAddress = "0.0.0.0";
constexpr size_t kPasswordBufferSize = 1024;

std::string Decrypted(const std::string& stored) {
    char plain[kPasswordBufferSize] = {0};
    ZRPassword::Decrypt(stored, plain, sizeof plain);
    std::string password = plain;
    OPENSSL_cleanse(plain, sizeof plain);
    return password;
}

}  // namespace

ProxyConfig::~ProxyConfig() {
    AmazonCommonUtils::SecureWipe(password);
}

namespace AmazonProxy {

ProxyConfig Discover(RequestLog& log, const char* fn) {
    ProxyConfig p;

    unsigned long clientId = 0;
    if (!ZRClient::LookupClientId(ZRClient::PhysicalMachineName(), clientId)) {
        log.Logf(fn, 1, "%s", "Error during client lookup.");
        clientId = 0;
    }
    log.Logf(fn, 0, "get http settings for clientid [%lu]", clientId);

    HTTPProxySettingsRecord settings;
    std::string errorText;
    bool serviceFailed = false;
    if (clientId != 0) {
        serviceFailed =
            !HTTPProxySettingsHelper::GetHTTPProxySettings(clientId, settings, errorText);
        if (serviceFailed || !errorText.empty()) {
            serviceFailed = true;
            log.Logf(fn, 1, "Error fetching HTTP Proxy [%s]", errorText.c_str());
        }
    }
    p.useProxy = -1;
    p.useProxyAuth = -1;

    if (serviceFailed) {
        if (!ZRGlobalParam::GetInt(kParamUseProxy, p.useProxy)) {
            log.Logf(fn, 1, "%s", "Error fetching HTTP Proxy");
            p.useProxy = -1;
        }
        if (p.useProxy > 0) {
            log.Logf(fn, 1, "%s", "Using HTTP Proxy");
            if (!ZRGlobalParam::Get(kParamProxySite, p.host)) {
                log.Logf(fn, 1, "%s",
                         "Could not get HTTP Proxy Name. Proceeding without http proxy.");
                p.useProxy = -1;
            }
            if (p.useProxy >= 1 && !ZRGlobalParam::Get(kParamProxyPort, p.port)) {
                log.Logf(fn, 1, "%s",
                         "Could not get HTTP Proxy port. Proceeding without http proxy.");
                p.useProxy = -1;
            }
            if (p.useProxy >= 1 && p.host == kNoProxyAddress) {
                log.Logf(fn, 1, "%s",
                         "HTTP Proxy Name is pointing to 0.0.0.0. Proceeding without http proxy.");
                p.useProxy = -1;
            }
            if (p.useProxy >= 1 && !ZRGlobalParam::GetInt(kParamUseProxyAuth, p.useProxyAuth)) {
                log.Logf(fn, 1, "%s", "Error fetching HTTP Proxy Authentication parameters");
                p.useProxyAuth = -1;
            }
            log.Logf(fn, 1, "HTTP Proxy [%s]:[%s]", p.host.c_str(), p.port.c_str());
        }
        if (p.useProxyAuth > 0) {
            log.Logf(fn, 1, "%s", "Using HTTP Proxy Authentication parameters");
            if (!ZRGlobalParam::Get(kParamProxyUser, p.user)) {
                log.Logf(fn, 1, "%s", "Error fetching HTTP Proxy Authentication user Name");
                p.useProxyAuth = -1;
            }
            if (p.useProxyAuth >= 1 && !ZRGlobalParam::Get(kParamProxyPassword, p.passwordStored)) {
                log.Logf(fn, 1, "%s", "Error fetching HTTP Proxy Authentication user password");
                p.useProxyAuth = -1;
            }
            if (p.useProxyAuth >= 1) {
                if (p.user.empty() || p.passwordStored.empty()) {
                    log.Logf(fn, 1, "User name/pwd is empty. Trying without authentication. [%s]",
                             p.user.c_str());
                    p.useProxyAuth = -1;
                } else {
                    p.password = Decrypted(p.passwordStored);
                }
            }
        }
    } else if (settings.hasProxyHost && settings.enabled) {
        if (settings.host == kNoProxyAddress) {
            log.Logf(fn, 1, "%s",
                     "HTTP Proxy Name is pointing to 0.0.0.0. Proceeding without http proxy.");
        } else {
            p.useProxy = 1;
            p.host = settings.host;
            p.port = FXString::Format("%d", settings.port);
        }
        if (p.useProxy >= 1 && settings.useAuthentication) {
            if (settings.user.empty() || settings.passwordStored.empty()) {
                log.Logf(fn, 1,
                         "User name/pwd is empty. Trying without http proxy authentication. [%s]",
                         settings.user.c_str());
                p.user.clear();
                p.passwordStored.clear();
            } else {
                p.user = settings.user;
                p.passwordStored = settings.passwordStored;
                p.password = Decrypted(p.passwordStored);
                p.useProxyAuth = 1;
            }
        }
        // Excluded hosts (VPC endpoints, internal names) bypass any proxy, whether it asks for
        // credentials or not.
        if (p.useProxy >= 1 && !settings.exclusionList.empty()) {
            p.noProxyHosts += "," + settings.exclusionList;
        }
    }

    // The registry override replaces whatever came before.
    ZRPlatformInfo& registry = ZRPlatformInfo::Instance();
    const char* section = AmazonCommonUtils::SETTINGS_SECTION_LIST;
    std::string name;
    if (registry.getString(section, KEY_HTTP_PROXY_NAME, name)) {
        p.host = name;
        p.port.clear();
        p.user.clear();
        p.passwordStored.clear();
        AmazonCommonUtils::SecureWipe(p.password);
        p.useProxyAuth = -1;
        int port = 0;
        if (registry.getRegInt(section, KEY_HTTP_PROXY_PORT, port) && port != 0) {
            p.port = FXString::Format("%u", static_cast<unsigned>(port));
        }
        registry.getString(section, KEY_HTTP_PROXY_USER, p.user);
        registry.getString(section, KEY_HTTP_PROXY_PASSWORD, p.password);
        if (p.host.empty() || p.host == kNoProxyAddress) {
            p.host.clear();
            p.port.clear();
            p.user.clear();
            p.passwordStored.clear();
            AmazonCommonUtils::SecureWipe(p.password);
            p.useProxy = -1;
            p.useProxyAuth = -1;
            log.Logf(fn, 0, "%s", "Registry key is set to disable HTTP proxy settings.");
        }
        if (!p.host.empty()) p.useProxy = 1;
        if (!p.user.empty()) p.useProxyAuth = 1;
    }
    return p;
}

}  // namespace AmazonProxy
