#include "api/zr_lib_curl.h"

#include <strings.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

// Environment variable naming the CA file TLS is verified against, in place of the system's
// bundle, as the AWS SDKs and CLI use it.
constexpr const char* kCABundleVariable = "AWS_CA_BUNDLE";

std::mutex& SenderLock() {
    static std::mutex m;
    return m;
}

HttpSender& InstalledSender() {
    static HttpSender sender;
    return sender;
}

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Header lines of the answer; a new status line (a redirect, "100 Continue") starts afresh so
// only the final answer's headers stay.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
    auto* lines = static_cast<std::vector<std::string>*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
        lines->clear();
    } else if (!line.empty()) {
        lines->push_back(line);
    }
    return size * count;
}

struct CurlEasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

HttpResult SendWithLibcurl(const HttpRequest& request) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    HttpResult result;
    std::unique_ptr<CURL, CurlEasyDeleter> handle(curl_easy_init());
    if (!handle) {
        result.error = "curl_easy_init failed";
        return result;
    }
    CURL* h = handle.get();
    std::unique_ptr<curl_slist, CurlListDeleter> headers;
    for (const std::string& line : request.headers) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) {
            result.error = "curl_slist_append failed";
            return result;
        }
        headers.release();
        headers.reset(grown);
    }
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &result.headers);
    if (request.method == "PUT") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    const char* caBundle = std::getenv(kCABundleVariable);
    if (caBundle && *caBundle) curl_easy_setopt(h, CURLOPT_CAINFO, caBundle);
    for (const auto& [option, value] : request.intOptions) curl_easy_setopt(h, option, value);
    for (const auto& [option, value] : request.stringOptions) {
        curl_easy_setopt(h, option, value.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        result.error = curl_easy_strerror(rc);
        result.body.clear();
        result.headers.clear();
        return result;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    result.delivered = true;
    return result;
}

HttpResult Send(const HttpRequest& request) {
    HttpSender sender;
    {
        std::lock_guard<std::mutex> guard(SenderLock());
        sender = InstalledSender();
    }
    return sender ? sender(request) : SendWithLibcurl(request);
}

// "Name: value" -> value when the name matches `name` (case ignored).
bool HeaderValue(const std::string& line, const std::string& name, std::string& value) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) return false;
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) return false;
    size_t begin = line.find_first_not_of(' ', colon + 1);
    value = begin == std::string::npos ? std::string() : line.substr(begin);
    return true;
}

}  // namespace

HttpSender SetHttpSenderForTesting(HttpSender sender) {
    std::lock_guard<std::mutex> guard(SenderLock());
    HttpSender previous = std::move(InstalledSender());
    InstalledSender() = std::move(sender);
    return previous;
}

std::string HttpRequest::Header(const std::string& name) const {
    std::string value;
    for (const std::string& line : headers) {
        if (HeaderValue(line, name, value)) return value;
    }
    return std::string();
}

std::string HttpResult::Header(const std::string& name) const {
    std::string value;
    for (const std::string& line : headers) {
        if (HeaderValue(line, name, value)) return value;
    }
    return std::string();
}

bool HttpRequest::HasHeader(const std::string& name) const {
    std::string value;
    for (const std::string& line : headers) {
        if (HeaderValue(line, name, value)) return true;
    }
    return false;
}

bool ZRLibCurl::ZRLibCurlInit(const char* header, bool, bool, WriteCallback) {
    baseHeader_ = header ? header : "";
    request_ = HttpRequest();
    ready_ = true;
    return true;
}

bool ZRLibCurl::ZRLibCurlSetAdditionalOptionsIntValue(CURLoption option, const int& value) {
    if (!ready_) return false;
    request_.intOptions[option] = value;
    return true;
}

bool ZRLibCurl::ZRLibCurlSetAdditionalOptionsStringValue(CURLoption option,
                                                         const std::string& value) {
    if (!ready_) return false;
    request_.stringOptions[option] = value;
    return true;
}

bool ZRLibCurl::ZRLibCurlFreeHttpHeaderList() {
    request_.headers.clear();
    return true;
}

bool ZRLibCurl::ZRLibCurlAppendHeader(int kind, const char* line) {
    if (!ready_ || kind != ZR_HTTP_HEADER_REQUEST || !line) return false;
    request_.headers.emplace_back(line);
    return true;
}

bool ZRLibCurl::ZRLibCurlSendHttpReq(int kind, const char* url, const void* body,
                                     unsigned long length, bool, const char*) {
    result_ = HttpResult();
    if (!ready_ || !url) {
        result_.error = "HTTP client not initialised";
        return false;
    }
    HttpRequest request = request_;
    request.method = kind == ZR_HTTP_PUT ? "PUT" : "GET";
    request.url = url;
    if (!baseHeader_.empty()) request.headers.insert(request.headers.begin(), baseHeader_);
    if (body && length) request.body.assign(static_cast<const char*>(body), length);
    result_ = Send(request);
    return result_.delivered;
}

const char* ZRLibCurl::GetHttpResponse(unsigned long& length, bool) {
    length = result_.body.size();
    return result_.body.empty() ? nullptr : result_.body.c_str();
}
