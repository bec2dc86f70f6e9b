// Signature Version 4 for GET requests whose parameters are all in the query string.

#include <openssl/crypto.h>

#include <ctime>

#include "api/amazon_api_base.h"
#include "api/endpoint_override.h"
#include "api/sigv4_crypto.h"

namespace {

// SHA-256 of the empty body: no request carries one.
constexpr const char* kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
constexpr const char* kScopeTerminator = "aws4_request";
constexpr const char* kServiceRds = "rds";
constexpr const char* kServiceEc2 = "ec2";
constexpr const char* kServiceRedshift = "redshift";

}  // namespace

CNuError AmazonAPIBase::FillCurrentServiceTime(ObjectRequestInfo& r) {
    const std::time_t now = static_cast<std::time_t>(Now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[16], stamp[24];
    std::strftime(date, sizeof date, "%Y%m%d", &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    r.dateStamp = date;
    r.amzDate = stamp;
    r.signature.clear();

    if (r.arrayInfo.roleARN.empty()) {
        CNuError err = GetAWSIAMAuthInfoLocal(r);
        if (err.IsError()) {
            err = GetAWSIAMAuthInfoLocal(r);
            if (err.IsError()) return err.Push(FXLOC);
        }
    } else if (HasSessionExpired()) {
        CNuError err = GetSTSAssumeRoleCredentials(r);
        if (err.IsError()) {
            err = GetSTSAssumeRoleCredentials(r);
            if (err.IsError()) return err.Push(FXLOC);
        }
    }
    return CNuError();
}

// Builders write their parameters in byte order of the names already.
CNuError AmazonAPIBase::SortAmazonRESTURLRequest(ObjectRequestInfo&) {
    return CNuError();
}

CNuError AmazonAPIBase::FormCanonicalRequest(ObjectRequestInfo& r, bool signDate) {
    // Endpoint overrides are applied here, once for every builder: the URL that is sent is
    // assembled from endpointURL afterwards, and the signed host must be the one requested.
    r.endpointURL = AmazonEndpoints::ApplyOverride(r.endpointURL);
    std::string query = r.queryString;
    URLEncode3986(query);
    const std::string host = AmazonEndpoints::HostOf(r.endpointURL);
    std::string& c = r.canonicalRequest;
    c.clear();
    c.reserve(query.size() + host.size() + 160);
    c += "GET\n/\n";
    c += query;
    c += "\nhost:";
    c += host;
    if (signDate) {
        c += "\nx-amz-date:";
        c += r.amzDate;
        c += "\n\nhost;x-amz-date\n";
    } else {
        c += "\n\nhost\n";
    }
    c += kEmptyPayloadHash;
    return CNuError();
}

CNuError AmazonAPIBase::GenerateAmazonV4Signature(ObjectRequestInfo& r, std::string service) {
    using namespace SigV4Crypto;
    const std::string requestHash = Sha256Hex(r.canonicalRequest);

    std::string name = kServiceRds;
    if (serviceType == AMAZON_SERVICE_EBS) name = kServiceEc2;
    if (serviceType == AMAZON_SERVICE_REDSHIFT) name = kServiceRedshift;
    if (!service.empty()) name = service;
    signingService = name;

    const std::string region = GetServiceRegion();
    std::string scope;
    scope.reserve(r.dateStamp.size() + region.size() + name.size() + 16);
    scope += r.dateStamp;
    scope += '/';
    scope += region;
    scope += '/';
    scope += name;
    scope += '/';
    scope += kScopeTerminator;

    std::string toSign;
    toSign.reserve(200);
    toSign += kAlgorithm;
    toSign += '\n';
    toSign += r.amzDate;
    toSign += '\n';
    toSign += scope;
    toSign += '\n';
    toSign += requestHash;

    std::string source = "AWS4";
    source += secretAccessKey ? secretAccessKey.get() : "";
    const size_t secretLength = source.size();
    source += '\n';
    source += scope;
    if (source != signingKeySource) {
        unsigned char k[DIGEST_SIZE];
        HmacSha256(source.data(), secretLength, r.dateStamp.data(), r.dateStamp.size(), k);
        HmacSha256(k, DIGEST_SIZE, region.data(), region.size(), k);
        HmacSha256(k, DIGEST_SIZE, name.data(), name.size(), k);
        HmacSha256(k, DIGEST_SIZE, kScopeTerminator, 12, signingKey);
        OPENSSL_cleanse(k, sizeof k);
        if (!signingKeySource.empty()) {
            OPENSSL_cleanse(signingKeySource.data(), signingKeySource.size());
        }
        signingKeySource.swap(source);
    }
    if (!source.empty()) OPENSSL_cleanse(source.data(), source.size());

    unsigned char signatureBytes[DIGEST_SIZE];
    HmacSha256(signingKey, DIGEST_SIZE, toSign.data(), toSign.size(), signatureBytes);
    r.signature = HexEncode(signatureBytes, DIGEST_SIZE);
    return CNuError();
}
