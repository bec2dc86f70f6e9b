#pragma once
// Signature Version 4 for GET requests whose parameters are all in the query string: time
// stamps, the canonical request, the signature (with its signing key kept while the secret,
// date, region and service stay the same) and the headers that carry it. It knows nothing of
// the clients: it is given the time, the credentials (a value), the region and the service.
//
// Thread-safety: a SigV4Signer serves one caller at a time; the free functions are pure.

#include <cstdint>
#include <string>

#include "api/aws_credentials.h"

namespace SigV4 {

// SHA-256 of the empty body: no request carries one.
constexpr const char* EMPTY_PAYLOAD_HASH =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct TimeStamps {
    std::string dateStamp;  // 20261205
    std::string amzDate;    // 20261205T090633Z
};
TimeStamps StampsAt(int64_t seconds);

// The canonical request of a GET to `host` with `query` (unencoded: it is percent-encoded
// here, keeping its separators). `signDate`: the x-amz-date header is signed too (false only
// for presigned URLs, which sign the host alone).
std::string CanonicalRequest(const std::string& query, const std::string& host,
                             const std::string& amzDate, bool signDate);

// The header lines that carry a signature. The token line is built even without a token
// (the debug line shows it) but only sent with one.
struct SignedHeaders {
    std::string token;          // "X-Amz-Security-Token: ..."
    std::string authorization;  // "Authorization: AWS4-HMAC-SHA256 Credential=..."
    std::string date;           // "x-amz-date: ..."
    std::string host;           // "host: ..."
    bool sendToken = false;
};
SignedHeaders HeadersFor(const AwsCredentials& credentials, const std::string& dateStamp,
                         const std::string& amzDate, const std::string& region,
                         const std::string& service, const std::string& signature,
                         const std::string& host);

}  // namespace SigV4

class SigV4Signer {
  public:
    SigV4Signer() = default;
    ~SigV4Signer();
    SigV4Signer(const SigV4Signer&) = delete;
    SigV4Signer& operator=(const SigV4Signer&) = delete;

    // Lower-case hex signature of `canonicalRequest` in the scope date/region/service/
    // aws4_request, keyed by `secretKey`.
    std::string Sign(const std::string& canonicalRequest, const std::string& dateStamp,
                     const std::string& amzDate, const std::string& region,
                     const std::string& service, const std::string& secretKey);

    // A GET of endpointURL + "/?" + query signed with `credentials` at `now`: the headers to
    // send with it.
    SigV4::SignedHeaders SignGet(const AwsCredentials& credentials, const std::string& endpointURL,
                                 const std::string& query, const std::string& region,
                                 const std::string& service, int64_t now);

  private:
    // The last signing key and what it was derived from (secret, date, region, service): it
    // changes once a day, so most requests skip four of their five HMACs.
    std::string keySource_;
    unsigned char key_[32] = {};
};
