#include "copies/key_grants.h"

#include <cctype>

#include "api/amazon_api_base.h"
#include "common/ownership_tags.h"
#include "host/ev_debug.h"
#include "host/snap_info.h"

namespace AmazonCommonUtils {

namespace {

constexpr const char* kTag = "AmazonUtils::KeyGrant";
constexpr size_t kMaxGrantName = 256;

bool AllowedInGrantName(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '/' || c == '_' ||
           c == '-';
}

}  // namespace

std::string KeyGrantName(ZRSO::SnapInfo* device, const char* operation,
                         const std::string& snapshotId) {
    std::string name = std::string("zrso-") + operation;
    const auto tags = OwnershipTags::For(device, operation);
    const auto job = tags.find(OwnershipTags::JOB);
    if (job != tags.end()) name += "-job" + job->second;
    name += "-" + snapshotId;
    for (char& c : name) {
        if (!AllowedInGrantName(c)) c = '_';
    }
    if (name.size() > kMaxGrantName) name.resize(kMaxGrantName);
    return name;
}

std::string GrantKeyForCopy(AmazonAPIBase& owner, const ObjectRequestInfo& r,
                            EncryptionKeyInfo& key, const std::string& principal) {
    if (principal.empty()) {
        return "Grant on key [" + key.aliasArn +
               "] failed - Err[the principal of the receiving account could not be found]";
    }
    AmazonArrayInfo grantee = r.arrayInfo;
    grantee.roleARN = principal;
    ObjectRequestInfo call = r;
    CNuError err = owner.ShareEncryptionKey(call, key, grantee);
    if (err.Success()) return std::string();
    EvDebug::DebugLvl(kTag, 1, "Grant on key [%s] to [%s] failed - Err[%s]", key.aliasArn.c_str(),
                      principal.c_str(), err.AsString().c_str());
    return "Grant on key [" + key.aliasArn + "] to [" + principal + "] failed - Err[" +
           err.AsString() + "]";
}

void RetireKeyGrant(AmazonAPIBase& owner, const ObjectRequestInfo& r, EncryptionKeyInfo& key) {
    if (key.grantId.empty()) return;
    const std::string grantId = key.grantId;
    ObjectRequestInfo call = r;
    CNuError err = owner.RetireEncryptionKeyGrant(call, key);
    if (err.Success()) return;
    EvDebug::DebugLvl(kTag, 1, "RetireGrant [%s] on key [%s] failed - Err[%s]", grantId.c_str(),
                      key.aliasArn.c_str(), err.AsString().c_str());
    if (r.device) {
        r.device->Log(2, kTag,
                      "The grant [%s] on key [%s] could not be retired; revoke it by hand - "
                      "Err[%s]",
                      grantId.c_str(), key.aliasArn.c_str(), err.AsString().c_str());
    }
}

}  // namespace AmazonCommonUtils
