#include "copies/cross_account_target.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/array_settings.h"
#include "common/device_utils.h"
#include "common/ownership_tags.h"
#include "common/regions.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "copies/copy_pacing.h"
#include "copies/cross_account_copy.h"
#include "copies/key_grants.h"
#include "copies/snapshot_share.h"
#include "ebs/amazon_api_ebs.h"
#include "host/copy_region_map.h"
#include "host/cross_account_entities.h"
#include "host/ev_debug.h"
#include "host/fx_string.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "host/zr_exception.h"
#include "host/zr_password.h"
#include "rds/amazon_api_rds.h"

namespace AmazonCommonUtils {

namespace {

using AmazonEngineDefines::AMAZON_OP_SNAP;

constexpr const char* kTargetTag = "AmazonUtils::GetTargetCopyAccountId";
constexpr const char* kCopyTag = "AmazonUtils::CopySnapShotToNewAccount";
constexpr const char* kCloudAppsRdsName = "RDS";
constexpr const char* kNotFound = "not found";

bool IsRds(int64_t flags) {
    return (flags & ZRSO::SNAP_FLAG_RDS) != 0;
}

std::unique_ptr<AmazonAPIBase> MakeClient(int64_t flags) {
    if (IsRds(flags)) return std::make_unique<AmazonAPIRDS>();
    return std::make_unique<AmazonAPIEBS>();
}

std::string StoredKeyForm(std::string key) {
    std::replace(key.begin(), key.end(), ':', '$');
    return key;
}

// A stored secret of the host in usable form; false when it cannot be decrypted.
bool DecryptStored(const std::string& stored, std::string& plain) {
    plain.clear();
    if (stored.empty()) return true;
    std::vector<char> buffer(AMAZON_KEY_BUFFER_SIZE, '\0');
    if (!ZRPassword::Decrypt(stored, buffer.data(), buffer.size())) return false;
    plain = buffer.data();
    std::fill(buffer.begin(), buffer.end(), '\0');
    return true;
}

[[noreturn]] void FailTarget(ZRSO::SnapInfo* record, const std::string& message) {
    SetError(record, ZRSO::SNAP_ERR_SNAP, kTargetTag, message.c_str());
    throw ZrException(__PRETTY_FUNCTION__, message, __FILE__, __LINE__);
}

template <typename... Args>
void RecordLog(ZRSO::SnapInfo* record, int level, const char* format, Args... args) {
    if (record) record->Log(level, kCopyTag, format, args...);
}

// The principal of the account a client works in: the role it assumes, else its IAM user,
// else the caller identity of its credentials. Empty when none can be found.
std::string PrincipalOf(AmazonAPIBase& client, const ObjectRequestInfo& r,
                        const std::string& roleArn) {
    if (!roleArn.empty()) return roleArn;
    ObjectRequestInfo who = r;
    who.sourceRegion = AmazonRegions::GlobalRegionOf(r.sourceRegion);
    std::string principal;
    if (client.GetUser(who, principal).IsError() || principal.empty()) {
        principal.clear();
        if (client.GetCallerIdentity(who, principal).IsError()) principal.clear();
    }
    return principal;
}

// One request of a copy batch with the two clients of its current pass.
class AccountCopy {
  public:
    AccountCopy(ObjectRequestInfo& r, int64_t flags, const AmazonArrayInfo& ownerArray)
        : r_(r), flags_(flags) {
        const AmazonArrayInfo& target = r.targetArrayInfo;
        owner_ = MakeClient(flags);
        owner_->SetAccessKey(ownerArray.hostUserName);
        owner_->SetSecretAccessKey(ownerArray.hostPassword);
        owner_->SetServiceRegion(r.copyOptions.copyRequired ? r.targetRegion : r.sourceRegion);
        owner_->SetLogger(r.device);
        owner_->SetDebug(true);

        receiver_ = MakeClient(flags);
        receiver_->SetServiceRegion(r.targetRegion);
        receiver_->SetLogger(r.device);
        receiver_->SetDebug(true);
        if (target.roleARN.empty()) {
            receiver_->SetAccessKey(target.hostUserName);
            receiver_->SetSecretAccessKey(target.hostPassword);
        } else {
            // The role of the target account is assumed with the request's own credentials.
            receiver_->SetAccessKey(r.arrayInfo.hostUserName);
            receiver_->SetSecretAccessKey(r.arrayInfo.hostPassword);
        }
        receiver_->SetUseIAM(false);
        receiver_->ResetSession();

        // What the receiver is asked: the request in the target account's terms.
        copy_ = r;
        copy_.arrayInfo.roleARN = target.roleARN;
        copy_.transMeta.targetRoleARN.clear();
        // Stored keys of the target must not be traded for the instance role of the owner.
        if (target.roleARN.empty()) copy_.arrayInfo.useIAMRole = false;
        if (r.copyOptions.copyRequired) copy_.sourceRegion = r.targetRegion;
    }

    // copyState 0 -> 2 (or 5).
    void Start() {
        if (!r_.copyOptions.copyRequired && IsRds(flags_) &&
            r_.snapshotId.compare(0, std::char_traits<char>::length(RDS_COPY_NAME_PREFIX),
                                  RDS_COPY_NAME_PREFIX) == 0) {
            // Nothing was copied in the owning account: the source snapshot itself is shared.
            r_.snapshotId.erase(0, std::char_traits<char>::length(RDS_COPY_NAME_PREFIX));
        }
        copy_.snapshotId = r_.snapshotId;
        copy_.transMeta.snapUUID = r_.snapshotId;

        // A copy left by an earlier attempt is adopted.
        ObjectRequestInfo earlier = copy_;
        earlier.resultState = RESULT_STATE_NONE;
        std::string found;
        receiver_->ListSnapshotForNameTag(earlier, found);
        if (earlier.resultState == RESULT_STATE_READY ||
            earlier.resultState == RESULT_STATE_IN_PROGRESS) {
            r_.sourceSnapshotId = r_.snapshotId;
            r_.snapshotId = earlier.snapshotId;
            r_.copyOptions.copyState = COPY_IN_PROGRESS;
            return;
        }

        CNuError err = ShareForCopy(*owner_, r_, r_.copyOptions.shareAdded);
        if (err.IsError()) {
            Report("ShareSnapshot failed - Err[" + err.AsString() + "]");
            r_.copyOptions.copyState = COPY_FAILED;
            return;
        }

        if (!r_.targetKey.aliasArn.empty()) {
            RecordLog(r_.device, 1, "Check and assign grant on key [%s]",
                      r_.targetKey.aliasArn.c_str());
            // The principal that makes the copy is granted the key; its account's root is
            // not: the grant is for this copy alone.
            const std::string principal =
                PrincipalOf(*receiver_, copy_, r_.targetArrayInfo.roleARN);
            RecordLog(r_.device, 1, "Check and assign grant on key [%s] [%s]",
                      r_.targetKey.aliasArn.c_str(), principal.c_str());
            EncryptionKeyInfo key = r_.targetKey;
            key.grantName = KeyGrantName(r_.device, OwnershipTags::Operation::COPY, r_.snapshotId);
            const std::string failure = GrantKeyForCopy(*owner_, r_, key, principal);
            if (!key.grantId.empty()) r_.copyOptions.grantedKey = key;
            if (!failure.empty()) {
                // Without the grant the receiver cannot read the shared snapshot.
                Report(failure);
                Abandon();
                return;
            }
        }

        if (!copy_.targetKey.aliasArn.empty()) copy_.transMeta.encrypt = 1;
        if (copy_.transMeta.encrypt == 1) {
            EncryptionKeyInfo key;
            err = receiver_->GetTargetEncryptionKey(copy_, key);
            if (err.IsError() || key.aliasArn.empty()) {
                Report("Error fetching encryption key[" + key.aliasArn + "]");
                NUSLEEP(COPY_PAUSE_MS);
                Abandon();
                return;
            }
            // The copy is written under the receiver's own key: the owner needs no grant on
            // it for the copy (a restore into the owner's account later makes its own).
            copy_.targetKey = key;
        }

        copy_.accountId = r_.accountId;
        copy_.resultState = RESULT_STATE_NONE;
        err = receiver_->CreateRemoteSnap(copy_);
        if (err.IsError()) {
            Report("Failure in copying snapshot - Err[" + err.AsString() + "]");
            NUSLEEP(COPY_PAUSE_MS);
            DeleteOnReceiver();
            Abandon();
            return;
        }
        r_.sourceSnapshotId = r_.snapshotId;
        r_.snapshotId = copy_.snapshotId;
        r_.targetKey = copy_.targetKey;
        r_.copyOptions.copyState = COPY_IN_PROGRESS;
    }

    // copyState 2 -> 2, 1 or 5; true when the copy finished. A copy still pending when
    // `wait` is spent fails like one that vanished.
    bool Poll(const WaitBudget& wait, VisibilityWait& unseen) {
        copy_.snapshotId = r_.snapshotId;
        copy_.resultState = RESULT_STATE_NONE;
        CNuError err = receiver_->VerifyAmazonSnapShot(copy_);
        // The copy was just made: not found is not visible yet, for a while.
        const bool notFound = err.Success() && copy_.resultState == RESULT_STATE_NONE;
        if (!notFound) unseen.Seen();
        if (notFound && unseen.StillHidden() && !wait.Spent()) return false;
        const bool pending = err.Success() && copy_.resultState == RESULT_STATE_IN_PROGRESS;
        if (pending && !wait.Spent()) return false;
        if (pending || err.IsError() || copy_.resultState != RESULT_STATE_READY) {
            const std::string reason =
                err.IsError() ? err.AsString() : "Snapshot " + r_.snapshotId + " not found";
            Report(pending ? wait.Message("snapshot copy [" + copy_.snapshotId + "]",
                                          WaitStateOf(copy_))
                           : "Failure in describing snapshot - Err[" + reason + "]");
            NUSLEEP(COPY_PAUSE_MS);
            DeleteOnReceiver();
            r_.snapshotId = r_.sourceSnapshotId;
            Abandon();
            return false;
        }

        CopyTags(*receiver_, copy_, AMAZON_OP_SNAP);
        const std::string targetName = r_.targetArrayInfo.arrayId;
        RecordLog(r_.device, 1, " Snap [%s] [%s] creation completed. Account [%s]",
                  copy_.snapshotId.c_str(), r_.targetRegion.c_str(), targetName.c_str());
        AmazonSnapMetaInfo meta = r_.snapMeta;
        meta.snapUUID = copy_.snapshotId;
        meta.encryptKey = !copy_.transMeta.encryptKey.empty()
                              ? copy_.transMeta.encryptKey
                              : StoredKeyForm(copy_.targetKey.aliasArn);
        std::string text;
        FormatSnapMetaData(meta, text);
        EvDebug::DebugLvl(kCopyTag, 1, "Snap Metadata [%s]", text.c_str());
        if (r_.device) {
            r_.device->SetValueString(ZRSO::GET_VALUE_SNAP_METADATA, text.c_str());
            r_.device->SetSnapUUID(copy_.snapshotId.substr(0, ZRSO::UUID_BUFFER_SIZE - 1).c_str());
        }

        // The owning account may restore from the copy later.
        ObjectRequestInfo back = copy_;
        back.copyOptions.targetAccountId = r_.accountId;
        if (receiver_->ShareSnapshot(back).IsError()) {
            RecordLog(r_.device, 1,
                      "Snapshot restore to primary would require target account selection for "
                      "[%s]",
                      copy_.snapshotId.c_str());
        }

        r_.snapshotId = r_.sourceSnapshotId;
        if (r_.copyOptions.copyRequired) {
            CNuError del = owner_->DeleteAmazonDeviceSnapshot(r_);
            if (del.IsError() && del.AsString().find(kNotFound) == std::string::npos) {
                RecordLog(r_.device, 2,
                          "Failure in deletion of default encrypted snapshot - Err[%s]",
                          del.AsString().c_str());
                del = owner_->DeleteAmazonDeviceSnapshot(r_);
                if (del.IsError() && del.AsString().find(kNotFound) == std::string::npos) {
                    Report("Failure in deleting  snapshot - Err[" + del.AsString() + "]");
                    RetireKeyGrant(*owner_, r_, r_.copyOptions.grantedKey);
                    r_.copyOptions.copyState = COPY_FAILED;
                    return false;
                }
            }
            RecordLog(r_.device, 1, "deleted source account snapshot [%s] [%s] [%s]",
                      r_.snapshotId.c_str(), r_.targetRegion.c_str(), r_.accountId.c_str());
        }
        Unshare();
        // The copy exists: the receiving account's use of the owner's key ends with it.
        RetireKeyGrant(*owner_, r_, r_.copyOptions.grantedKey);
        r_.copyOptions.copyState = COPY_DONE;
        if (r_.device) {
            r_.device->SetTargetArrayName(targetName.c_str());
            r_.device->SetStatus(ZRSO::SNAP_STATUS_SNAPPED);
        }
        return true;
    }

  private:
    void Report(const std::string& message) {
        SetError(r_.device, ZRSO::SNAP_ERR_SNAP, kCopyTag, message.c_str());
        if (r_.device) {
            r_.device->SetStatus(ZRSO::SNAP_STATUS_SNAP_FAILED);
            r_.device->SetFailureKind(ZRSO::FAILURE_KIND_REMOTE_COPY);
        }
    }

    // The receiver's copy, once it has an identity of its own: never the shared original.
    void DeleteOnReceiver() {
        const std::string shared =
            r_.copyOptions.copyState == COPY_IN_PROGRESS ? r_.sourceSnapshotId : r_.snapshotId;
        if (copy_.snapshotId.empty()) return;
        if (!IsRds(flags_) && copy_.snapshotId == shared) return;
        ObjectRequestInfo del = copy_;
        receiver_->DeleteAmazonDeviceSnapshot(del);
    }

    // Removes the intermediate copy of the owning account (r_.snapshotId names the shared
    // snapshot again), unshares and ends the request as failed.
    void Abandon() {
        if (r_.copyOptions.copyRequired) {
            ObjectRequestInfo del = r_;
            owner_->DeleteAmazonDeviceSnapshot(del);
        }
        Unshare();
        RetireKeyGrant(*owner_, r_, r_.copyOptions.grantedKey);
        r_.copyOptions.copyState = COPY_FAILED;
    }

    // Takes back the share of the snapshot with the target account, when this run added it.
    void Unshare() {
        if (!r_.copyOptions.shareAdded) return;
        NUSLEEP(COPY_PAUSE_MS);
        owner_->UnShareSnapshot(r_);
        r_.copyOptions.shareAdded = false;
    }

    ObjectRequestInfo& r_;
    int64_t flags_;
    std::unique_ptr<AmazonAPIBase> owner_;
    std::unique_ptr<AmazonAPIBase> receiver_;
    ObjectRequestInfo copy_;
};

}  // namespace

bool IsSnapCopyRequiredForFullCopy(ObjectRequestInfo& request, const AmazonArrayInfo& array,
                                   int64_t flags) {
    SnapshotCopyOptions& options = request.copyOptions;
    if (!options.fullCopy) return true;
    if (request.transMeta.encrypt == 0 && request.transMeta.targetOptionGroupName.empty()) {
        options.copyRequired = false;
        return false;
    }
    if (IsRds(flags)) {
        if (request.sourceRegion != request.targetRegion) {
            options.copyRequired = true;
            return true;
        }
        options.copyRequired = false;
    }
    // A snapshot under the AWS-managed default key cannot be shared: it is copied under a key
    // of ours first.
    AmazonAPIEBS client;
    client.SetAccessKey(array.hostUserName);
    client.SetSecretAccessKey(array.hostPassword);
    client.SetServiceRegion(request.sourceRegion);
    client.SetLogger(request.device);
    ObjectRequestInfo ask = request;
    ask.arrayInfo = array;
    EncryptionKeyInfo key = request.sourceKey;
    CNuError err = client.IsDefaultEncryptionKey(ask, key);
    if (err.IsError()) return false;
    request.sourceKey = key;
    if (!key.awsManaged) return false;
    options.copyRequired = true;
    return true;
}

int GetTargetCopyAccountId(ObjectRequestInfo& request, const int& entityId, int64_t flags,
                           ZRSO::SnapInfo* record) {
    Subclient entity(entityId);
    const bool share = entity.getEnableCrossAccount();
    const bool fullCopy = entity.getEnableCrossAccountFullCopy();
    if (record) {
        record->Log(1, kTargetTag,
                    "Cross Account Snap subclient Id [%d] share[%d] fullCopy[%d] [%d]", entityId,
                    share ? 1 : 0, fullCopy ? 1 : 0, IsRds(flags) ? 1 : 0);
    }
    if (!share && !fullCopy) return -1;

    request.copyOptions.fullCopy = fullCopy;
    request.copyOptions.shareEnabled = share;
    int clientId = 0;
    const int ret = entity.getCADestClient(clientId);
    if (record) {
        record->Log(1, kTargetTag, "Cross Account Snap operation client Id [%d] ret[%d]", clientId,
                    ret);
    }
    if (clientId < 1) {
        FailTarget(record,
                   FXString::Format("Verify and set target VSA client for sharing snap copy.[%d]",
                                    clientId));
    }

    std::string accessKey, secretKey;
    int hostId = 0;
    bool cloudAppsUsed = false;
    if (IsRds(flags)) {
        std::vector<HostAppInstance> instances;
        ClientApplicationList::getInstanceList(clientId, HOST_APP_TYPE_CLOUD_APPS, instances);
        if (instances.empty() && record) {
            record->Log(1, kTargetTag, "No cloud apps instance Found in dest client Id [%d]",
                        clientId);
        }
        for (const HostAppInstance& found : instances) {
            CloudAppsInstance instance(found);
            if (instance.getName() != kCloudAppsRdsName) continue;
            accessKey = instance.getAccessKey();
            // A secret that cannot be decrypted must not turn the key into a role name.
            if (!DecryptStored(instance.getSecretKey(), secretKey)) {
                FailTarget(record,
                           FXString::Format("Unable to decrypt the secret key of cloud apps "
                                            "instance [%d] for sharing snap copy.",
                                            instance.getId()));
            }
            hostId = instance.getArrayId();
            cloudAppsUsed = true;
            if (record) {
                record->Log(1, kTargetTag,
                            "Using Cross Account Snap Operation Cloud Apps instance ID [%d] "
                            "Instance Name [%s]",
                            instance.getId(), instance.getName().c_str());
            }
            break;
        }
    }
    if (!cloudAppsUsed && (accessKey.empty() || secretKey.empty())) {
        std::vector<HostAppInstance> instances;
        const int listed = ClientApplicationList::getInstanceList(
            clientId, HOST_APP_TYPE_VIRTUAL_SERVER, instances);
        if (instances.empty()) {
            FailTarget(record, FXString::Format("Verify and set target VSA instance with "
                                                "credentials for sharing snap copy.[%d]",
                                                clientId));
        }
        InstanceTypeVirtualServer instance(instances.front());
        accessKey = instance.getAmazonAccessKey();
        // The host keeps the secret in its stored form, like every other stored secret.
        if (!DecryptStored(instance.getAmazonSecretKey(), secretKey)) {
            FailTarget(record, FXString::Format("Unable to decrypt the secret key of VSA "
                                                "instance [%d] for sharing snap copy.",
                                                instance.getId()));
        }
        if (record) {
            record->Log(1, kTargetTag,
                        "Using Cross Account Snap Operation VSA instance Id [%d] ret[%d]",
                        instance.getId(), listed);
        }
        ClientProperties(clientId).getVSASnapControlHostIDProp(hostId);
    }

    AmazonArrayInfo& target = request.targetArrayInfo;
    ObjectRequestInfo lookup;
    lookup.device = record;
    lookup.sourceRegion = request.sourceRegion;
    if (!accessKey.empty() && secretKey.empty()) {
        // An access key without a secret names the role to assume in the target account.
        target.roleARN = accessKey;
        lookup.transMeta.targetRoleARN = accessKey;
        if (request.arrayInfo.useIAMRole) {
            target.hostUserName.clear();
            target.hostPassword.clear();
        } else {
            target.hostUserName = request.arrayInfo.hostUserName;
            target.hostPassword = request.arrayInfo.hostPassword;
        }
        target.accessKey = target.hostUserName;
        target.secretKey = target.hostPassword;
        target.useIAMRole = request.arrayInfo.useIAMRole;
    } else if (!accessKey.empty()) {
        target.hostUserName = target.accessKey = accessKey;
        target.hostPassword = target.secretKey = secretKey;
        target.roleARN.clear();
        target.useIAMRole = false;
    }
    lookup.arrayInfo = target;

    std::unique_ptr<AmazonAPIBase> client = MakeClient(flags);
    client->SetAccessKey(target.hostUserName);
    client->SetSecretAccessKey(target.hostPassword);
    client->SetLogger(record);
    client->SetDebug(true);
    client->SetServiceRegion(AmazonRegions::GlobalRegionOf(request.sourceRegion));
    CNuError err = client->GetAmazonAccount(lookup);
    std::fill(secretKey.begin(), secretKey.end(), '\0');
    if (err.IsError() || !ValidAccountId(lookup.accountId)) {
        FailTarget(record, FXString::Format("GetAmazonAccount failed for Share - Err[%s][%s]",
                                            err.AsString().c_str(), lookup.accountId.c_str()));
    }
    target.arrayIdText = lookup.accountId;
    target.hostId = hostId;
    request.copyOptions.targetAccountId = lookup.accountId;
    return 0;
}

CNuError CopySnapShotToNewAccount(ObjectRequestFlagMap& requests, const AmazonArrayInfo& ownerArray,
                                  int& finished) {
    const size_t limit = static_cast<size_t>(GetSnapCopyLimit());
    struct Member {
        int64_t flags;
        ObjectRequestInfo* request;
        WaitBudget wait;  // of the copy, from the time it joined the batch
        VisibilityWait unseen;
    };
    std::vector<Member> batch;
    auto cursor = requests.begin();
    for (;;) {
        while (batch.size() < limit && cursor != requests.end()) {
            ObjectRequestInfo& r = cursor->second;
            const int64_t flags = cursor->first;
            ++cursor;
            if (!r.copyOptions.fullCopy || r.copyOptions.copyState != COPY_NOT_STARTED) continue;
            EvDebug::DebugLvl(kCopyTag, 1, "Copying Snapshot [%s]", r.snapshotId.c_str());
            batch.push_back(Member{flags, &r, WaitBudget(), {}});
        }
        if (batch.empty()) return CNuError();
        // One pause for the whole batch before the copies under way are looked at.
        if (std::any_of(batch.begin(), batch.end(), [](const Member& m) {
                return m.request->copyOptions.copyState == COPY_IN_PROGRESS;
            })) {
            PollSleep(COPY_POLL_MS);
        }
        for (Member& m : batch) {
            AccountCopy copy(*m.request, m.flags, ownerArray);
            if (m.request->copyOptions.copyState == COPY_NOT_STARTED) {
                copy.Start();
            } else if (copy.Poll(m.wait, m.unseen)) {
                ++finished;
            }
        }
        batch.erase(std::remove_if(batch.begin(), batch.end(),
                                   [](const Member& m) {
                                       const int state = m.request->copyOptions.copyState;
                                       return state == COPY_DONE || state == COPY_FAILED;
                                   }),
                    batch.end());
    }
}

}  // namespace AmazonCommonUtils
