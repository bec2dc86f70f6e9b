#include "api/amazon_api_base.h"

#include <openssl/crypto.h>

#include <cstring>

#include "api/zr_lib_curl.h"

namespace {

// Throttling and transient error codes on which a request is repeated (lower case).
const char* const kRetryableErrorCodes[] = {
    "serviceunavailable", "slowdown",    "internalfailure",     "requestlimitexceeded",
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

AmazonAPIBase::AmazonAPIBase() { Init(); }

AmazonAPIBase::AmazonAPIBase(ZRSO::SnapInfo* logger) {
    Init();
    this->logger = logger;
}

AmazonAPIBase::~AmazonAPIBase() { CleanupBase(); }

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

void AmazonAPIBase::SetAccessKey(const std::string& key) { CopyIntoBuffer(accessKey, key); }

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
    logger = nullptr;
}

CNuError AmazonAPIBase::CreateConcurrentSnapshots(ObjectRequestInfo&, AmazonSnapMetaMap&) {
    return CNuError();
}

CNuError AmazonAPIBase::UnShareSnapshot(ObjectRequestInfo&) { return CNuError(); }

CNuError AmazonAPIBase::FetchInstanceDetails(ObjectRequestInfo&) { return CNuError(); }

// Proxy discovery arrives with the HTTP transport; until then no proxy is used.
bool AmazonAPIBase::GetHTTPProxySettings() {
    useProxy = -1;
    useProxyAuth = -1;
    return true;
}
