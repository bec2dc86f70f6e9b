/*
 * Reads the XML answers of the Redshift and DocumentDB APIs and builds the query text sent to
 * them. Value and Same extract and compare status words. SetState, ExpectStatus and
 * EmptyResponseError set the request's pair of result integers, resultState and responseOK, that
 * callers read afterwards. The query builders percent-encode every key and value and number tags
 * from 1 in the order they are appended.
 */
#include "cluster/cluster_service_support.h"

#include <strings.h>

#include <cctype>
#include <limits>

#include "api/amazon_api_base.h"
#include "common/ownership_tags.h"
#include "common/snap_metadata.h"

namespace AmazonClusterSupport {

std::string Value(const std::string& body, const std::string& xpath) {
    std::string value;
    AmazonCommonUtils::FindFirstValueFromXML(body, xpath, value);
    return value;
}

bool Same(const std::string& text, const char* word) {
    return strcasecmp(text.c_str(), word) == 0;
}

std::string MessageOrBody(const std::string& body) {
    std::string message = Value(body, ERROR_MESSAGE_PATH);
    // Empty when the node is absent or the body is not XML; the raw body is then the best text
    // left for a log or error.
    return message.empty() ? body : message;
}

uint64_t SizeInBytes(const std::string& text, uint64_t unitBytes) {
    const uint64_t limit = std::numeric_limits<uint64_t>::max();
    uint64_t units = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying: units*10+digit must not pass the maximum, so units may be at
        // most (max-digit)/10. For example "12G" stops at "G" and gives 12 units, while a 21-digit
        // number returns 0 instead of wrapping.
        if (units > (limit - digit) / 10) return 0;
        units = units * 10 + digit;
    }
    // A unitBytes of 0 skips the check and yields 0. With BYTES_PER_GIBIBYTE, "3" gives
    // 3221225472.
    if (unitBytes != 0 && units > limit / unitBytes) return 0;
    return units * unitBytes;
}

void SetState(ObjectRequestInfo& r, int state, int ok) {
    r.resultState = state;
    r.responseOK = ok;
}

bool ExpectStatus(ObjectRequestInfo& r, const char* path, const char* word, int state) {
    const bool expected = Same(Value(r.response, path), word);
    // Both integers are rewritten on every call, so an earlier poll's success does not carry over
    // into a mismatch.
    SetState(r, expected ? state : RESULT_STATE_NONE, expected ? 1 : 0);
    return expected;
}

bool IsEmptyResponse(const std::string& body) {
    return body.empty() || body[0] == ' ';
}

CNuError EmptyResponseError(ObjectRequestInfo& r) {
    SetState(r, RESULT_STATE_NONE, 0);
    return FXErrorUtil::ErrorErrNo(
        FXLOC, -1, "Empty Response from AWS. Check request Limit or connectivity with AWS.");
}

std::string QueryValue(const std::string& value) {
    std::string encoded = value;
    AmazonAPIBase::URLEncode3986Pure(encoded);
    return encoded;
}

std::string VersionParameter(const char* apiVersion) {
    return std::string("&Version=") + apiVersion;
}

std::string SnapshotTags(const AmazonSnapTransMetaInfo& t, ZRSO::SnapInfo* owner) {
    std::string q;
    int n = 0;
    auto add = [&](const std::string& key, const std::string& value) {
        // n counts across every add call: with a description, Name is Tag.1, Description Tag.2 and
        // the marker Tag.3; without one, the marker is Tag.1.
        const std::string tag = "&Tags.Tag." + std::to_string(++n);
        q += tag + ".Key=" + QueryValue(key) + tag + ".Value=" + QueryValue(value);
    };
    if (!t.description.empty()) {
        add("Name", t.nameTag);
        add("Description", t.description);
    }
    // Without a description still marked: the cleanup only deletes what carries the marker.
    add(OwnershipTags::MARKER, "");
    // At most six tags: the numbers stay below 10, so in name order.
    for (const auto& [key, value] : OwnershipTags::For(owner, OwnershipTags::Operation::SNAP)) {
        add(key, value);
    }
    return q;
}

std::map<std::string, std::string> RestoredTags(const ObjectRequestInfo& r) {
    std::map<std::string, std::string> tags = OwnershipTags::For(
        r.device, r.restoreTestId.empty() ? OwnershipTags::Operation::MOUNT
                                          : OwnershipTags::Operation::RESTORE_TEST);
    // Assigned after the ownership tags, so the marker's value is empty whatever For put under
    // that key.
    tags[OwnershipTags::MARKER] = "";
    if (!r.restoreTestId.empty()) tags[RESTORE_TEST_TAG] = r.restoreTestId;
    return tags;
}

std::string TagParameters(const std::map<std::string, std::string>& tags) {
    std::string q;
    int n = 0;
    for (const auto& [key, value] : tags) {
        // std::map iterates in key order, so the numbers follow the sorted keys.
        const std::string tag = "&Tags.Tag." + std::to_string(++n);
        q += tag + ".Key=" + QueryValue(key) + tag + ".Value=" + QueryValue(value);
    }
    return q;
}

std::string RestoreQueryTail(const AmazonSnapTransMetaInfo& t, const char* apiVersion) {
    std::string q = VersionParameter(apiVersion);
    // The whole text is one id, as the job gives it.
    if (!t.securityGroup.empty()) {
        q += "&VpcSecurityGroupIds.VpcSecurityGroupId.1=" + QueryValue(t.securityGroup);
    }
    return q;
}

}  // namespace AmazonClusterSupport
