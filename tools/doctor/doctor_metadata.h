#pragma once
// The instance metadata service as the doctor sees it, and the metadata check. One token PUT
// per process, waited for no longer than the SDKs' metadata time-out
// (AWS_METADATA_SERVICE_TIMEOUT seconds, default 1); then GETs with the token, or without it
// (IMDSv1) when the PUT got no answer or was refused. Requests never go through the HTTP proxy.
//
// Thread-safety: one caller at a time.

#include <string>

namespace zrsohost {

struct DoctorContext;

enum class TokenOutcome {
    NotTried,
    Answered,    // IMDSv2
    Refused,     // 403, 404 or 405: the service speaks IMDSv1 only
    Unanswered,  // no answer within the time-out: typically a container behind hop limit 1
    Failed,      // another answer
};

struct MetadataGet {
    bool ok = false;
    long status = 0;
    std::string value;
    std::string error;  // when not ok
};

class MetadataProbe {
  public:
    MetadataProbe();

    // The text at `path` ("/latest/meta-data/instance-id").
    MetadataGet Get(const std::string& path);

    TokenOutcome Token() const { return token_; }
    long TokenStatus() const { return tokenStatus_; }
    const std::string& TokenError() const { return tokenError_; }
    const std::string& Endpoint() const { return endpoint_; }
    long TimeoutMs() const { return timeoutMs_; }
    // "1 s", "0.5 s".
    std::string TimeoutText() const;
    // Token PUTs sent so far (at most one).
    int TokenRequests() const { return tokenRequests_; }

  private:
    void EnsureToken();

    std::string endpoint_;
    long timeoutMs_;
    TokenOutcome token_ = TokenOutcome::NotTried;
    long tokenStatus_ = 0;
    std::string tokenError_;
    std::string tokenValue_;
    int tokenRequests_ = 0;
};

// The metadata time-out of an AWS_METADATA_SERVICE_TIMEOUT text in milliseconds: the
// plug-in's (api/imds_client.h), at most 60000.
long MetadataTimeoutMs(const char* setting);

// Instance id, zone and region of the machine, and how the service answered: one "metadata"
// row (PASS, WARN for the hop limit, FAIL when the service cannot be used). Fills
// context.instance when found.
void CheckMetadata(DoctorContext& context);

}  // namespace zrsohost
