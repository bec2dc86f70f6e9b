#include "api/imds_client.h"

#include <strings.h>

#include <cstdlib>

#include "api/endpoint_override.h"
#include "api/zr_lib_curl.h"
#include "host/ev_debug.h"
#include "host/fx_string.h"

namespace {

constexpr const char* kDisabledVariable = "AWS_EC2_METADATA_DISABLED";
constexpr const char* kV1DisabledVariable = "AWS_EC2_METADATA_V1_DISABLED";
constexpr const char* kAttemptsVariable = "AWS_METADATA_SERVICE_NUM_ATTEMPTS";
constexpr long kDefaultTimeoutMs = 1000;
constexpr int kDefaultAttempts = 1;
constexpr long kHttpOk = 200;
constexpr long kHttpUnauthorized = 401;
constexpr long kHttpServerErrors = 500;
// Answers to the token call that mean "this service speaks IMDSv1 only".
constexpr long kTokenRefusedStatuses[] = {403, 404, 405};

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool EnvTrue(const char* name) {
    return strcasecmp(Env(name).c_str(), "true") == 0;
}

std::mutex& SharedLock() {
    static std::mutex m;
    return m;
}

std::shared_ptr<ImdsClient>& SharedClient() {
    static std::shared_ptr<ImdsClient> client;
    return client;
}

}  // namespace

bool MetadataTokenRefused(long status) {
    for (long refused : kTokenRefusedStatuses) {
        if (status == refused) return true;
    }
    return false;
}

struct ImdsClient::Answer {
    bool delivered = false;
    long status = 0;
    std::string body;
    std::string error;
    std::string ttl;
};

ImdsSettings ImdsSettings::FromEnvironment() {
    ImdsSettings s;
    s.endpoint = AmazonEndpoints::MetadataServiceEndpoint();
    s.disabled = EnvTrue(kDisabledVariable);
    s.v1Disabled = EnvTrue(kV1DisabledVariable);
    s.timeoutMs = TimeoutMsOf(Env(TIMEOUT_VARIABLE));
    const std::string attempts = Env(kAttemptsVariable);
    char* end = nullptr;
    const long count = std::strtol(attempts.c_str(), &end, 10);
    s.attempts = (!attempts.empty() && end && *end == '\0' && count >= 1 && count <= 10)
                     ? static_cast<int>(count)
                     : kDefaultAttempts;
    return s;
}

long ImdsSettings::TimeoutMsOf(const std::string& setting) {
    char* end = nullptr;
    const double seconds = std::strtod(setting.c_str(), &end);
    if (setting.empty() || !end || *end != '\0' || !(seconds > 0) || seconds > 3600) {
        return kDefaultTimeoutMs;
    }
    const long ms = static_cast<long>(seconds * 1000 + 0.5);
    return ms < 1 ? 1 : ms;
}

bool ImdsSettings::operator==(const ImdsSettings& o) const {
    return endpoint == o.endpoint && disabled == o.disabled && v1Disabled == o.v1Disabled &&
           timeoutMs == o.timeoutMs && attempts == o.attempts;
}

ImdsClient::ImdsClient(ImdsSettings settings, AmazonClock clock)
    : settings_(std::move(settings)), clock_(std::move(clock)) {}

std::shared_ptr<ImdsClient> ImdsClient::Shared() {
    const ImdsSettings wanted = ImdsSettings::FromEnvironment();
    std::lock_guard<std::mutex> guard(SharedLock());
    std::shared_ptr<ImdsClient>& client = SharedClient();
    if (!client || client->Settings() != wanted) client = std::make_shared<ImdsClient>(wanted);
    return client;
}

void ImdsClient::ResetShared() {
    std::lock_guard<std::mutex> guard(SharedLock());
    SharedClient().reset();
}

bool ImdsClient::UsingV1() const {
    std::lock_guard<std::mutex> guard(lock_);
    return NowOf(clock_) < v1Until_;
}

// One request, repeated up to the attempt count while no answer or a server error comes back.
// Never through the proxy; the service's own short time-out.
ImdsClient::Answer ImdsClient::Send(bool put, const std::string& path,
                                    const std::string& header) const {
    Answer answer;
    for (int attempt = 1; attempt <= settings_.attempts; ++attempt) {
        answer = Answer();
        ZRLibCurl curl;
        if (!curl.ZRLibCurlInit(nullptr, true, false, nullptr)) {
            answer.error = "Failed to Initialize Curl Library.";
            return answer;
        }
        const int timeoutMs = static_cast<int>(settings_.timeoutMs);
        curl.ZRLibCurlSetAdditionalOptionsIntValue(CURLOPT_TIMEOUT_MS, timeoutMs);
        curl.ZRLibCurlSetAdditionalOptionsIntValue(CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
        curl.ZRLibCurlSetAdditionalOptionsIntValue(CURLOPT_NOSIGNAL, 1);
        // The metadata service is link-local: a configured proxy must never see these requests.
        curl.ZRLibCurlSetAdditionalOptionsStringValue(CURLOPT_NOPROXY, "*");
        if (!header.empty()) curl.ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, header.c_str());
        answer.delivered = curl.ZRLibCurlSendHttpReq(
            put ? ZR_HTTP_PUT : ZR_HTTP_GET, UrlFor(path).c_str(), nullptr, 0, false, nullptr);
        answer.status = curl.GetHttpStatus();
        answer.error = curl.LastError();
        answer.ttl = curl.GetHttpHeader(METADATA_TOKEN_TTL_HEADER);
        unsigned long length = 0;
        const char* text = curl.GetHttpResponse(length, false);
        if (text && length) answer.body.assign(text, length);
        if (answer.delivered && answer.status < kHttpServerErrors) break;
    }
    return answer;
}

CNuError ImdsClient::Token(std::string& token) {
    const char* fn = __PRETTY_FUNCTION__;
    std::lock_guard<std::mutex> guard(lock_);
    token.clear();
    const int64_t now = NowOf(clock_);
    if (now < v1Until_) return CNuError();
    if (!unreachable_.empty() && now < unreachableUntil_)
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", unreachable_.c_str());
    unreachable_.clear();
    if (!token_.empty() && now < tokenRenewAt_) {
        token = token_;
        return CNuError();
    }
    token_.clear();
    const std::string ttlLine =
        std::string(METADATA_TOKEN_TTL_HEADER) + ": " + std::to_string(TOKEN_TTL_SEC);
    Answer answer = Send(true, METADATA_PATH_TOKEN, ttlLine);
    if (answer.delivered && answer.status == kHttpOk && !answer.body.empty()) {
        long ttl = std::atol(answer.ttl.c_str());
        if (ttl <= 0) ttl = TOKEN_TTL_SEC;
        token_ = answer.body;
        tokenRenewAt_ =
            now + (ttl > 2 * TOKEN_RENEWAL_MARGIN_SEC ? ttl - TOKEN_RENEWAL_MARGIN_SEC : ttl / 2);
        token = token_;
        return CNuError();
    }
    const bool v2Required = now < v2RequiredUntil_;
    if (!answer.delivered && v2Required) {
        // The service refused a GET without a token a moment ago: IMDSv1 would get 401 again.
        return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                       "No answer to the instance metadata token request within "
                                       "%ld ms [%s] and the instance requires IMDSv2.",
                                       settings_.timeoutMs, answer.error.c_str());
    }
    if (!answer.delivered) {
        if (settings_.v1Disabled) {
            unreachableUntil_ = now + V1_FALLBACK_SEC;
            unreachable_ = FXString::Format(
                "No answer to the instance metadata token request within %ld ms [%s] and IMDSv1 "
                "is disabled (AWS_EC2_METADATA_V1_DISABLED). The likely cause: the instance's "
                "metadata hop limit (HttpPutResponseHopLimit) is 1 and the plug-in runs in a "
                "container; set it to 2.",
                settings_.timeoutMs, answer.error.c_str());
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", unreachable_.c_str());
        }
        v1Until_ = now + V1_FALLBACK_SEC;
        EvDebug::DebugLvl(fn, 1,
                          "No answer to the instance metadata token request within %ld ms [%s]; "
                          "using IMDSv1 for %d s (is the metadata hop limit 1 in a container?).",
                          settings_.timeoutMs, answer.error.c_str(), V1_FALLBACK_SEC);
        return CNuError();
    }
    if (MetadataTokenRefused(answer.status) && !v2Required) {
        if (settings_.v1Disabled) {
            return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                           "Instance metadata token request refused [%ld] and "
                                           "IMDSv1 is disabled (AWS_EC2_METADATA_V1_DISABLED).",
                                           answer.status);
        }
        v1Until_ = now + V1_FALLBACK_SEC;
        EvDebug::DebugLvl(fn, 3, "Metadata token request refused [%ld]; using IMDSv1 for %d s.",
                          answer.status, V1_FALLBACK_SEC);
        return CNuError();
    }
    return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Instance metadata token request failed [%ld]",
                                   answer.status);
}

void ImdsClient::DropToken(const std::string& token) {
    std::lock_guard<std::mutex> guard(lock_);
    // Another thread may have fetched a new one meanwhile.
    if (token_ == token) token_.clear();
}

void ImdsClient::RequireV2() {
    std::lock_guard<std::mutex> guard(lock_);
    const int64_t now = NowOf(clock_);
    v1Until_ = 0;
    v2RequiredUntil_ = now + V1_FALLBACK_SEC;
}

CNuError ImdsClient::Get(const std::string& path, std::string& value) {
    if (settings_.disabled) {
        return FXErrorUtil::ErrorErrNo(
            FXLOC, -1, "The instance metadata service is disabled (AWS_EC2_METADATA_DISABLED) [%s]",
            path.c_str());
    }
    Answer answer;
    // A 401 is answered with one new token: the old one is no longer known, or the instance
    // requires IMDSv2 and this was an IMDSv1 GET.
    for (int round = 0; round < 2; ++round) {
        std::string token;
        CNuError err = Token(token);
        if (err.IsError()) return err;
        answer = Send(false, path, token.empty() ? std::string() : METADATA_TOKEN_HEADER + token);
        if (!answer.delivered || answer.status != kHttpUnauthorized) break;
        if (token.empty()) {
            EvDebug::DebugLvl(__PRETTY_FUNCTION__, 1,
                              "Instance metadata answered 401 without a token: IMDSv2 is "
                              "required, asking for a token again.");
            RequireV2();
        } else {
            DropToken(token);
        }
    }
    if (!answer.delivered) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Instance metadata request failed [%s] [%s]",
                                       path.c_str(), answer.error.c_str());
    }
    // A failure page is not a value (a 404 body would otherwise be read as a role name).
    if (answer.status != kHttpOk) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Instance metadata request failed [%s] [%ld]",
                                       path.c_str(), answer.status);
    }
    value = answer.body;
    return CNuError();
}

CNuError ImdsClient::GetStatic(const std::string& path, std::string& value) {
    {
        std::lock_guard<std::mutex> guard(staticLock_);
        auto known = static_.find(path);
        if (known != static_.end()) {
            value = known->second;
            return CNuError();
        }
    }
    std::string fetched;
    CNuError err = Get(path, fetched);
    if (err.IsError()) return err;
    if (!fetched.empty()) {
        std::lock_guard<std::mutex> guard(staticLock_);
        static_[path] = fetched;
    }
    value = fetched;
    return CNuError();
}
