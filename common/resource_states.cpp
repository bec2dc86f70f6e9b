#include "common/resource_states.h"

#include <strings.h>

#include <initializer_list>

#include "common/snap_metadata.h"

namespace ResourceStates {

namespace {

bool OneOf(const std::string& word, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (strcasecmp(word.c_str(), w) == 0) return true;
    }
    return false;
}

}  // namespace

Reading Ec2Snapshot(const std::string& state) {
    if (OneOf(state, {"completed", "available"})) return Reading::Done;
    // "recoverable": the snapshot failed and must be recovered by the user before use.
    if (OneOf(state, {"error", "recoverable"})) return Reading::Failed;
    return Reading::Wait;  // pending, recovering, and what AWS adds
}

Reading Ec2Volume(const std::string& state) {
    if (OneOf(state, {"available", "in-use"})) return Reading::Done;
    if (OneOf(state, {"deleting", "deleted", "error"})) return Reading::Failed;
    return Reading::Wait;  // creating
}

Reading Ec2Image(const std::string& state) {
    if (OneOf(state, {"available"})) return Reading::Done;
    if (OneOf(state, {"invalid", "deregistered", "failed", "error", "disabled"})) {
        return Reading::Failed;
    }
    return Reading::Wait;  // pending, transient
}

Reading Ec2Attaching(const std::string& volumeState, const std::string& attachmentState) {
    if (attachmentState.empty()) {
        // No attachment: an available volume is one whose attach did not take.
        if (OneOf(volumeState, {"available", "deleting", "deleted", "error"})) {
            return Reading::Failed;
        }
        return Reading::Wait;
    }
    if (OneOf(attachmentState, {"attached", "busy"})) return Reading::Done;
    if (OneOf(attachmentState, {"detaching", "detached"})) return Reading::Failed;
    return Reading::Wait;  // attaching
}

Reading Ec2Detaching(const std::string& volumeState, const std::string& attachmentState) {
    if (attachmentState.empty()) {
        return OneOf(volumeState, {"in-use"}) ? Reading::Wait : Reading::Done;
    }
    // An attachment still "attached" or "busy" right after the detach was asked for is one
    // EC2 has not got to yet (or the instance still holds the device): keep waiting.
    if (OneOf(attachmentState, {"detached"})) return Reading::Done;
    return Reading::Wait;
}

void Ec2VolumeWords(const std::string& response, std::string& volumeState,
                    std::string& attachmentState) {
    volumeState.clear();
    attachmentState.clear();
    AmazonCommonUtils::FindFirstValueFromXML(
        response, "./DescribeVolumesResponse/volumeSet/item/status", volumeState);
    AmazonCommonUtils::FindFirstValueFromXML(
        response, "./DescribeVolumesResponse/volumeSet/item/attachmentSet/item/status",
        attachmentState);
}

Reading DbInstance(const std::string& status) {
    if (OneOf(status, {"available"})) return Reading::Done;
    if (OneOf(status,
              {"delete-precheck", "deleting", "failed", "inaccessible-encryption-credentials",
               "inaccessible-encryption-credentials-recoverable", "incompatible-network",
               "incompatible-option-group", "incompatible-parameters", "incompatible-restore",
               "insufficient-capacity", "restore-error", "stopped", "stopping", "storage-full"})) {
        return Reading::Failed;
    }
    // creating, backing-up, configuring-*, modifying, upgrading, rebooting, maintenance,
    // storage-optimization, renaming, starting, ...: a restored DB passes through these.
    return Reading::Wait;
}

Reading DbCluster(const std::string& status) {
    if (OneOf(status, {"available"})) return Reading::Done;
    if (OneOf(status,
              {"cloning-failed", "deleting", "failed", "inaccessible-encryption-credentials",
               "inaccessible-encryption-credentials-recoverable", "migration-failed",
               "incompatible-network", "incompatible-parameters", "incompatible-restore",
               "restore-error", "stopped", "stopping"})) {
        return Reading::Failed;
    }
    // creating, backing-up, backtracking, failing-over, maintenance, migrating, modifying,
    // promoting, renaming, resetting-master-credentials, starting, storage-optimization,
    // update-iam-db-auth, upgrading, ...
    return Reading::Wait;
}

Reading DbSnapshot(const std::string& status) {
    if (OneOf(status, {"available"})) return Reading::Done;
    if (OneOf(status, {"failed", "deleted", "deleting", "error", "incompatible-restore",
                       "inaccessible-encryption-credentials"})) {
        return Reading::Failed;
    }
    return Reading::Wait;  // creating, pending, copying, upgrading, modifying, ...
}

}  // namespace ResourceStates
