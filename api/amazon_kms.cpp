// KMS keys for encrypted copies: alias and tag lookup, the target key choice, the default-key
// check and the grants a receiving account needs.

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "api/amazon_api_base.h"
#include "api/kms_key_names.h"
#include "common/regions.h"
#include "common/snap_metadata.h"
#include "common/xml_document.h"
#include "host/fx_string.h"
#include "host/zr_exception.h"

namespace {

// Finds KMS keys and manages KMS grants through the KMS query API. Every request goes through
// SendKmsQuery, which signs for "kms" at the client's current service region and keeps the answer
// in r.response. Listings run through ForEveryPage, which follows NextMarker while Truncated is
// "true". GetTargetEncryptionKey lists the aliases and picks the service key by alias name, else
// the master key; when neither name matches, it looks at each key's tags instead. KeyArnOf turns
// the chosen alias ARN into a key ARN. ShareEncryptionKey looks for this job's grant with
// KMSListGrant and calls KMSCreateGrant only when none matches; RetireEncryptionKeyGrant retires
// the grant whose id the key carries.
constexpr const char* kAwsManagedMarker = "aws/";
// KMS answers "AccessDeniedException"; the shorter form is what other services answer.
const char* const kAccessDeniedCodes[] = {"AccessDenied", "AccessDeniedException"};
// A listing that goes on past this many pages is taken to be an answer that never ends.
constexpr int kMaxListPages = 10000;
// The two error document shapes are tried in this order by ErrorCodeOf and ErrorMessageOf.
constexpr const char* kErrorCodePaths[] = {"./Response/Errors/Error/Code",
                                           "./ErrorResponse/Error/Code"};
constexpr const char* kErrorMessagePaths[] = {"./Response/Errors/Error/Message",
                                              "./ErrorResponse/Error/Message"};
// What the receiving account needs on the key of a shared encrypted snapshot to copy it (and
// restore from the copy): the operations the EBS user guide lists under "Share the KMS key
// used to encrypt a shared Amazon EBS snapshot" (kms:DescribeKey, kms:CreateGrant,
// kms:GenerateDataKey, kms:GenerateDataKeyWithoutPlaintext, kms:ReEncrypt*, kms:Decrypt), the
// same set RDS asks of a key shared for a snapshot copy. Not Encrypt, nor the data key pairs:
// the copy is written under the receiver's own key. No encryption-context constraint: KMS
// refuses one on a grant that allows DescribeKey or CreateGrant.
const char* const kGrantOperations[] = {
    "CreateGrant",
    "Decrypt",
    "DescribeKey",
    "GenerateDataKey",
    "GenerateDataKeyWithoutPlaintext",
    "ReEncryptFrom",
    "ReEncryptTo",
};
// A grant that is already gone needs no retiring.
constexpr const char* kGrantNotFoundCode = "NotFoundException";

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Spots "aws/" anywhere in an alias name and a key id anywhere in an alias ARN, in both cases
// regardless of case.
bool ContainsIgnoringCase(const std::string& text, const std::string& part) {
    return strcasestr(text.c_str(), part.c_str()) != nullptr;
}

// arn:aws:kms:us-east-1:111122223333:alias/QRVT-ec2 + k -> arn:aws:kms:us-east-1:111122223333:key/k
std::string KeyArnOf(const EncryptionKeyInfo& key) {
    // Keeps everything up to and including the last ':'; an aliasArn with no colon gives just
    // "key/" plus the id.
    size_t colon = key.aliasArn.rfind(':');
    std::string head =
        colon == std::string::npos ? std::string() : key.aliasArn.substr(0, colon + 1);
    return head + "key/" + key.targetKeyId;
}

std::string AfterLastSlash(const std::string& text) {
    // Example: "alias/QRVT-ec2" gives "QRVT-ec2", and text without a slash comes back whole.
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The AWS error code of an answer, empty when it is not an error document.
std::string ErrorCodeOf(const std::string& xml) {
    // The first non-empty code wins; a success answer yields an empty string.
    for (const char* path : kErrorCodePaths) {
        std::string code;
        AmazonCommonUtils::FindFirstValueFromXML(xml, path, code);
        if (!code.empty()) return code;
    }
    return std::string();
}

bool IsAccessDenied(const std::string& code) {
    // Compares against both forms regardless of case; an empty code matches neither.
    for (const char* denied : kAccessDeniedCodes) {
        if (EqualIgnoringCase(code, denied)) return true;
    }
    return false;
}

std::string ErrorMessageOf(const std::string& xml) {
    for (const char* path : kErrorMessagePaths) {
        std::string message;
        AmazonCommonUtils::FindFirstValueFromXML(xml, path, message);
        if (!message.empty()) return message;
    }
    return std::string();
}

// Encodes a copy taken by value, so the caller's string is left untouched.
std::string Encoded(std::string text) {
    AmazonAPIBase::URLEncode3986Pure(text);
    return text;
}

std::string KmsEndpoint(const std::string& region) {
    return AmazonRegions::ServiceEndpoint("kms", region);
}

// Runs a KMS listing to its last page: `send` gets the query of each page (the first one's,
// then with "&Marker=" and the previous page's NextMarker) and returns its answer; `read` takes
// each answer. KMS marks a page that has more after it with Truncated "true".
template <class Send, class Read>
CNuError ForEveryPage(const std::string& action, const std::string& query, Send send, Read read) {
    // The result path prefix, e.g. "./ListAliasesResponse/ListAliasesResult/" for the action
    // "ListAliases".
    const std::string result = "./" + action + "Response/" + action + "Result/";
    // Holds the markers already followed. A marker that comes back a second time means the listing
    // loops, and the loop stops with the error below.
    std::set<std::string> seen;
    std::string marker;
    for (int page = 0; page < kMaxListPages; ++page) {
        std::string answer;
        // Example: the first page sends the query as it is. If that page answers Truncated "true"
        // with NextMarker "m1", the second page sends query + "&Marker=m1", with the marker
        // encoded. Any page whose Truncated is not "true", including one where it is missing, ends
        // the listing with success.
        CNuError err = send(marker.empty() ? query : query + "&Marker=" + Encoded(marker), answer);
        if (err.IsError()) return err;
        // Each page is read before its Truncated flag is checked, so the last page's items are
        // taken too; a failing read stops the listing with that error.
        err = read(answer);
        if (err.IsError()) return err;
        std::string truncated;
        AmazonCommonUtils::FindFirstValueFromXML(answer, result + "Truncated", truncated);
        if (!EqualIgnoringCase(truncated, "true")) return CNuError();
        marker.clear();
        AmazonCommonUtils::FindFirstValueFromXML(answer, result + "NextMarker", marker);
        // A truncated page without a NextMarker cannot be followed and is taken as the end.
        if (marker.empty()) return CNuError();
        if (!seen.insert(marker).second) break;
    }
    // Reached after kMaxListPages pages, or when a marker repeats.
    return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s: the listing does not end (page marker [%s])",
                                   action.c_str(), marker.c_str());
}

}  // namespace

CNuError AmazonAPIBase::SendKmsQuery(ObjectRequestInfo& r, const std::string& query,
                                     std::string& response, const char* function) {
    // The time, query and endpoint are set on r for every page; the endpoint follows the client's
    // current service region.
    FillCurrentServiceTime(r);
    r.queryString = query;
    r.endpointURL = KmsEndpoint(GetServiceRegion());
    CNuError err = SendSignedQuery(r, "kms", response, function);
    // The answer is kept in r.response even on failure. GetTargetEncryptionKey reads the error
    // code from there after a failed tag lookup.
    r.response = response;
    return err;
}

CNuError AmazonAPIBase::ListEncryptionKeyAlias(ObjectRequestInfo& r,
                                               std::vector<EncryptionKeyInfo>& keys) {
    const char* const fn = __PRETTY_FUNCTION__;
    auto send = [this, &r, fn](const std::string& query, std::string& response) {
        return SendKmsQuery(r, query, response, fn);
    };
    auto read = [this, &keys, fn](const std::string& response) {
        CNuError err = ParseEncryptionAliasList(response, keys);
        if (err.IsError()) LogLine(fn, 2, "%s", err.AsString().c_str());
        return err;
    };
    return ForEveryPage("ListAliases", "Action=ListAliases", send, read);
}

CNuError AmazonAPIBase::ParseEncryptionAliasList(const std::string& xml,
                                                 std::vector<EncryptionKeyInfo>& keys) {
    if (xml.empty()) return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty xml response string");
    CNuXDocument doc;
    CNuError err = doc.LoadFromString(xml);
    if (err.IsError()) return err.Push(FXLOC, "LoadFromString failed, key List=[%s]", xml.c_str());
    // KMS leaves AliasCount out; the result element is what tells a listing from an error.
    CNuXNodePtr result;
    err = doc.Query(result, "./ListAliasesResponse/ListAliasesResult");
    if (err.IsError()) return err.Push(FXLOC);
    if (!result || !result->Exists()) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to list Encryption alias. [%s]",
                                       xml.c_str());
    }
    // AliasCount is only logged, and only when it is present.
    const std::string count = result->ChildText("AliasCount");
    if (!count.empty()) LogLine(__PRETTY_FUNCTION__, 0, "Key Alias Count [%s]", count.c_str());
    CNuXPathNodeSetPtr members;
    err = doc.SelectNodes(members, "./ListAliasesResponse/ListAliasesResult/Aliases/member");
    if (err.IsError()) return err.Push(FXLOC);
    // No members is a valid empty listing: the call succeeds and keys is unchanged.
    if (!members || members->Size() == 0) {
        LogLine(__PRETTY_FUNCTION__, 2, "Empty Encryption alias list [%s]", xml.c_str());
        return CNuError();
    }
    // Entries are appended, so keys gathers every page of the listing. A member that is null or
    // not present is skipped, but a failed node conversion ends the parse.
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
        // Marked when "aws/" appears anywhere in the alias name, regardless of case.
        key.awsManaged = ContainsIgnoringCase(key.aliasName, kAwsManagedMarker);
        key.targetKeyId = node->ChildText("TargetKeyId");
        // Each alias gets the region its listing was sent to.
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
    const char* const fn = __PRETTY_FUNCTION__;
    auto send = [this, &r, fn](const std::string& query, std::string& response) {
        return SendKmsQuery(r, query, response, fn);
    };
    auto read = [this, &tagKeys, fn](const std::string& response) {
        // An error answer has no tags; it is a failure the caller judges by its code.
        const std::string code = ErrorCodeOf(response);
        if (!code.empty()) {
            CNuError err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s: %s", code.c_str(),
                                                   ErrorMessageOf(response).c_str());
            LogLine(fn, 2, "%s", err.AsString().c_str());
            return err;
        }
        // The tags of every page are appended to tagKeys.
        return ParseEncryptionAliasTags(response, tagKeys);
    };
    return ForEveryPage("ListResourceTags",
                        "Action=ListResourceTags&KeyId=" + Encoded(key.targetKeyId), send, read);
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
    // A key without tags is logged and the call succeeds with tagKeys unchanged.
    if (!members || members->Size() == 0) {
        LogLine(__PRETTY_FUNCTION__, 0, "Empty Encryption key tag list [%s]", xml.c_str());
        LogLine(__PRETTY_FUNCTION__, 2, "%s", "No KMS key tags found.");
        return CNuError();
    }
    for (unsigned long i = 0; i < members->Size(); ++i) {
        CNuXPathNodePtr pathNode = members->Node(i);
        CNuXNodePtr node;
        // Unreadable members are skipped rather than failing the parse.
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
    // Any service type other than EBS or Redshift uses "rds".
    if (serviceType == AMAZON_SERVICE_EBS) own = "ec2";
    if (serviceType == AMAZON_SERVICE_REDSHIFT) own = "redshift";
    // Example: for EBS, the name looked for is KmsKeyNames::SERVICE_PREFIX followed by "ec2".
    const std::string serviceKeyName = KmsKeyNames::SERVICE_PREFIX + own;
    const std::string masterKeyName = KmsKeyNames::MASTER;
    try {
        std::vector<EncryptionKeyInfo> aliases;
        CNuError err = ListEncryptionKeyAlias(r, aliases);
        // Failures raised with ZR_THROW, here and below, are caught at the end and turned into a
        // single error about the target key.
        if (err.IsError()) ZR_THROW(err.AsString());
        if (aliases.empty()) ZR_THROW("Could not list encryption keys for snapshot copy.");

        // These point into aliases, which is not changed after the listing, so they stay valid
        // until the copy into key.
        const EncryptionKeyInfo* serviceKey = nullptr;
        const EncryptionKeyInfo* masterKey = nullptr;
        for (const EncryptionKeyInfo& alias : aliases) {
            // Only the part after the last '/' is compared, regardless of case, so "alias/NAME"
            // matches NAME. A later alias with the same name replaces an earlier one.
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
        // Tags are consulted only when no alias name matched. Each key with a target id costs one
        // tag listing.
        if (!serviceKey && !masterKey) {
            for (const EncryptionKeyInfo& alias : aliases) {
                if (alias.targetKeyId.empty()) continue;
                std::vector<std::string> tagKeys;
                err = DescribeEncryptionKeyAlias(r, alias, tagKeys);
                if (err.IsError()) {
                    // A key whose tags the caller may not read is skipped; any other failure ends
                    // the search.
                    if (IsAccessDenied(ErrorCodeOf(r.response))) continue;
                    ZR_THROW(err.AsString());
                }
                // A tag equal to the service name marks the key and stops the scan of this key's
                // tags. The outer loop still goes on, so a later key with a matching tag replaces
                // it; the same holds for the master tag.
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
        // The service key wins over the master key. When neither was found, key is left as it was
        // and success is returned.
        const EncryptionKeyInfo* chosen = serviceKey ? serviceKey : masterKey;
        if (chosen) {
            EncryptionKeyInfo result = *chosen;
            // The alias ARN is turned into the key ARN: "...:alias/x" with target id k becomes
            // "...:key/k".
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
    // A failed listing and an empty one are reported as the same error.
    if (err.IsError() || aliases.empty()) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                      "Could not list encryption keys to check default key.");
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    for (const EncryptionKeyInfo& alias : aliases) {
        // The first alias whose target key id appears, in any case, inside key.aliasArn is taken.
        // With no match, key stays unchanged and the call still succeeds.
        if (alias.targetKeyId.empty() || !ContainsIgnoringCase(key.aliasArn, alias.targetKeyId)) {
            continue;
        }
        EncryptionKeyInfo result = alias;
        // key gets the alias's fields, with aliasArn rewritten to the key ARN form.
        result.aliasArn = KeyArnOf(alias);
        key = result;
        break;
    }
    return CNuError();
}

CNuError AmazonAPIBase::ShareEncryptionKey(ObjectRequestInfo& r, EncryptionKeyInfo& key,
                                           const AmazonArrayInfo& array) {
    // The grant always asks for the full kGrantOperations list.
    const std::vector<std::string> operations(std::begin(kGrantOperations),
                                              std::end(kGrantOperations));
    // Cleared so that afterwards grantId holds only a grant this call found or created.
    key.grantId.clear();
    CNuError err = KMSListGrant(r, key, array, operations);
    if (err.IsError()) {
        // A second failure ends here; a second success goes on to create the grant.
        err = KMSListGrant(r, key, array, operations);
        if (err.IsError()) return err.Push(FXLOC);
    }
    // KMSListGrant sets grantExists to 1 only when a matching grant was found.
    if (key.grantExists != 1) {
        // The grant's name makes a repeat of the same create answer with the same grant.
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
    // Reset first, so a failed listing leaves grantExists at 0.
    key.grantExists = 0;
    const char* const fn = __PRETTY_FUNCTION__;
    auto send = [this, &r, fn](const std::string& query, std::string& response) {
        return SendKmsQuery(r, query, response, fn);
    };
    // Set comparison: the order of the operation list and any duplicates in it do not matter, but
    // a grant with one operation more or fewer does not match.
    const std::set<std::string> wanted(operations.begin(), operations.end());
    // Only this job's own grant (its name, the grantee, exactly these operations) is taken:
    // it is retired when the job is done, which a grant made by someone else must not be.
    std::string found;
    auto read = [this, &key, &array, &wanted, &found, fn](const std::string& response) {
        // An error answer is no list: taken for "no grants" it would add a grant every run.
        const std::string code = ErrorCodeOf(response);
        if (!code.empty()) {
            CNuError err = FXErrorUtil::ErrorErrNo(
                FXLOC, -1, "ListGrants on key [%s] failed - Err[%s: %s]", key.aliasArn.c_str(),
                code.c_str(), ErrorMessageOf(response).c_str());
            LogLine(fn, 2, "%s", err.AsString().c_str());
            return err;
        }
        CNuXDocument doc;
        CNuError err = doc.LoadFromString(response);
        if (err.IsError()) {
            err.Push(FXLOC, "LoadFromString failed, tag List=[%s]", response.c_str());
            LogLine(fn, 2, "%s", err.AsString().c_str());
            return err;
        }
        CNuXNodePtr result;
        err = doc.Query(result, "./ListGrantsResponse/ListGrantsResult");
        if (err.IsError()) return err.Push(FXLOC);
        if (!result || !result->Exists()) {
            err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "ListGrants on key [%s] failed - Err[%s]",
                                          key.aliasArn.c_str(), response.c_str());
            LogLine(fn, 2, "%s", err.AsString().c_str());
            return err;
        }
        CNuXPathNodeSetPtr grants;
        err = doc.SelectNodes(grants, "./ListGrantsResponse/ListGrantsResult/Grants/member");
        if (err.IsError()) return err.Push(FXLOC);
        // grants may be null or empty; then nothing is found on this page.
        for (unsigned long i = 0; grants && i < grants->Size(); ++i) {
            CNuXPathNodePtr pathNode = grants->Node(i);
            CNuXNodePtr grant;
            if (!pathNode || pathNode->GetNodeAs(grant).IsError() || !grant) continue;
            // The principal and name are compared as text, not put into the XPath, whatever
            // characters they hold.
            if (grant->ChildText("GranteePrincipal") != array.roleARN) continue;
            if (grant->ChildText("Name") != key.grantName) continue;
            CNuXNodePtr ops;
            grant->GetNode(ops, "Operations");
            std::set<std::string> granted;
            // Operations are read from the raw pugixml node, with each member element holding one
            // operation name.
            for (pugi::xml_node op = ops ? ops->Raw().child("member") : pugi::xml_node(); op;
                 op = op.next_sibling("member")) {
                granted.insert(op.text().get());
            }
            // Only the first matching grant across all pages is kept.
            if (granted == wanted && found.empty()) found = grant->ChildText("GrantId");
        }
        return CNuError();
    };
    // The server also filters the listing by grantee; the grantee is still compared again in read.
    CNuError listed = ForEveryPage("ListGrants",
                                   "Action=ListGrants&GranteePrincipal=" + Encoded(array.roleARN) +
                                       "&KeyId=" + Encoded(key.aliasArn),
                                   send, read);
    if (listed.IsError()) return listed;
    if (found.empty()) {
        LogLine(__PRETTY_FUNCTION__, 1, "No Grants on key [%s]", key.aliasArn.c_str());
        return CNuError();
    }
    LogLine(__PRETTY_FUNCTION__, 1, "Key has the required operations already granted [%s].",
            found.c_str());
    key.grantExists = 1;
    key.grantId = found;
    return CNuError();
}

CNuError AmazonAPIBase::KMSCreateGrant(ObjectRequestInfo& r, EncryptionKeyInfo& key,
                                       const AmazonArrayInfo& array,
                                       const std::vector<std::string>& operations) {
    // Operation names are sorted and numbered in that order: with the seven names here,
    // CreateGrant is Operation.1 and ReEncryptTo is Operation.7.
    std::vector<std::string> names(operations);
    std::sort(names.begin(), names.end());
    std::vector<std::string> entries;
    for (size_t i = 0; i < names.size(); ++i) {
        entries.push_back("&Operations.Operation." + std::to_string(i + 1) + "=" + names[i]);
    }
    // The entries are then sorted as text. With fewer than ten operations each index is a single
    // digit, so this keeps the numbering order.
    std::sort(entries.begin(), entries.end());
    std::string query = "Action=CreateGrant&GranteePrincipal=" + Encoded(array.roleARN) +
                        "&KeyId=" + Encoded(key.aliasArn);
    // A grant without a name is created without the Name parameter.
    if (!key.grantName.empty()) query += "&Name=" + Encoded(key.grantName);
    for (const std::string& entry : entries) query += entry;
    std::string response;
    CNuError err = SendKmsQuery(r, query, response, __PRETTY_FUNCTION__);
    if (err.IsError()) {
        return err.Push(FXLOC, "CreateGrant on key [%s] for [%s] failed", key.aliasArn.c_str(),
                        array.roleARN.c_str());
    }
    // The answer holds the grant token, which is a secret of the grantee's: never logged.
    std::string grantToken, grantId;
    AmazonCommonUtils::FindFirstValueFromXML(
        response, "./CreateGrantResponse/CreateGrantResult/GrantToken", grantToken);
    AmazonCommonUtils::FindFirstValueFromXML(
        response, "./CreateGrantResponse/CreateGrantResult/GrantId", grantId);
    // Success needs both a token and an id. Otherwise the error carries the AWS code and message
    // when the answer is an error document, or the whole answer when it is not.
    if (grantToken.empty() || grantId.empty()) {
        const std::string code = ErrorCodeOf(response);
        err = code.empty() ? FXErrorUtil::ErrorErrNo(
                                 FXLOC, -1, "CreateGrant on key [%s] for [%s] failed - Err[%s]",
                                 key.aliasArn.c_str(), array.roleARN.c_str(), response.c_str())
                           : FXErrorUtil::ErrorErrNo(
                                 FXLOC, -1, "CreateGrant on key [%s] for [%s] failed - Err[%s: %s]",
                                 key.aliasArn.c_str(), array.roleARN.c_str(), code.c_str(),
                                 ErrorMessageOf(response).c_str());
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    // The token's bytes are overwritten before the string goes out of scope.
    std::fill(grantToken.begin(), grantToken.end(), '\0');
    key.grantId = grantId;
    LogLine(__PRETTY_FUNCTION__, 1, "Grant [%s] [%s] on key [%s] for [%s]", grantId.c_str(),
            key.grantName.c_str(), key.aliasArn.c_str(), array.roleARN.c_str());
    return CNuError();
}

CNuError AmazonAPIBase::RetireEncryptionKeyGrant(ObjectRequestInfo& r, EncryptionKeyInfo& key) {
    // With no grant id there is nothing to retire, and the call succeeds.
    if (key.grantId.empty()) return CNuError();
    const std::string query =
        "Action=RetireGrant&GrantId=" + Encoded(key.grantId) + "&KeyId=" + Encoded(key.aliasArn);
    CNuError err;
    // There are two attempts. A transport failure, or an AWS error code other than
    // NotFoundException, moves on to the second attempt, and the last error is returned.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string response;
        err = SendKmsQuery(r, query, response, __PRETTY_FUNCTION__);
        if (err.IsError()) continue;
        const std::string code = ErrorCodeOf(response);
        // A grant that is already gone counts as retired.
        if (code.empty() || code == kGrantNotFoundCode) {
            LogLine(__PRETTY_FUNCTION__, 1, "Grant [%s] on key [%s] retired", key.grantId.c_str(),
                    key.aliasArn.c_str());
            // Clearing the id turns a repeated call into a no-op.
            key.grantId.clear();
            key.grantExists = 0;
            return CNuError();
        }
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s: %s", code.c_str(),
                                      ErrorMessageOf(response).c_str());
    }
    err.Push(FXLOC, "RetireGrant of grant [%s] on key [%s] failed", key.grantId.c_str(),
             key.aliasArn.c_str());
    LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
    return err;
}
