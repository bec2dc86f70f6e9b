// Credentials and identity: long-term keys, instance role credentials, assumed roles, and the
// caller's ARN and account id.

#include <openssl/crypto.h>
#include <strings.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "api/amazon_api_base.h"
#include "api/instance_metadata.h"
#include "common/snap_metadata.h"
#include "host/fx_string.h"

namespace {

// Temporary credentials with this many seconds or fewer left are renewed first.
constexpr int64_t kSessionRenewalMarginSec = 240;
constexpr const char* kExpiryFormat = "%Y-%m-%dT%H:%M:%S";

constexpr const char* kAssumeRoleQuery =
    "Action=AssumeRole&RoleArn=%s&RoleSessionName=qrvt&Version=2011-06-15";
constexpr const char* kGetUserQuery = "Action=GetUser&Version=2010-05-08";
constexpr const char* kGetCallerIdentityQuery = "Action=GetCallerIdentity&Version=2011-06-15";
constexpr const char* kAccountDetailsQuery =
    "Action=GetAccountAuthorizationDetails&Version=2010-05-08";

constexpr const char* kCredentialsPath = "./AssumeRoleResponse/AssumeRoleResult/Credentials/";
constexpr const char* kErrorMessagePath = "./ErrorResponse/Error/Message";

constexpr const char* kDomain = ".amazonaws.com";
constexpr const char* kChinaDomain = ".amazonaws.com.cn";
// IAM endpoints and the region each partition's IAM signs with.
constexpr const char* kIamGlobal = "https://iam.amazonaws.com";
constexpr const char* kIamChina = "https://iam.cn-north-1.amazonaws.com.cn";
constexpr const char* kIamGovCloud = "https://iam.us-gov.amazonaws.com";
constexpr const char* kIamRegionGlobal = "us-east-1";
constexpr const char* kIamRegionChina = "cn-north-1";
constexpr const char* kIamRegionGovCloud = "us-gov-west-1";
constexpr const char* kChinaPrefix = "cn-north";
constexpr const char* kGovCloudPrefix = "us-gov";

constexpr const char* kArnTag = "<Arn>";
constexpr const char* kArnPrefix = "<Arn>arn:aws:iam::";
constexpr const char* kArnPrefixChina = "<Arn>arn:aws-cn:iam::";
constexpr const char* kArnPrefixGovCloud = "<Arn>arn:aws-us-gov:iam::";

bool StartsWith(const std::string& text, const char* head) {
    return text.compare(0, std::strlen(head), head) == 0;
}

bool ContainsIgnoringCase(const std::string& text, const char* part) {
    return strcasestr(text.c_str(), part) != nullptr;
}

std::string JsonString(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    return (it != doc.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

const char* IamRegionFor(const std::string& sourceRegion) {
    if (StartsWith(sourceRegion, kChinaPrefix)) return kIamRegionChina;
    if (StartsWith(sourceRegion, kGovCloudPrefix)) return kIamRegionGovCloud;
    return kIamRegionGlobal;
}

}  // namespace

std::string AmazonAPIBase::AwsDomainFor(const std::string& region) {
    return ContainsIgnoringCase(region, "cn-") ? kChinaDomain : kDomain;
}

std::string AmazonAPIBase::IamEndpointFor(const std::string& sourceRegion) {
    if (StartsWith(sourceRegion, kChinaPrefix)) return kIamChina;
    if (StartsWith(sourceRegion, kGovCloudPrefix)) return kIamGovCloud;
    return kIamGlobal;
}

CNuError AmazonAPIBase::GetAWSIAMAuthInfoLocal(ObjectRequestInfo& r) {
    if (r.arrayInfo.useIAMRole) {
        r.arrayInfo.hostUserName.clear();
        r.arrayInfo.hostPassword.clear();
        SetSecretAccessKey("");
        SetAccessKey("");
        sessionToken.clear();
    }
    if (GetAccessKey()[0] != '\0' && !useIAM) return CNuError();

    InstanceMetadataClient metadata;
    std::string roles;
    CNuError err = metadata.Get(METADATA_PATH_ROLE_CREDENTIALS, roles);
    DebugLine(__PRETTY_FUNCTION__, 7, "Try to authenticate using IAM role since [%s]",
              GetAccessKey());
    DebugLine(__PRETTY_FUNCTION__, 7, "url=[%s] response=[%s]",
              metadata.UrlFor(METADATA_PATH_ROLE_CREDENTIALS).c_str(), roles.c_str());
    useIAM = true;
    r.arrayInfo.useIAMRole = true;
    if (err.IsError()) {
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    if (roles.empty()) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty IAM role name.");
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    std::string role = roles.substr(0, roles.find('\n'));
    if (!role.empty() && role.back() == '\r') role.pop_back();
    sessionToken.clear();
    r.arrayInfo.sessionToken.clear();
    DebugLine(__PRETTY_FUNCTION__, 3, "Try to authenticate using IAM role name [%s]", role.c_str());

    const std::string path = std::string(METADATA_PATH_ROLE_CREDENTIALS) + role;
    DebugLine(__PRETTY_FUNCTION__, 2, "url=[%s]", metadata.UrlFor(path).c_str());
    std::string info;
    err = metadata.Get(path, info);
    if (err.IsError()) {
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    if (info.empty()) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty IAM role info. ");
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    std::string key, secret, token;
    nlohmann::json doc = nlohmann::json::parse(info, nullptr, false);
    if (doc.is_object()) {
        key = JsonString(doc, "AccessKeyId");
        secret = JsonString(doc, "SecretAccessKey");
        token = JsonString(doc, "Token");
    }
    OPENSSL_cleanse(info.data(), info.size());
    if (key.empty() || secret.empty() || token.empty()) {
        err = FXErrorUtil::ErrorErrNo(
            FXLOC, -1,
            "Empty secretkey or accesskey!!! Please verify that the array configuration has "
            "correct credentials or proper IAM role has been provided to EC2 proxy.");
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    SetAccessKey(key);
    SetSecretAccessKey(secret);
    sessionToken = token;
    r.arrayInfo.hostUserName = key;
    r.arrayInfo.hostPassword = secret;
    r.arrayInfo.sessionToken = token;
    OPENSSL_cleanse(secret.data(), secret.size());
    OPENSSL_cleanse(token.data(), token.size());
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
    sessionToken.clear();
    SetAccessKey("");
    SetSecretAccessKey("");
    CNuError err = GetAWSIAMAuthInfoLocal(r);
    if (err.IsError()) {
        err = GetAWSIAMAuthInfoLocal(r);
        if (err.IsError()) return err.Push(FXLOC);
    }

    // Role names may hold "+", "=", "," and "@": the value goes out percent-encoded.
    std::string encodedRole = roleArn;
    URLEncode3986Pure(encodedRole);
    r.queryString = FXString::Format(kAssumeRoleQuery, encodedRole.c_str());
    const std::string region = GetServiceRegion();
    r.endpointURL = "https://sts." + region + AwsDomainFor(region);
    FormCanonicalRequest(r, true);
    GenerateAmazonV4Signature(r, "sts");
    const std::string url = r.endpointURL + "/?" + r.queryString;
    std::string response;
    err = SendGetRequestRetry(url, response, &r);
    if (err.IsError()) {
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    if (response.empty()) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty REST response.");
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    std::string key, secret, token, expiration;
    const std::string base = kCredentialsPath;
    AmazonCommonUtils::FindFirstValueFromXML(response, base + "AccessKeyId", key);
    AmazonCommonUtils::FindFirstValueFromXML(response, base + "SecretAccessKey", secret);
    AmazonCommonUtils::FindFirstValueFromXML(response, base + "SessionToken", token);
    AmazonCommonUtils::FindFirstValueFromXML(response, base + "Expiration", expiration);
    if (key.empty() || secret.empty() || token.empty() || expiration.empty()) {
        // A partial answer may still hold a secret: it never reaches the message unmasked.
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Couldnt fetch role credentials.[%s]",
                                      Redact(response).c_str());
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    r.arrayInfo.hostUserName = key;
    r.arrayInfo.hostPassword = secret;
    r.arrayInfo.sessionToken = token;
    SetAccessKey(key);
    SetSecretAccessKey(secret);
    sessionToken = token;
    SetSessionExpiryTime(expiration);
    OPENSSL_cleanse(secret.data(), secret.size());
    OPENSSL_cleanse(token.data(), token.size());
    OPENSSL_cleanse(response.data(), response.size());
    return CNuError();
}

void AmazonAPIBase::SetSessionExpiryTime(const std::string& expiry) {
    std::tm tm{};
    errno = 0;
    const char* rest = strptime(expiry.c_str(), kExpiryFormat, &tm);
    int64_t value = 0;
    if (rest) {
        // AWS writes the time with or without fractions of a second.
        if (*rest == '.') {
            ++rest;
            while (*rest >= '0' && *rest <= '9') ++rest;
        }
        if (rest[0] == 'Z' && rest[1] == '\0') value = static_cast<int64_t>(timegm(&tm));
    }
    sessionExpiryTime = value;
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

CNuError AmazonAPIBase::SendSignedQuery(ObjectRequestInfo& r, const std::string& service,
                                        std::string& response, const char* function) {
    FormCanonicalRequest(r, true);
    GenerateAmazonV4Signature(r, service);
    const std::string url = r.endpointURL + "/?" + r.queryString;
    CNuError err = SendGetRequestRetry(url, response, &r);
    DebugLine(function, 3, "URL[%s] Response [%s]", url.c_str(), response.c_str());
    if (err.IsError()) {
        LogLine(function, 2, "%s", err.AsString().c_str());
        return err;
    }
    if (response.empty()) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty REST response.");
        LogLine(function, 2, "%s", err.AsString().c_str());
        return err;
    }
    return CNuError();
}

CNuError AmazonAPIBase::GetUser(ObjectRequestInfo& r, std::string& userArn) {
    FillCurrentServiceTime(r);
    const std::string previousService = signingService;
    // IAM only accepts signatures scoped to its partition's own region.
    const std::string previousRegion = GetServiceRegion();
    r.queryString = kGetUserQuery;
    r.endpointURL = IamEndpointFor(r.sourceRegion);
    SetServiceRegion(IamRegionFor(r.sourceRegion));
    std::string response;
    CNuError err = SendSignedQuery(r, "iam", response, __PRETTY_FUNCTION__);
    SetServiceRegion(previousRegion);
    signingService = previousService;
    if (err.IsError()) return err;
    userArn.clear();
    AmazonCommonUtils::FindFirstValueFromXML(response, "./GetUserResponse/GetUserResult/User/Arn",
                                             userArn);
    if (userArn.empty()) {
        std::string message;
        AmazonCommonUtils::FindFirstValueFromXML(response, kErrorMessagePath, message);
        err =
            FXErrorUtil::ErrorErrNo(FXLOC, -1, "User arn cannot be fetched. [%s]", message.c_str());
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    LogLine(__PRETTY_FUNCTION__, 1, "user arn=[%s]", userArn.c_str());
    return CNuError();
}

CNuError AmazonAPIBase::GetCallerIdentity(ObjectRequestInfo& r, std::string& userArn) {
    FillCurrentServiceTime(r);
    const std::string previousService = signingService;
    const std::string region = GetServiceRegion();
    r.queryString = kGetCallerIdentityQuery;
    r.endpointURL = "https://sts." + region + AwsDomainFor(region);
    std::string response;
    CNuError err = SendSignedQuery(r, "sts", response, __PRETTY_FUNCTION__);
    signingService = previousService;
    if (err.IsError()) return err;
    userArn.clear();
    AmazonCommonUtils::FindFirstValueFromXML(
        response, "./GetCallerIdentityResponse/GetCallerIdentityResult/Arn", userArn);
    if (userArn.empty()) {
        std::string message;
        AmazonCommonUtils::FindFirstValueFromXML(response, kErrorMessagePath, message);
        err =
            FXErrorUtil::ErrorErrNo(FXLOC, -1, "User arn cannot be fetched. [%s]", message.c_str());
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    LogLine(__PRETTY_FUNCTION__, 1, "user arn=[%s]", userArn.c_str());
    return CNuError();
}

CNuError AmazonAPIBase::GetAmazonAccount(ObjectRequestInfo& r) {
    FillCurrentServiceTime(r);
    const std::string previousRegion = GetServiceRegion();
    r.queryString = kAccountDetailsQuery;
    r.endpointURL = IamEndpointFor(r.sourceRegion);
    SetServiceRegion(IamRegionFor(r.sourceRegion));
    std::string response;
    CNuError err = SendSignedQuery(r, "iam", response, __PRETTY_FUNCTION__);
    SetServiceRegion(previousRegion);
    if (err.IsError()) return err;
    if (!ContainsIgnoringCase(response, kArnTag)) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to get aws AccountId");
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    const char* prefix = kArnPrefix;
    if (StartsWith(r.sourceRegion, kChinaPrefix)) prefix = kArnPrefixChina;
    if (StartsWith(r.sourceRegion, kGovCloudPrefix)) prefix = kArnPrefixGovCloud;
    std::string accountId;
    size_t at = response.find(prefix);
    if (at != std::string::npos) {
        size_t begin = at + std::strlen(prefix);
        // Without the ":" that ends the id the answer was cut off: the digits that arrived are
        // not an account id.
        size_t end = response.find(':', begin);
        if (end != std::string::npos) accountId = response.substr(begin, end - begin);
    }
    if (accountId.empty()) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty awsAccountId");
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    r.accountId = accountId;
    LogLine(__PRETTY_FUNCTION__, 1, "awsAccountId=[%s]", accountId.c_str());
    return CNuError();
}
