// HTTP side of AmazonAPIBase: proxy discovery, the per-request client, one GET with the
// signature headers, repetition on throttling, percent-encoding.

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstring>
#include <memory>

#include "api/amazon_api_base.h"
#include "api/endpoint_override.h"
#include "api/zr_lib_curl.h"
#include "common/array_settings.h"
#include "common/snap_metadata.h"
#include "host/fx_string.h"
#include "host/nu_sleep.h"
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
constexpr const char* kRegProxyName = "httpProxyName";
constexpr const char* kRegProxyPort = "httpProxyPort";
constexpr const char* kRegProxyUser = "httpProxyUser";
constexpr const char* kRegProxyPassword = "httpProxyPassword";
// A proxy host that means "no proxy" from whichever source it comes.
constexpr const char* kNoProxyAddress = "0.0.0.0";
constexpr size_t kPasswordBufferSize = 1024;

constexpr const char* kContentTypeHeader = "Content-Type: application/xml";
constexpr const char* kErrorCodePaths[] = {"./Response/Errors/Error/Code",
                                           "./ErrorResponse/Error/Code"};

// Unreserved bytes of RFC 3986; the whole-query encoder also keeps its separators and escapes.
constexpr const char* kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
constexpr const char* kQueryKept = "&=%";

struct EncodeTable {
    bool keep[256] = {};
    explicit EncodeTable(bool query) {
        for (const char* p = kUnreserved; *p; ++p) keep[static_cast<unsigned char>(*p)] = true;
        if (query) {
            for (const char* p = kQueryKept; *p; ++p) keep[static_cast<unsigned char>(*p)] = true;
        }
    }
};

void Encode(std::string& text, const EncodeTable& table) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t extra = 0;
    for (unsigned char c : text) extra += table.keep[c] ? 0 : 2;
    if (extra == 0) return;
    std::string out;
    out.reserve(text.size() + extra);
    for (unsigned char c : text) {
        if (table.keep[c]) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    text.swap(out);
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

int AmazonAPIBase::URLEncode3986(std::string& text) {
    static const EncodeTable table(true);
    Encode(text, table);
    return 0;
}

int AmazonAPIBase::URLEncode3986Pure(std::string& text) {
    static const EncodeTable table(false);
    Encode(text, table);
    return 0;
}

bool AmazonAPIBase::GetHTTPProxySettings() {
    // Runs from Init, usually before a logger is set: the lines then go to the debug log.
    const char* const fn = __PRETTY_FUNCTION__;
    auto log = [this, fn](int level, const char* format, auto... args) {
        if (Logging()) {
            LogLine(fn, level, format, args...);
        } else {
            DebugLine(fn, level, format, args...);
        }
    };

    unsigned long clientId = 0;
    if (!ZRClient::LookupClientId(ZRClient::PhysicalMachineName(), clientId)) {
        log(1, "%s", "Error during client lookup.");
        clientId = 0;
    }
    log(0, "get http settings for clientid [%lu]", clientId);

    HTTPProxySettingsRecord settings;
    std::string errorText;
    bool serviceFailed = false;
    if (clientId != 0) {
        serviceFailed =
            !HTTPProxySettingsHelper::GetHTTPProxySettings(clientId, settings, errorText);
        if (serviceFailed || !errorText.empty()) {
            serviceFailed = true;
            log(1, "Error fetching HTTP Proxy [%s]", errorText.c_str());
        }
    }
    useProxy = -1;
    useProxyAuth = -1;

    if (serviceFailed) {
        if (!ZRGlobalParam::GetInt(kParamUseProxy, useProxy)) {
            log(1, "%s", "Error fetching HTTP Proxy");
            useProxy = -1;
        }
        if (useProxy > 0) {
            log(1, "%s", "Using HTTP Proxy");
            if (!ZRGlobalParam::Get(kParamProxySite, proxyHost)) {
                log(1, "%s", "Could not get HTTP Proxy Name. Proceeding without http proxy.");
                useProxy = -1;
            }
            if (useProxy >= 1 && !ZRGlobalParam::Get(kParamProxyPort, proxyPort)) {
                log(1, "%s", "Could not get HTTP Proxy port. Proceeding without http proxy.");
                useProxy = -1;
            }
            if (useProxy >= 1 && proxyHost == kNoProxyAddress) {
                log(1, "%s",
                    "HTTP Proxy Name is pointing to 0.0.0.0. Proceeding without http proxy.");
                useProxy = -1;
            }
            if (useProxy >= 1 && !ZRGlobalParam::GetInt(kParamUseProxyAuth, useProxyAuth)) {
                log(1, "%s", "Error fetching HTTP Proxy Authentication parameters");
                useProxyAuth = -1;
            }
            log(1, "HTTP Proxy [%s]:[%s]", proxyHost.c_str(), proxyPort.c_str());
        }
        if (useProxyAuth > 0) {
            log(1, "%s", "Using HTTP Proxy Authentication parameters");
            if (!ZRGlobalParam::Get(kParamProxyUser, proxyUser)) {
                log(1, "%s", "Error fetching HTTP Proxy Authentication user Name");
                useProxyAuth = -1;
            }
            if (useProxyAuth >= 1 &&
                !ZRGlobalParam::Get(kParamProxyPassword, proxyPasswordStored)) {
                log(1, "%s", "Error fetching HTTP Proxy Authentication user password");
                useProxyAuth = -1;
            }
            if (useProxyAuth >= 1) {
                if (proxyUser.empty() || proxyPasswordStored.empty()) {
                    log(1, "User name/pwd is empty. Trying without authentication. [%s]",
                        proxyUser.c_str());
                    useProxyAuth = -1;
                } else {
                    char plain[kPasswordBufferSize] = {0};
                    ZRPassword::Decrypt(proxyPasswordStored, plain, sizeof plain);
                    proxyPassword = plain;
                    OPENSSL_cleanse(plain, sizeof plain);
                }
            }
        }
    } else if (settings.hasProxyHost && settings.enabled) {
        if (settings.host == kNoProxyAddress) {
            log(1, "%s", "HTTP Proxy Name is pointing to 0.0.0.0. Proceeding without http proxy.");
        } else {
            useProxy = 1;
            proxyHost = settings.host;
            proxyPort = FXString::Format("%d", settings.port);
        }
        if (useProxy >= 1 && settings.useAuthentication) {
            if (settings.user.empty() || settings.passwordStored.empty()) {
                log(1, "User name/pwd is empty. Trying without http proxy authentication. [%s]",
                    settings.user.c_str());
                proxyUser.clear();
                proxyPasswordStored.clear();
            } else {
                proxyUser = settings.user;
                proxyPasswordStored = settings.passwordStored;
                char plain[kPasswordBufferSize] = {0};
                ZRPassword::Decrypt(proxyPasswordStored, plain, sizeof plain);
                proxyPassword = plain;
                OPENSSL_cleanse(plain, sizeof plain);
                useProxyAuth = 1;
            }
            if (!settings.exclusionList.empty()) noProxyHosts += "," + settings.exclusionList;
        }
    }

    // The registry override replaces whatever came before.
    ZRPlatformInfo& registry = ZRPlatformInfo::Instance();
    const char* section = AmazonCommonUtils::SETTINGS_SECTION_LIST;
    std::string name;
    if (registry.getString(section, kRegProxyName, name)) {
        proxyHost = name;
        proxyPort.clear();
        proxyUser.clear();
        proxyPasswordStored.clear();
        proxyPassword.clear();
        useProxyAuth = -1;
        int port = 0;
        if (registry.getRegInt(section, kRegProxyPort, port) && port != 0) {
            proxyPort = FXString::Format("%u", static_cast<unsigned>(port));
        }
        registry.getString(section, kRegProxyUser, proxyUser);
        registry.getString(section, kRegProxyPassword, proxyPassword);
        if (proxyHost.empty() || proxyHost == kNoProxyAddress) {
            proxyHost.clear();
            proxyPort.clear();
            proxyUser.clear();
            proxyPasswordStored.clear();
            proxyPassword.clear();
            useProxy = -1;
            useProxyAuth = -1;
            log(0, "%s", "Registry key is set to disable HTTP proxy settings.");
        }
        if (!proxyHost.empty()) useProxy = 1;
        if (!proxyUser.empty()) useProxyAuth = 1;
    }
    return true;
}

CNuError AmazonAPIBase::InitCurlObject() {
    if (curlReady) return CNuError();
    curl.reset(new (std::nothrow) ZRLibCurl());
    if (!curl || !curl->ZRLibCurlInit(kContentTypeHeader, true, false, nullptr)) {
        curl.reset();
        CNuError err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to Initialize Curl Library.");
        LogLine(__PRETTY_FUNCTION__, 1, "%s", err.AsString().c_str());
        return err;
    }
    const int timeout = AmazonCommonUtils::GetCurlTimeOutInSec();
    if (!curl->ZRLibCurlSetAdditionalOptionsIntValue(CURLOPT_TIMEOUT, timeout)) {
        LogLine(__PRETTY_FUNCTION__, 1, "%s", "HTTP Timeout initialization failed.");
    }
    if (!curl->ZRLibCurlSetAdditionalOptionsIntValue(CURLOPT_NOSIGNAL, 1)) {
        LogLine(__PRETTY_FUNCTION__, 1, "%s", "HTTP No signal initialization failed.");
    }
    if (useProxy > 0) {
        const std::string hostPort = proxyHost + ":" + proxyPort;
        LogLine(__PRETTY_FUNCTION__, 1, "Using HTTP Proxy Authentication parameters [%s] [%s]",
                hostPort.c_str(), proxyUser.c_str());
        if (!curl->ZRLibCurlSetAdditionalOptionsStringValue(CURLOPT_PROXY, hostPort)) {
            LogLine(__PRETTY_FUNCTION__, 1, "%s", "Failed to set HTTP proxy name and port..");
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to set HTTP proxy name and port.");
        }
        if (!curl->ZRLibCurlSetAdditionalOptionsStringValue(CURLOPT_NOPROXY, noProxyHosts)) {
            LogLine(__PRETTY_FUNCTION__, 1, "%s", "Failed to set HTTP NO_proxy.");
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to set HTTP NO_proxy.");
        }
        if (useProxyAuth > 0) {
            if (!curl->ZRLibCurlSetAdditionalOptionsIntValue(CURLOPT_PROXYAUTH,
                                                             static_cast<int>(CURLAUTH_ANY))) {
                LogLine(__PRETTY_FUNCTION__, 1, "%s", "Failed to set HTTP proxy.");
                return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to set HTTP proxy.");
            }
            if (!curl->ZRLibCurlSetAdditionalOptionsStringValue(CURLOPT_PROXYUSERPWD,
                                                                proxyUser + ":" + proxyPassword)) {
                LogLine(__PRETTY_FUNCTION__, 1, "%s",
                        "Failed to set HTTP proxy user and password.");
                return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                               "Failed to set HTTP proxy user and password.");
            }
        }
    }
    curlReady = true;
    return CNuError();
}

CNuError AmazonAPIBase::SendGetRequest(const std::string& url, std::string& response,
                                       const ObjectRequestInfo* r) {
    // An empty answer must not leave an earlier text behind for the caller to read as this one.
    response.clear();
    CNuError init = InitCurlObject();
    if (curl) curl->ZRLibCurlFreeHttpHeaderList();
    if (init.IsError()) return init;

    if (r && !r->signature.empty()) {
        const std::string tokenLine = "X-Amz-Security-Token: " + sessionToken;
        const std::string authLine =
            "Authorization: AWS4-HMAC-SHA256 Credential=" + std::string(GetAccessKey()) + "/" +
            r->dateStamp + "/" + GetServiceRegion() + "/" + signingService +
            "/aws4_request, SignedHeaders=host;x-amz-date" + ", Signature=" + r->signature;
        const std::string dateLine = "x-amz-date: " + r->amzDate;
        const std::string hostLine = "host: " + AmazonEndpoints::HostOf(r->endpointURL);
        if (!sessionToken.empty()) {
            curl->ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, tokenLine.c_str());
        }
        curl->ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, authLine.c_str());
        curl->ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, dateLine.c_str());
        curl->ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, hostLine.c_str());
        // The token and the signature are masked on the way into the line.
        DebugLine(__PRETTY_FUNCTION__, 5, "HeaderInfo [%s][%s][%s][%s]", tokenLine.c_str(),
                  authLine.c_str(), dateLine.c_str(), hostLine.c_str());
    }

    if (!curl->ZRLibCurlSendHttpReq(ZR_HTTP_GET, url.c_str(), nullptr, 0, false, nullptr)) {
        LogLine(__PRETTY_FUNCTION__, 2, "HTTP request failed [%s]", curl->LastError().c_str());
    }
    unsigned long length = 0;
    const char* text = curl->GetHttpResponse(length, false);
    if (!text || length == 0) {
        CNuError empty = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty response received for request");
        LogLine(__PRETTY_FUNCTION__, 2, "%s", empty.AsString().c_str());
    } else {
        response.assign(text, length);
    }
    curl.reset();
    curlReady = false;
    return CNuError();
}

CNuError AmazonAPIBase::SendGetRequestRetry(const std::string& url, std::string& response,
                                            const ObjectRequestInfo* r) {
    int attempts = 0, delaySeconds = 0;
    AmazonCommonUtils::PopulateRetryValues(attempts, delaySeconds);
    CNuError result;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        result = SendGetRequest(url, response, r);
        bool retry = response.empty();
        for (const char* path : kErrorCodePaths) {
            if (retry) break;
            std::string code;
            AmazonCommonUtils::FindFirstValueFromXML(response, path, code);
            retry = !code.empty() && retryableErrorCodes.count(Lower(code)) != 0;
        }
        if (!retry) return result;
        if (attempt < attempts) NUSLEEP(static_cast<unsigned>(delaySeconds) * 1000u);
    }
    return result;
}
