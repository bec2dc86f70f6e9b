// KMS keys for encrypted copies: alias and tag lookup, the target key choice, the default-key
// check and the grants a receiving account needs.

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "api/amazon_api_base.h"
#include "common/xml_document.h"
#include "common/snap_metadata.h"
#include "host/fx_string.h"
#include "host/zr_exception.h"

namespace {

constexpr const char* kServiceKeyPrefix = "QRVT-";
constexpr const char* kMasterKeyName = "QRVT-MASTER";
constexpr const char* kAwsManagedMarker = "aws/";
constexpr const char* kAccessDenied = "AccessDenied";
constexpr const char* kErrorCodePaths[] = {"./Response/Errors/Error/Code",
                                           "./ErrorResponse/Error/Code"};
constexpr const char* kErrorMessagePaths[] = {"./Response/Errors/Error/Message",
                                              "./ErrorResponse/Error/Message"};
// What a receiving principal may do with the key of a copy.
const char* const kGrantOperations[] = {
    "CreateGrant",
    "Decrypt",
    "DescribeKey",
    "Encrypt",
    "ReEncryptFrom",
    "GenerateDataKey",
    "ReEncryptTo",
    "GenerateDataKeyPair",
    "GenerateDataKeyPairWithoutPlaintext",
};

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool ContainsIgnoringCase(const std::string& text, const std::string& part) {
    return strcasestr(text.c_str(), part.c_str()) != nullptr;
}

// arn:aws:kms:us-east-1:111122223333:alias/QRVT-ec2 + k -> arn:aws:kms:us-east-1:111122223333:key/k
std::string KeyArnOf(const EncryptionKeyInfo& key) {
    size_t colon = key.aliasArn.rfind(':');
    std::string head =
        colon == std::string::npos ? std::string() : key.aliasArn.substr(0, colon + 1);
    return head + "key/" + key.targetKeyId;
}

std::string AfterLastSlash(const std::string& text) {
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The AWS error code of an answer, empty when it is not an error document.
std::string ErrorCodeOf(const std::string& xml) {
    for (const char* path : kErrorCodePaths) {
        std::string code;
        AmazonCommonUtils::FindFirstValueFromXML(xml, path, code);
        if (!code.empty()) return code;
    }
    return std::string();
}

std::string ErrorMessageOf(const std::string& xml) {
    for (const char* path : kErrorMessagePaths) {
        std::string message;
        AmazonCommonUtils::FindFirstValueFromXML(xml, path, message);
        if (!message.empty()) return message;
    }
    return std::string();
}

}  // namespace

CNuError AmazonAPIBase::ListEncryptionKeyAlias(ObjectRequestInfo& r,
                                               std::vector<EncryptionKeyInfo>& keys) {
    FillCurrentServiceTime(r);
    const std::string region = GetServiceRegion();
    r.queryString = "Action=ListAliases";
    r.endpointURL = "https://kms." + region + AwsDomainFor(region);
    std::string response;
    CNuError err = SendSignedQuery(r, "kms", response, __PRETTY_FUNCTION__);
    r.response = response;
    if (err.IsError()) return err;
    err = ParseEncryptionAliasList(response, keys);
    if (err.IsError()) LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
    return err;
}

CNuError AmazonAPIBase::ParseEncryptionAliasList(const std::string& xml,
                                                 std::vector<EncryptionKeyInfo>& keys) {
    if (xml.empty()) return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty xml response string");
    if (xml.find("<AliasCount>") == std::string::npos) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to list Encryption alias. [%s]",
                                       xml.c_str());
    }
    std::string count;
    AmazonCommonUtils::FindFirstValueFromXML(
        xml, "./ListAliasesResponse/ListAliasesResult/AliasCount", count);
    LogLine(__PRETTY_FUNCTION__, 0, "Key Alias Count [%s]", count.c_str());
    CNuXDocument doc;
    CNuError err = doc.LoadFromString(xml);
    if (err.IsError()) return err.Push(FXLOC, "LoadFromString failed, key List=[%s]", xml.c_str());
    CNuXPathNodeSetPtr members;
    err = doc.SelectNodes(members, "./ListAliasesResponse/ListAliasesResult/Aliases/member");
    if (err.IsError()) return err.Push(FXLOC);
    if (!members || members->Size() == 0) {
        LogLine(__PRETTY_FUNCTION__, 2, "Empty Encryption alias list [%s]", xml.c_str());
        return CNuError();
    }
    for (unsigned long i = 0; i < members->Size(); ++i) {
        CNuXPathNodePtr pathNode = members->Node(i);
        if (!pathNode) continue;
        CNuXNodePtr node;
        err = pathNode->GetNodeAs(node);
        if (err.IsError()) return err.Push(FXLOC);
        if (!node || !node->Exists()) continue;
        EncryptionKeyInfo key;
        key.aliasArn = node->ChildText("AliasArn");
        key.aliasName = node->ChildText("AliasName");
        key.awsManaged = ContainsIgnoringCase(key.aliasName, kAwsManagedMarker);
        key.targetKeyId = node->ChildText("TargetKeyId");
        key.keyRegion = GetServiceRegion();
        keys.push_back(key);
        LogLine(__PRETTY_FUNCTION__, 0, "Found Key[%s] name[%s] id[%s]", key.aliasArn.c_str(),
                key.aliasName.c_str(), key.targetKeyId.c_str());
    }
    return CNuError();
}

CNuError AmazonAPIBase::DescribeEncryptionKeyAlias(ObjectRequestInfo& r,
                                                   const EncryptionKeyInfo& key,
                                                   std::vector<std::string>& tagKeys) {
    FillCurrentServiceTime(r);
    const std::string region = GetServiceRegion();
    r.queryString = "Action=ListResourceTags&KeyId=" + key.targetKeyId;
    r.endpointURL = "https://kms." + region + AwsDomainFor(region);
    std::string response;
    CNuError err = SendSignedQuery(r, "kms", response, __PRETTY_FUNCTION__);
    r.response = response;
    if (err.IsError()) return err;
    // An error answer has no tags; it is a failure the caller judges by its code.
    const std::string code = ErrorCodeOf(response);
    if (!code.empty()) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s: %s", code.c_str(),
                                      ErrorMessageOf(response).c_str());
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    return ParseEncryptionAliasTags(response, tagKeys);
}

CNuError AmazonAPIBase::ParseEncryptionAliasTags(const std::string& xml,
                                                 std::vector<std::string>& tagKeys) {
    if (xml.empty()) return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty xml string");
    CNuXDocument doc;
    CNuError err = doc.LoadFromString(xml);
    if (err.IsError()) return err.Push(FXLOC, "LoadFromString failed, tag List=[%s]", xml.c_str());
    CNuXPathNodeSetPtr members;
    err = doc.SelectNodes(members, "./ListResourceTagsResponse/ListResourceTagsResult/Tags/member");
    if (err.IsError()) return err.Push(FXLOC);
    if (!members || members->Size() == 0) {
        LogLine(__PRETTY_FUNCTION__, 0, "Empty Encryption key tag list [%s]", xml.c_str());
        LogLine(__PRETTY_FUNCTION__, 2, "%s", "No KMS key tags found.");
        return CNuError();
    }
    for (unsigned long i = 0; i < members->Size(); ++i) {
        CNuXPathNodePtr pathNode = members->Node(i);
        CNuXNodePtr node;
        if (!pathNode || pathNode->GetNodeAs(node).IsError() || !node) continue;
        std::string tagKey = node->ChildText("TagKey");
        tagKeys.push_back(tagKey);
        LogLine(__PRETTY_FUNCTION__, 0, "Found Tag Key[%s]", tagKey.c_str());
    }
    return CNuError();
}

CNuError AmazonAPIBase::GetTargetEncryptionKey(ObjectRequestInfo& r, EncryptionKeyInfo& key) {
    // The client's own service, not the "kms" the last request was signed for.
    std::string own = "rds";
    if (serviceType == AMAZON_SERVICE_EBS) own = "ec2";
    if (serviceType == AMAZON_SERVICE_REDSHIFT) own = "redshift";
    const std::string serviceKeyName = kServiceKeyPrefix + own;
    const std::string masterKeyName = kMasterKeyName;
    try {
        std::vector<EncryptionKeyInfo> aliases;
        CNuError err = ListEncryptionKeyAlias(r, aliases);
        if (err.IsError()) ZR_THROW(err.AsString());
        if (aliases.empty()) ZR_THROW("Could not list encryption keys for snapshot copy.");

        const EncryptionKeyInfo* serviceKey = nullptr;
        const EncryptionKeyInfo* masterKey = nullptr;
        for (const EncryptionKeyInfo& alias : aliases) {
            const std::string name = AfterLastSlash(alias.aliasName);
            if (EqualIgnoringCase(name, serviceKeyName)) {
                serviceKey = &alias;
                LogLine(__PRETTY_FUNCTION__, 1, "Service Key Found [%s][%s][%s][%s]",
                        alias.aliasName.c_str(), alias.aliasArn.c_str(), alias.targetKeyId.c_str(),
                        alias.keyRegion.c_str());
            } else if (EqualIgnoringCase(name, masterKeyName)) {
                masterKey = &alias;
                LogLine(__PRETTY_FUNCTION__, 1, "Master Key Found [%s][%s][%s][%s]",
                        alias.aliasName.c_str(), alias.aliasArn.c_str(), alias.targetKeyId.c_str(),
                        alias.keyRegion.c_str());
            }
        }
        if (!serviceKey && !masterKey) {
            for (const EncryptionKeyInfo& alias : aliases) {
                if (alias.targetKeyId.empty()) continue;
                std::vector<std::string> tagKeys;
                err = DescribeEncryptionKeyAlias(r, alias, tagKeys);
                if (err.IsError()) {
                    if (EqualIgnoringCase(ErrorCodeOf(r.response), kAccessDenied)) continue;
                    ZR_THROW(err.AsString());
                }
                for (const std::string& tag : tagKeys) {
                    if (EqualIgnoringCase(tag, serviceKeyName)) {
                        serviceKey = &alias;
                        LogLine(__PRETTY_FUNCTION__, 1, "Service Key tag found [%s][%s][%s][%s]",
                                alias.aliasName.c_str(), alias.aliasArn.c_str(),
                                alias.targetKeyId.c_str(), alias.keyRegion.c_str());
                        break;
                    }
                    if (EqualIgnoringCase(tag, masterKeyName)) {
                        masterKey = &alias;
                        LogLine(__PRETTY_FUNCTION__, 1, "Master Key tag found [%s][%s][%s][%s]",
                                alias.aliasName.c_str(), alias.aliasArn.c_str(),
                                alias.targetKeyId.c_str(), alias.keyRegion.c_str());
                    }
                }
            }
        }
        const EncryptionKeyInfo* chosen = serviceKey ? serviceKey : masterKey;
        if (chosen) {
            EncryptionKeyInfo result = *chosen;
            result.aliasArn = KeyArnOf(*chosen);
            key = result;
        }
        return CNuError();
    } catch (const ZrException& e) {
        CNuError err = FXErrorUtil::ErrorErrNo(
            FXLOC, -1, "Did not find target KMS key for replication.[%d][%s]", e.getLineNum(),
            e.getMessage().c_str());
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    } catch (...) {
        CNuError err = FXErrorUtil::ErrorErrNo(
            FXLOC, -1, "Exception!! Did not find target KMS key for replication.");
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
}

CNuError AmazonAPIBase::IsDefaultEncryptionKey(ObjectRequestInfo& r, EncryptionKeyInfo& key) {
    std::vector<EncryptionKeyInfo> aliases;
    CNuError err = ListEncryptionKeyAlias(r, aliases);
    if (err.IsError() || aliases.empty()) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                      "Could not list encryption keys to check default key.");
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    for (const EncryptionKeyInfo& alias : aliases) {
        if (alias.targetKeyId.empty() || !ContainsIgnoringCase(key.aliasArn, alias.targetKeyId)) {
            continue;
        }
        EncryptionKeyInfo result = alias;
        result.aliasArn = KeyArnOf(alias);
        key = result;
        break;
    }
    return CNuError();
}

CNuError AmazonAPIBase::ShareEncryptionKey(ObjectRequestInfo& r, EncryptionKeyInfo& key,
                                           const AmazonArrayInfo& array) {
    const std::vector<std::string> operations(std::begin(kGrantOperations),
                                              std::end(kGrantOperations));
    CNuError err = KMSListGrant(r, key, array, operations);
    if (err.IsError()) {
        // A second failure ends here; a second success goes on to create the grant.
        err = KMSListGrant(r, key, array, operations);
        if (err.IsError()) return err.Push(FXLOC);
    }
    if (key.grantExists != 1) {
        err = KMSCreateGrant(r, key, array, operations);
        if (err.IsError()) {
            err = KMSCreateGrant(r, key, array, operations);
            if (err.IsError()) return err.Push(FXLOC);
        }
    }
    return CNuError();
}

CNuError AmazonAPIBase::KMSListGrant(ObjectRequestInfo& r, EncryptionKeyInfo& key,
                                     const AmazonArrayInfo& array,
                                     const std::vector<std::string>& operations) {
    key.grantExists = 0;
    FillCurrentServiceTime(r);
    const std::string region = GetServiceRegion();
    r.queryString = "Action=ListGrants&KeyId=" + key.aliasArn;
    r.endpointURL = "https://kms." + region + AwsDomainFor(region);
    std::string response;
    CNuError err = SendSignedQuery(r, "kms", response, __PRETTY_FUNCTION__);
    r.response = response;
    if (err.IsError()) return err;
    CNuXDocument doc;
    err = doc.LoadFromString(response);
    if (err.IsError()) {
        err.Push(FXLOC, "LoadFromString failed, tag List=[%s]", response.c_str());
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    const std::string xpath = FXString::Format(
        "./ListGrantsResponse/ListGrantsResult/Grants/member[GranteePrincipal=\"%s\"]/Operations/"
        "member",
        array.roleARN.c_str());
    CNuXPathNodeSetPtr nodes;
    err = doc.SelectNodes(nodes, xpath);
    if (err.IsError()) return err.Push(FXLOC);
    if (!nodes || nodes->Size() == 0) {
        LogLine(__PRETTY_FUNCTION__, 1, "No Grants on key [%s]", key.aliasArn.c_str());
        return CNuError();
    }
    std::set<std::string> granted;
    for (unsigned long i = 0; i < nodes->Size(); ++i) {
        CNuXPathNodePtr pathNode = nodes->Node(i);
        CNuXNodePtr node;
        if (!pathNode || pathNode->GetNodeAs(node).IsError() || !node) continue;
        std::string text;
        node->GetText(text);
        granted.insert(text);
    }
    bool all = std::all_of(operations.begin(), operations.end(),
                           [&granted](const std::string& op) { return granted.count(op) != 0; });
    if (all) {
        LogLine(__PRETTY_FUNCTION__, 1, "%s", "Key has the required operations already granted.");
        key.grantExists = 1;
    }
    return CNuError();
}

CNuError AmazonAPIBase::KMSCreateGrant(ObjectRequestInfo& r, EncryptionKeyInfo& key,
                                       const AmazonArrayInfo& array,
                                       const std::vector<std::string>& operations) {
    FillCurrentServiceTime(r);
    std::vector<std::string> names(operations);
    std::sort(names.begin(), names.end());
    std::vector<std::string> entries;
    for (size_t i = 0; i < names.size(); ++i) {
        entries.push_back("&Operations.Operation." + std::to_string(i + 1) + "=" + names[i]);
    }
    std::sort(entries.begin(), entries.end());
    std::string query =
        "Action=CreateGrant&GranteePrincipal=" + array.roleARN + "&KeyId=" + key.aliasArn;
    for (const std::string& entry : entries) query += entry;
    const std::string region = GetServiceRegion();
    r.queryString = query;
    r.endpointURL = "https://kms." + region + AwsDomainFor(region);
    std::string response;
    CNuError err = SendSignedQuery(r, "kms", response, __PRETTY_FUNCTION__);
    r.response = response;
    if (err.IsError()) return err;
    LogLine(__PRETTY_FUNCTION__, 0, "Response [%s]", response.c_str());
    std::string grantToken;
    AmazonCommonUtils::FindFirstValueFromXML(
        response, "./CreateGrantResponse/CreateGrantResult/GrantToken", grantToken);
    if (grantToken.empty()) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", response.c_str());
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    LogLine(__PRETTY_FUNCTION__, 1, "grantToken [%s]", grantToken.c_str());
    return CNuError();
}
