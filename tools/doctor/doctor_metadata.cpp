/*
 * Probes the EC2 instance metadata service and turns the outcome into the metadata row.
 * MetadataProbe makes one IMDSv2 token PUT, lazily on its first Get, and remembers the outcome.
 * Every GET then carries the token when there is one, and is a plain IMDSv1 GET when there is
 * none. Send makes each HTTP request with the configured timeout, capped at one minute, and with
 * no proxy. CheckMetadata reads the instance id and zone, stores them and the derived region in
 * the context for later checks such as the attached-volume listing, and reports which IMDS version
 * answered.
 */
#include "tools/doctor/doctor_metadata.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/endpoint_override.h"
#include "api/imds_client.h"
#include "api/zr_lib_curl.h"
#include "tools/doctor/doctor_context.h"

namespace zrsohost {
namespace {

// A preflight waits no longer than this for one answer, whatever the plug-in would.
constexpr long kLongestTimeoutMs = 60000;
constexpr long kHttpOk = 200;

// A container behind hop limit 1 never sees the token PUT's answer.
std::string HopLimitFix(const std::string& instanceId) {
    return "set the instance's HttpPutResponseHopLimit to 2 so containers get IMDSv2 tokens: "
           "aws ec2 modify-instance-metadata-options --instance-id " +
           (instanceId.empty() ? std::string("ID") : instanceId) +
           " --http-put-response-hop-limit 2";
}

struct Reply {
    bool delivered = false;
    long status = 0;
    std::string body;
    std::string error;
};

// delivered is false when no HTTP answer came back, and error then carries the transport message.
// Status, error text and body are read in every case, so callers look at delivered first.
Reply Send(int kind, const std::string& url, const std::string& header, long timeoutMs) {
    Reply reply;
    ZRLibCurl curl;
    curl.ZRLibCurlInit(nullptr, true, false, nullptr);
    curl.ZRLibCurlSetAdditionalOptionsIntValue(CURLOPT_TIMEOUT_MS, static_cast<int>(timeoutMs));
    curl.ZRLibCurlSetAdditionalOptionsIntValue(CURLOPT_NOSIGNAL, 1);
    // The metadata service is link-local: a configured proxy must never see these requests.
    curl.ZRLibCurlSetAdditionalOptionsStringValue(CURLOPT_NOPROXY, "*");
    if (!header.empty()) curl.ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, header.c_str());
    reply.delivered = curl.ZRLibCurlSendHttpReq(kind, url.c_str(), nullptr, 0, false, nullptr);
    reply.status = curl.GetHttpStatus();
    reply.error = curl.LastError();
    unsigned long length = 0;
    const char* text = curl.GetHttpResponse(length, false);
    // A null or empty response leaves body empty instead of assigning from a null pointer.
    if (text && length) reply.body.assign(text, length);
    return reply;
}

}  // namespace

long MetadataTimeoutMs(const char* setting) {
    // A null setting (variable unset) is passed as empty text. Whatever TimeoutMsOf derives is
    // capped at 60000 ms, so a derived 120000 becomes 60000.
    return std::min(ImdsSettings::TimeoutMsOf(setting ? setting : ""), kLongestTimeoutMs);
}

MetadataProbe::MetadataProbe()
    : endpoint_(AmazonEndpoints::MetadataServiceEndpoint()),
      timeoutMs_(MetadataTimeoutMs(std::getenv(ImdsSettings::TIMEOUT_VARIABLE))) {}

std::string MetadataProbe::TimeoutText() const {
    char text[32];
    // Whole seconds print as an integer, so 5000 gives "5 s". Other values print with up to three
    // significant digits, so 1500 gives "1.5 s".
    if (timeoutMs_ % 1000 == 0) {
        std::snprintf(text, sizeof text, "%ld s", timeoutMs_ / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.3g s", static_cast<double>(timeoutMs_) / 1000.0);
    }
    return text;
}

void MetadataProbe::EnsureToken() {
    // The PUT is made once per probe, and every later Get reuses the stored outcome.
    // tokenRequests_ counts the attempts.
    if (token_ != TokenOutcome::NotTried) return;
    ++tokenRequests_;
    const std::string ttl =
        std::string(METADATA_TOKEN_TTL_HEADER) + ": " + std::to_string(ImdsClient::TOKEN_TTL_SEC);
    Reply reply = Send(ZR_HTTP_PUT, endpoint_ + METADATA_PATH_TOKEN, ttl, timeoutMs_);
    tokenStatus_ = reply.status;
    if (!reply.delivered) {
        token_ = TokenOutcome::Unanswered;
        tokenError_ = reply.error;
        return;
    }
    // Only HTTP 200 with a non-empty body yields a token. MetadataTokenRefused splits every other
    // answered status into Refused or Failed, and in both cases the GETs go out without a token.
    if (reply.status == kHttpOk && !reply.body.empty()) {
        token_ = TokenOutcome::Answered;
        tokenValue_ = reply.body;
        return;
    }
    token_ = MetadataTokenRefused(reply.status) ? TokenOutcome::Refused : TokenOutcome::Failed;
}

MetadataGet MetadataProbe::Get(const std::string& path) {
    EnsureToken();
    MetadataGet get;
    const std::string header =
        tokenValue_.empty() ? std::string() : METADATA_TOKEN_HEADER + tokenValue_;
    Reply reply = Send(ZR_HTTP_GET, endpoint_ + path, header, timeoutMs_);
    get.status = reply.status;
    if (!reply.delivered) {
        get.error = "no answer from " + endpoint_ + path + " within " + TimeoutText() + " [" +
                    reply.error + "]";
    } else if (reply.status != kHttpOk) {
        get.error = "HTTP " + std::to_string(reply.status) + " from " + endpoint_ + path;
    } else {
        get.ok = true;
        get.value = reply.body;
    }
    return get;
}

void CheckMetadata(DoctorContext& c) {
    if (!c.metadataNeeded) return;
    MetadataProbe& m = c.metadata;
    MetadataGet id = m.Get(METADATA_PATH_INSTANCE_ID);
    // The zone is requested only when the id came back, so an unreachable service does not cost a
    // second timeout wait.
    MetadataGet zone = id.ok ? m.Get(METADATA_PATH_AVAILABILITY_ZONE) : MetadataGet();
    const std::string target = "instance metadata " + m.Endpoint();

    // zone needs at least two characters, because the region is the zone minus its last letter.
    if (!id.ok || !zone.ok || id.value.empty() || zone.value.size() < 2) {
        std::string detail = !id.ok     ? id.error
                             : !zone.ok ? zone.error
                                        : "empty instance id or zone";
        // The token outcome is prefixed to the detail, so the row tells a PUT that got no answer,
        // as behind a container hop limit, apart from one answered with an error status.
        if (m.Token() == TokenOutcome::Unanswered) {
            detail = "the token PUT got no answer within " + m.TimeoutText() +
                     " and IMDSv1 did not answer either: " + detail;
        } else if (m.Token() == TokenOutcome::Failed) {
            detail = "the token PUT was answered HTTP " + std::to_string(m.TokenStatus()) + "; " +
                     detail;
        }
        c.Add(Family::METADATA, target, CheckResult::Fail, detail,
              "run on the EC2 instance the devices are attached to, with its metadata service "
              "enabled (HttpEndpoint enabled); inside a container also " +
                  HopLimitFix(""));
        return;
    }
    c.instanceId = id.value;
    c.zone = zone.value;
    c.instanceRegion = zone.value.substr(0, zone.value.size() - 1);  // us-east-1a -> us-east-1
    const std::string found =
        "instance " + c.instanceId + ", zone " + c.zone + " (region " + c.instanceRegion + ")";
    // A PUT without an answer, while IMDSv1 answered, warns and suggests raising the hop limit. A
    // refused PUT means only IMDSv1 is in use, and it passes. Answered and any other outcome reach
    // the default branch.
    switch (m.Token()) {
        case TokenOutcome::Unanswered:
            c.Add(Family::METADATA, target, CheckResult::Warn,
                  "the IMDSv2 token PUT got no answer within " + m.TimeoutText() +
                      " (hop limit 1?); IMDSv1 answered: " + found,
                  HopLimitFix(c.instanceId));
            return;
        case TokenOutcome::Refused:
            c.Add(Family::METADATA, target, CheckResult::Pass,
                  "IMDSv1 (the token PUT was refused with HTTP " + std::to_string(m.TokenStatus()) +
                      "): " + found);
            return;
        default:
            c.Add(Family::METADATA, target, CheckResult::Pass, "IMDSv2: " + found);
            return;
    }
}

}  // namespace zrsohost
