// Signature Version 4 for GET requests whose parameters are all in the query string.

#include "api/sigv4.h"

#include <openssl/crypto.h>

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "api/endpoint_override.h"
#include "api/sigv4_crypto.h"
#include "api/url_encoding.h"
#include "common/utc_time.h"

namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
constexpr const char* kScopeTerminator = "aws4_request";
constexpr size_t kScopeTerminatorLength = 12;

// `parts` with `separator` between them, in one allocation (every request is signed).
std::string Joined(char separator, std::initializer_list<std::string_view> parts) {
    size_t size = parts.size();
    for (std::string_view part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    bool first = true;
    for (std::string_view part : parts) {
        if (!first) out += separator;
        out += part;
        first = false;
    }
    return out;
}

}  // namespace

namespace SigV4 {

TimeStamps StampsAt(int64_t seconds) {
    return TimeStamps{AmazonCommonUtils::FormatUtc(seconds, "%Y%m%d"),
                      AmazonCommonUtils::FormatUtc(seconds, "%Y%m%dT%H%M%SZ")};
}

std::string CanonicalRequest(const std::string& query, const std::string& host,
                             const std::string& amzDate, bool signDate) {
    std::string encoded = query;
    AmazonUrlEncoding::EncodeQuery(encoded);
    std::string c;
    c.reserve(encoded.size() + host.size() + 160);
    c += "GET\n/\n";
    c += encoded;
    c += "\nhost:";
    c += host;
    if (signDate) {
        c += "\nx-amz-date:";
        c += amzDate;
        c += "\n\nhost;x-amz-date\n";
    } else {
        c += "\n\nhost\n";
    }
    c += EMPTY_PAYLOAD_HASH;
    return c;
}

SignedHeaders HeadersFor(const AwsCredentials& credentials, const std::string& dateStamp,
                         const std::string& amzDate, const std::string& region,
                         const std::string& service, const std::string& signature,
                         const std::string& host) {
    SignedHeaders h;
    h.token = "X-Amz-Security-Token: " + credentials.sessionToken;
    h.sendToken = !credentials.sessionToken.empty();
    h.authorization = "Authorization: AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyId +
                      "/" + dateStamp + "/" + region + "/" + service +
                      "/aws4_request, SignedHeaders=host;x-amz-date" + ", Signature=" + signature;
    h.date = "x-amz-date: " + amzDate;
    h.host = "host: " + host;
    return h;
}

}  // namespace SigV4

SigV4Signer::~SigV4Signer() {
    if (!keySource_.empty()) OPENSSL_cleanse(keySource_.data(), keySource_.size());
    OPENSSL_cleanse(key_, sizeof key_);
}

std::string SigV4Signer::Sign(const std::string& canonicalRequest, const std::string& dateStamp,
                              const std::string& amzDate, const std::string& region,
                              const std::string& service, const std::string& secretKey) {
    using namespace SigV4Crypto;
    const std::string requestHash = Sha256Hex(canonicalRequest);

    const std::string scope = Joined('/', {dateStamp, region, service, kScopeTerminator});
    const std::string toSign = Joined('\n', {kAlgorithm, amzDate, scope, requestHash});

    std::string source = "AWS4";
    source += secretKey;
    const size_t secretLength = source.size();
    source += '\n';
    source += scope;
    if (source != keySource_) {
        unsigned char k[DIGEST_SIZE];
        HmacSha256(source.data(), secretLength, dateStamp.data(), dateStamp.size(), k);
        HmacSha256(k, DIGEST_SIZE, region.data(), region.size(), k);
        HmacSha256(k, DIGEST_SIZE, service.data(), service.size(), k);
        HmacSha256(k, DIGEST_SIZE, kScopeTerminator, kScopeTerminatorLength, key_);
        OPENSSL_cleanse(k, sizeof k);
        if (!keySource_.empty()) OPENSSL_cleanse(keySource_.data(), keySource_.size());
        keySource_.swap(source);
    }
    if (!source.empty()) OPENSSL_cleanse(source.data(), source.size());

    unsigned char signature[DIGEST_SIZE];
    HmacSha256(key_, DIGEST_SIZE, toSign.data(), toSign.size(), signature);
    return HexEncode(signature, DIGEST_SIZE);
}

SigV4::SignedHeaders SigV4Signer::SignGet(const AwsCredentials& credentials,
                                          const std::string& endpointURL, const std::string& query,
                                          const std::string& region, const std::string& service,
                                          int64_t now) {
    const SigV4::TimeStamps stamps = SigV4::StampsAt(now);
    const std::string host = AmazonEndpoints::HostOf(endpointURL);
    const std::string canonical = SigV4::CanonicalRequest(query, host, stamps.amzDate, true);
    const std::string signature = Sign(canonical, stamps.dateStamp, stamps.amzDate, region, service,
                                       credentials.secretAccessKey);
    return SigV4::HeadersFor(credentials, stamps.dateStamp, stamps.amzDate, region, service,
                             signature, host);
}
