/*
 * Fetches values from the instance metadata service, one fresh curl handle per request.
 * EnsureToken runs the token PUT once per client. It keeps a token, or keeps nothing when the PUT
 * goes unanswered or is refused, and Get then sends plain GETs. Get always calls EnsureToken
 * first, so a client's first Get costs two requests and later ones cost one.
 */
#include "api/instance_metadata.h"

#include <memory>

#include "api/endpoint_override.h"
#include "api/zr_lib_curl.h"
#include "common/array_settings.h"
#include "host/ev_debug.h"

namespace {

// The whole header line, with the TTL, for the token PUT; Send appends it unchanged.
constexpr const char* kTokenTtlHeader = "X-aws-ec2-metadata-token-ttl-seconds: 21600";
constexpr const char* kTokenHeader = "X-aws-ec2-metadata-token: ";
constexpr long kHttpOk = 200;
// Answers to the token call that mean "this service speaks IMDSv1 only".
constexpr long kTokenRefusedStatuses[] = {403, 404, 405};

// delivered is false both when curl cannot be set up and when the request gets no answer; after a
// failed setup, status stays 0 and body stays empty.
struct Answer {
    bool delivered = false;
    long status = 0;
    std::string body;
    std::string error;
};

// One request to the metadata service: never through the proxy, the usual time-out.
Answer Send(int kind, const std::string& url, const std::string& header) {
    Answer answer;
    std::unique_ptr<ZRLibCurl> curl(new (std::nothrow) ZRLibCurl());
    if (!curl || !curl->ZRLibCurlInit(nullptr, true, false, nullptr)) {
        answer.error = "Failed to Initialize Curl Library.";
        return answer;
    }
    curl->ZRLibCurlSetAdditionalOptionsIntValue(CURLOPT_TIMEOUT,
                                                AmazonCommonUtils::GetCurlTimeOutInSec());
    // Keeps libcurl from using signals for its time-out, which matters when requests run on
    // several threads.
    curl->ZRLibCurlSetAdditionalOptionsIntValue(CURLOPT_NOSIGNAL, 1);
    // The metadata service is link-local: a configured proxy must never see these requests.
    curl->ZRLibCurlSetAdditionalOptionsStringValue(CURLOPT_NOPROXY, "*");
    if (!header.empty()) curl->ZRLibCurlAppendHeader(ZR_HTTP_HEADER_REQUEST, header.c_str());
    answer.delivered = curl->ZRLibCurlSendHttpReq(kind, url.c_str(), nullptr, 0, false, nullptr);
    answer.status = curl->GetHttpStatus();
    answer.error = curl->LastError();
    unsigned long length = 0;
    const char* text = curl->GetHttpResponse(length, false);
    // A missing or zero-length response leaves body empty, which EnsureToken does not accept as a
    // token.
    if (text && length) answer.body.assign(text, length);
    return answer;
}

}  // namespace

InstanceMetadataClient::InstanceMetadataClient()
    : endpoint_(AmazonEndpoints::MetadataServiceEndpoint()) {}

CNuError InstanceMetadataClient::EnsureToken() {
    // One token attempt per client: once it has been tried, later calls return success here
    // whatever the first outcome, and Get uses token_ only if one was kept.
    if (tokenTried_) return CNuError();
    tokenTried_ = true;
    Answer answer = Send(ZR_HTTP_PUT, UrlFor(METADATA_PATH_TOKEN), kTokenTtlHeader);
    if (!answer.delivered) {
        EvDebug::DebugLvl(__PRETTY_FUNCTION__, 3,
                          "No answer to the metadata token request [%s]; using plain requests.",
                          answer.error.c_str());
        return CNuError();
    }
    // A 200 with an empty body is not a token: 200 is not a refused status, so it falls through to
    // the error below.
    if (answer.status == kHttpOk && !answer.body.empty()) {
        token_ = answer.body;
        return CNuError();
    }
    for (long refused : kTokenRefusedStatuses) {
        if (answer.status == refused) {
            EvDebug::DebugLvl(__PRETTY_FUNCTION__, 3,
                              "Metadata token request refused [%ld]; using plain requests.",
                              answer.status);
            return CNuError();
        }
    }
    // Any other status, such as 500, fails this call; tokenTried_ is already set, so the next Get
    // on the same client goes on without a token.
    return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Instance metadata token request failed [%ld]",
                                   answer.status);
}

CNuError InstanceMetadataClient::Get(const std::string& path, std::string& value) {
    CNuError err = EnsureToken();
    if (err.IsError()) return err;
    // With no token the GET carries no header at all, as a plain IMDSv1 request.
    std::string header = token_.empty() ? std::string() : kTokenHeader + token_;
    Answer answer = Send(ZR_HTTP_GET, UrlFor(path), header);
    if (!answer.delivered) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Instance metadata request failed [%s] [%s]",
                                       path.c_str(), answer.error.c_str());
    }
    // A failure page is not a value (a 404 body would otherwise be read as a role name).
    if (answer.status != kHttpOk) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Instance metadata request failed [%s] [%ld]",
                                       path.c_str(), answer.status);
    }
    // value is written only here; on either error it keeps what the caller passed in.
    value = answer.body;
    return CNuError();
}

CNuError GetInstanceMetadata(const std::string& path, std::string& value) {
    // A new client per call, so every call makes its own token PUT before the GET.
    InstanceMetadataClient client;
    return client.Get(path, value);
}
