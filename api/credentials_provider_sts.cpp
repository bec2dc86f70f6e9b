#include "api/credentials_provider_sts.h"

#include <strings.h>

#include <cstring>

#include <cerrno>

#include "api/api_versions.h"
#include "api/endpoint_override.h"
#include "api/log_redaction.h"
#include "api/url_encoding.h"
#include "common/regions.h"
#include "common/secure_wipe.h"
#include "common/snap_metadata.h"

namespace {

constexpr const char* kSessionName = "qrvt";
constexpr const char* kCredentialsPath = "./AssumeRoleResponse/AssumeRoleResult/Credentials/";

std::string Encoded(std::string value) {
    AmazonUrlEncoding::EncodeValue(value);
    return value;
}

}  // namespace

AssumeRoleCredentialsProvider::AssumeRoleCredentialsProvider(AssumeRoleParams params,
                                                             CredentialsProvider& source,
                                                             AwsTransport& transport,
                                                             RequestLog& log, AmazonClock clock)
    : params_(std::move(params)),
      source_(source),
      transport_(transport),
      log_(log),
      clock_(std::move(clock)) {}

std::string AssumeRoleCredentialsProvider::EndpointFor(const std::string& region) {
    return AmazonEndpoints::ApplyOverride(AmazonRegions::ServiceEndpoint("sts", region));
}

std::string AssumeRoleCredentialsProvider::Query() const {
    // Parameters in byte order of their names, as the signature needs.
    std::string q = "Action=AssumeRole";
    if (!params_.externalId.empty()) q += "&ExternalId=" + Encoded(params_.externalId);
    q += "&RoleArn=" + Encoded(params_.roleArn);
    q += "&RoleSessionName=";
    q += kSessionName;
    q += "&Version=";
    q += STS_API_VERSION;
    return q;
}

CNuError AssumeRoleCredentialsProvider::Failed(CNuError err, AwsCredentials& out) {
    out.Wipe();
    log_.Logf(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
    return err;
}

CNuError AssumeRoleCredentialsProvider::GetCredentials(int64_t now, AwsCredentials& out) {
    const std::string endpoint = EndpointFor(params_.region);
    const std::string query = Query();
    const std::string url = endpoint + "/?" + query;

    // Every attempt is signed afresh with the source's credentials of that moment.
    auto sign = [&](int attempt, SigV4::SignedHeaders& headers) -> CNuError {
        const int64_t at = attempt == 1 ? now : NowOf(clock_);
        AwsCredentials source;
        CNuError err = source_.GetCredentials(at, source);
        if (err.IsError()) return err.Push(FXLOC);
        headers = signer_.SignGet(source, endpoint, query, params_.region, "sts", at);
        return CNuError();
    };
    std::string response;
    CNuError err = transport_.SendWithRetry(url, sign, nullptr, response);
    if (err.IsError()) return Failed(err, out);
    if (response.empty()) {
        return Failed(FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty REST response."), out);
    }
    AwsCredentials assumed;
    std::string expiration;
    const std::string base = kCredentialsPath;
    AmazonCommonUtils::FindFirstValueFromXML(response, base + "AccessKeyId", assumed.accessKeyId);
    AmazonCommonUtils::FindFirstValueFromXML(response, base + "SecretAccessKey",
                                             assumed.secretAccessKey);
    AmazonCommonUtils::FindFirstValueFromXML(response, base + "SessionToken", assumed.sessionToken);
    AmazonCommonUtils::FindFirstValueFromXML(response, base + "Expiration", expiration);
    if (!assumed.Usable() || assumed.sessionToken.empty() || expiration.empty()) {
        // A partial answer may still hold a secret: it never reaches the message unmasked.
        std::vector<std::string> secrets = {assumed.secretAccessKey, assumed.sessionToken};
        CNuError failed =
            FXErrorUtil::ErrorErrNo(FXLOC, -1, "Couldnt fetch role credentials.[%s]",
                                    AmazonLogRedaction::Redact(response, secrets).c_str());
        AmazonCommonUtils::SecureWipe(response);
        return Failed(failed, out);
    }
    AmazonCommonUtils::SecureWipe(response);
    errno = 0;
    assumed.expiration = ParseIso8601Utc(expiration);
    if (assumed.expiration == 0) {
        // Not kept then: the next request assumes the role again.
        log_.Logf(__PRETTY_FUNCTION__, 2, "Failed to set expiry time [%s] [%d]", expiration.c_str(),
                  errno);
    }
    out = std::move(assumed);
    return CNuError();
}
