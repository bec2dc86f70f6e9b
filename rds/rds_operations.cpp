// The RDS client's operations: one signed request each (two for an encrypted copy),
// built by the request builder and judged by the response verifier.
#include <strings.h>

#include <cstring>

#include <map>
#include <new>
#include <string>

#include "common/snap_metadata.h"
#include "common/xml_document.h"
#include "host/nu_sleep.h"
#include "rds/amazon_api_rds.h"

using namespace AmazonEngineDefines;

namespace {

constexpr int kEvDebugTraceLevel = 4;
// Pause between the pre-signed source-region request and the copy request.
constexpr unsigned int kPresignPauseMs = 3000;
// A copy refused with InvalidParameterValue is tried once more without its option group.
constexpr int kRemoteCopyAttempts = 2;

bool ContainsNoCase(const std::string& text, const char* part) {
    const size_t n = strlen(part);
    if (text.size() < n) return false;
    for (size_t i = 0; i + n <= text.size(); ++i) {
        if (strncasecmp(text.c_str() + i, part, n) == 0) return true;
    }
    return false;
}

// The copy URL with its pre-signed source request blanked: that value carries a signature
// and possibly a session token.
std::string RedactPreSignedUrl(const std::string& url) {
    static const std::string kParam = "PreSignedUrl=";
    size_t begin = url.find(kParam);
    if (begin == std::string::npos) return url;
    begin += kParam.size();
    size_t end = url.find('&', begin);
    return url.substr(0, begin) + "[redacted]" + (end == std::string::npos ? "" : url.substr(end));
}

// Expected while a cluster is being backed up; the poller handles it.
bool IsBackingUp(const CNuError& err) {
    return err.AsString().find("backed up") != std::string::npos;
}

// Where a request's "url=[%s] response=[%s]" line goes: the host log at level 2 or 0, or
// the debug log (EvDebug) at level 4.
enum class TraceTo { HostLog, HostLogDetail, DebugLog };

struct OpLogging {
    AmazonOp op;
    TraceTo trace;
    bool (*quietError)(const CNuError&);  // an error the caller expects and handles
};

// The operations not logged to the host log at level 2: the polled describes go to the debug
// log, the sharing and name-tag lookups to the host log's detail level.
constexpr OpLogging kOpLogging[] = {
    {AMAZON_OP_LIST_DEVICES, TraceTo::DebugLog, IsBackingUp},
    {AMAZON_OP_VERIFY_SNAP, TraceTo::DebugLog, nullptr},
    {AMAZON_OP_LIST_SNAP_BY_NAME_TAG, TraceTo::HostLogDetail, nullptr},
    {AMAZON_OP_SHARE_SNAP, TraceTo::HostLogDetail, nullptr},
    {AMAZON_OP_UNSHARE_SNAP, TraceTo::HostLogDetail, nullptr},
    {AMAZON_OP_DESCRIBE_SHARES, TraceTo::HostLogDetail, nullptr},
};

OpLogging LoggingOf(AmazonOp op) {
    for (const OpLogging& row : kOpLogging) {
        if (row.op == op) return row;
    }
    return {op, TraceTo::HostLog, nullptr};
}

}  // namespace

CNuError AmazonAPIRDS::SendRDSRequest(ObjectRequestInfo& r, AmazonOp op, const char* function,
                                      bool verify) {
    const OpLogging logging = LoggingOf(op);
    const TraceTo trace = logging.trace;
    FillCurrentServiceTime(r);
    CNuError result = FormAmazonRESTURLRequest(r, op, AMAZON_OP_NONE);
    if (result.IsError()) {
        // Never send a query left over from an earlier request.
        LogLine(function, 2, "%s", result.AsString().c_str());
        return result;
    }
    std::string response;
    std::string url = r.endpointURL + "/?" + r.queryString;
    if (TakePrefetched(r, response)) {
        // A polling pass asked for this resource together with others.
        DebugLine(function, kEvDebugTraceLevel, "url=[%s] answered by a shared describe",
                  url.c_str());
    } else {
        FormCanonicalRequest(r, true);
        GenerateAmazonV4Signature(r, "");
        url = r.endpointURL + "/?" + r.queryString;
        result = SendGetRequestRetry(url, response, &r);
    }
    r.response = response;
    if (result.IsError()) {
        LogLine(function, 2, "%s", result.AsString().c_str());
        return result;
    }
    if (trace == TraceTo::DebugLog) {
        DebugLine(function, kEvDebugTraceLevel, "url=[%s] response=[%s]", url.c_str(),
                  response.c_str());
    } else {
        LogLine(function, trace == TraceTo::HostLog ? 2 : 0, "url=[%s] response=[%s]", url.c_str(),
                response.c_str());
    }
    if (!verify) return result;
    result = VerifyRESTResponse(r, op);
    if (result.IsError() && !(logging.quietError && logging.quietError(result))) {
        LogLine(function, 2, "%s", result.AsString().c_str());
    }
    return result;
}

CNuError AmazonAPIRDS::SendOperation(ObjectRequestInfo& r, AmazonOp op, const char* function) {
    if (op == AMAZON_OP_SHARE_SNAP || op == AMAZON_OP_UNSHARE_SNAP) {
        return ModifySnapshotSharing(r, op, function);
    }
    return SendRDSRequest(r, op, function);
}

// --- Sharing ---

CNuError AmazonAPIRDS::ModifySnapshotSharing(ObjectRequestInfo& r, AmazonOp op,
                                             const char* function) {
    CNuError result = SendRDSRequest(r, op, function);
    // RDS refuses to share snapshots that carry permanent or persistent options; the
    // snapshot stays usable in its own account, so the refusal is not a failure.
    if (result.IsError() && ContainsNoCase(r.response, "options cannot be shared")) {
        LogLine(function, 2, "Ignoring [%s]", result.AsString().c_str());
        r.responseOK = 1;
        return CNuError();
    }
    return result;
}

CNuError AmazonAPIRDS::DescribeSnapshotShares(ObjectRequestInfo& r) {
    return SendRDSRequest(r, AMAZON_OP_DESCRIBE_SHARES, __PRETTY_FUNCTION__);
}

// --- Cross-region copy ---

CNuError AmazonAPIRDS::PresignRemoteCopy(ObjectRequestInfo& r) {
    SetServiceRegion(r.sourceRegion);
    FillCurrentServiceTime(r);
    CNuError result = FormAmazonRESTURLRequest(r, AMAZON_OP_REMOTE_COPY_PRESIGN, AMAZON_OP_NONE);
    if (result.IsError()) return result;
    FormCanonicalRequest(r, false);
    GenerateAmazonV4Signature(r, "");
    std::string query = r.queryString;
    URLEncode3986(query);
    r.preSignedUrl = r.endpointURL + "/?" + query + "&X-Amz-Signature=" + r.signature;
    // It travels as one parameter value of the copy request.
    URLEncode3986Pure(r.preSignedUrl);
    r.endpointURL.clear();
    r.queryString.clear();
    r.signature.clear();
    return result;
}

CNuError AmazonAPIRDS::CreateRemoteSnap(ObjectRequestInfo& r) {
    const char* function = __PRETTY_FUNCTION__;
    const std::string savedOptionGroup = r.transMeta.targetOptionGroupName;
    CNuError result;
    for (int attempt = 1; attempt <= kRemoteCopyAttempts; ++attempt) {
        if (r.transMeta.encrypt == 1) {
            result = PresignRemoteCopy(r);
            if (result.IsError()) {
                // The client works in the copy's region on every way out, as after a copy.
                SetServiceRegion(r.targetRegion);
                break;
            }
        }
        NUSLEEP(kPresignPauseMs);
        SetServiceRegion(r.targetRegion);
        FillCurrentServiceTime(r);
        result = FormAmazonRESTURLRequest(r, AMAZON_OP_REMOTE_COPY, AMAZON_OP_NONE);
        if (result.IsError()) break;
        std::string url;
        result = SignAndSend(r, url);
        const std::string& response = r.response;
        const std::string logUrl = RedactPreSignedUrl(url);
        if (ContainsNoCase(response, "InvalidParameterValue")) {
            LogLine(function, 2, "Attempt 1: url=[%s] response=[%s]", logUrl.c_str(),
                    response.c_str());
            // The option group may not exist in the destination region: try without it.
            r.transMeta.targetOptionGroupName.clear();
            if (attempt < kRemoteCopyAttempts) continue;
            // Refused twice: that is the copy's outcome, not a transport success.
            result = VerifyRESTResponse(r, AMAZON_OP_REMOTE_COPY);
            break;
        }
        if (result.IsError()) break;
        LogLine(function, 2, "url=[%s] response=[%s]", logUrl.c_str(), response.c_str());
        result = VerifyRESTResponse(r, AMAZON_OP_REMOTE_COPY);
        break;
    }
    // The caller's option group survives every way out, a transport failure included.
    r.transMeta.targetOptionGroupName = savedOptionGroup;
    if (result.IsError()) LogLine(function, 2, "%s", result.AsString().c_str());
    return result;
}

// --- Source details before a snapshot ---

CNuError AmazonAPIRDS::FetchInstanceDetails(ObjectRequestInfo& r) {
    const char* function = __PRETTY_FUNCTION__;
    CNuError result = SendRDSRequest(r, AMAZON_OP_LIST_DEVICES, function, false);
    if (result.IsError()) return result;
    // An error answer, or one that names no resource, holds no details: read as empty lists
    // they would leave the snapshot's metadata without its security groups.
    std::string errorCode;
    AmazonCommonUtils::FindFirstValueFromXML(r.response, "./ErrorResponse/Error/Code", errorCode);
    if (r.response.empty() || !errorCode.empty()) {
        std::string message;
        AmazonCommonUtils::FindFirstValueFromXML(r.response, "./ErrorResponse/Error/Message",
                                                 message);
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Could not fetch details of [%s] Error [%s]",
                                       r.sourceId.c_str(),
                                       message.empty() ? r.response.c_str() : message.c_str());
    }

    CNuXDocumentPtr doc(new (std::nothrow) CNuXDocument());
    if (!doc) return FXErrorUtil::ErrorWin32(FXLOC, OUT_OF_MEMORY_CODE, "Out of memory");
    if (doc->LoadFromString(r.response).IsError()) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "LoadFromString failed, key List=[%s]",
                                       r.response.c_str());
    }
    const std::string prefix =
        IsRdsCluster(r)
            ? "./DescribeDBClustersResponse/DescribeDBClustersResult/DBClusters/DBCluster/"
            : "./DescribeDBInstancesResponse/DescribeDBInstancesResult/DBInstances/"
              "DBInstance/";
    {
        CNuXPathNodeSetPtr found;
        if (doc->SelectNodes(found, prefix.substr(0, prefix.size() - 1)).IsError() || !found ||
            found->Size() == 0) {
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Could not fetch details of [%s] Error [%s]",
                                           r.sourceId.c_str(), r.response.c_str());
        }
    }

    // Text of the child `name` of `node`; a missing child ends the parse.
    auto childText = [](const CNuXNodePtr& node, const char* name, std::string& text) {
        CNuXNodePtr child;
        CNuError err = node->GetNode(child, name);
        if (err.IsError()) return err;
        if (!child || !child->Exists()) {
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Node [%s] not found", name);
        }
        return child->GetText(text);
    };
    auto select = [&doc](const std::string& xpath, CNuXPathNodeSetPtr& nodes) {
        CNuError err = doc->SelectNodes(nodes, xpath);
        if (err.IsError()) return err;
        if (!nodes) return FXErrorUtil::ErrorWin32(FXLOC, OUT_OF_MEMORY_CODE, "Out of memory");
        return CNuError();
    };
    auto nodeAt = [](const CNuXPathNodeSetPtr& nodes, unsigned long i, CNuXNodePtr& node) {
        CNuXPathNodePtr entry = nodes->Node(i);
        if (!entry) return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Node [%lu] not found", i);
        CNuError err = entry->GetNodeAs(node);
        if (err.IsError()) return err;
        if (!node) return FXErrorUtil::ErrorWin32(FXLOC, OUT_OF_MEMORY_CODE, "Out of memory");
        return CNuError();
    };

    // Tags.
    std::map<std::string, std::string> found;
    CNuXPathNodeSetPtr nodes;
    result = select(prefix + "TagList/Tag", nodes);
    if (result.IsError()) return result.Push(FXLOC);
    if (nodes->Size() == 0) LogLine(function, 2, "Empty Tags list");
    for (unsigned long i = 0; i < nodes->Size(); ++i) {
        CNuXNodePtr tag;
        std::string key, value;
        if ((result = nodeAt(nodes, i, tag)).IsError() ||
            (result = childText(tag, "Key", key)).IsError() ||
            (result = childText(tag, "Value", value)).IsError()) {
            return result.Push(FXLOC);
        }
        LogLine(function, 0, "Tag Found key[%s] value[%s]", key.c_str(), value.c_str());
        found.emplace(key, value);
    }

    // Active VPC security groups, in answer order.
    std::string groups;
    result = select(prefix + "VpcSecurityGroups/VpcSecurityGroupMembership", nodes);
    if (result.IsError()) return result.Push(FXLOC);
    if (nodes->Size() == 0) LogLine(function, 2, "Empty VPCSecurityGroup list");
    for (unsigned long i = 0; i < nodes->Size(); ++i) {
        CNuXNodePtr membership;
        std::string id, status;
        if ((result = nodeAt(nodes, i, membership)).IsError() ||
            (result = childText(membership, "VpcSecurityGroupId", id)).IsError() ||
            (result = childText(membership, "Status", status)).IsError()) {
            return result.Push(FXLOC);
        }
        // Whole word: an "inactive" membership is not one to restore into.
        if (strcasecmp(status.c_str(), "active") != 0) continue;
        if (!groups.empty()) groups += ",";
        groups += id;
    }

    // Tags the request already holds keep their values.
    for (const auto& [key, value] : found) r.tags.emplace(key, value);
    r.transMeta.securityGroup = groups;
    LogLine(function, 0, "VPC Security Groups Found [%s]", groups.c_str());
    r.tagString = AmazonCommonUtils::TagsToString(r.tags);
    return CNuError();
}
