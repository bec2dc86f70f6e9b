// Turns an EC2 answer into the request's result fields: resultState (0 none, 1 ready,
// 2 in progress, 3 attaching, 4 detaching), responseOK (1 understood) and the ids it carries.
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "common/resource_states.h"
#include "common/snap_metadata.h"
#include "common/xml_document.h"
#include "ebs/amazon_api_ebs.h"

namespace {

using AmazonCommonUtils::FindFirstValueFromXML;

// Paths are relative to the document root; this one reads EC2's error envelope, shared by every op
// below.
constexpr const char* kErrorCodePath = "./Response/Errors/Error/Code";
constexpr const char* kErrorMessagePath = "./Response/Errors/Error/Message";
constexpr const char* kTagItemsPath = "./DescribeTagsResponse/tagSet/item";

// Returns empty both when the element is missing and when it is empty; the lookup's own result is
// ignored, so callers treat empty as "not there".
std::string Value(const std::string& xml, const char* xpath) {
    std::string value;
    FindFirstValueFromXML(xml, xpath, value);
    return value;
}

// Exact whole-word match ignoring case: "In-Use" matches "in-use", but "in-use-x" does not.
bool Is(const std::string& word, const char* expected) {
    return strcasecmp(word.c_str(), expected) == 0;
}

// Both sides are lowered a character at a time, so "InvalidVolume.NotFound" contains
// "invalidvolume".
bool ContainsNoCase(const std::string& text, const std::string& fragment) {
    auto it = std::search(
        text.begin(), text.end(), fragment.begin(), fragment.end(),
        [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
    return it != text.end();
}

// The first AWS error message, or the whole answer when it carries none.
std::string Message(const std::string& response) {
    // Falls back to the raw answer so that error texts still say something when AWS sent no
    // Error/Message element.
    std::string message = Value(response, kErrorMessagePath);
    return message.empty() ? response : message;
}

// Every branch sets both fields together so that a stale responseOK from an earlier op cannot sit
// beside a new state.
void SetState(ObjectRequestInfo& r, int state, int ok) {
    r.resultState = state;
    r.responseOK = ok;
}

// Encryption of a DescribeSnapshots answer; the key id keeps ":" as "$" (the metadata
// strings use ":" between key and value).
void ReadSnapshotEncryption(ObjectRequestInfo& r) {
    // Only a case-insensitive "true" marks the snapshot encrypted; a key id such as "a:b" is
    // stored as "a$b".
    if (Is(Value(r.response, "./DescribeSnapshotsResponse/snapshotSet/item/encrypted"), "true")) {
        r.transMeta.encrypt = 1;
        std::string key =
            Value(r.response, "./DescribeSnapshotsResponse/snapshotSet/item/kmsKeyId");
        if (!key.empty()) {
            std::replace(key.begin(), key.end(), ':', '$');
            r.transMeta.encryptKey = key;
        }
    } else {
        // A missing or false encrypted element clears the flag but leaves any earlier encryptKey
        // as it was.
        r.transMeta.encrypt = 0;
    }
}

// Tags need every item, not the first value, so the answer is loaded as a whole document and
// walked node by node.
CNuError ReadTags(ObjectRequestInfo& r) {
    CNuXDocumentPtr doc = std::make_shared<CNuXDocument>();
    CNuError err = doc->LoadFromString(r.response);
    if (err.IsError()) {
        return err.Push(FXLOC, "LoadFromString failed, key List=[%s]", r.response.c_str());
    }
    CNuXPathNodeSetPtr items;
    err = doc->SelectNodes(items, kTagItemsPath);
    if (err.IsError()) return err.Push(FXLOC);
    // An answer with no tag items, including an error answer, sets state 0 with responseOK 0 and
    // fails the call.
    if (!items || items->Size() == 0) {
        SetState(r, 0, 0);
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "No tags found. Error[%s]",
                                       Message(r.response).c_str());
    }
    for (unsigned long i = 0; i < items->Size(); ++i) {
        CNuXPathNodePtr pathNode = items->Node(i);
        // Null or non-existent nodes are skipped rather than failing, so one odd item does not
        // lose the rest.
        if (!pathNode) continue;
        CNuXNodePtr item;
        err = pathNode->GetNodeAs(item);
        if (err.IsError()) return err.Push(FXLOC);
        if (!item || !item->Exists()) continue;
        // A key already present keeps its first value.
        r.tags.emplace(item->ChildText("key"), item->ChildText("value"));
    }
    // Success here writes only r.tags; resultState and responseOK keep their earlier values.
    return CNuError();
}

}  // namespace

CNuError AmazonAPIEBS::VerifyRESTResponse(ObjectRequestInfo& r, AmazonOp op) {
    const std::string& resp = r.response;
    // An answer that is empty or starts with whitespace (only the first character is checked)
    // counts as no answer, so no branch below has to handle a blank document.
    if (resp.empty() || std::isspace(static_cast<unsigned char>(resp[0]))) {
        SetState(r, 0, 0);
        return FXErrorUtil::ErrorErrNo(
            FXLOC, -1, "Empty Response from AWS. Check request Limit or connectivity with AWS.");
    }

    switch (op) {
        // The checks run in a fixed order, attaching before detaching before steady states, so a
        // volume whose status is "in-use" but whose attachment reads "detaching" yields
        // RESULT_STATE_DETACHING, not READY.
        case AmazonEngineDefines::AMAZON_OP_DESCRIBE_DEVICE:
        case AmazonEngineDefines::AMAZON_OP_LIST_DEVICES: {
            const std::string status =
                Value(resp, "./DescribeVolumesResponse/volumeSet/item/status");
            const std::string attachment =
                Value(resp, "./DescribeVolumesResponse/volumeSet/item/attachmentSet/item/status");
            if (Is(status, "attaching") || Is(attachment, "attaching")) {
                SetState(r, RESULT_STATE_ATTACHING, 1);
            } else if (Is(status, "detaching") || Is(attachment, "detaching")) {
                SetState(r, RESULT_STATE_DETACHING, 1);
            } else if (Is(status, "in-use") || Is(status, "available")) {
                SetState(r, RESULT_STATE_READY, 1);
                r.transMeta.volumeType =
                    Value(resp, "./DescribeVolumesResponse/volumeSet/item/volumeType");
                // atoi turns a missing or non-numeric iops element into 0.
                r.transMeta.iops =
                    std::atoi(Value(resp, "./DescribeVolumesResponse/volumeSet/item/iops").c_str());
            } else if (Is(status, "creating") || Is(status, "deleting") ||
                       (!status.empty() &&
                        ResourceStates::Ec2Volume(status) == ResourceStates::Reading::Wait)) {
                // A word AWS added since is read as one more transitional state; the waits
                // judge "deleting" themselves.
                SetState(r, 0, 1);
            } else {
                // Any status outside the known words, including an empty one, lands here with
                // responseOK 0.
                SetState(r, 0, 0);
                // No such volume: a state for the caller, not an error.
                if (!ContainsNoCase(Value(resp, kErrorCodePath), "InvalidVolume")) {
                    return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                                   "Given EBS volume cannot be snapped [%s] [%s]",
                                                   r.sourceId.c_str(), Message(resp).c_str());
                }
            }
            return CNuError();
        }
        case AmazonEngineDefines::AMAZON_OP_SNAP: {
            // Only "creating" or "pending" counts as accepted; in that case the snapshot id and
            // encryption flag come from the same answer.
            const std::string status = Value(resp, "./CreateSnapshotResponse/status");
            if (Is(status, "creating") || Is(status, "pending")) {
                SetState(r, 0, 1);
                // The snapshot lives in the region the client is currently set to, so that region
                // is recorded alongside the id.
                r.targetRegion = GetServiceRegion();
                r.snapshotId = Value(resp, "./CreateSnapshotResponse/snapshotId");
                r.transMeta.encrypt =
                    Is(Value(resp, "./CreateSnapshotResponse/encrypted"), "true") ? 1 : 0;
                LogLine(__PRETTY_FUNCTION__, 1, "snapUUID=[%s] encrypt[%d]", r.snapshotId.c_str(),
                        r.transMeta.encrypt);
                return CNuError();
            }
            SetState(r, 0, 0);
            return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                           "Could not create snap for Amazon EBS volume[%s][%s]",
                                           r.targetId.c_str(), Message(resp).c_str());
        }
        case AmazonEngineDefines::AMAZON_OP_MAP:
        case AmazonEngineDefines::AMAZON_OP_RESTORE:
        case AmazonEngineDefines::AMAZON_OP_REVERT:
            // The map, restore and revert ops all create a volume, so they share one check; the
            // new volume id goes into targetId.
            if (Is(Value(resp, "./CreateVolumeResponse/status"), "creating")) {
                SetState(r, 0, 1);
                r.targetId = Value(resp, "./CreateVolumeResponse/volumeId");
                LogLine(__PRETTY_FUNCTION__, 1, "target EBS volumeId=[%s]", r.targetId.c_str());
                return CNuError();
            }
            SetState(r, 0, 0);
            return FXErrorUtil::ErrorErrNo(
                FXLOC, -1, "Could not create Amazon EBS volume. Error:[%s]", Message(resp).c_str());
        // The whole answer text is searched for "VolumeInUse" before the DeleteVolume result is
        // read, so an in-use error reports READY with responseOK 1 rather than failing.
        case AmazonEngineDefines::AMAZON_OP_UNMAP:
            // Still attached: the caller waits for the detach and deletes again.
            if (ContainsNoCase(resp, "VolumeInUse")) {
                SetState(r, RESULT_STATE_READY, 1);
            } else if (Is(Value(resp, "./DeleteVolumeResponse/return"), "true")) {
                SetState(r, 0, 1);
            } else {
                SetState(r, 0, 0);
                return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Could not delete Amazon EBS volume [%s]",
                                               Message(resp).c_str());
            }
            return CNuError();
        case AmazonEngineDefines::AMAZON_OP_DELETE_SNAP:
            // Only a literal "true" in the return element, compared without regard to case, counts
            // as a successful delete; anything else is an error.
            if (Is(Value(resp, "./DeleteSnapshotResponse/return"), "true")) {
                SetState(r, RESULT_STATE_READY, 1);
                return CNuError();
            }
            SetState(r, 0, 0);
            return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                           "Could not delete Amazon EBS snapshot [%s][%s]",
                                           r.snapshotId.c_str(), Message(resp).c_str());
        case AmazonEngineDefines::AMAZON_OP_DESCRIBE_SNAP:
        case AmazonEngineDefines::AMAZON_OP_VERIFY_SNAP:
        case AmazonEngineDefines::AMAZON_OP_LIST_SNAP_BY_NAME_TAG: {
            const std::string status =
                Value(resp, "./DescribeSnapshotsResponse/snapshotSet/item/status");
            CNuError result;
            // The three snapshot describes share one status check; the list op also copies the
            // found snapshot id further down.
            if (Is(status, "available") || Is(status, "completed")) {
                SetState(r, RESULT_STATE_READY, 1);
            } else if (!status.empty() &&
                       ResourceStates::Ec2Snapshot(status) == ResourceStates::Reading::Wait) {
                SetState(r, RESULT_STATE_IN_PROGRESS, 1);
            } else if (ContainsNoCase(Value(resp, kErrorCodePath), "NotFound")) {
                SetState(r, 0, 1);  // the snapshot is gone
            } else {
                SetState(r, 0, 0);
                result = FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                                 "Could not find Amazon EBS snapshot [%s][%s]",
                                                 r.snapshotId.c_str(), Message(resp).c_str());
            }
            // The id is copied only when a snapshot was found, ready or in progress; on absence or
            // error r.snapshotId keeps its earlier value.
            if (op == AmazonEngineDefines::AMAZON_OP_LIST_SNAP_BY_NAME_TAG && r.resultState != 0) {
                r.snapshotId =
                    Value(resp, "./DescribeSnapshotsResponse/snapshotSet/item/snapshotId");
            }
            // Runs on every outcome, including errors, so an answer without an encrypted element
            // leaves transMeta.encrypt at 0.
            ReadSnapshotEncryption(r);
            return result;
        }
        case AmazonEngineDefines::AMAZON_OP_ATTACH_VOLUME: {
            const std::string status = Value(resp, "./AttachVolumeResponse/status");
            // "attaching" is enough: the attach request was accepted, and the wait for the volume
            // itself goes through the describe ops.
            if (Is(status, "attaching") || Is(status, "attached")) {
                SetState(r, RESULT_STATE_READY, 1);
                return CNuError();
            }
            SetState(r, 0, 0);
            return FXErrorUtil::ErrorErrNo(
                FXLOC, -1, "Could not attach Amazon EBS volume [%s] ec2instance [%s] Error[%s]",
                r.targetId.c_str(), r.instanceId.c_str(), Message(resp).c_str());
        }
        case AmazonEngineDefines::AMAZON_OP_DETACH_VOLUME: {
            const std::string status = Value(resp, "./DetachVolumeResponse/status");
            // Already detached is what the caller wanted.
            if (Is(status, "detaching") || Is(status, "available") ||
                Value(resp, kErrorMessagePath).find("in the 'available' state") !=
                    std::string::npos) {
                SetState(r, RESULT_STATE_READY, 1);
                return CNuError();
            }
            SetState(r, 0, 0);
            return FXErrorUtil::ErrorErrNo(
                FXLOC, -1, "Could not detach Amazon EBS volume [%s] ec2instance [%s] error[%s]",
                r.targetId.c_str(), r.instanceId.c_str(), Message(resp).c_str());
        }
        case AmazonEngineDefines::AMAZON_OP_DISCOVER_VOLUMES:
            // Any instance state name at all means the instance was described; when it is empty
            // neither resultState nor responseOK is written, so both keep their earlier values and
            // success is still returned.
            if (!Value(resp,
                       "./DescribeInstancesResponse/reservationSet/item/instancesSet/item/"
                       "instanceState/name")
                     .empty()) {
                SetState(r, RESULT_STATE_READY, 1);
            }
            return CNuError();
        case AmazonEngineDefines::AMAZON_OP_CREATE_TAG:
            if (Is(Value(resp, "./CreateTagsResponse/return"), "true")) {
                SetState(r, RESULT_STATE_READY, 1);
                return CNuError();
            }
            SetState(r, 0, 0);
            return FXErrorUtil::ErrorErrNo(
                FXLOC, -1, "Could not create tag for volume [%s] description [%s] Error[%s]",
                r.targetId.c_str(), r.transMeta.description.c_str(), Message(resp).c_str());
        // The copy's result is just a new snapshot id; its absence is the only failure test.
        case AmazonEngineDefines::AMAZON_OP_REMOTE_COPY: {
            const std::string id = Value(resp, "./CopySnapshotResponse/snapshotId");
            if (id.empty()) {
                SetState(r, 0, 0);
                return FXErrorUtil::ErrorErrNo(
                    FXLOC, -1,
                    "Could not create remote snap for Amazon EBS volume[%s] message [%s]",
                    r.targetId.c_str(), Message(resp).c_str());
            }
            SetState(r, 0, 1);
            r.targetRegion = GetServiceRegion();
            r.snapshotId = id;
            LogLine(__PRETTY_FUNCTION__, 1, "snapUUID=[%s]", r.snapshotId.c_str());
            // The flag is only ever raised here, never cleared, so a value set before the copy
            // stays when the answer omits "encrypted".
            if (Is(Value(resp, "./CopySnapshotResponse/encrypted"), "true"))
                r.transMeta.encrypt = 1;
            return CNuError();
        }
        case AmazonEngineDefines::AMAZON_OP_CREATE_IMAGE: {
            // A returned image id is the only sign of success; the image then sits in the client's
            // current region.
            const std::string id = Value(resp, "./CreateImageResponse/imageId");
            if (id.empty()) {
                SetState(r, 0, 0);
                return FXErrorUtil::ErrorErrNo(
                    FXLOC, -1, "Could not create AMI for Amazon EC2 Instance[%s] Error[%s]",
                    r.sourceInstanceId.c_str(), Message(resp).c_str());
            }
            SetState(r, 0, 1);
            r.targetRegion = GetServiceRegion();
            r.imageId = id;
            LogLine(__PRETTY_FUNCTION__, 1, "amiId=[%s] encrypt[%d]", r.imageId.c_str(),
                    r.transMeta.encrypt);
            return CNuError();
        }
        case AmazonEngineDefines::AMAZON_OP_DEREGISTER_IMAGE:
            if (Is(Value(resp, "./DeregisterImageResponse/return"), "true")) {
                SetState(r, RESULT_STATE_READY, 1);
                return CNuError();
            }
            SetState(r, 0, 0);
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Could not deregister AMI [%s] Error[%s]",
                                           r.imageId.c_str(), Message(resp).c_str());
        case AmazonEngineDefines::AMAZON_OP_DESCRIBE_IMAGE: {
            const std::string state =
                Value(resp, "./DescribeImagesResponse/imagesSet/item/imageState");
            // Only "available" is ready; states the shared table reads as Wait are in progress,
            // and anything else, an empty state included, is an error naming the image and source
            // region.
            if (Is(state, "available")) {
                SetState(r, RESULT_STATE_READY, 1);
            } else if (!state.empty() &&
                       ResourceStates::Ec2Image(state) == ResourceStates::Reading::Wait) {
                SetState(r, RESULT_STATE_IN_PROGRESS, 1);
            } else {
                SetState(r, 0, 0);
                return FXErrorUtil::ErrorErrNo(
                    FXLOC, -1, "Could not describe the AMI [%s] region[%s] Error[%s]",
                    r.imageId.c_str(), r.sourceRegion.c_str(), Message(resp).c_str());
            }
            return CNuError();
        }
        case AmazonEngineDefines::AMAZON_OP_GET_TAGS:
            return ReadTags(r);
        // Same success test as AMAZON_OP_CREATE_TAG: a "true" return from CreateTags.
        case AmazonEngineDefines::AMAZON_OP_APPLY_TAGS:
            if (Is(Value(resp, "./CreateTagsResponse/return"), "true")) {
                SetState(r, RESULT_STATE_READY, 1);
                return CNuError();
            }
            SetState(r, 0, 0);
            return FXErrorUtil::ErrorErrNo(
                FXLOC, -1, "Could not create tags for volume [%s] description [%s] Error[%s]",
                r.targetId.c_str(), r.transMeta.description.c_str(), Message(resp).c_str());
        case AmazonEngineDefines::AMAZON_OP_SHARE_SNAP:
        case AmazonEngineDefines::AMAZON_OP_UNSHARE_SNAP:
            // Sharing and unsharing both go through ModifySnapshotAttribute, so a single "true"
            // return test covers both.
            if (Is(Value(resp, "./ModifySnapshotAttributeResponse/return"), "true")) {
                SetState(r, RESULT_STATE_READY, 1);
                return CNuError();
            }
            SetState(r, 0, 0);
            return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                           "Could not share amazon EBS snapshot [%s] Error [%s]",
                                           r.snapshotId.c_str(), resp.c_str());
        case AmazonEngineDefines::AMAZON_OP_DESCRIBE_SHARES:
            // An answer counts as read when it has no error code and names the snapshot; only then
            // is the permission list examined.
            if (Value(resp, kErrorCodePath).empty() &&
                !Value(resp, "./DescribeSnapshotAttributeResponse/snapshotId").empty()) {
                const std::string account = r.copyOptions.targetAccountId;
                // The account id is pasted into an XPath, so it must be all digits first:
                // "123456789012" is looked up among the createVolumePermission userIds, while
                // "12a" or an empty id gives NONE without a query.
                const bool listed =
                    !account.empty() &&
                    account.find_first_not_of("0123456789") == std::string::npos &&
                    !Value(resp, ("(//createVolumePermission/item/userId[.='" + account + "'])[1]")
                                     .c_str())
                         .empty();
                // Not being listed is a valid answer, not an error: responseOK stays 1 and only
                // the state says the share is missing.
                SetState(r, listed ? RESULT_STATE_READY : RESULT_STATE_NONE, 1);
                return CNuError();
            }
            SetState(r, 0, 0);
            return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                           "Could not read the shares of Amazon EBS snapshot "
                                           "[%s] Error [%s]",
                                           r.snapshotId.c_str(), Message(resp).c_str());
        case AmazonEngineDefines::AMAZON_OP_DESCRIBE_IMAGE_BY_NAME: {
            // An empty id means no image has that name, which is a normal outcome and returns
            // success with state 0 and responseOK 0.
            const std::string id = Value(resp, "./DescribeImagesResponse/imagesSet/item/imageId");
            if (id.empty()) {
                SetState(r, 0, 0);  // no AMI of that name
            } else {
                SetState(r, RESULT_STATE_READY, 1);
                r.imageId = id;
            }
            return CNuError();
        }
        case AmazonEngineDefines::AMAZON_OP_CREATE_SNAPSHOTS: {
            const std::string state =
                Value(resp, "./CreateSnapshotsResponse/snapshotSet/item/state");
            // Only the first snapshot item's state is judged here; the full list is read elsewhere
            // from the same answer.
            if (Is(state, "available") || Is(state, "completed")) {
                SetState(r, RESULT_STATE_READY, 1);
            } else if (!state.empty() &&
                       ResourceStates::Ec2Snapshot(state) == ResourceStates::Reading::Wait) {
                SetState(r, RESULT_STATE_IN_PROGRESS, 1);
            } else {
                // This path returns an error without calling SetState, so resultState and
                // responseOK keep whatever they held before.
                return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Could not create snapshots Error[%s]",
                                               Message(resp).c_str());
            }
            return CNuError();
        }
        default:
            // Unknown ops clear only responseOK; resultState is left untouched.
            r.responseOK = 0;
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", EBS_NOT_SUPPORTED);
    }
}
