// Revert: a source is put back to its snapshot in place. EBS: a new volume is made from the
// snapshot in the source's zone, the source volume is detached, the new one attached under the
// same name, and only then is the source deleted. RDS: the source DB must be gone; a DB with
// its identifier is restored and seen to exist.
// Each device is handled to its end before the next, with a client for its own flags.

#include <cctype>
#include <memory>
#include <string>

#include "common/array_settings.h"
#include "common/device_naming.h"
#include "common/device_utils.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "entry/made_volumes.h"
#include "entry/record_reads.h"
#include "entry/restore_operations.h"
#include "entry/snapshot_jobs.h"
#include "host/fx_string.h"
#include "host/snap_constants.h"
#include "host/zr_exception.h"

namespace {

using namespace ZRSO;

constexpr int kVolumeDeleteAttempts = 20;
constexpr const char* kInstanceStatusPath =
    "./DescribeDBInstancesResponse/DescribeDBInstancesResult/DBInstances/DBInstance/"
    "DBInstanceStatus";
constexpr const char* kVolumeSnapshotPath = "./DescribeVolumesResponse/volumeSet/item/snapshotId";
constexpr const char* kSnapshotVolumePath = "./DescribeSnapshotsResponse/snapshotSet/item/volumeId";

class RevertRun {
  public:
    explicit RevertRun(ExportFrame& frame) : frame_(frame) {}

    void Run() {
        frame_.Log(1, "Beginning Amazon SnapEngine");
        pollSeconds_ = AmazonCommonUtils::GetPollTimeInSec();
        std::string errorText;
        if (!AmazonCommonUtils::GetAmazonArrayInfo(frame_.First(), frame_.Util(), array_, errorText,
                                                   0, "")) {
            frame_.Fail(frame_.First(), SNAP_ERR_ARRAY_INFO, SNAP_STATUS_REVERT_FAILED,
                        "GetAmazonArrayInfo failed - Err[" + errorText + "]");
        }
        for (int i = 0; i < frame_.Count(); ++i) {
            SnapInfo* device = frame_.Device(i);
            if (Revert(i, device)) {
                device->SetStatus(SNAP_STATUS_REVERTED);
                frame_.CountSuccess();
            }
        }
    }

  private:
    bool Fail(SnapInfo* device, const std::string& message, int code = SNAP_ERR_REVERT) {
        AmazonCommonUtils::SetError(device, code, frame_.Tag().c_str(), message.c_str());
        device->SetStatus(SNAP_STATUS_REVERT_FAILED);
        return false;
    }

    // True when the device was reverted (the caller sets the status).
    bool Revert(int i, SnapInfo* device) {
        ObjectRequestInfo r;
        r.arrayInfo = array_;
        r.device = device;
        device->SetStatus(SNAP_STATUS_REVERT_FAILED);

        // Revert has no cluster flows: anything without the RDS bit is an EBS volume.
        const bool rds = RecordReads::IsRDS(device->GetSnapFlagsEx());
        client_ =
            RecordReads::NewClient(rds ? SNAP_FLAG_RDS : SNAP_FLAG_EBS, array_, frame_.First());
        if (!client_) frame_.Fail(device, SNAP_ERR_REVERT, 0, "Unable to get amazon API object.");
        AmazonAPIBase& client = *client_;

        std::string source;
        if (!RecordReads::ReadSourceDevice(device, source)) {
            return Fail(device, "Unable to get source device name.", SNAP_ERR_SOURCE_DEVICE);
        }
        frame_.Log(1, "Source device[%d] name [%s].", i, source.c_str());
        SnapshotJobSteps::SplitIntoRequest(source, r);

        std::string text;
        if (!RecordReads::ReadValueBuffer(device, GET_VALUE_SNAP_METADATA, text)) {
            return Fail(device, "Unable to get Snap UUID Metadata for device[" + source +
                                    "] - Err[" + text + "]");
        }
        if (text.empty()) return Fail(device, "SnapUUID metadata is empty.");
        AmazonSnapMetaInfo meta;
        if (!AmazonCommonUtils::ParseSnapMetaData(text, meta)) {
            return Fail(device,
                        "Unable to parse Snap Metadata[" + text + "] for device[" + source + "]");
        }
        if (meta.isMultiAZ == 0) r.availabilityZone = r.sourceRegion + "a";
        client.SetServiceRegion(r.sourceRegion);

        if (!rds && !FindSourceVolume(device, source, meta, r)) return false;

        // Without a snapshot id the source would be deleted and replaced by a blank volume
        // (or a DB restored from nothing): the device ends here.
        if (!RecordReads::ReadSnapUUID(device, r.snapshotId) || r.snapshotId.empty()) {
            return Fail(device, "Unable to get snapshot UUID.");
        }

        if (!rds && !IsSnapshotSource(device, client, meta, source, r)) return false;

        if (rds) {
            CNuError err = client.ListAndVerifyAmazonDevices(r);
            if (err.IsError()) {
                return Fail(device, FXString::Format("Error in calling ListAndVerifyAmazonDevices "
                                                     "with inputs Snap[%s], vol[%s]",
                                                     r.snapshotId.c_str(), r.sourceId.c_str()));
            }
            if (r.resultState == RESULT_STATE_READY || r.resultState == RESULT_STATE_IN_PROGRESS) {
                return Fail(device, FXString::Format("Error: Amazon Instance already exists. "
                                                     "inputs Snap[%s], vol[%s]",
                                                     r.snapshotId.c_str(), r.sourceId.c_str()));
            }
        }

        CNuError err = SnapshotJobSteps::AwaitSnapshot(client, r, pollSeconds_);
        if (AmazonCommonUtils::IsWaitBudgetSpent(err)) return Fail(device, err.Message());
        if (err.IsError()) {
            return Fail(device, FXString::Format("Error in calling VerifyAmazonSnapShot with "
                                                 "inputs Snap[%s], vol[%s]",
                                                 r.snapshotId.c_str(), r.sourceId.c_str()));
        }
        if (r.resultState == RESULT_STATE_NONE) {
            return Fail(device, FXString::Format("Error: Snapshot with given name doesnt exist "
                                                 "for amazon account. Snap [%s], vol[%s]",
                                                 r.snapshotId.c_str(), r.sourceId.c_str()));
        }
        frame_.Log(1, " Snap [%s] [%s] ready to map.", r.snapshotId.c_str(),
                   r.targetRegion.c_str());

        if (rds) return RestoreDatabase(device, client, r);
        return ReplaceVolume(device, client, r);
    }

    // RDS: the DB is restored under the source's identifier. It is not waited for, but it must
    // be seen to exist before the device is reported reverted.
    bool RestoreDatabase(SnapInfo* device, AmazonAPIBase& client, ObjectRequestInfo& r) {
        CNuError err = client.RevertAmazonDeviceSnapshot(r);
        if (err.IsError()) {
            return Fail(device, "RevertAmazonDeviceSnapshot failed - Err[" + err.AsString() + "]");
        }
        // Just restored: not found means not visible yet, for a bounded time.
        AmazonCommonUtils::VisibilityWait unseen;
        ObjectRequestInfo check;
        std::string status;
        for (;;) {
            check = r;
            err = client.ListAndVerifyAmazonDevices(check);
            status.clear();
            AmazonCommonUtils::FindFirstValueFromXML(check.response, kInstanceStatusPath, status);
            if (err.IsError() || !status.empty() || !IsNotFound(check) || !unseen.StillHidden()) {
                break;
            }
            RecordReads::SleepSeconds(pollSeconds_);
        }
        for (char& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool failedState =
            !status.empty() && ReadRestoredDb(status, false) == ResourceStates::Reading::Failed;
        if (failedState || err.IsError() || status.empty()) {
            const std::string seen = failedState     ? "state [" + status + "]"
                                     : err.IsError() ? err.AsString()
                                                     : FXString::Format("not found [%d] seconds "
                                                                        "after the restore",
                                                                        unseen.WaitedSeconds());
            return Fail(device,
                        FXString::Format("The restore of DB instance [%s] from snapshot "
                                         "[%s] could not be verified: %s",
                                         r.sourceId.c_str(), r.snapshotId.c_str(), seen.c_str()));
        }
        frame_.Log(1, "DB instance [%s] restored from [%s]: [%s]", r.sourceId.c_str(),
                   r.snapshotId.c_str(), status.c_str());
        return true;
    }

    // EBS: the source volume is replaced only once its replacement exists. New volume from the
    // snapshot, available; source detached; new volume attached under the source's name; only
    // then is the source deleted. A failure on the way removes the new volume and leaves the
    // source attached (attached again if it was already detached).
    bool ReplaceVolume(SnapInfo* device, AmazonAPIBase& client, ObjectRequestInfo& r) {
        const ObjectRequestInfo source = r;
        CNuError err = client.RevertAmazonDeviceSnapshot(r);
        if (err.IsError()) {
            return Fail(device, "RevertAmazonDeviceSnapshot failed - Err[" + err.AsString() + "]");
        }
        const ObjectRequestInfo made = r;
        auto removeMade = [&](bool mayBeAttached) {
            return MadeVolumes::Remove(frame_, client, made, mayBeAttached, pollSeconds_);
        };
        auto reattachSource = [&] {
            return MadeVolumes::Reattach(frame_, client, source, pollSeconds_, "source volume");
        };

        std::string message;
        if (!AwaitNewVolume(client, r, message)) return Fail(device, message + removeMade(false));

        ObjectRequestInfo detach = source;
        err = client.DetachVolume(detach);
        if (err.IsError()) {
            return Fail(device,
                        "DetachVolume failed - Err[" + err.AsString() + "]" + removeMade(false));
        }
        if (!AwaitVolumeLeaving(client, detach, RESULT_STATE_DETACHING, message,
                                "Error while checking restored instance. Region[%s], Vol[%s]")) {
            const std::string removed = removeMade(false);
            return Fail(device, message + removed + reattachSource());
        }

        err = client.AttachVolume(r);
        if (err.IsError()) {
            const std::string removed = removeMade(true);
            return Fail(device, "AttachVolume failed - Err[" + err.AsString() + "]" + removed +
                                    reattachSource());
        }
        if (!AwaitVolumeLeaving(client, r, RESULT_STATE_ATTACHING, message,
                                "Error in calling ListAndVerifyAmazonDevices with inputs "
                                "region[%s], vol[%s]")) {
            const std::string removed = removeMade(true);
            return Fail(device, message + removed + reattachSource());
        }

        DeleteSource(client, source, made);
        return true;
    }

    // The source volume, detached and replaced, is deleted; 20 attempts. The revert itself is
    // done whatever happens here, so a volume that stays is named in the log only.
    void DeleteSource(AmazonAPIBase& client, const ObjectRequestInfo& source,
                      const ObjectRequestInfo& made) {
        ObjectRequestInfo r = source;
        CNuError last;
        for (int attempt = 0; attempt < kVolumeDeleteAttempts; ++attempt) {
            CNuError err = client.UnMapAmazonDeviceSnapshot(r);
            if (err.IsError()) {
                last = err;
                frame_.Log(2, "UnMapAmazonDeviceSnapshot returned Err[%s]", err.AsString().c_str());
            } else if (r.resultState == RESULT_STATE_NONE) {
                frame_.Log(1, "Volume [%s] deleted.", r.targetId.c_str());
                return;
            }
            RecordReads::SleepSeconds(pollSeconds_);
        }
        frame_.Log(2,
                   "UnMapAmazonDeviceSnapshot failed - Err[%s]: volume [%s], replaced by [%s] "
                   "under [%s], is left detached",
                   last.AsString().c_str(), source.targetId.c_str(), made.targetId.c_str(),
                   source.attachDevice.c_str());
    }

    bool FindSourceVolume(SnapInfo* device, const std::string& source,
                          const AmazonSnapMetaInfo& meta, ObjectRequestInfo& r) {
        std::string instance, zone, region;
        DeviceVolumeId attached;
        CNuError err = client_->DiscoverVolumes(r, instance, attached, zone, region);
        if (err.IsError() && err.AsString().find("Empty device") == std::string::npos) {
            return Fail(device, "PrepareAmazonDeviceSnapshot failed - Err[" + err.AsString() + "]");
        }
        r.instanceId = instance;
        r.sourceRegion = r.targetRegion = meta.sourceRegion;
        r.sourceId = r.targetId = meta.sourceInstance;
        r.attachDevice = meta.sourceSDDevice;
        r.availabilityZone = zone;
        client_->SetServiceRegion(r.sourceRegion);

        // "/region/xvdf": the device part names the proxy's local disk under /dev.
        std::string sourceRegion, localName;
        AmazonCommonUtils::SplitSourceDeviceName(source, sourceRegion, localName);
        AmazonCommonUtils::AttachedVolume found;
        err = AmazonCommonUtils::ResolveAttachedVolume("/dev/" + localName, attached, found,
                                                       frame_.First(), frame_.Tag());
        if (err.IsError()) return Fail(device, err.Message());
        if (found.match == AmazonCommonUtils::AttachedVolumeMatch::NVME) {
            r.targetRegion = region;
            r.targetId = found.volumeId;
        } else {
            r.sourceId = r.targetId = found.volumeId;
        }
        r.attachDevice = found.attachDevice;
        return true;
    }

    // The volume found at the source device is replaced only when it is the one the snapshot
    // was taken of, on the instance it was taken on, or a volume an earlier revert made in its
    // place from a snapshot of it. Anything else (another disk under a similar name, another
    // machine) fails the device before anything is touched.
    bool IsSnapshotSource(SnapInfo* device, AmazonAPIBase& client, const AmazonSnapMetaInfo& meta,
                          const std::string& source, const ObjectRequestInfo& r) {
        const std::string& volume = r.targetId;
        auto mismatch = [&](const std::string& why) {
            return Fail(device, FXString::Format("The volume [%s] at [%s] is not the source of "
                                                 "snapshot [%s]: %s. Nothing was changed.",
                                                 volume.c_str(), source.c_str(),
                                                 r.snapshotId.c_str(), why.c_str()));
        };
        if (!meta.sourceEC2Instance.empty() && meta.sourceEC2Instance != r.instanceId) {
            return mismatch("the snapshot was taken on instance [" + meta.sourceEC2Instance +
                            "], this is [" + r.instanceId + "]");
        }
        if (!meta.sourceInstance.empty() && volume == meta.sourceInstance) return true;

        ObjectRequestInfo probe;
        probe.arrayInfo = array_;
        probe.device = r.device;
        probe.sourceRegion = r.targetRegion;
        probe.sourceId = probe.targetId = volume;
        std::string origin, originVolume;
        if (client.ListAndVerifyAmazonDevices(probe).Success()) {
            AmazonCommonUtils::FindFirstValueFromXML(probe.response, kVolumeSnapshotPath, origin);
        }
        if (!origin.empty() && origin != r.snapshotId) {
            ObjectRequestInfo snap = probe;
            snap.snapshotId = origin;
            if (client.VerifyAmazonSnapShot(snap).Success()) {
                AmazonCommonUtils::FindFirstValueFromXML(snap.response, kSnapshotVolumePath,
                                                         originVolume);
            }
        }
        if (!origin.empty() && (origin == r.snapshotId || (!meta.sourceInstance.empty() &&
                                                           originVolume == meta.sourceInstance))) {
            frame_.Log(1, "Volume [%s] was made from [%s] by an earlier revert of [%s]",
                       volume.c_str(), origin.c_str(), meta.sourceInstance.c_str());
            return true;
        }
        return mismatch("the snapshot was taken of volume [" + meta.sourceInstance + "]");
    }

    // Polls the new volume until it is available. False with `message` set otherwise. The
    // volume was just made: not found means not visible yet, for a bounded time.
    bool AwaitNewVolume(AmazonAPIBase& client, const ObjectRequestInfo& r, std::string& message) {
        CNuError err;
        const AmazonCommonUtils::WaitBudget createWait;
        AmazonCommonUtils::VisibilityWait unseen;
        for (;;) {
            ObjectRequestInfo probe;
            probe.arrayInfo = array_;
            probe.device = r.device;
            probe.sourceRegion = r.sourceRegion;
            probe.sourceId = probe.targetId = r.targetId;
            probe.attachDevice = r.attachDevice;
            err = client.ListAndVerifyAmazonDevices(probe);
            if (err.IsError()) break;
            if (probe.responseOK == 0) {
                if (IsNotFound(probe) && unseen.StillHidden()) {
                    RecordReads::SleepSeconds(pollSeconds_);
                    continue;
                }
                message = FXString::Format(
                    "Restored volume [%s] still not found [%d] seconds after it was made.",
                    probe.targetId.c_str(), unseen.WaitedSeconds());
                return false;
            }
            unseen.Seen();
            std::string volume, attachment;
            ResourceStates::Ec2VolumeWords(probe.response, volume, attachment);
            if (!volume.empty() &&
                ResourceStates::Ec2Volume(volume) == ResourceStates::Reading::Failed) {
                message = FXString::Format("Restored volume [%s] ended in state [%s].",
                                           probe.targetId.c_str(), volume.c_str());
                return false;
            }
            if (probe.resultState == RESULT_STATE_READY) {
                frame_.Log(1, " Device [%s] [%s] ready to map.", probe.sourceId.c_str(),
                           probe.sourceRegion.c_str());
                return true;
            }
            if (createWait.Spent()) {
                message = createWait.Message("volume [" + probe.targetId + "]",
                                             AmazonCommonUtils::WaitStateOf(probe));
                return false;
            }
            RecordReads::SleepSeconds(pollSeconds_);
        }
        message = "RevertAmazonDeviceSnapshot failed - Err[" + err.AsString() + "]";
        return false;
    }

    // Polls `r` while it is in `passing` (detaching or attaching). False with `message` set
    // (`errorFormat` takes the region and the source id) otherwise.
    bool AwaitVolumeLeaving(AmazonAPIBase& client, ObjectRequestInfo& r, int passing,
                            std::string& message, const char* errorFormat) {
        const AmazonCommonUtils::WaitBudget wait;
        for (;;) {
            CNuError err = client.ListAndVerifyAmazonDevices(r);
            if (err.IsError()) {
                message = FXString::Format(errorFormat, r.targetRegion.c_str(), r.sourceId.c_str());
                return false;
            }
            std::string volume, attachment;
            ResourceStates::Ec2VolumeWords(r.response, volume, attachment);
            const ResourceStates::Reading reading =
                passing == RESULT_STATE_ATTACHING
                    ? ResourceStates::Ec2Attaching(volume, attachment)
                    : ResourceStates::Ec2Detaching(volume, attachment);
            if (reading == ResourceStates::Reading::Done) return true;
            if (reading == ResourceStates::Reading::Failed) {
                // An attach that did not take: the replacement is not in place, so the source
                // must stay.
                message = FXString::Format(
                    "Volume [%s] did not attach under [%s]: volume [%s], "
                    "attachment [%s].",
                    r.targetId.c_str(), r.attachDevice.c_str(), volume.c_str(),
                    attachment.empty() ? "none" : attachment.c_str());
                return false;
            }
            if (wait.Spent()) {
                message =
                    wait.Message("volume [" + r.targetId + "]", AmazonCommonUtils::WaitStateOf(r));
                return false;
            }
            RecordReads::SleepSeconds(pollSeconds_);
        }
    }

    // The describe answered the service's NotFound error.
    static bool IsNotFound(const ObjectRequestInfo& probe) {
        std::string code;
        AmazonCommonUtils::FindFirstValueFromXML(probe.response, "(//Code)[1]", code);
        return code.find("NotFound") != std::string::npos;
    }

    ExportFrame& frame_;
    AmazonArrayInfo array_;
    std::unique_ptr<AmazonAPIBase> client_;
    int pollSeconds_ = 0;
};

}  // namespace

ZRSO::ResultCode RunRevertSnaps(ExportFrame& frame) {
    frame.SetCleanEndPartial("End Revert with partial errors");
    return frame.Run([&] { RevertRun(frame).Run(); });
}
