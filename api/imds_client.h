#pragma once
// Client of the EC2 instance metadata service (IMDS) of the machine the plug-in runs on.
//
// IMDSv2 first: a session token (PUT /latest/api/token, TTL 21600 s) is fetched once and kept
// until shortly before its TTL ends, and sent with every GET. When the token PUT gets no
// answer (a container behind hop limit 1 never sees it) or is refused (403, 404, 405), the
// client falls back to plain IMDSv1 GETs for a while (V1_FALLBACK_SEC), so the wait is not
// paid on every call, then asks for a token again: a passing failure does not make a
// long-running process IMDSv1-only. An IMDSv1 GET answered 401 (the instance requires
// IMDSv2) ends the fallback at once: one new token, the GET sent again with it, and no
// fallback while that answer holds. With IMDSv1 disabled an unanswered token PUT fails at
// once instead, naming the hop limit. Requests have their own short time-out and never go
// through the HTTP proxy. The instance identity (instance id, zone) is read once per process.
//
// Settings from the environment, as the SDKs read them:
//   AWS_EC2_METADATA_SERVICE_ENDPOINT   the service address (default http://169.254.169.254)
//   AWS_EC2_METADATA_DISABLED           "true": no request at all
//   AWS_EC2_METADATA_V1_DISABLED        "true": no fallback to IMDSv1
//   AWS_METADATA_SERVICE_TIMEOUT        seconds per request (default 1)
//   AWS_METADATA_SERVICE_NUM_ATTEMPTS   attempts per request (default 1)
//
// Thread-safety: every member may be called from any thread; one token fetch serves all.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/clock.h"
#include "host/nu_error.h"

// Paths below the service address.
constexpr const char* METADATA_PATH_TOKEN = "/latest/api/token";
constexpr const char* METADATA_PATH_INSTANCE_ID = "/latest/meta-data/instance-id";
constexpr const char* METADATA_PATH_AVAILABILITY_ZONE =
    "/latest/meta-data/placement/availability-zone";
constexpr const char* METADATA_PATH_ROLE_CREDENTIALS =
    "/latest/meta-data/iam/security-credentials/";

// IMDSv2's headers: the token's time to live on the token PUT (and its answer), the token on
// each GET.
constexpr const char* METADATA_TOKEN_TTL_HEADER = "X-aws-ec2-metadata-token-ttl-seconds";
constexpr const char* METADATA_TOKEN_HEADER = "X-aws-ec2-metadata-token: ";
// Whether the token PUT's answer `status` means "this service speaks IMDSv1 only".
bool MetadataTokenRefused(long status);

struct ImdsSettings {
    std::string endpoint;  // "http://host[:port]", no trailing "/"
    bool disabled = false;
    bool v1Disabled = false;
    long timeoutMs = 1000;
    int attempts = 1;

    static ImdsSettings FromEnvironment();
    static constexpr const char* TIMEOUT_VARIABLE = "AWS_METADATA_SERVICE_TIMEOUT";
    // The request time-out in milliseconds of a TIMEOUT_VARIABLE text (seconds, fractions
    // allowed, at most 3600): 1000 when empty or no such number.
    static long TimeoutMsOf(const std::string& setting);
    bool operator==(const ImdsSettings& other) const;
    bool operator!=(const ImdsSettings& other) const { return !(*this == other); }
};

class ImdsClient {
  public:
    static constexpr int TOKEN_TTL_SEC = 21600;
    // A token is renewed this long before its TTL ends.
    static constexpr int TOKEN_RENEWAL_MARGIN_SEC = 300;
    // How long a failed token request is trusted: IMDSv1 (or, with it disabled, the failure)
    // stands this long before a token is asked for again.
    static constexpr int V1_FALLBACK_SEC = 300;

    explicit ImdsClient(ImdsSettings settings, AmazonClock clock = {});

    // The text at `path`. An answer other than 200, or none, is an error; an empty 200
    // answer gives an empty value.
    CNuError Get(const std::string& path, std::string& value);
    // The same for a value that never changes while the instance runs (instance id, zone):
    // fetched once, then answered from memory.
    CNuError GetStatic(const std::string& path, std::string& value);

    std::string UrlFor(const std::string& path) const { return settings_.endpoint + path; }
    const ImdsSettings& Settings() const { return settings_; }
    // True while the client sends IMDSv1 GETs (after a failed token request).
    bool UsingV1() const;

    // The process's client for the environment's settings; a change of them (tests) gives a
    // fresh client.
    static std::shared_ptr<ImdsClient> Shared();
    // Forgets the process's client (tests).
    static void ResetShared();

  private:
    struct Answer;
    Answer Send(bool put, const std::string& path, const std::string& header) const;
    // The token to send ("" for IMDSv1), fetching one when none is valid.
    CNuError Token(std::string& token);
    void DropToken(const std::string& token);
    // A GET without a token was answered 401: IMDSv2 is required.
    void RequireV2();

    const ImdsSettings settings_;
    const AmazonClock clock_;
    mutable std::mutex lock_;  // token state; held across a token fetch
    std::string token_;
    int64_t tokenRenewAt_ = 0;
    // IMDSv1 GETs until this time (a token request failed).
    int64_t v1Until_ = 0;
    // Until this time no fallback to IMDSv1: the service said IMDSv2 is required.
    int64_t v2RequiredUntil_ = 0;
    // The token PUT went unanswered while IMDSv1 is disabled: calls fail at once until
    // unreachableUntil_.
    std::string unreachable_;
    int64_t unreachableUntil_ = 0;
    std::mutex staticLock_;
    std::map<std::string, std::string> static_;
};
