#pragma once
// The HTTP side of AWS requests: one GET over a fresh client object (time-out, no signals,
// the proxy) with the signature headers it is given, and the loop that repeats a request
// while AWS answers with a throttling or transient error code or nothing at all.
//
// Each repetition waits with exponential backoff and full jitter, and asks its caller for
// headers signed afresh (a signature is refused once it is five minutes old). When an answer
// says the request's clock is off (RequestTimeTooSkewed, RequestExpired, or "Signature
// expired" in a SignatureDoesNotMatch), the server's time from the answer's Date header goes
// to the caller and the request is signed again and sent once more.
//
// It knows nothing of the clients: it is given a log, the proxy settings and the retryable
// codes. Thread-safety: one request at a time per object.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "api/proxy_config.h"
#include "api/request_log.h"
#include "api/retry_backoff.h"
#include "api/sigv4.h"
#include "host/nu_error.h"

class AdaptiveRateLimiter;
class ZRLibCurl;

class AwsTransport {
  public:
    // Supplies the signature headers of attempt `attempt` (1 for the first send). An error
    // stops the request before it is sent.
    using HeaderSource = std::function<CNuError(int attempt, SigV4::SignedHeaders& headers)>;
    // Receives the server's time (seconds since the epoch) from an answer that found the
    // request's clock off.
    using SkewSink = std::function<void(int64_t serverTime)>;

    // The throttling and transient error codes on which AWS requests are repeated.
    static std::unordered_set<std::string> DefaultRetryableCodes();

    // `log` must outlive the transport. Repeats on the default codes until told others.
    explicit AwsTransport(RequestLog& log);
    ~AwsTransport();
    AwsTransport(const AwsTransport&) = delete;
    AwsTransport& operator=(const AwsTransport&) = delete;

    void SetProxy(const ProxyConfig& proxy) { proxy_ = proxy; }
    const ProxyConfig& Proxy() const { return proxy_; }
    // Lower-case AWS error codes on which a request is repeated.
    void SetRetryableCodes(std::unordered_set<std::string> codes) { retryable_ = std::move(codes); }
    void SetJitter(JitterSource jitter) { jitter_ = std::move(jitter); }

    // Creates and configures the client object of the next request unless one is ready.
    CNuError Init();
    // The configured connection after Init (proxy, CA bundle, time-out), for a caller that
    // needs the raw answer (status, headers) rather than the retrying send; Reset drops it.
    ZRLibCurl* Connection() const { return ready_ ? curl_.get() : nullptr; }
    void Reset();
    // One GET; with `headers` the signature headers are sent (and written to the debug log,
    // masked). An empty answer is logged and leaves `response` empty; success either way.
    CNuError Send(const std::string& url, const SigV4::SignedHeaders* headers,
                  std::string& response);
    // GET repeated on retryable codes and empty answers ("sAmazonRetryRequestCount" attempts,
    // backoff based on "sAmazonRetryRequestDelaySec"); the last result when all are used.
    // Without a header source the request goes unsigned. With `pacing` every send waits for
    // its turn there, and every answer tells it whether AWS throttled. Without
    // `resendLostAnswers` (a create that may not be sent twice) a lost answer ends the loop
    // at once (LastAnswerLost): AWS may have acted on the request.
    CNuError SendWithRetry(const std::string& url, const HeaderSource& headers,
                           const SkewSink& skew, std::string& response,
                           AdaptiveRateLimiter* pacing = nullptr, bool resendLostAnswers = true);
    // The last SendWithRetry ended on an answer that never came (time-out, dropped
    // connection) or on a server error: whether AWS acted is unknown.
    bool LastAnswerLost() const { return lastLost_; }
    // True for an answer (body) that leaves unknown whether AWS acted: none, or a server error.
    static bool IsLostAnswer(const std::string& response);
    // True for an AWS error code (any case) that means the request rate was too high.
    static bool IsThrottlingCode(const std::string& code);

  private:
    RequestLog& log_;
    ProxyConfig proxy_;
    std::unordered_set<std::string> retryable_;
    JitterSource jitter_;
    std::unique_ptr<ZRLibCurl> curl_;
    bool ready_ = false;
    std::string lastDate_;  // Date header of the last answer
    bool lastLost_ = false;
};

// "Tue, 05 Dec 2026 09:06:33 GMT" as seconds since the epoch; 0 when not such a date.
int64_t ParseHttpDate(const std::string& text);
