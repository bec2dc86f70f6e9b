#include "api/credentials_provider_imds.h"

#include <nlohmann/json.hpp>

#include "common/secure_wipe.h"

namespace {

std::string JsonString(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    return (it != doc.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

CNuError InstanceRoleCredentialsProvider::Failed(CNuError err, AwsCredentials& out) {
    out.Wipe();
    log_.Logf(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
    return err;
}

CNuError InstanceRoleCredentialsProvider::GetCredentials(int64_t, AwsCredentials& out) {
    const char* fn = __PRETTY_FUNCTION__;
    std::string roles;
    CNuError err = imds_.Get(METADATA_PATH_ROLE_CREDENTIALS, roles);
    log_.Debugf(fn, 7, "url=[%s] response=[%s]",
                imds_.UrlFor(METADATA_PATH_ROLE_CREDENTIALS).c_str(), roles.c_str());
    if (err.IsError()) return Failed(err, out);
    if (roles.empty())
        return Failed(FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty IAM role name."), out);
    std::string role = roles.substr(0, roles.find('\n'));
    if (!role.empty() && role.back() == '\r') role.pop_back();
    log_.Debugf(fn, 3, "Try to authenticate using IAM role name [%s]", role.c_str());

    const std::string path = std::string(METADATA_PATH_ROLE_CREDENTIALS) + role;
    log_.Debugf(fn, 2, "url=[%s]", imds_.UrlFor(path).c_str());
    std::string info;
    err = imds_.Get(path, info);
    if (err.IsError()) return Failed(err, out);
    if (info.empty()) {
        return Failed(FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty IAM role info. "), out);
    }
    AwsCredentials fetched;
    nlohmann::json doc = nlohmann::json::parse(info, nullptr, false);
    AmazonCommonUtils::SecureWipe(info);
    if (doc.is_object()) {
        fetched.accessKeyId = JsonString(doc, "AccessKeyId");
        fetched.secretAccessKey = JsonString(doc, "SecretAccessKey");
        fetched.sessionToken = JsonString(doc, "Token");
        // Without a readable expiry (0) the credentials are not kept: the next call asks again.
        fetched.expiration = ParseIso8601Utc(JsonString(doc, "Expiration"));
        for (auto& item : doc.items()) {
            if (item.value().is_string()) {
                AmazonCommonUtils::SecureWipe(item.value().get_ref<std::string&>());
            }
        }
    }
    if (!fetched.Usable() || fetched.sessionToken.empty()) {
        return Failed(
            FXErrorUtil::ErrorErrNo(
                FXLOC, -1,
                "Empty secretkey or accesskey!!! Please verify that the array configuration has "
                "correct credentials or proper IAM role has been provided to EC2 proxy."),
            out);
    }
    out = std::move(fetched);
    return CNuError();
}
