#pragma once
// Our HTTP client over libcurl, one object per request. The client collects the options and
// headers of a request and hands the finished request to the process's HTTP sender, which is
// libcurl unless a test has installed a scripted one (SetHttpSenderForTesting), so every
// request the plug-in makes can be recorded and answered without a network.
//
// Thread-safety: one object serves one request at a time; the sender is process-wide and is
// swapped only while no request is in flight (tests).

#include <curl/curl.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// Request kinds of ZRLibCurlSendHttpReq.
enum ZRHttpRequestKind : int {
    ZR_HTTP_GET = 0,
    ZR_HTTP_PUT = 1,
};

// Header kinds of ZRLibCurlAppendHeader; only request headers exist.
constexpr int ZR_HTTP_HEADER_REQUEST = 0;

// One finished request as the sender receives it.
struct HttpRequest {
    std::string method;  // "GET" or "PUT"
    std::string url;
    std::vector<std::string> headers;  // complete lines, "Name: value"
    std::string body;
    std::map<CURLoption, long> intOptions;
    std::map<CURLoption, std::string> stringOptions;

    // The value of the first header called `name` (case ignored); empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

// What came back. `delivered` is false when no answer arrived at all (refused, time-out).
struct HttpResult {
    bool delivered = false;
    long status = 0;
    std::string body;
    std::string error;                 // transport error text when not delivered
    std::vector<std::string> headers;  // of the final answer, complete lines "Name: value"

    // The value of the first answer header called `name` (case ignored); empty when absent.
    std::string Header(const std::string& name) const;
};

using HttpSender = std::function<HttpResult(const HttpRequest&)>;

// Installs `sender` for every later request; an empty one restores libcurl. Returns the
// previous sender (empty when it was libcurl).
HttpSender SetHttpSenderForTesting(HttpSender sender);

class ZRLibCurl {
  public:
    using WriteCallback = size_t (*)(char*, size_t, size_t, void*);

    ZRLibCurl() = default;
    ~ZRLibCurl() = default;
    ZRLibCurl(const ZRLibCurl&) = delete;
    ZRLibCurl& operator=(const ZRLibCurl&) = delete;

    // `header` becomes the first line of every request; the response is collected here.
    bool ZRLibCurlInit(const char* header, bool collectResponse, bool verbose,
                       WriteCallback callback);
    bool ZRLibCurlSetAdditionalOptionsIntValue(CURLoption option, const int& value);
    bool ZRLibCurlSetAdditionalOptionsStringValue(CURLoption option, const std::string& value);
    bool ZRLibCurlFreeHttpHeaderList();
    bool ZRLibCurlAppendHeader(int kind, const char* line);
    // False when no answer arrived (the error text is kept, see LastError).
    bool ZRLibCurlSendHttpReq(int kind, const char* url, const void* body, unsigned long length,
                              bool chunked, const char* contentType);
    // The body of the last answer; null or length 0 when nothing came back.
    const char* GetHttpResponse(unsigned long& length, bool keep);
    long GetHttpStatus() const { return result_.status; }
    // A header of the last answer (case ignored); empty when absent.
    std::string GetHttpHeader(const std::string& name) const { return result_.Header(name); }
    const std::string& LastError() const { return result_.error; }

  private:
    bool ready_ = false;
    std::string baseHeader_;
    HttpRequest request_;
    HttpResult result_;
};
