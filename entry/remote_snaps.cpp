// Remote copies: a second snapshot of a source snapshot in the region the storage copy's region
// map names (the source's own region without a map), optionally kept in, or shared with,
// another AWS account. Prepare checks the sources, create copies them in batches and hands the
// copies to the host, delete removes them.

#include "entry/remote_snaps.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/poll_passes.h"
#include "common/array_settings.h"
#include "common/device_utils.h"
#include "common/regions.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "copies/cross_account_copy.h"
#include "copies/cross_account_target.h"
#include "entry/record_reads.h"
#include "entry/retention_flows.h"
#include "entry/snapshot_jobs.h"
#include "host/copy_region_map.h"
#include "host/fx_string.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "host/zr_exception.h"

namespace {

using namespace ZRSO;
using AmazonEngineDefines::AMAZON_OP_REMOTE_COPY;
using AmazonEngineDefines::AMAZON_OP_SNAP;

// Pause after each prepared device, after an RDS source check, before removing a made copy and
// after each delete.
constexpr unsigned int kPauseMs = 100;
// Prefixes the copy's description and name tag; a source description "daily" gives "CopyOf_daily".
constexpr const char* kCopyTextPrefix = "CopyOf_";
// An account id that is empty or longer than this fails ReadAccount for the device.
constexpr size_t kMaxAccountIdLength = 14;

bool IsRDS(int64_t flags) {
    return RecordReads::IsRDS(flags);
}

// Reduces a device's flags to a single engine bit: any device without the RDS bit gets the EBS
// client.
int64_t EngineFlags(SnapInfo* device) {
    return IsRDS(device->GetSnapFlagsEx()) ? SNAP_FLAG_RDS : SNAP_FLAG_EBS;
}

bool SameState(int state, int a, int b) {
    return state == a || state == b;
}

// Application type, protected-entity id, storage copy id: host integers that must be above 0.
bool ReadPositive(SnapInfo* device, int valueId, int& value) {
    // Zeroed first, so a failed host read reports 0. A read that succeeds with -3 also fails, and
    // the message shows -3.
    value = 0;
    return device->GetValueInt(valueId, &value) == 0 && value > 0;
}

// What the three exports share: the frame, the array settings of the call and the reporting.
class RemoteRun {
  public:
    // array_ is empty until LoadArray (prepare, create) or Delete (per device) fills it;
    // NewRequest and Client copy whatever it holds at the time.
    explicit RemoteRun(ExportFrame& frame) : frame_(frame) {}

  protected:
    // Reports into the device with the failure kind of remote copies; no exception.
    void Report(SnapInfo* device, int code, int status, const std::string& message) {
        // A status of 0 leaves the device's status as it was. The caller carries on with the next
        // device.
        AmazonCommonUtils::SetError(device, code, frame_.Tag().c_str(), message.c_str());
        if (status) device->SetStatus(status);
        device->SetFailureKind(FAILURE_KIND_REMOTE_COPY);
    }
    // The same, ending the call.
    [[noreturn]] void Stop(SnapInfo* device, int code, int status, const std::string& message) {
        // Set before Fail because Fail does not return.
        device->SetFailureKind(FAILURE_KIND_REMOTE_COPY);
        frame_.Fail(device, code, status, message);
    }

    // Array settings of the first device, read once.
    void LoadArray(int failStatus) {
        std::string errorText;
        // These are always the first device's settings: every request of a prepare or create run
        // carries these keys, whichever device it is for.
        if (!AmazonCommonUtils::GetAmazonArrayInfo(frame_.First(), frame_.Util(), array_, errorText,
                                                   0, "")) {
            Stop(frame_.First(), SNAP_ERR_ARRAY_INFO, failStatus,
                 "GetAmazonArrayInfo failed - Err[" + errorText + "]");
        }
    }

    ObjectRequestInfo NewRequest(SnapInfo* device) const {
        ObjectRequestInfo r;
        r.arrayInfo = array_;
        r.device = device;
        return r;
    }

    // A client of the device's engine with the call's keys, the first device as logger.
    std::unique_ptr<AmazonAPIBase> Client(SnapInfo* device, int code, const std::string& region) {
        // Stopping on a null client keeps the dereference below from running. The region is set
        // here, so each caller gets a client already pointed where it works.
        auto client = RecordReads::NewClient(EngineFlags(device), array_, frame_.First());
        if (!client) Stop(device, code, 0, "Unable to get amazon API object.");
        client->SetServiceRegion(region);
        return client;
    }

    // The source snapshot's metadata; false (device reported) when missing or unreadable.
    bool ReadSourceMeta(SnapInfo* device, const std::string& source, int status,
                        AmazonSnapMetaInfo& meta, std::string& text) {
        // This is the source snapshot's record, not the device's own snap metadata that
        // StoreCopyMetadata writes. A failed or empty read and a parse failure each report the
        // device and return false without ending the run.
        if (!RecordReads::ReadValueBuffer(device, GET_VALUE_SOURCE_SNAP_METADATA, text) ||
            text.empty()) {
            Report(device, SNAP_ERR_PREPARE, status, "Error:source Snap metadata is empty");
            return false;
        }
        if (!AmazonCommonUtils::ParseSnapMetaData(text, meta)) {
            Report(device, SNAP_ERR_PREPARE, status,
                   "Failed to parse Snap Metadata[" + text + "] for device[" + source + "]");
            return false;
        }
        frame_.Log(1, "SnapMetadata=[%s]", text.c_str());
        return true;
    }

    ExportFrame& frame_;
    AmazonArrayInfo array_;
};

// ---------------------------------------------------------------------------------------------

class PrepareRun : public RemoteRun {
  public:
    using RemoteRun::RemoteRun;

    // Checks that each device's source snapshot exists; a device that passes is marked prepared
    // and counted, and a pause follows. A device that fails a check stays reported and the loop
    // goes on; only Stop ends it.
    void Run() {
        frame_.Log(1, "Beginning Amazon SnapEngine");
        AmazonCommonUtils::GetPollTimeInSec();
        LoadArray(SNAP_STATUS_PREPARE_FAILED);
        for (int i = 0; i < frame_.Count(); ++i) {
            SnapInfo* device = frame_.Device(i);
            if (Prepare(i, device)) {
                device->SetStatus(SNAP_STATUS_PREPARED);
                frame_.CountSuccess();
                NUSLEEP(kPauseMs);
            }
        }
    }

  private:
    // The request is filled from two places. The region and id come from the source device name.
    // The target region, snapshot id and RDS kind come from the source metadata. The client is
    // pointed at the metadata's region, where the source snapshot lives.
    bool Prepare(int i, SnapInfo* device) {
        ObjectRequestInfo r = NewRequest(device);
        int appType = 0;
        if (!ReadPositive(device, GET_VALUE_APP_TYPE, appType)) {
            Stop(device, SNAP_ERR_PREPARE, SNAP_STATUS_PREPARE_FAILED,
                 FXString::Format("Failed to fetch the apptype from ZRSO SnapInfo [%d]", appType));
        }
        std::string source;
        if (!RecordReads::ReadSourceDevice(device, source)) {
            Stop(device, SNAP_ERR_SOURCE_DEVICE, 0, "Unable to get source device name.");
        }
        frame_.Log(1, "Source device[%d] name [%s] appTypeId [%d].", i, source.c_str(), appType);
        AmazonCommonUtils::SplitSourceDeviceName(source, r.sourceRegion, r.sourceId);
        r.targetId = r.sourceId;

        AmazonSnapMetaInfo meta;
        std::string text;
        if (!ReadSourceMeta(device, source, SNAP_STATUS_PREPARE_FAILED, meta, text)) return false;
        r.targetRegion = meta.targetRegion;
        r.snapshotId = meta.snapUUID;
        r.transMeta.instanceType = meta.instanceType;
        r.transMeta.dbClusterName = meta.dbClusterName;
        auto client = Client(device, SNAP_ERR_PREPARE, r.targetRegion);

        // Waits on the snapshot with the configured poll interval; the outcome is read from err
        // and r.resultState.
        CNuError err =
            SnapshotJobSteps::AwaitSnapshot(*client, r, AmazonCommonUtils::GetPollTimeInSec());
        // Checked before the general error test, so a spent budget is reported with its own
        // message rather than the generic one.
        if (AmazonCommonUtils::IsWaitBudgetSpent(err)) {
            Report(device, SNAP_ERR_PREPARE, SNAP_STATUS_PREPARE_FAILED, err.Message());
            return false;
        }
        if (err.IsError()) {
            Report(
                device, SNAP_ERR_PREPARE, SNAP_STATUS_PREPARE_FAILED,
                FXString::Format("Error while checking snapshot with inputs Snap[%s], region[%s]",
                                 r.snapshotId.c_str(), r.targetRegion.c_str()));
            return false;
        }
        // A clean call that found no snapshot by that id: the copy would have nothing to read
        // from.
        if (r.resultState == RESULT_STATE_NONE) {
            Report(device, SNAP_ERR_PREPARE, SNAP_STATUS_PREPARE_FAILED,
                   FXString::Format("Error: Snapshot with given name doesnt exist for amazon "
                                    "account. Snap [%s], region[%s]",
                                    r.snapshotId.c_str(), r.targetRegion.c_str()));
            return false;
        }
        frame_.Log(1, " Snap [%s] [%s] ready to copy.", r.snapshotId.c_str(),
                   r.targetRegion.c_str());
        return true;
    }
};

// ---------------------------------------------------------------------------------------------

class CreateRun : public RemoteRun {
  public:
    using RemoteRun::RemoteRun;

    // Copies devices in batches of the copy limit; for 7 devices and a limit of 3, the batches are
    // 0-2, 3-5 and 6. Each batch's copies are started, then waited for and shared together, and
    // then the copies into another account are made.
    void Run() {
        frame_.Log(1, "Beginning Amazon SnapEngine");
        pollSeconds_ = AmazonCommonUtils::GetPollTimeInSec();
        LoadArray(SNAP_STATUS_SNAP_FAILED);
        const int batchSize = AmazonCommonUtils::GetSnapCopyLimit();
        frame_.Log(
            1, "Copying [%d] at a time. [%d]", batchSize,
            std::atoi(
                AmazonCommonUtils::GetRegKeyValue(AmazonCommonUtils::KEY_SNAP_COPY_LIMIT).c_str()));
        // next advances only in the inner loop, so each batch starts where the last one ended.
        for (int next = 0; next < frame_.Count();) {
            ObjectRequestFlagMap batch;
            const int end = std::min<int>(next + batchSize, frame_.Count());
            for (; next < end; ++next) CopyOne(next, frame_.Device(next), batch);
            AwaitBatch(batch);
            int finished = 0;
            // finished is added as further successes; copies already counted in Copy or AwaitBatch
            // are not counted again here.
            AmazonCommonUtils::CopySnapShotToNewAccount(batch, array_, finished);
            frame_.AddSuccesses(finished);
        }
    }

  private:
    // Host values of one device; entityId may be replaced by the metadata's subclient id in
    // FillFromSource.
    struct Source {
        int appType = 0;
        int entityId = 0;
        int copyId = 0;
        std::string device;
    };

    // One device's failure (a lookup, a refused call) fails that device alone: the copies
    // already started for the others are still awaited and reported.
    void CopyOne(int i, SnapInfo* device, ObjectRequestFlagMap& batch) {
        // Only ZrException is caught. Stop's failures land here and mark the device failed as a
        // remote copy, while other exceptions leave the whole run.
        try {
            Copy(i, device, batch);
        } catch (const ZrException& e) {
            device->SetFailureKind(FAILURE_KIND_REMOTE_COPY);
            device->SetStatus(SNAP_STATUS_SNAP_FAILED);
            frame_.Log(1, "Copy of device [%d] failed [%s]", i, e.getMessage().c_str());
        }
    }

    // Steps of one device up to the started copy; a copy that must be waited for (or taken to
    // another account) joins `batch`.
    void Copy(int i, SnapInfo* device, ObjectRequestFlagMap& batch) {
        // Failed until proven otherwise: every early return leaves this status behind.
        device->SetStatus(SNAP_STATUS_SNAP_FAILED);
        const int64_t flags = EngineFlags(device);
        const bool rds = IsRDS(flags);
        ObjectRequestInfo r = NewRequest(device);

        Source src;
        if (!ReadPositive(device, GET_VALUE_APP_TYPE, src.appType)) {
            Stop(device, SNAP_ERR_PREPARE, SNAP_STATUS_SNAP_FAILED,
                 FXString::Format("Failed to fetch the apptype from ZRSO SnapInfo [%d]",
                                  src.appType));
        }
        if (!ReadPositive(device, GET_VALUE_SUBCLIENT_ID, src.entityId)) {
            Stop(device, SNAP_ERR_PREPARE, SNAP_STATUS_SNAP_FAILED,
                 FXString::Format("Failed to fetch the subClientId from ZRSO SnapInfo [%d]",
                                  src.entityId));
        }
        if (!ReadPositive(device, GET_VALUE_COPY_ID, src.copyId)) {
            Stop(
                device, SNAP_ERR_PREPARE, SNAP_STATUS_SNAP_FAILED,
                FXString::Format("Failed to fetch the copyId from ZRSO SnapInfo [%d]", src.copyId));
        }
        frame_.Log(1, "Fetched appTypeId [%d] subclientId [%d] copyId [%d].", src.appType,
                   src.entityId, src.copyId);
        if (!RecordReads::ReadSourceDevice(device, src.device)) {
            Stop(device, SNAP_ERR_SOURCE_DEVICE, SNAP_STATUS_SNAP_FAILED,
                 "Unable to get source device name.");
        }
        frame_.Log(1, "Source device[%d] name [%s] ", i, src.device.c_str());

        AmazonSnapMetaInfo meta;
        std::string text;
        if (!ReadSourceMeta(device, src.device, SNAP_STATUS_SNAP_FAILED, meta, text)) return;
        FillFromSource(r, meta, rds, src);

        // The client starts in the source snapshot's region, which FillFromSource took from the
        // metadata.
        auto client = Client(device, SNAP_ERR_SNAP, r.sourceRegion);
        // The host record gets the copy's name before any copy exists: the source id for EBS, the
        // prefixed name for RDS.
        if (device->SetSnapUUID(r.snapshotId.c_str()) != 0) {
            Stop(device, SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED, "Unable to set snapshot UUID.");
        }

        // Read before the regions are swapped below, since the map is looked up by the source
        // region.
        const std::string target = TargetRegion(r, src);
        if (rds) {
            // The source's own details (option group, key) decide how it may be copied.
            r.snapshotId = r.transMeta.snapUUID;
            client->VerifyAmazonSnapShot(r);
            r.snapshotId = AmazonCommonUtils::RDS_COPY_NAME_PREFIX + r.transMeta.snapUUID;
            NUSLEEP(kPauseMs);
        }
        // With a mapped target, the source snapshot's region becomes the source and the copy goes
        // to the mapped region; for example, a source in us-east-1 mapped to us-west-2. An empty
        // target leaves both regions equal.
        if (!target.empty()) {
            r.sourceRegion = r.targetRegion;
            r.targetRegion = target;
        }

        // Returns with the client pointed at the target region, where the listing and copy calls
        // below run.
        ReadAccount(*client, r, device, rds);

        // Cleared, so only GetTargetCopyAccountId can set a target account. A lookup failure is
        // tagged as a remote-copy failure and rethrown to CopyOne.
        r.copyOptions.targetAccountId.clear();
        int targetFound = -1;
        try {
            targetFound = AmazonCommonUtils::GetTargetCopyAccountId(r, src.entityId, flags, device);
        } catch (const ZrException&) {
            device->SetFailureKind(FAILURE_KIND_REMOTE_COPY);
            throw;
        }
        // A result of 0 sends the request through NameTargetArray first; a full copy whose array
        // cannot be named ends the device here.
        if (targetFound == 0 && !NameTargetArray(r)) return;
        // Reset, so a listing that finds nothing leaves NONE. A copy already ready or in progress
        // under the name tag counts as started, and no second copy is made.
        r.resultState = RESULT_STATE_NONE;
        std::string found;
        client->ListSnapshotForNameTag(r, found);
        const bool started = SameState(r.resultState, RESULT_STATE_READY, RESULT_STATE_IN_PROGRESS);
        // StartRegionalCopy tests this flag to decide whether to fetch a target key.
        r.transMeta.encrypt = meta.encrypt;

        // When no regional copy is needed, the copy keeps the source's key and nothing is started
        // here.
        if (!AmazonCommonUtils::IsSnapCopyRequiredForFullCopy(r, array_, flags)) {
            r.targetKey = r.sourceKey;
        } else if (!StartRegionalCopy(*client, r, meta, rds, started)) {
            return;
        }

        BuildCopyMetadata(r, meta);
        // A copy into another account exists only once CopySnapShotToNewAccount made it, which
        // hands its metadata to the record then; until then the record must not name the
        // source as the copy.
        if (!r.copyOptions.fullCopy) StoreCopyMetadata(r, device);
        // A copy that is shared with or copied into another account must be complete first,
        // whatever the source asked for.
        if (meta.opType == 2 || !r.copyOptions.targetAccountId.empty()) {
            // The request is copied into the batch under its engine flags; AwaitBatch and
            // CopySnapShotToNewAccount work on that copy, not on r.
            batch.emplace(flags, r);
        } else {
            // A same-account copy that needs no wait is done now.
            device->SetStatus(SNAP_STATUS_SNAPPED);
            frame_.CountSuccess();
        }
        frame_.Log(1, "Snap UUID set as-[%s]", r.snapshotId.c_str());
        frame_.Log(1, "Snap UUID Metadata updated as-[%s]", r.snapMeta.snapUUID.c_str());
    }

    // The array a full copy is recorded under: the target's, read by its host id. Never the
    // owner's: its keys do not reach the copy. False when the device failed.
    bool NameTargetArray(ObjectRequestInfo& r) {
        // The admin array is consulted only for a positive host id. With hostId 0, a share still
        // passes and a full copy reports the unset id.
        SnapInfo* device = r.device;
        const int hostId = r.targetArrayInfo.hostId;
        AmazonArrayInfo admin;
        std::string errorText;
        if (hostId > 0 && AmazonCommonUtils::GetAmazonAdminArrayInfo(device, frame_.Util(), admin,
                                                                     errorText, hostId)) {
            r.targetArrayInfo.arrayId = admin.arrayId;
            return true;
        }
        if (!r.copyOptions.fullCopy) return true;  // a share records nothing under the target
        Report(device, SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED,
               hostId < 1
                   ? FXString::Format("The target account's array is not known: the snap control "
                                      "host of the cross account client is [%d]. Verify and set "
                                      "it for the full copy.",
                                      hostId)
                   : FXString::Format("The target account's array [%d] could not be read - "
                                      "Err[%s]",
                                      hostId, errorText.c_str()));
        return false;
    }

    // Copies the source record into the request. For RDS, the copy name is the prefix plus the
    // source id, and the source id is kept in transMeta for the later verify. The stored key text
    // uses $ for :, so "a$b" is turned back into "a:b"; BuildCopyMetadata does the reverse.
    void FillFromSource(ObjectRequestInfo& r, const AmazonSnapMetaInfo& meta, bool rds,
                        Source& src) {
        if (rds) {
            r.transMeta.snapUUID = meta.snapUUID;
            r.snapshotId = AmazonCommonUtils::RDS_COPY_NAME_PREFIX + meta.snapUUID;
            r.snapMeta.tags = meta.tags;
            r.snapMeta.securityGroup = meta.securityGroup;
        } else {
            r.snapshotId = meta.snapUUID;
        }
        r.targetRegion = r.sourceRegion = meta.targetRegion;
        r.sourceId = meta.sourceEC2Instance;
        r.targetId = meta.sourceInstance;
        r.attachDevice = meta.sourceSDDevice;
        r.transMeta.description = kCopyTextPrefix + meta.description;
        r.transMeta.encrypt = meta.encrypt;
        r.transMeta.opType = meta.opType;
        r.transMeta.instanceType = meta.instanceType;
        r.transMeta.dbClusterName = meta.dbClusterName;
        r.sourceKey.aliasArn = meta.encryptKey;
        std::replace(r.sourceKey.aliasArn.begin(), r.sourceKey.aliasArn.end(), '$', ':');
        r.sourceKey.keyRegion = meta.targetRegion;
        r.transMeta.nameTag = kCopyTextPrefix + meta.reservedStr1;
        // The metadata's id replaces the host's entity id only for virtual-server sources, and
        // only when the metadata carries a positive id.
        if (meta.subclientId > 0 && src.appType == APP_TYPE_VIRTUAL_SERVER) {
            src.entityId = meta.subclientId;
        }
        r.transMeta.subclientId = src.entityId;
    }

    // The region the storage copy's map names for the source region; the source region when
    // there is no map.
    std::string TargetRegion(const ObjectRequestInfo& r, const Source& src) {
        // When the map lookup fails, the source region is returned. When the lookup works but
        // nothing matches, the result is empty and Copy keeps the regions unchanged. A mapping
        // matches when its source name contains the source region, and the last match wins.
        const int regionId = GetAmazonRegionId(r.sourceRegion);
        frame_.Log(1, "Source appTypeId [%d] subclientId [%d] regionId [%d].", src.appType,
                   src.entityId, regionId);
        GetCopyAppRegionMapArgs_t args;
        args.copyId = src.copyId;
        args.subclientId = src.entityId;
        args.sourceRegionId = regionId;
        GetCopyAppRegionMapRet_t mappings;
        std::string target;
        if (ArMgrClientAPI::getCopyAppRegionMap(args, mappings) != 0) {
            frame_.Log(1,
                       "Target region for snap is not specified. Please verify if the copy "
                       "region map is set correctly on storage policy copy. Using default "
                       "mapping to same region.");
            target = r.sourceRegion;
        }
        for (const CopyAppRegion_t& m : mappings) {
            frame_.Log(1, "Mapping [%d][%s][%s] Id [%d][%s][%s]", m.sourceRegionId,
                       m.sourceRegionName.c_str(), m.targetRegionName.c_str(), m.targetRegionId,
                       r.sourceRegion.c_str(), target.c_str());
            // Substring test: a mapping named "us-east-1" matches the source "us-east-1", and so
            // does any longer name that contains it.
            if (m.sourceRegionName.find(r.sourceRegion) != std::string::npos) {
                target = m.targetRegionName;
            }
        }
        frame_.Log(1, "Snap Target Region [%s]", target.c_str());
        return target;
    }

    void ReadAccount(AmazonAPIBase& client, ObjectRequestInfo& r, SnapInfo* device, bool rds) {
        // The account is asked for in the global region of the source region, on a copy of the
        // request, so only accountId reaches r.
        client.SetServiceRegion(AmazonRegions::GlobalRegionOf(r.sourceRegion));
        ObjectRequestInfo account = r;
        account.accountId.clear();
        CNuError err = client.GetAmazonAccount(account);
        if (err.IsError() || account.accountId.empty() ||
            account.accountId.size() > kMaxAccountIdLength) {
            Stop(device, SNAP_ERR_SNAP, 0,
                 FXString::Format("GetAmazonAccount failed - Err[%s][%s]", err.AsString().c_str(),
                                  account.accountId.c_str()));
        }
        r.accountId = account.accountId;
        client.SetServiceRegion(r.sourceRegion);
        // Tags are read in the source region, before the client moves to the target region for the
        // copy.
        if (!rds && !r.transMeta.description.empty()) {
            // The source snapshot's own tags, carried over to its copy.
            err = client.GetTags(r, AMAZON_OP_REMOTE_COPY);
            if (err.IsError()) frame_.Log(2, "GetTags failed - Err[%s]", err.AsString().c_str());
        }
        client.SetServiceRegion(r.targetRegion);
    }

    // False when the device ended (reported).
    bool StartRegionalCopy(AmazonAPIBase& client, ObjectRequestInfo& r,
                           const AmazonSnapMetaInfo& meta, bool rds, bool started) {
        SnapInfo* device = r.device;
        // A target key is sought only for encrypted sources: always for RDS, and for EBS only when
        // the source had a key. Only an RDS key lookup error ends the device.
        if (r.transMeta.encrypt == 1 && (rds || !meta.encryptKey.empty())) {
            CNuError err = client.GetTargetEncryptionKey(r, r.targetKey);
            if (err.IsError() && rds) {
                Stop(device, SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED, "Err[" + err.AsString() + "]");
            }
        }
        if (started) {
            frame_.Log(1, " Snap [%s] [%s] copy previously started.", r.snapshotId.c_str(),
                       r.targetRegion.c_str());
        } else {
            CNuError err = client.CreateRemoteSnap(r);
            if (err.IsError()) {
                Report(device, SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED,
                       "CreateRemoteSnap failed - Err[" + err.AsString() + "]");
                return false;
            }
            r.copyOptions.madeCopyId = r.snapshotId;  // removed again if the device fails
        }
        // One poll interval of pause after the copy for opType 2 sources.
        if (r.transMeta.opType == 2) RecordReads::SleepSeconds(pollSeconds_);
        if (!rds) {
            // A copy this run made is removed before Stop, since no record would name it.
            if (device->SetSnapUUID(r.snapshotId.c_str()) != 0) {
                RemoveMadeCopy(client, r);
                Stop(device, SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED,
                     "Unable to set snapshot UUID for EBS");
            }
            // Tag failures are logged at level 2 and do not fail the device.
            if (!r.transMeta.description.empty()) {
                CNuError err = client.ApplyTags(r, AMAZON_OP_REMOTE_COPY);
                if (err.IsError())
                    frame_.Log(2, "ApplyTags failed - Err[%s]", err.AsString().c_str());
                err = client.CreateTag(r, AMAZON_OP_SNAP);
                if (err.IsError())
                    frame_.Log(2, "CreateTag failed - Err[%s]", err.AsString().c_str());
            }
        }
        return true;
    }

    // The copy this run made for a device that failed: nothing else holds it.
    void RemoveMadeCopy(AmazonAPIBase& client, ObjectRequestInfo& r) {
        // Only a copy this run created is removed; a previously started one has no id here.
        // Clearing the id makes a second call a no-op.
        if (r.copyOptions.madeCopyId.empty()) return;
        ObjectRequestInfo del = r;
        del.snapshotId = r.copyOptions.madeCopyId;
        NUSLEEP(kPauseMs);
        CNuError err = client.DeleteAmazonDeviceSnapshot(del);
        if (err.IsError()) {
            frame_.Log(2, "Removal of copy [%s] failed - Err[%s]", del.snapshotId.c_str(),
                       err.AsString().c_str());
        }
        r.copyOptions.madeCopyId.clear();
    }

    // Location fields come from PlaceSnapshot on the request, and descriptive fields from the
    // source record. The key prefers transMeta.encryptKey, else the target key's alias with :
    // written as $. sourceArrayName records the array whose keys made the copy, which
    // DeleteRun::IsTheSource checks.
    void BuildCopyMetadata(ObjectRequestInfo& r, const AmazonSnapMetaInfo& source) {
        AmazonSnapMetaInfo meta;
        AmazonCommonUtils::PlaceSnapshot(r, meta);
        meta.sourceInstance = source.sourceInstance;
        meta.sourceEC2Instance = source.sourceEC2Instance;
        meta.sourceSDDevice = source.sourceSDDevice;
        meta.isMultiAZ = source.isMultiAZ;
        meta.contentId = source.contentId;
        meta.encrypt = source.encrypt;
        meta.dbClusterName = source.dbClusterName;
        meta.dbInstanceClass = source.dbInstanceClass;
        meta.opType = source.opType;
        meta.instanceType = source.instanceType;
        meta.securityGroup = source.securityGroup;
        meta.tags = source.tags;
        meta.subclientId = source.subclientId;
        if (!r.transMeta.encryptKey.empty()) {
            meta.encryptKey = r.transMeta.encryptKey;
        } else {
            meta.encryptKey = r.targetKey.aliasArn;
            std::replace(meta.encryptKey.begin(), meta.encryptKey.end(), ':', '$');
        }
        meta.sourceArrayName = array_.arrayId;
        r.snapMeta = meta;
    }

    // Writes the copy's record into the device's snap metadata value.
    void StoreCopyMetadata(ObjectRequestInfo& r, SnapInfo* device) {
        std::string text;
        AmazonCommonUtils::FormatSnapMetaData(r.snapMeta, text);
        frame_.Log(1, "Snap Metadata [%s]", text.c_str());
        device->SetValueString(GET_VALUE_SNAP_METADATA, text.c_str());
    }

    // Waits for the batch's copies, shares them with a target account, and counts those that
    // need no copy into another account. The copies are waited for together: one pause per
    // pass, one describe per engine and region.
    void AwaitBatch(ObjectRequestFlagMap& batch) {
        // Clients are shared by engine and target region, so one client serves every copy in that
        // pair. Full copies that need no regional copy skip the wait and get no status or count
        // here; they are left to CopySnapShotToNewAccount. waitOf keeps each waited request's
        // index in waits.
        std::map<std::pair<int64_t, std::string>, std::unique_ptr<AmazonAPIBase>> clients;
        std::vector<AmazonPolling::SnapshotWait> waits;
        std::map<const ObjectRequestInfo*, size_t> waitOf;
        for (auto& entry : batch) {
            ObjectRequestInfo& r = entry.second;
            auto& client = clients[{EngineFlags(r.device), r.targetRegion}];
            if (!client) client = Client(r.device, SNAP_ERR_SNAP, r.targetRegion);
            if (r.copyOptions.fullCopy && !r.copyOptions.copyRequired) continue;
            waitOf[&r] = waits.size();
            AmazonPolling::SnapshotWait wait;
            wait.request = &r;
            wait.client = client.get();
            waits.push_back(wait);
        }
        // One call polls all the waits together at the configured interval; each result lands in
        // its wait's result.
        AmazonPolling::AwaitSnapshots(waits, AmazonCommonUtils::GetPollTimeInSec(), nullptr);

        for (auto& entry : batch) {
            ObjectRequestInfo& r = entry.second;
            SnapInfo* device = r.device;
            // The client exists already: the first loop created one for every engine and region
            // pair.
            AmazonAPIBase* client = clients[{EngineFlags(device), r.targetRegion}].get();
            const SnapshotCopyOptions& options = r.copyOptions;
            if (!(options.fullCopy && !options.copyRequired)) {
                CNuError err = waits[waitOf[&r]].result;
                // A copy that is not READY after the wait fails, whether by an error, a spent
                // budget or a missing snapshot. A spent budget keeps its own message.
                if (err.IsError() || r.resultState != RESULT_STATE_READY) {
                    const char* format = err.IsError()
                                             ? "Error in calling VerifyAmazonSnapShot with inputs "
                                               "Snap[%s], vol[%s]"
                                             : "Error: Snapshot with given name doesnt exist for "
                                               "amazon account. Snap [%s], vol[%s]";
                    Report(
                        device, SNAP_ERR_MAP, SNAP_STATUS_SNAP_FAILED,
                        AmazonCommonUtils::IsWaitBudgetSpent(err)
                            ? err.Message()
                            : FXString::Format(format, r.snapshotId.c_str(), r.targetId.c_str()));
                    // A copy that failed here is not taken to another account either.
                    r.copyOptions.copyState = 5;
                    RemoveMadeCopy(*client, r);
                    continue;
                }
                frame_.Log(1, " Snap [%s] [%s] creation completed.", r.snapshotId.c_str(),
                           r.targetRegion.c_str());
                // The copy is shared only when a target account was named; a share failure removes
                // the copy too.
                if (!options.targetAccountId.empty()) {
                    err = client->ShareSnapshot(r);
                    if (err.IsError()) {
                        Report(device, SNAP_ERR_MAP, SNAP_STATUS_SNAP_FAILED,
                               "ShareSnapshot failed - Err[" + err.AsString() + "]");
                        r.copyOptions.copyState = 5;
                        RemoveMadeCopy(*client, r);
                        continue;
                    }
                }
            }
            // Full copies are counted later, through CopySnapShotToNewAccount's finished count.
            if (!options.fullCopy) {
                device->SetStatus(SNAP_STATUS_SNAPPED);
                frame_.CountSuccess();
            }
        }
    }

    // Default until Run reads the configured poll time.
    int pollSeconds_ = 3;
};

// ---------------------------------------------------------------------------------------------

class DeleteRun : public RemoteRun {
  public:
    using RemoteRun::RemoteRun;

    // Every device is accepted; RunDeletes calls Delete for each one.
    void Run() {
        RunDeletes(
            frame_, [](SnapInfo*) { return true; },
            [this](int i, SnapInfo* device) { return Delete(i, device); });
    }

  private:
    bool Fail(SnapInfo* device, int code, const std::string& message) {
        return FailDelete(frame_, device, code, message);
    }

    // True when the metadata names the device's source snapshot itself, in the account the
    // delete would run in: the same id and region as the source and the account of the array
    // that made the copy (or one that cannot be told apart from it).
    bool IsTheSource(SnapInfo* device, AmazonAPIBase& client, const AmazonSnapMetaInfo& copy) {
        // Keeps the snapshot a copy came from from being deleted. An unreadable source record
        // means not the source. The same id and region are required; then the same array, or an
        // unnamed one, counts as the source. For another array, any doubt (array not found, no
        // client, an account call failing) also counts as the source, so the delete is refused.
        // Only two readable, different account ids let it go on.
        std::string text;
        AmazonSnapMetaInfo source;
        if (!RecordReads::ReadValueBuffer(device, GET_VALUE_SOURCE_SNAP_METADATA, text) ||
            text.empty() || !AmazonCommonUtils::ParseSnapMetaData(text, source)) {
            return false;
        }
        if (source.snapUUID.empty() || source.snapUUID != copy.snapUUID ||
            source.targetRegion != copy.targetRegion) {
            return false;
        }
        if (copy.sourceArrayName.empty() || copy.sourceArrayName == array_.arrayId) return true;
        // Another array: it is another account only when both accounts say so.
        AmazonArrayInfo owner;
        std::string errorText;
        // The name stored is the array's id text; the host may know the array by either.
        const bool numeric =
            copy.sourceArrayName.find_first_not_of("0123456789") == std::string::npos;
        // The name lookup runs first; only an all-digit name gets the second try, by number, as
        // "12" becomes id 12.
        if (!AmazonCommonUtils::GetAmazonArrayInfo(device, frame_.Util(), owner, errorText, 0,
                                                   copy.sourceArrayName) &&
            !(numeric &&
              AmazonCommonUtils::GetAmazonArrayInfo(device, frame_.Util(), owner, errorText,
                                                    std::atoi(copy.sourceArrayName.c_str()), ""))) {
            return true;
        }
        auto ownerClient = RecordReads::NewClient(EngineFlags(device), owner, frame_.First());
        if (!ownerClient) return true;
        ObjectRequestInfo here = NewRequest(device), there = NewRequest(device);
        there.arrayInfo = owner;
        here.sourceRegion = there.sourceRegion = copy.targetRegion;
        // Accounts are read in the global region of the copy's region, and the device's client is
        // pointed back afterwards.
        client.SetServiceRegion(AmazonRegions::GlobalRegionOf(copy.targetRegion));
        ownerClient->SetServiceRegion(AmazonRegions::GlobalRegionOf(copy.targetRegion));
        const bool known = client.GetAmazonAccount(here).Success() &&
                           ownerClient->GetAmazonAccount(there).Success();
        client.SetServiceRegion(copy.targetRegion);
        return !known || here.accountId == there.accountId;
    }

    // True when the copy is gone (the caller sets the status and counts it).
    bool Delete(int i, SnapInfo* device) {
        // Each device loads its own array settings into array_, so the client and requests use
        // that device's keys.
        std::string errorText;
        AmazonArrayInfo array;
        if (!AmazonCommonUtils::GetAmazonArrayInfo(device, frame_.Util(), array, errorText, 0,
                                                   "")) {
            frame_.Fail(device, SNAP_ERR_ARRAY_INFO, SNAP_STATUS_DELETE_FAILED,
                        "GetAmazonArrayInfo failed - Err[" + errorText + "]");
        }
        array_ = array;
        ObjectRequestInfo r = NewRequest(device);
        AmazonSnapMetaInfo meta;
        const StoredSnapshot stored = ReadSnapshotToDelete(frame_, i, device, r, meta);
        // Failed was already reported; Nothing means there is no stored copy, and it counts as
        // deleted.
        if (stored == StoredSnapshot::Failed) return false;
        if (stored == StoredSnapshot::Nothing) return true;
        auto client = RecordReads::NewClient(EngineFlags(device), array_, frame_.First());
        if (!client) {
            frame_.Fail(device, SNAP_ERR_DELETE, SNAP_STATUS_DELETE_FAILED,
                        "Unable to get amazon API object.");
        }
        r.sourceRegion = meta.targetRegion;
        r.sourceId = meta.sourceInstance;
        r.transMeta.instanceType = meta.instanceType;
        r.transMeta.dbClusterName = meta.dbClusterName;
        r.snapshotId = meta.snapUUID;
        client->SetServiceRegion(meta.targetRegion);

        // Checked before any service call on the snapshot, so the source is never verified or
        // deleted through this path.
        if (IsTheSource(device, *client, meta)) {
            return Fail(device, SNAP_ERR_DELETE,
                        FXString::Format("Snapshot [%s] in [%s] is the source of the copy, not a "
                                         "copy: it is not deleted",
                                         meta.snapUUID.c_str(), meta.targetRegion.c_str()));
        }

        // Verify fills r.resultState: NONE is a success, IN_PROGRESS is a failure, and anything
        // else goes on to the delete.
        CNuError err = client->VerifyAmazonSnapShot(r);
        if (err.IsError()) {
            return Fail(device, SNAP_ERR_DELETE,
                        FXString::Format(
                            "Error in calling VerifyAmazonSnapShot with inputs Snap[%s], vol[%s]",
                            r.snapshotId.c_str(), r.sourceId.c_str()));
        }
        // Already absent, so the delete is treated as successful.
        if (r.resultState == RESULT_STATE_NONE) {
            frame_.Log(1,
                       "Snap [%s] does not exist on the account.. marking deletion as successful",
                       r.snapshotId.c_str());
            return true;
        }
        // A copy still being made is not deleted; the device fails.
        if (r.resultState == RESULT_STATE_IN_PROGRESS) {
            return Fail(device, SNAP_ERR_DELETE,
                        FXString::Format("Snapshot creation has not finished yet. [%s], vol[%s]",
                                         r.snapshotId.c_str(), r.sourceId.c_str()));
        }
        r.responseOK = 0;
        err = client->DeleteAmazonDeviceSnapshot(r);
        if (err.IsError()) {
            return Fail(device, SNAP_ERR_DELETE,
                        "DeleteAmazonDeviceSnapshot failed - Err[" + err.AsString() + "]");
        }
        NUSLEEP(kPauseMs);
        return true;
    }
};

}  // namespace

// Unlike create and delete, exceptions are caught here, and the result still comes from the
// success count over all devices, so devices prepared before a Stop still count.
ZRSO::ResultCode RunPrepareRemoteSnaps(ExportFrame& frame) {
    // Prepare ends without a summary line of its own.
    int16_t count = frame.Count();
    PrepareRun run(frame);
    try {
        run.Run();
    } catch (const ZrException& e) {
        frame.Log(1, "End with errors [%s][%d][%s]", e.getFileName().c_str(), e.getLineNum(),
                  e.getMessage().c_str());
    } catch (...) {
        frame.Log(1, "End with unhandled exception");
    }
    return ResultFromCount(frame.Successes(), count);
}

ZRSO::ResultCode RunCreateRemoteSnaps(ExportFrame& frame) {
    // CreateRun lives only for this call, so its array_ and poll time start fresh each time.
    return frame.Run([&] { CreateRun(frame).Run(); });
}

ZRSO::ResultCode RunDeleteRemoteSnaps(ExportFrame& frame) {
    return frame.Run([&] { DeleteRun(frame).Run(); });
}
