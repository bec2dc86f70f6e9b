#include "copies/copy_to_account.h"

#include <algorithm>
#include <memory>
#include <string>

#include "api/amazon_api_base.h"
#include "common/array_settings.h"
#include "common/device_utils.h"
#include "common/ownership_tags.h"
#include "common/regions.h"
#include "common/wait_budget.h"
#include "copies/copy_pacing.h"
#include "copies/key_grants.h"
#include "copies/snapshot_share.h"
#include "ebs/amazon_api_ebs.h"
#include "host/ev_debug.h"
#include "host/fx_string.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "host/zr_exception.h"
#include "rds/amazon_api_rds.h"

namespace AmazonCommonUtils {

namespace {

constexpr const char* kFunction = "AmazonUtils::CopySnapshotToAccount";
constexpr const char* kTag = "AmazonUtils::CopySnapshotToAccount";

std::unique_ptr<AmazonAPIBase> MakeClient(int64_t flags, const AmazonArrayInfo& array,
                                          const std::string& region, ZRSO::SnapInfo* logger) {
    std::unique_ptr<AmazonAPIBase> client;
    if (flags & ZRSO::SNAP_FLAG_RDS) {
        client = std::make_unique<AmazonAPIRDS>(logger);
    } else {
        client = std::make_unique<AmazonAPIEBS>(logger);
    }
    client->SetAccessKey(array.hostUserName);
    client->SetSecretAccessKey(array.hostPassword);
    client->SetServiceRegion(region);
    client->SetDebug(true);
    return client;
}

// Reports into the request's device and ends the copy (caught at the end of the function).
[[noreturn]] void Stop(ObjectRequestInfo& r, int code, int status, const std::string& message) {
    SetError(r.device, code, kTag, message.c_str());
    if (r.device && status) r.device->SetStatus(status);
    r.copyOptions.copyState = COPY_FAILED;
    throw ZrException(__PRETTY_FUNCTION__, message, __FILE__, __LINE__);
}

}  // namespace

CNuError CopySnapshotToAccount(ObjectRequestInfo& request, const AmazonArrayInfo& restoreArray,
                               int64_t flags) {
    const AmazonSnapTransMetaInfo transAtEntry = request.transMeta;
    CNuError result;
    request.arrayInfo = request.homeArrayInfo;
    request.copyOptions.madeCopyId.clear();
    request.copyOptions.madeCopyAccountId.clear();
    EvDebug::DebugLvl(kFunction, 1, "Copying Snapshot [%s] from [%s] to account [%s]",
                      request.snapshotId.c_str(), request.homeArrayInfo.arrayId.c_str(),
                      restoreArray.arrayId.c_str());
    const int pollSeconds = GetPollTimeInSec();
    std::unique_ptr<AmazonAPIBase> owner;
    // The home snapshot while this call has it shared with the restoring account: unshared
    // again on every way out, once the copy exists or the copy failed.
    std::unique_ptr<ObjectRequestInfo> shared;
    // The owner's key as granted to the restoring account: retired on every way out too.
    EncryptionKeyInfo granted;
    try {
        owner = MakeClient(flags, request.homeArrayInfo, request.targetRegion, request.device);
        std::replace(request.snapMeta.encryptKey.begin(), request.snapMeta.encryptKey.end(), '$',
                     ':');

        ObjectRequestInfo copy = request;
        copy.sourceRegion = request.targetRegion;
        copy.arrayInfo = restoreArray;
        auto receiver = MakeClient(flags, restoreArray, request.targetRegion, request.device);
        copy.transMeta.snapUUID = request.snapshotId;

        // Both accounts first: a snapshot found by name in the restoring account is an earlier
        // copy only when the original does not live there itself.
        ObjectRequestInfo restoreAccount = copy, homeAccount = request;
        restoreAccount.sourceRegion = homeAccount.sourceRegion =
            AmazonRegions::GlobalRegionOf(request.targetRegion);
        CNuError restoreErr = receiver->GetAmazonAccount(restoreAccount);
        CNuError homeErr = owner->GetAmazonAccount(homeAccount);
        if (restoreErr.IsError() || homeErr.IsError() || !ValidAccountId(restoreAccount.accountId) ||
            !ValidAccountId(homeAccount.accountId)) {
            result = restoreErr.IsError() ? restoreErr : homeErr;
            Stop(request, ZRSO::SNAP_ERR_MAP, 0,
                 FXString::Format("GetAmazonAccount failed - Err[%s][%s]",
                                  restoreErr.AsString().c_str(), homeErr.AsString().c_str()));
        }
        request.accountId = homeAccount.accountId;
        request.copyOptions.targetAccountId = restoreAccount.accountId;
        if (homeAccount.accountId == restoreAccount.accountId) {
            // Both arrays reach the same account: the snapshot already lies where the restore
            // happens, and nothing is copied (or later deleted).
            EvDebug::DebugLvl(kFunction, 1, "Snapshot [%s] already lies in account [%s]",
                              request.snapshotId.c_str(), homeAccount.accountId.c_str());
            request.copyOptions.copyRequired = false;
            request.copyOptions.copyState = 0;
            request.arrayInfo = restoreArray;
            request.transMeta = transAtEntry;
            return result;
        }

        // An earlier attempt may have left its copy behind: adopt it (it is never deleted
        // here, being found rather than made).
        std::string found;
        copy.resultState = RESULT_STATE_NONE;
        CNuError err = receiver->ListSnapshotForNameTag(copy, found);
        const bool adopted = err.Success() && (copy.resultState == RESULT_STATE_READY ||
                                               copy.resultState == RESULT_STATE_IN_PROGRESS);
        if (adopted) {
            request.sourceSnapshotId = request.snapshotId;
            request.snapshotId = copy.snapshotId;
            request.copyOptions.copyState = COPY_IN_PROGRESS;
        } else {
            EvDebug::DebugLvl(kFunction, 1, "Share snapshot [%s] to account [%s]",
                              request.snapshotId.c_str(),
                              request.copyOptions.targetAccountId.c_str());

            bool added = false;
            err = ShareForCopy(*owner, request, added);
            if (err.IsError()) {
                result = err;
                Stop(request, ZRSO::SNAP_ERR_MAP, ZRSO::SNAP_STATUS_MAP_FAILED,
                     "ShareSnapshot failed - Err[" + err.AsString() + "]");
            }
            if (added) shared = std::make_unique<ObjectRequestInfo>(request);
            owner->VerifyAmazonSnapShot(request);
            copy.transMeta.targetOptionGroupName = request.transMeta.targetOptionGroupName;

            if (!request.snapMeta.encryptKey.empty()) {
                EvDebug::DebugLvl(kFunction, 2, "Check and assign grant on key [%s]",
                                  request.snapMeta.encryptKey.c_str());
                std::string principal = restoreArray.roleARN;
                if (principal.empty()) {
                    ObjectRequestInfo who = copy;
                    who.sourceRegion = AmazonRegions::GlobalRegionOf(request.targetRegion);
                    if (receiver->GetUser(who, principal).IsError() || principal.empty()) {
                        principal.clear();
                        receiver->GetCallerIdentity(who, principal);
                    }
                }
                // The restoring account copies the shared snapshot: without the grant it
                // cannot read it, so a grant that cannot be made fails the device here.
                EncryptionKeyInfo key;
                key.aliasArn = request.snapMeta.encryptKey;
                key.keyRegion = request.targetRegion;
                key.grantName = KeyGrantName(request.device, OwnershipTags::Operation::MOUNT,
                                             request.snapshotId);
                const std::string failure = GrantKeyForCopy(*owner, request, key, principal);
                if (!key.grantId.empty()) granted = key;
                if (!failure.empty()) {
                    Stop(request, ZRSO::SNAP_ERR_MAP, ZRSO::SNAP_STATUS_MAP_FAILED, failure);
                }
                if (request.snapMeta.encrypt == 1) {
                    err = receiver->GetTargetEncryptionKey(copy, copy.targetKey);
                    if (err.IsError() || copy.targetKey.aliasArn.empty()) {
                        result = err;
                        Stop(request, ZRSO::SNAP_ERR_MAP, ZRSO::SNAP_STATUS_MAP_FAILED,
                             "Error fetching encryption key[" + copy.targetKey.aliasArn + "]");
                    }
                    request.targetKey = copy.targetKey;
                    request.transMeta = copy.transMeta = transAtEntry;
                    copy.transMeta.snapUUID = request.snapshotId;
                }
            }

            copy.accountId = homeAccount.accountId;
            copy.transMeta.encrypt = request.snapMeta.encrypt;
            err = receiver->CreateRemoteSnap(copy);
            if (err.IsError()) {
                result = err;
                NUSLEEP(COPY_PAUSE_MS);
                // Only a copy the answer named is ours to remove; an RDS copy carries the
                // original's name, and the original is never deleted here.
                if (!copy.snapshotId.empty() && copy.snapshotId != request.snapshotId) {
                    receiver->DeleteAmazonDeviceSnapshot(copy);
                }
                Stop(request, ZRSO::SNAP_ERR_SNAP, ZRSO::SNAP_STATUS_SNAP_FAILED,
                     "Failure in copying snapshot - Err[" + err.AsString() + "]");
            }
            request.sourceSnapshotId = request.snapshotId;
            request.snapshotId = copy.snapshotId;
            request.copyOptions.copyState = COPY_IN_PROGRESS;
            request.copyOptions.madeCopyId = copy.snapshotId;
            request.copyOptions.madeCopyAccountId = restoreAccount.accountId;
        }

        // The copy (or the adopted one) in the restoring account, until it is no longer
        // pending.
        ObjectRequestInfo poll = copy;
        poll.snapshotId = request.snapshotId;
        const WaitBudget budget;
        VisibilityWait unseen;  // the copy was just made: not found is not visible yet
        for (;;) {
            poll.resultState = RESULT_STATE_NONE;
            err = receiver->VerifyAmazonSnapShot(poll);
            const bool notFound = err.Success() && poll.resultState == RESULT_STATE_NONE;
            if (!notFound) unseen.Seen();
            const bool hidden = notFound && unseen.StillHidden();
            if (!hidden && (err.IsError() || poll.resultState != RESULT_STATE_IN_PROGRESS)) break;
            if (budget.Spent()) {
                err = budget.Error(FXLOC, "snapshot copy [" + poll.snapshotId + "]",
                                   WaitStateOf(poll));
                break;
            }
            budget.SleepSeconds(pollSeconds);
        }
        if (err.IsError() || poll.resultState == RESULT_STATE_NONE) {
            const std::string message =
                IsWaitBudgetSpent(err) ? err.Message()
                : err.IsError()
                    ? "Failure in copying snapshot - Err[" + err.AsString() + "]"
                    : FXString::Format("Error: Snapshot with given name doesnt exist for amazon "
                                       "account. Snap [%s], vol[%s]",
                                       request.snapshotId.c_str(), request.sourceId.c_str());
            result = err;
            NUSLEEP(COPY_PAUSE_MS);
            if (!request.copyOptions.madeCopyId.empty()) {
                receiver->DeleteAmazonDeviceSnapshot(poll);
                request.copyOptions.madeCopyId.clear();
                request.copyOptions.madeCopyAccountId.clear();
            }
            Stop(request, ZRSO::SNAP_ERR_SNAP, ZRSO::SNAP_STATUS_SNAP_FAILED, message);
        }
        EvDebug::DebugLvl(kFunction, 1, " Intermediate Snap [%s] [%s] creation completed.",
                          request.snapshotId.c_str(), request.targetRegion.c_str());
        request.targetKey = copy.targetKey;
    } catch (const ZrException& e) {
        EvDebug::DebugLvl(kFunction, 1, "zrexception [%s]", e.getMessage().c_str());
        // A failure found only in a returned value still fails the copy: the caller must not
        // restore from a snapshot that was never copied.
        if (result.Success())
            result = FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", e.getMessage().c_str());
    } catch (...) {
        EvDebug::DebugLvl(kFunction, 1, "Generic Exception");
        if (result.Success()) result = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Generic Exception");
    }
    if (shared && owner) {
        // The restoring account keeps no access to the home snapshot once its copy exists
        // (or the copy failed).
        NUSLEEP(COPY_PAUSE_MS);
        CNuError err = owner->UnShareSnapshot(*shared);
        if (err.IsError() && request.device) {
            request.device->Log(2, kTag, "UnShareSnapshot of [%s] failed - Err[%s]",
                                shared->snapshotId.c_str(), err.AsString().c_str());
        }
    }
    if (owner) RetireKeyGrant(*owner, request, granted);
    request.arrayInfo = restoreArray;
    request.transMeta = transAtEntry;
    return result;
}

}  // namespace AmazonCommonUtils
