#include "api/amazon_api_base.h"

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "api/log_redaction.h"
#include "api/zr_lib_curl.h"
#include "host/ev_debug.h"
#include "host/fx_string.h"
#include "host/snap_info.h"

namespace {

// Throttling and transient error codes on which a request is repeated (lower case).
const char* const kRetryableErrorCodes[] = {
    "serviceunavailable", "slowdown",      "internalfailure",     "requestlimitexceeded",
    "unavailable",        "internalerror", "throttlingexception", "throttling",
};

void CopyIntoBuffer(std::unique_ptr<char[]>& buffer, const std::string& text) {
    if (!buffer) {
        buffer.reset(new char[AMAZON_KEY_BUFFER_SIZE]);
    }
    std::memset(buffer.get(), 0, AMAZON_KEY_BUFFER_SIZE);
    std::memcpy(buffer.get(), text.data(), std::min(text.size(), AMAZON_KEY_BUFFER_SIZE - 1));
}

void ReleaseBuffer(std::unique_ptr<char[]>& buffer) {
    if (buffer) OPENSSL_cleanse(buffer.get(), AMAZON_KEY_BUFFER_SIZE);
    buffer.reset();
}

}  // namespace

AmazonAPIBase::AmazonAPIBase() {
    Init();
}

AmazonAPIBase::AmazonAPIBase(ZRSO::SnapInfo* logger) {
    Init();
    this->logger = logger;
}

AmazonAPIBase::~AmazonAPIBase() {
    CleanupBase();
}

void AmazonAPIBase::Init() {
    debug = true;
    curlReady = false;
    logger = nullptr;
    serviceType = AMAZON_SERVICE_NONE;
    useIAM = false;
    curl.reset();
    CopyIntoBuffer(accessKey, "");
    CopyIntoBuffer(secretAccessKey, "");
    CopyIntoBuffer(serviceRegion, "");
    noProxyHosts = AMAZON_METADATA_SERVICE_ADDRESS;
    GetHTTPProxySettings();
    if (retryableErrorCodes.empty()) {
        for (const char* code : kRetryableErrorCodes) retryableErrorCodes.insert(code);
    }
    sessionExpiryTime = 0;
}

void AmazonAPIBase::SetAccessKey(const std::string& key) {
    CopyIntoBuffer(accessKey, key);
}

void AmazonAPIBase::SetSecretAccessKey(const std::string& key) {
    CopyIntoBuffer(secretAccessKey, key);
}

void AmazonAPIBase::SetServiceRegion(const std::string& region) {
    CopyIntoBuffer(serviceRegion, region);
}

void AmazonAPIBase::CleanupBase() {
    curl.reset();
    curlReady = false;
    ReleaseBuffer(accessKey);
    ReleaseBuffer(secretAccessKey);
    ReleaseBuffer(serviceRegion);
    if (!sessionToken.empty()) OPENSSL_cleanse(sessionToken.data(), sessionToken.size());
    sessionToken.clear();
    for (std::string* secret : {&signingKeySource, &proxyPassword}) {
        if (!secret->empty()) OPENSSL_cleanse(secret->data(), secret->size());
        secret->clear();
    }
    OPENSSL_cleanse(signingKey, sizeof signingKey);
    logger = nullptr;
}

CNuError AmazonAPIBase::CreateConcurrentSnapshots(ObjectRequestInfo&, AmazonSnapMetaMap&) {
    return CNuError();
}

CNuError AmazonAPIBase::DiscoverEmptyVolumeExcept(ObjectRequestInfo& r,
                                                  const std::set<std::string>&,
                                                  std::string& device) {
    return DiscoverEmptyVolume(r, device);
}

CNuError AmazonAPIBase::UnShareSnapshot(ObjectRequestInfo&) {
    return CNuError();
}

CNuError AmazonAPIBase::FetchInstanceDetails(ObjectRequestInfo&) {
    return CNuError();
}

void AmazonAPIBase::SetClock(Clock c) {
    clock = std::move(c);
}

int64_t AmazonAPIBase::Now() const {
    return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}

std::string AmazonAPIBase::Redact(const std::string& text) const {
    std::vector<std::string> secrets;
    auto add = [&secrets](const std::string& secret) {
        if (secret.empty()) return;
        secrets.push_back(secret);
        std::string encoded = secret;
        URLEncode3986Pure(encoded);
        if (encoded != secret) secrets.push_back(encoded);
    };
    add(secretAccessKey ? std::string(secretAccessKey.get()) : std::string());
    add(sessionToken);
    add(proxyPassword);
    add(proxyPasswordStored);
    return AmazonLogRedaction::Redact(text, secrets);
}

void AmazonAPIBase::LogLine(const char* function, int level, const char* format, ...) {
    if (!Logging()) return;
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    logger->Log(level, function, "%s", Redact(text).c_str());
}

void AmazonAPIBase::DebugLine(const char* function, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    EvDebug::DebugLvl(function, level, "%s", Redact(text).c_str());
}

CNuError AmazonAPIBase::SendAmazonRequest(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp,
                                          const char* function) {
    CNuError result;
    FillCurrentServiceTime(r);
    // A builder that refuses (unknown region or operation) leaves the previous request's
    // endpoint and query in place: sending them would repeat that request. Send nothing.
    result = FormAmazonRESTURLRequest(r, op, subOp);
    if (result.IsError()) {
        LogLine(function, 2, "%s", result.AsString().c_str());
        return result;
    }
    FormCanonicalRequest(r, true);
    GenerateAmazonV4Signature(r, "");
    const std::string url = r.endpointURL + "/?" + r.queryString;
    std::string response;
    result = SendGetRequestRetry(url, response, &r);
    r.response = response;
    if (result.IsError()) {
        LogLine(function, 2, "%s", result.AsString().c_str());
        return result;
    }
    LogLine(function, 2, "url=[%s] response=[%s]", url.c_str(), response.c_str());
    result = VerifyRESTResponse(r, op);
    if (result.IsError()) LogLine(function, 2, "%s", result.AsString().c_str());
    return result;
}
