// The client's request path, composed of the request layer's components: time stamps and the
// credentials of each request, the canonical request and signature, the transport with its
// retries and percent-encoding.

#include <openssl/crypto.h>

#include <cerrno>

#include "api/amazon_api_base.h"
#include "api/aws_transport.h"
#include "api/client_rate_limiter.h"
#include "api/credentials_cache.h"
#include "api/credentials_provider_imds.h"
#include "api/credentials_provider_sts.h"
#include "api/endpoint_override.h"
#include "api/imds_client.h"
#include "api/sigv4_crypto.h"
#include "api/url_encoding.h"
#include "common/secure_wipe.h"

namespace {

// Temporary credentials with this many seconds or fewer left are renewed first.
constexpr int64_t kSessionRenewalMarginSec = 240;
// Instance role credentials are renewed 5 minutes before they expire, and up to 2 minutes
// earlier at random so that processes started together do not all renew at once.
constexpr CachePolicy kInstanceRolePolicy{300, 120};
constexpr CachePolicy kAssumedRolePolicy{kSessionRenewalMarginSec, 0};
constexpr const char* kServiceRds = "rds";
constexpr const char* kServiceEc2 = "ec2";
constexpr const char* kServiceRedshift = "redshift";

// The Action parameter of a query URL.
std::string ActionOf(const std::string& url) {
    const std::string key = "Action=";
    size_t at = url.find("?" + key);
    if (at == std::string::npos) at = url.find("&" + key);
    if (at == std::string::npos) return std::string();
    at += key.size() + 1;
    return url.substr(at, url.find('&', at) - at);
}

std::string InstanceRoleKey(const ImdsClient& imds) {
    return "instance-role|" + imds.Settings().endpoint;
}

// What the source keys are, without holding their secret: id and a digest of the secret.
std::string KeysKey(const AwsCredentials& keys) {
    return "keys|" + keys.accessKeyId + "|" +
           SigV4Crypto::Sha256Hex(keys.secretAccessKey).substr(0, 16);
}

}  // namespace

// --- Credentials ---

bool AmazonAPIBase::UsesConfiguredKeys(const ObjectRequestInfo& r) const {
    return !configuredKeys.accessKeyId.empty() && !useIAM && !r.arrayInfo.useIAMRole;
}

void AmazonAPIBase::UseCredentials(const AwsCredentials& credentials) {
    // Not through the setters: those change the configured keys.
    std::string key = credentials.accessKeyId;
    std::string secret = credentials.secretAccessKey;
    std::unique_ptr<char[]>* buffers[] = {&accessKey, &secretAccessKey};
    const std::string* texts[] = {&key, &secret};
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<char[]>& buffer = *buffers[i];
        if (!buffer) buffer.reset(new char[AMAZON_KEY_BUFFER_SIZE]);
        OPENSSL_cleanse(buffer.get(), AMAZON_KEY_BUFFER_SIZE);
        texts[i]->copy(buffer.get(), AMAZON_KEY_BUFFER_SIZE - 1);
    }
    AmazonCommonUtils::SecureWipe(secret);
    AmazonCommonUtils::SecureWipe(sessionToken);
    sessionToken = credentials.sessionToken;
    sessionExpiryTime = credentials.expiration;
}

void AmazonAPIBase::ClearCredentials() {
    UseCredentials(AwsCredentials());
}

CNuError AmazonAPIBase::InstanceRoleCredentials(AwsCredentials& out) {
    std::shared_ptr<ImdsClient> imds = ImdsClient::Shared();
    InstanceRoleCredentialsProvider provider(*imds, *clientLog);
    CachingCredentialsProvider cached(CredentialsCache::Shared(), InstanceRoleKey(*imds), provider,
                                      kInstanceRolePolicy, *clientLog);
    return cached.GetCredentials(Now(), out);
}

CNuError AmazonAPIBase::GetAWSIAMAuthInfoLocal(ObjectRequestInfo& r) {
    if (r.arrayInfo.useIAMRole) {
        r.arrayInfo.hostUserName.clear();
        r.arrayInfo.hostPassword.clear();
    }
    if (UsesConfiguredKeys(r)) {
        UseCredentials(configuredKeys);
        return CNuError();
    }
    DebugLine(__PRETTY_FUNCTION__, 7, "Try to authenticate using IAM role since [%s]",
              GetAccessKey());
    // Sticky only when the client has no keys: keys set for other arrays stay theirs.
    if (configuredKeys.accessKeyId.empty()) useIAM = true;
    r.arrayInfo.useIAMRole = true;
    AwsCredentials credentials;
    CNuError err = InstanceRoleCredentials(credentials);
    if (err.IsError()) {
        ClearCredentials();
        return err;
    }
    UseCredentials(credentials);
    return CNuError();
}

CNuError AmazonAPIBase::GetSTSAssumeRoleCredentials(ObjectRequestInfo& r) {
    const std::string roleArn =
        !r.transMeta.targetRoleARN.empty() ? r.transMeta.targetRoleARN : r.arrayInfo.roleARN;
    if (roleArn.empty()) return CNuError();
    if (r.arrayInfo.useIAMRole) {
        r.arrayInfo.hostUserName.clear();
        r.arrayInfo.hostPassword.clear();
    }
    // The source: the configured keys when there are any, else the instance role.
    std::unique_ptr<CredentialsProvider> source;
    std::unique_ptr<CredentialsProvider> instanceRole;
    std::shared_ptr<ImdsClient> imds;
    std::string sourceKey;
    if (UsesConfiguredKeys(r)) {
        source = std::make_unique<StaticCredentialsProvider>(configuredKeys);
        sourceKey = KeysKey(configuredKeys);
    } else {
        if (configuredKeys.accessKeyId.empty()) useIAM = true;
        r.arrayInfo.useIAMRole = true;
        imds = ImdsClient::Shared();
        instanceRole = std::make_unique<InstanceRoleCredentialsProvider>(*imds, *clientLog);
        sourceKey = InstanceRoleKey(*imds);
        source = std::make_unique<CachingCredentialsProvider>(
            CredentialsCache::Shared(), sourceKey, *instanceRole, kInstanceRolePolicy, *clientLog);
    }
    AssumeRoleParams params;
    params.roleArn = roleArn;
    params.region = GetServiceRegion();
    AssumeRoleCredentialsProvider assume(params, *source, *transport, *clientLog,
                                         [this] { return Now(); });
    CachingCredentialsProvider cached(
        CredentialsCache::Shared(),
        "assumed-role|" + params.roleArn + "|" + params.externalId + "|" + sourceKey, assume,
        kAssumedRolePolicy, *clientLog);
    AwsCredentials credentials;
    CNuError err = cached.GetCredentials(Now(), credentials);
    if (err.IsError()) {
        ClearCredentials();
        return err;
    }
    UseCredentials(credentials);
    return CNuError();
}

void AmazonAPIBase::SetSessionExpiryTime(const std::string& expiry) {
    errno = 0;
    sessionExpiryTime = ParseIso8601Utc(expiry);
    if (sessionExpiryTime <= 0) {
        sessionExpiryTime = 0;
        LogLine(__PRETTY_FUNCTION__, 2, "Failed to set expiry time [%s] [%d]", expiry.c_str(),
                errno);
    }
}

bool AmazonAPIBase::HasSessionExpired() {
    if (sessionExpiryTime <= 0 || GetAccessKey()[0] == '\0') return true;
    return sessionExpiryTime - Now() <= kSessionRenewalMarginSec;
}

// --- Signing ---

CNuError AmazonAPIBase::FillCurrentServiceTime(ObjectRequestInfo& r) {
    const SigV4::TimeStamps stamps = SigV4::StampsAt(Now());
    r.dateStamp = stamps.dateStamp;
    r.amzDate = stamps.amzDate;
    r.signature.clear();

    const bool role = !r.arrayInfo.roleARN.empty();
    CNuError err = role ? GetSTSAssumeRoleCredentials(r) : GetAWSIAMAuthInfoLocal(r);
    if (err.IsError()) err = role ? GetSTSAssumeRoleCredentials(r) : GetAWSIAMAuthInfoLocal(r);
    if (err.IsError()) {
        // Nothing is signed with what is left: a request would go out as someone else.
        credentialsError = err.Push(FXLOC);
        return credentialsError;
    }
    credentialsError = CNuError();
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
    r.canonicalRequest = SigV4::CanonicalRequest(
        r.queryString, AmazonEndpoints::HostOf(r.endpointURL), r.amzDate, signDate);
    return CNuError();
}

CNuError AmazonAPIBase::GenerateAmazonV4Signature(ObjectRequestInfo& r, std::string service) {
    std::string name = kServiceRds;
    if (serviceType == AMAZON_SERVICE_EBS) name = kServiceEc2;
    if (serviceType == AMAZON_SERVICE_REDSHIFT) name = kServiceRedshift;
    if (!service.empty()) name = service;
    signingService = name;
    r.signature = signer.Sign(r.canonicalRequest, r.dateStamp, r.amzDate, GetServiceRegion(), name,
                              secretAccessKey ? secretAccessKey.get() : "");
    return CNuError();
}

SigV4::SignedHeaders AmazonAPIBase::HeadersOf(const ObjectRequestInfo& r,
                                              const std::string& service) const {
    AwsCredentials credentials(GetAccessKey(), std::string(), sessionToken);
    return SigV4::HeadersFor(credentials, r.dateStamp, r.amzDate, GetServiceRegion(), service,
                             r.signature, AmazonEndpoints::HostOf(r.endpointURL));
}

// --- Transport ---

CNuError AmazonAPIBase::InitCurlObject() {
    return transport->Init();
}

CNuError AmazonAPIBase::SendGetRequest(const std::string& url, std::string& response,
                                       const ObjectRequestInfo* r) {
    if (!r || r->signature.empty()) return transport->Send(url, nullptr, response);
    if (credentialsError.IsError()) {
        response.clear();
        return credentialsError;
    }
    const SigV4::SignedHeaders headers = HeadersOf(*r, signingService);
    return transport->Send(url, &headers, response);
}

CNuError AmazonAPIBase::SendGetRequestRetry(const std::string& url, std::string& response,
                                            const ObjectRequestInfo* r) {
    if (r && !r->signature.empty() && !credentialsError.IsError()) {
        const CreateGuard guard = GuardOf(*r);
        if (guard.Active()) return SendCreate(url, *r, guard, response);
    }
    return SendSigned(url, response, r, true);
}

CNuError AmazonAPIBase::SendSigned(const std::string& url, std::string& response,
                                   const ObjectRequestInfo* r, bool resendLostAnswers) {
    if (!r || r->signature.empty()) {
        return transport->SendWithRetry(url, {}, {}, response, nullptr, resendLostAnswers);
    }
    if (credentialsError.IsError()) {
        response.clear();
        return credentialsError;
    }
    const std::string service = signingService;
    // The first send carries the caller's signature; every later one a fresh signature with
    // the time and credentials of that moment.
    auto headers = [this, r, &service](int attempt, SigV4::SignedHeaders& out) -> CNuError {
        if (attempt == 1) {
            out = HeadersOf(*r, service);
            return CNuError();
        }
        ObjectRequestInfo again = *r;
        CNuError err = FillCurrentServiceTime(again);
        if (err.IsError()) return err;
        FormCanonicalRequest(again, true);
        GenerateAmazonV4Signature(again, service);
        out = HeadersOf(again, service);
        return CNuError();
    };
    auto skew = [this](int64_t serverTime) { clockOffset += serverTime - Now(); };
    // Paced with every other request of the process to this service and region (and, for
    // EC2, of the same kind).
    std::shared_ptr<AdaptiveRateLimiter> pacing =
        AdaptiveRateLimiter::For(service, GetServiceRegion(), ActionOf(url));
    return transport->SendWithRetry(url, headers, skew, response, pacing.get(), resendLostAnswers);
}

int AmazonAPIBase::URLEncode3986(std::string& text) {
    AmazonUrlEncoding::EncodeQuery(text);
    return 0;
}

int AmazonAPIBase::URLEncode3986Pure(std::string& text) {
    AmazonUrlEncoding::EncodeValue(text);
    return 0;
}
