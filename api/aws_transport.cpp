// HTTP side of AWS requests: the per-request client object, one GET with the signature
// headers, repetition on throttling with backoff, fresh signatures and the clock-skew retry.

#include "api/aws_transport.h"

#include <strings.h>

#include <ctime>
#include <iterator>

#include "api/client_rate_limiter.h"
#include "api/zr_lib_curl.h"
#include "common/array_settings.h"
#include "common/snap_metadata.h"
#include "host/nu_sleep.h"

namespace {

// Throttling and transient error codes on which a request is repeated (lower case).
const char* const kRetryableErrorCodes[] = {
    "serviceunavailable", "slowdown",      "internalfailure",     "requestlimitexceeded",
    "unavailable",        "internalerror", "throttlingexception", "throttling",
};
// Codes that say the request rate was too high (lower case); they lower the client's pace.
const char* const kThrottlingCodes[] = {
    "throttling",
    "throttlingexception",
    "requestlimitexceeded",
    "slowdown",
    "requestthrottled",
    "requestthrottledexception",
    "ec2throttledexception",
    "toomanyrequestsexception",
    "bandwidthlimitexceeded",
};
// Server errors: the request reached AWS, which may or may not have carried it out.
const char* const kServerErrorCodes[] = {"internalerror", "internalfailure", "serviceunavailable",
                                         "unavailable"};
constexpr const char* kContentTypeHeader = "Content-Type: application/xml";
constexpr const char* kErrorCodePaths[] = {"./Response/Errors/Error/Code",
                                           "./ErrorResponse/Error/Code"};
constexpr const char* kErrorMessagePaths[] = {"./Response/Errors/Error/Message",
                                              "./ErrorResponse/Error/Message"};
// Answers that mean the request's time is too far from the server's.
constexpr const char* kSkewCodes[] = {"requesttimetooskewed", "requestexpired"};
constexpr const char* kSignatureMismatch = "signaturedoesnotmatch";
constexpr const char* kSignatureExpired = "Signature expired";

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string FirstValue(const std::string& xml, const char* const* paths, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        std::string value;
        AmazonCommonUtils::FindFirstValueFromXML(xml, paths[i], value);
        if (!value.empty()) return value;
    }
    return std::string();
}

// The value of the URL's "Action" parameter; empty when it has none.
std::string QueryAction(const std::string& url) {
    size_t at = url.find("?Action=");
    if (at == std::string::npos) at = url.find("&Action=");
    if (at == std::string::npos) return std::string();
    at += 8;
    return url.substr(at, url.find('&', at) - at);
}

bool IsSkewAnswer(const std::string& code, const std::string& response) {
    for (const char* skew : kSkewCodes) {
        if (code == skew) return true;
    }
    if (code != kSignatureMismatch) return false;
    const std::string message = FirstValue(response, kErrorMessagePaths, 2);
    return message.find(kSignatureExpired) != std::string::npos;
}

}  // namespace

int64_t ParseHttpDate(const std::string& text) {
    std::tm tm{};
    const char* rest = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!rest || *rest != '\0') return 0;
    const int64_t value = static_cast<int64_t>(timegm(&tm));
    return value > 0 ? value : 0;
}

bool AwsTransport::IsLostAnswer(const std::string& response) {
    if (response.empty()) return true;
    const std::string code = Lower(FirstValue(response, kErrorCodePaths, 2));
    for (const char* server : kServerErrorCodes) {
        if (code == server) return true;
    }
    return false;
}

bool AwsTransport::IsThrottlingCode(const std::string& code) {
    const std::string lower = Lower(code);
    for (const char* throttling : kThrottlingCodes) {
        if (lower == throttling) return true;
    }
    return false;
}

std::unordered_set<std::string> AwsTransport::DefaultRetryableCodes() {
    return std::unordered_set<std::string>(std::begin(kRetryableErrorCodes),
                                           std::end(kRetryableErrorCodes));
}

AwsTransport::AwsTransport(RequestLog& log) : log_(log), retryable_(DefaultRetryableCodes()) {}

AwsTransport::~AwsTransport() = default;

void AwsTransport::Reset() {
    curl_.reset();
    ready_ = false;
}

CNuError AwsTransport::Init() {
    const char* fn = __PRETTY_FUNCTION__;
    if (ready_) return CNuError();
    curl_.reset(new (std::nothrow) ZRLibCurl());
    if (!curl_ || !curl_->ZRLibCurlInit(kContentTypeHeader, true, false, nullptr)) {
        curl_.reset();
        CNuError err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to Initialize Curl Library.");
        log_.Logf(fn, 1, "%s", err.AsString().c_str());
        return err;
    }
    const int timeout = AmazonCommonUtils::GetCurlTimeOutInSec();
    if (!curl_->ZRLibCurlSetAdditionalOptionsIntValue(CURLOPT_TIMEOUT, timeout)) {
        log_.Logf(fn, 1, "%s", "HTTP Timeout initialization failed.");
    }
    if (!curl_->ZRLibCurlSetAdditionalOptionsIntValue(CURLOPT_NOSIGNAL, 1)) {
        log_.Logf(fn, 1, "%s", "HTTP No signal initialization failed.");
    }
    if (proxy_.useProxy > 0) {
        const std::string hostPort = proxy_.host + ":" + proxy_.port;
        log_.Logf(fn, 1, "Using HTTP Proxy Authentication parameters [%s] [%s]", hostPort.c_str(),
                  proxy_.user.c_str());
        if (!curl_->ZRLibCurlSetAdditionalOptionsStringValue(CURLOPT_PROXY, hostPort)) {
            log_.Logf(fn, 1, "%s", "Failed to set HTTP proxy name and port..");
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to set HTTP proxy name and port.");
        }
        if (!curl_->ZRLibCurlSetAdditionalOptionsStringValue(CURLOPT_NOPROXY,
                                                             proxy_.noProxyHosts)) {
            log_.Logf(fn, 1, "%s", "Failed to set HTTP NO_proxy.");
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to set HTTP NO_proxy.");
        }
        if (proxy_.useProxyAuth > 0) {
            if (!curl_->ZRLibCurlSetAdditionalOptionsIntValue(CURLOPT_PROXYAUTH,
                                                              static_cast<int>(CURLAUTH_ANY))) {
                log_.Logf(fn, 1, "%s", "Failed to set HTTP proxy.");
                return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to set HTTP proxy.");
            }
            if (!curl_->ZRLibCurlSetAdditionalOptionsStringValue(
                    CURLOPT_PROXYUSERPWD, proxy_.user + ":" + proxy_.password)) {
                log_.Logf(fn, 1, "%s", "Failed to set HTTP proxy user and password.");
                return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                               "Failed to set HTTP proxy user and password.");
            }
        }
    }
    ready_ = true;
    return CNuError();
}

CNuError AwsTransport::Send(const std::string& url, const SigV4::SignedHeaders* headers,
                            std::string& response) {
    const char* fn = __PRETTY_FUNCTION__;
    // An empty answer must not leave an earlier text behind for the caller to read as this one.
    response.clear();
    lastDate_.clear();
    CNuError init = Init();
    if (curl_) curl_->ZRLibCurlFreeHttpHeaderList();
    if (init.IsError()) return init;

    if (headers) {
        if (headers->sendToken) {
            curl_->ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, headers->token.c_str());
        }
        curl_->ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, headers->authorization.c_str());
        curl_->ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, headers->date.c_str());
        curl_->ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, headers->host.c_str());
        // The token and the signature are masked on the way into the line. The action named
        // last lets a test see every call a flow makes (the IAM policy's table is checked so).
        log_.Debugf(fn, 5, "HeaderInfo [%s][%s][%s][%s] Action=%s", headers->token.c_str(),
                    headers->authorization.c_str(), headers->date.c_str(), headers->host.c_str(),
                    QueryAction(url).c_str());
    }

    if (!curl_->ZRLibCurlSendHttpReq(ZR_HTTP_GET, url.c_str(), nullptr, 0, false, nullptr)) {
        log_.Logf(fn, 2, "HTTP request failed [%s]", curl_->LastError().c_str());
    }
    unsigned long length = 0;
    const char* text = curl_->GetHttpResponse(length, false);
    if (!text || length == 0) {
        CNuError empty = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty response received for request");
        log_.Logf(fn, 2, "%s", empty.AsString().c_str());
    } else {
        response.assign(text, length);
    }
    lastDate_ = curl_->GetHttpHeader("Date");
    curl_.reset();
    ready_ = false;
    return CNuError();
}

CNuError AwsTransport::SendWithRetry(const std::string& url, const HeaderSource& headers,
                                     const SkewSink& skew, std::string& response,
                                     AdaptiveRateLimiter* pacing, bool resendLostAnswers) {
    const char* fn = __PRETTY_FUNCTION__;
    int attempts = 0, delaySeconds = 0;
    AmazonCommonUtils::PopulateRetryValues(attempts, delaySeconds);
    const RetryBackoff backoff(static_cast<unsigned>(delaySeconds) * 1000u,
                               RetryBackoff::DEFAULT_CAP_MS, jitter_);
    bool skewCorrected = false;
    int send = 0;
    lastLost_ = false;
    CNuError result;
    for (int attempt = 1; attempt <= attempts;) {
        SigV4::SignedHeaders signedHeaders;
        if (headers) {
            CNuError err = headers(++send, signedHeaders);
            if (err.IsError()) return err.Push(FXLOC);
        }
        const double sentAt = pacing ? pacing->Acquire() : 0;
        result = Send(url, headers ? &signedHeaders : nullptr, response);
        const std::string code = Lower(FirstValue(response, kErrorCodePaths, 2));
        // A lost answer says nothing about the rate.
        if (pacing && !response.empty()) pacing->OnAnswer(sentAt, IsThrottlingCode(code));

        if (!skewCorrected && headers && skew && IsSkewAnswer(code, response)) {
            const int64_t serverTime = ParseHttpDate(lastDate_);
            if (serverTime > 0) {
                // Once per request, outside the attempt count: only the clock was wrong.
                skewCorrected = true;
                log_.Logf(fn, 1, "Clock skew [%s]: signing again with the server's time [%s]",
                          code.c_str(), lastDate_.c_str());
                skew(serverTime);
                continue;
            }
        }
        if (!resendLostAnswers && IsLostAnswer(response)) {
            lastLost_ = true;
            return result;
        }
        const bool retry = response.empty() || (!code.empty() && retryable_.count(code) != 0);
        if (!retry) return result;
        if (attempt < attempts) NUSLEEP(backoff.DelayMs(attempt));
        ++attempt;
    }
    return result;
}
