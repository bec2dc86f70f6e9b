// Snapshots beyond one request: all volumes of an instance at once, copies into another
// region, and the tag reads that carry a source's tags over.
#include <strings.h>

#include "common/ownership_tags.h"
#include "common/snap_metadata.h"
#include "common/xml_document.h"
#include "ebs/amazon_api_ebs.h"
#include "host/nu_sleep.h"
#include "host/zr_exception.h"

namespace {

using AmazonEngineDefines::AMAZON_OP_NONE;

constexpr const char* kSnapshotItemsPath = "./CreateSnapshotsResponse/snapshotSet/item";
// AWS needs a moment between the presigning and the copy that uses it.
constexpr unsigned int kPresignSettleMs = 3000;
constexpr int kConcurrentSnapshotAttempts = 2;
constexpr const char* kErrorCodePath = "./Response/Errors/Error/Code";

// True when the error text names a tag key the call sent.
bool RefusesATag(const std::string& error, const std::map<std::string, std::string>& tags) {
    for (const auto& tag : tags) {
        if (tag.first != OwnershipTags::MARKER && error.find(tag.first) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

CNuError AmazonAPIEBS::GetTags(ObjectRequestInfo& r, AmazonOp subOp) {
    r.tags.clear();
    CNuError err =
        SendEBSRequest(r, AmazonEngineDefines::AMAZON_OP_GET_TAGS, subOp, __PRETTY_FUNCTION__);
    if (err.Success() && (subOp == AmazonEngineDefines::AMAZON_OP_SNAP ||
                          subOp == AmazonEngineDefines::AMAZON_OP_REMOTE_COPY)) {
        r.tags.emplace(OwnershipTags::MARKER, "");
    }
    return err;
}

CNuError AmazonAPIEBS::ListSnapshotForNameTag(ObjectRequestInfo& r, std::string& snapshotId) {
    CNuError err = SendEBSRequest(r, AmazonEngineDefines::AMAZON_OP_LIST_SNAP_BY_NAME_TAG,
                                  AMAZON_OP_NONE, __PRETTY_FUNCTION__);
    if (err.Success()) snapshotId = r.snapshotId;
    return err;
}

CNuError AmazonAPIEBS::CreateConcurrentSnapshots(ObjectRequestInfo& r, AmazonSnapMetaMap& snaps) {
    const char* fn = __PRETTY_FUNCTION__;
    r.tags[OwnershipTags::MARKER] = "";
    for (const auto& [key, value] : OwnershipTags::For(r.device != nullptr ? r.device : logger,
                                                       OwnershipTags::Operation::SNAP)) {
        r.tags[key] = value;
    }
    CNuError err;
    for (int attempt = 1; attempt <= kConcurrentSnapshotAttempts; ++attempt) {
        std::string url;
        err = SendOnly(r, AmazonEngineDefines::AMAZON_OP_CREATE_SNAPSHOTS, AMAZON_OP_NONE,
                       Send::RETRY, url);
        if (err.IsError()) return Logged(err, fn);
        LogLine(fn, 1, "url=[%s] response=[%s]", url.c_str(), r.response.c_str());
        err = VerifyRESTResponse(r, AmazonEngineDefines::AMAZON_OP_CREATE_SNAPSHOTS);
        if (err.Success()) break;
        // An answer that lists snapshots made them, however else it is wrong: a second call
        // would make a second set. What can be read of it goes to the caller, which hands
        // the snapshots over for cleanup.
        if (r.response.find("<snapshotId>") != std::string::npos) {
            ParseConcurrentSnapshotList(r.response, snaps);
            return Logged(err, fn);
        }
        // An account whose tag policy refuses one of the other tags still gets its snapshots,
        // with the marker alone. Never without the marker: an unmarked snapshot is one the
        // plug-in may not delete, so a refused marker fails the call.
        std::string code;
        AmazonCommonUtils::FindFirstValueFromXML(r.response, kErrorCodePath, code);
        if (attempt < kConcurrentSnapshotAttempts && !code.empty() &&
            err.AsString().find(OwnershipTags::MARKER) == std::string::npos &&
            RefusesATag(err.AsString(), r.tags)) {
            r.tags = {{OwnershipTags::MARKER, ""}};
            continue;
        }
        return Logged(err, fn);
    }
    err = ParseConcurrentSnapshotList(r.response, snaps);
    if (err.IsError()) Logged(err, fn);
    return err;
}

CNuError AmazonAPIEBS::ParseConcurrentSnapshotList(const std::string& response,
                                                   AmazonSnapMetaMap& snaps) {
    const char* fn = __PRETTY_FUNCTION__;
    CNuError result;
    try {
        CNuXDocumentPtr doc = std::make_shared<CNuXDocument>();
        result = doc->LoadFromString(response);
        if (result.IsError()) {
            return result.Push(FXLOC, "LoadFromString failed, key List=[%s]", response.c_str());
        }
        CNuXPathNodeSetPtr items;
        result = doc->SelectNodes(items, kSnapshotItemsPath);
        if (result.IsError()) return result.Push(FXLOC);
        if (!items || items->Size() == 0) {
            LogLine(fn, 2, "No snapshots created. [%s]", response.c_str());
            return CNuError();
        }
        for (unsigned long i = 0; i < items->Size(); ++i) {
            CNuXPathNodePtr pathNode = items->Node(i);
            if (!pathNode) continue;
            CNuXNodePtr item;
            result = pathNode->GetNodeAs(item);
            if (result.IsError()) return result.Push(FXLOC);
            if (!item || !item->Exists()) continue;
            const std::string snapshotId = item->ChildText("snapshotId");
            const std::string volumeId = item->ChildText("volumeId");
            const std::string state = item->ChildText("state");
            AmazonSnapMetaInfo meta;
            meta.sourceRegion = GetServiceRegion();
            meta.targetRegion = GetServiceRegion();
            meta.sourceInstance = volumeId;
            meta.snapUUID = snapshotId;
            meta.encrypt = strcasecmp(item->ChildText("encrypted").c_str(), "true") == 0 ? 1 : 0;
            snaps[volumeId] = meta;
            LogLine(fn, 0, "Found snapshot[%s] encrypted[%d] volume id[%s] state [%s]",
                    snapshotId.c_str(), meta.encrypt, volumeId.c_str(), state.c_str());
            if (strcasecmp(state.c_str(), "error") == 0) {
                return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Snapshot in error state [%s]",
                                               snapshotId.c_str());
            }
        }
    } catch (const ZrException& e) {
        // A list read half-way is no list: the snapshots it did not name would go unseen.
        LogLine(fn, 2, "ZrException[%d][%s]", e.getLineNum(), e.getMessage().c_str());
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Snapshot list not read: %s",
                                       e.getMessage().c_str());
    } catch (...) {
        LogLine(fn, 2, "Exception!!");
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Snapshot list not read: exception");
    }
    return result;
}

CNuError AmazonAPIEBS::CreateRemoteSnap(ObjectRequestInfo& r) {
    const char* fn = __PRETTY_FUNCTION__;
    if (r.transMeta.encrypt == 1) {
        // The source region's half of an encrypted copy: a URL signed there, which AWS runs
        // on the copy's behalf.
        SetServiceRegion(r.sourceRegion);
        FillCurrentServiceTime(r);
        CNuError err = FormAmazonRESTURLRequest(
            r, AmazonEngineDefines::AMAZON_OP_REMOTE_COPY_PRESIGN, AMAZON_OP_NONE);
        if (err.IsError()) {
            // The client works in the copy's region on every way out, as after a copy.
            SetServiceRegion(r.targetRegion);
            return Logged(err, fn);
        }
        FormCanonicalRequest(r, false);
        GenerateAmazonV4Signature(r, "");
        std::string query = r.queryString;
        URLEncode3986(query);
        std::string presigned = r.endpointURL + "/?" + query + "&X-Amz-Signature=" + r.signature;
        URLEncode3986Pure(presigned);
        r.preSignedUrl = presigned;
        r.endpointURL.clear();
        r.queryString.clear();
        r.signature.clear();
    }
    NUSLEEP(kPresignSettleMs);

    SetServiceRegion(r.targetRegion);
    std::string url;
    CNuError err =
        SendOnly(r, AmazonEngineDefines::AMAZON_OP_REMOTE_COPY, AMAZON_OP_NONE, Send::RETRY, url);
    if (err.IsError()) return Logged(err, fn);
    LogLine(fn, 2, "url=[%s] response=[%s]", url.c_str(), r.response.c_str());
    err = VerifyRESTResponse(r, AmazonEngineDefines::AMAZON_OP_REMOTE_COPY);
    if (err.IsError()) Logged(err, fn);
    return err;
}
