#include "copies/cross_account_copy.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "api/poll_passes.h"
#include "common/array_settings.h"
#include "common/device_utils.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "copies/copy_pacing.h"
#include "ebs/amazon_api_ebs.h"
#include "host/ev_debug.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"

namespace AmazonCommonUtils {

namespace {

using AmazonEngineDefines::AMAZON_OP_SNAP;

constexpr const char* kCopyTagsFn = "AmazonUtils::CopyTags";
constexpr const char* kEncryptTag = "AmazonUtils::CopySnapShotAndEncrypt";
constexpr const char* kDeleteUnusedFn = "AmazonUtils::DeleteUnusedSnapshots";
constexpr int kDebugError = -1;
constexpr int kDebugDetail = 2;

// Key ARNs are kept in the metadata with "$" for ":".
void RestoreKeyColons(std::string& key) {
    std::replace(key.begin(), key.end(), '$', ':');
}

// One device record line, when the request has a record.
template <typename... Args>
void DeviceLog(const ObjectRequestInfo& r, int level, const char* format, Args... args) {
    if (r.device) r.device->Log(level, kEncryptTag, format, args...);
}

// Reports a failed copy into its device (60001, status 6).
void ReportCopyFailure(ObjectRequestInfo& r, const std::string& message) {
    SetError(r.device, ZRSO::SNAP_ERR_SNAP, kEncryptTag, message.c_str());
    if (r.device) r.device->SetStatus(ZRSO::SNAP_STATUS_SNAP_FAILED);
}

void PointAt(AmazonAPIBase& client, const ObjectRequestInfo& r) {
    client.SetServiceRegion(r.sourceRegion);
    client.SetLogger(r.device);
    client.SetDebug(true);
}

// Deletes the copy a failed member made. The copy is known only once CreateRemoteSnap gave
// it an id of its own: the original must never be taken for it.
void DeleteFailedCopy(AmazonAPIBase& client, ObjectRequestInfo& r) {
    NUSLEEP(COPY_PAUSE_MS);
    if (!r.snapshotId.empty() && r.snapshotId != r.sourceSnapshotId) {
        ObjectRequestInfo copy = r;
        client.DeleteAmazonDeviceSnapshot(copy);
    }
    r.snapshotId = r.sourceSnapshotId;
}

// Starts the copy of a member; false (its device told why) when AWS refused it.
bool StartCopy(AmazonAPIBase& client, ObjectRequestInfo& r) {
    PointAt(client, r);
    r.sourceSnapshotId = r.snapshotId;
    r.targetRegion = r.sourceRegion;
    r.transMeta.encrypt = 1;
    RestoreKeyColons(r.transMeta.targetEncryptionKey);
    r.targetKey.aliasArn = r.transMeta.targetEncryptionKey;
    r.targetKey.targetKeyId = r.transMeta.targetEncryptionKey;
    CNuError err = client.CreateRemoteSnap(r);
    if (err.IsError()) {
        std::string message = "Failure in copying snapshot - Err[" + err.AsString() + "]";
        ReportCopyFailure(r, message);
        DeleteFailedCopy(client, r);
        return false;
    }
    return true;
}

struct Member {
    ObjectRequestInfo* request;
    bool deletingSource = false;  // the copy is handed over; the original is being removed
    WaitBudget wait;              // of the copy, from the time it joined the batch
    VisibilityWait unseen;
};

enum class Poll { Waiting, Done, Failed };

// One poll of a member. A failed member has told its device why and left no copy behind
// (except one already handed to the device, whose original could not be removed).
Poll PollCopy(AmazonAPIBase& client, Member& m) {
    ObjectRequestInfo& r = *m.request;
    PointAt(client, r);
    if (m.deletingSource) {
        NUSLEEP(COPY_PAUSE_MS);
        CNuError err = client.DeleteAmazonDeviceSnapshot(r);
        if (err.Success()) return Poll::Done;
        std::string message =
            "Failure in deletion of default encrypted snapshot - Err[" + err.AsString() + "]";
        DeviceLog(r, 2, "%s", message.c_str());
        ReportCopyFailure(r, message);
        return Poll::Failed;
    }

    r.resultState = RESULT_STATE_NONE;
    CNuError err = client.VerifyAmazonSnapShot(r);
    // The copy was just made: not found is not visible yet, for a while.
    const bool notFound = err.Success() && r.resultState == RESULT_STATE_NONE;
    if (!notFound) m.unseen.Seen();
    if (notFound && m.unseen.StillHidden() && !m.wait.Spent()) return Poll::Waiting;
    if (err.Success() && r.resultState == RESULT_STATE_IN_PROGRESS) {
        if (!m.wait.Spent()) return Poll::Waiting;
        const std::string message =
            m.wait.Message("snapshot copy [" + r.snapshotId + "]", WaitStateOf(r));
        ReportCopyFailure(r, message);
        DeleteFailedCopy(client, r);
        return Poll::Failed;
    }
    if (err.Success() && r.resultState == RESULT_STATE_READY) {
        CopyTags(client, r, AMAZON_OP_SNAP);
        DeviceLog(r, 1, " Snap [%s] [%s] creation completed.", r.snapshotId.c_str(),
                  r.targetRegion.c_str());
        // The copy carries the customer key from now on.
        r.transMeta.encryptKey = r.transMeta.targetEncryptionKey;
        std::string text;
        GetSnapshotMetaDataString(r, text);
        if (r.device) {
            r.device->SetValueString(ZRSO::GET_VALUE_SNAP_METADATA, text.c_str());
            r.device->SetSnapUUID(r.snapshotId.substr(0, ZRSO::UUID_BUFFER_SIZE - 1).c_str());
        }
        r.snapshotId = r.sourceSnapshotId;
        NUSLEEP(COPY_PAUSE_MS);
        err = client.DeleteAmazonDeviceSnapshot(r);
        if (err.Success()) return Poll::Done;
        DeviceLog(r, 2, "Failure in deletion of default encrypted snapshot - Err[%s]",
                  err.AsString().c_str());
        m.deletingSource = true;
        return Poll::Waiting;
    }
    std::string reason = err.IsError() ? err.AsString() : "Snapshot " + r.snapshotId + " not found";
    std::string message = "Failure in describe snapshot - Err[" + reason + "]";
    ReportCopyFailure(r, message);
    DeleteFailedCopy(client, r);
    return Poll::Failed;
}

}  // namespace

CNuError CopyTags(AmazonAPIBase& client, ObjectRequestInfo& request,
                  AmazonEngineDefines::AmazonOp /*op: the tags always go to the snapshot*/) {
    CNuError result;
    if (request.transMeta.description.empty()) return result;
    result = client.GetTags(request, AMAZON_OP_SNAP);
    if (result.IsError()) {
        EvDebug::DebugLvl(kCopyTagsFn, kDebugDetail, "GetTags failed - Err[%s]",
                          result.AsString().c_str());
    }
    if (!request.tags.empty()) {
        result = client.ApplyTags(request, AMAZON_OP_SNAP);
        if (result.IsError()) {
            EvDebug::DebugLvl(kCopyTagsFn, kDebugDetail, "ApplyTags failed - Err[%s]",
                              result.AsString().c_str());
        }
    }
    result = client.CreateTag(request, AMAZON_OP_SNAP);
    if (result.IsError()) {
        EvDebug::DebugLvl(kCopyTagsFn, kDebugDetail, "CreateTag failed - Err[%s]",
                          result.AsString().c_str());
    }
    return result;
}

CNuError CopySnapShotAndEncrypt(ObjectRequestFlagMap& requests, const AmazonArrayInfo& array,
                                int& finished) {
    AmazonAPIEBS client;
    client.SetAccessKey(array.hostUserName);
    client.SetSecretAccessKey(array.hostPassword);
    const size_t limit = static_cast<size_t>(GetSnapCopyLimit());

    std::vector<Member> batch;
    int failed = 0;
    auto cursor = requests.begin();
    for (;;) {
        while (batch.size() < limit && cursor != requests.end()) {
            ObjectRequestInfo& r = cursor->second;
            ++cursor;
            if (!r.transMeta.useTargetEncryptionKey) continue;
            EvDebug::DebugLvl(kEncryptTag, kDebugDetail, "Encrypting Snapshot [%s]",
                              r.sourceId.c_str());
            --finished;
            batch.push_back(Member{&r, false, WaitBudget(), {}});
        }
        if (batch.empty()) break;
        // A refused copy fails its device alone; the others go on.
        for (auto it = batch.begin(); it != batch.end();) {
            ObjectRequestInfo& r = *it->request;
            if (!r.sourceSnapshotId.empty() || StartCopy(client, r)) {
                ++it;
                continue;
            }
            r.transMeta.useTargetEncryptionKey = false;
            ++failed;
            it = batch.erase(it);
        }
        // One pause for the whole batch, then its copies asked for together.
        std::vector<ObjectRequestInfo*> copies;
        for (Member& m : batch) {
            if (!m.deletingSource) copies.push_back(m.request);
        }
        if (!copies.empty()) PollSleep(COPY_POLL_MS);
        AmazonPolling::ShareDescribes(
            client, AmazonEngineDefines::AMAZON_OP_VERIFY_SNAP, copies,
            [](const ObjectRequestInfo& r) { return r.sourceRegion; },
            [](AmazonAPIBase& c, const ObjectRequestInfo& r) { PointAt(c, r); });
        for (auto it = batch.begin(); it != batch.end();) {
            const Poll poll = PollCopy(client, *it);
            if (poll == Poll::Waiting) {
                ++it;
                continue;
            }
            it->request->transMeta.useTargetEncryptionKey = false;
            if (poll == Poll::Done) {
                ++finished;
            } else {
                ++failed;
            }
            it = batch.erase(it);
        }
        client.DropPrefetched();
    }
    if (failed == 0) return CNuError();
    return CNuError(FXLOC, -1,
                    std::to_string(failed) + " snapshot copies to the customer key failed");
}

bool DeleteUnusedSnapshots(ZRSO::SnapInfo* record,
                           const std::map<std::string, AmazonSnapMetaInfo>& snaps, int64_t flags,
                           const AmazonArrayInfo& array) {
    if ((flags & ZRSO::SNAP_FLAG_EBS) == 0) return true;
    bool allDeleted = true;
    for (const auto& entry : snaps) {
        std::unique_ptr<AmazonAPIEBS> client(new (std::nothrow) AmazonAPIEBS());
        if (!client) {
            EvDebug::DebugLvl(kDeleteUnusedFn, kDebugError, "Out of memory!!");
            return false;
        }
        client->SetAccessKey(array.hostUserName);
        client->SetSecretAccessKey(array.hostPassword);
        client->SetLogger(record);
        client->SetServiceRegion(entry.second.targetRegion);
        ObjectRequestInfo r;
        r.arrayInfo = array;
        r.device = record;
        r.sourceRegion = entry.second.sourceRegion;
        r.targetRegion = entry.second.targetRegion;
        r.sourceId = entry.second.sourceInstance;
        r.snapshotId = entry.second.snapUUID;
        r.resultState = RESULT_STATE_NONE;
        CNuError err = client->DeleteAmazonDeviceSnapshot(r);
        if (err.Success()) {
            NUSLEEP(COPY_PAUSE_MS);
            continue;
        }
        std::string text = "Delete Amazon Snapshot failed - Err[" + err.AsString() + "]";
        EvDebug::DebugLvl(kDeleteUnusedFn, kDebugError, "Err [%s]", text.c_str());
        allDeleted = false;
    }
    return allDeleted;
}

}  // namespace AmazonCommonUtils
