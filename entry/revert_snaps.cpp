// Revert: a source is put back to its snapshot in place. EBS: the proxy's source volume is
// detached and deleted, a new volume is made from the snapshot in the same zone and attached
// under the same name. RDS: the source DB must be gone; a DB with its identifier is restored.
// Each device is handled to its end before the next, with a client for its own flags.

#include <memory>
#include <string>

#include "common/array_settings.h"
#include "common/device_naming.h"
#include "common/device_utils.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "entry/record_reads.h"
#include "entry/restore_operations.h"
#include "entry/snapshot_jobs.h"
#include "host/fx_string.h"
#include "host/snap_constants.h"
#include "host/zr_exception.h"

namespace {

using namespace ZRSO;

constexpr int kVolumeDeleteAttempts = 20;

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
    // The volume `polled` describes stayed in one state for the whole wait budget.
    bool WaitSpent(SnapInfo* device, const AmazonCommonUtils::WaitBudget& budget,
                   const ObjectRequestInfo& polled) {
        return Fail(device, budget.Message("volume [" + polled.targetId + "]",
                                           AmazonCommonUtils::WaitStateOf(polled)));
    }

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

        if (rds) {
            CNuError err = client.ListAndVerifyAmazonDevices(r);
            if (err.IsError()) {
                return Fail(device, FXString::Format("Error in calling ListAndVerifyAmazonDevices "
                                                     "with inputs Snap[%s], vol[%s]",
                                                     r.snapshotId.c_str(), r.sourceId.c_str()));
            }
            if (r.resultState == RESULT_STATE_READY) {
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

        if (!rds && !RemoveSourceVolume(device, client, r)) return false;

        err = client.RevertAmazonDeviceSnapshot(r);
        if (err.IsError()) {
            return Fail(device, "RevertAmazonDeviceSnapshot failed - Err[" + err.AsString() + "]");
        }
        if (rds) return true;  // the restored DB is not waited for
        return BringInNewVolume(device, client, r);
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

    bool RemoveSourceVolume(SnapInfo* device, AmazonAPIBase& client, ObjectRequestInfo& r) {
        CNuError err = client.DetachVolume(r);
        if (err.IsError()) return Fail(device, "DetachVolume failed - Err[" + err.AsString() + "]");
        const AmazonCommonUtils::WaitBudget detachWait;
        for (;;) {
            err = client.ListAndVerifyAmazonDevices(r);
            if (err.IsError()) {
                return Fail(device, FXString::Format("Error while checking restored instance. "
                                                     "Region[%s], Vol[%s]",
                                                     r.targetRegion.c_str(), r.sourceId.c_str()));
            }
            if (r.resultState != RESULT_STATE_DETACHING) break;
            if (detachWait.Spent()) return WaitSpent(device, detachWait, r);
            RecordReads::SleepSeconds(pollSeconds_);
        }

        CNuError last;
        bool deleted = false;
        for (int attempt = 0; attempt < kVolumeDeleteAttempts && !deleted; ++attempt) {
            err = client.UnMapAmazonDeviceSnapshot(r);
            if (err.IsError()) {
                last = err;
                frame_.Log(2, "UnMapAmazonDeviceSnapshot returned Err[%s]", err.AsString().c_str());
            } else if (r.resultState == RESULT_STATE_NONE) {
                frame_.Log(1, "Volume [%s] deleted.", r.targetId.c_str());
                deleted = true;
                break;
            }
            RecordReads::SleepSeconds(pollSeconds_);
        }
        if (!deleted) {
            const std::string message =
                "UnMapAmazonDeviceSnapshot failed - Err[" + last.AsString() + "]";
            frame_.Log(2, "%s", message.c_str());
            return Fail(device, message);
        }

        const AmazonCommonUtils::WaitBudget deleteWait;
        for (;;) {
            err = client.ListAndVerifyAmazonDevices(r);
            if (err.IsError()) {
                return Fail(device, FXString::Format("Error in calling ListAndVerifyAmazonDevices "
                                                     "with inputs region[%s], vol[%s]",
                                                     r.targetRegion.c_str(), r.sourceId.c_str()));
            }
            if (r.resultState == RESULT_STATE_NONE) return true;
            if (deleteWait.Spent()) return WaitSpent(device, deleteWait, r);
            RecordReads::SleepSeconds(pollSeconds_);
        }
    }

    bool BringInNewVolume(SnapInfo* device, AmazonAPIBase& client, ObjectRequestInfo& r) {
        CNuError err;
        const AmazonCommonUtils::WaitBudget createWait;
        for (;;) {
            ObjectRequestInfo probe;
            probe.arrayInfo = array_;
            probe.device = device;
            probe.sourceRegion = r.sourceRegion;
            probe.sourceId = probe.targetId = r.targetId;
            probe.attachDevice = r.attachDevice;
            err = client.ListAndVerifyAmazonDevices(probe);
            if (err.IsError()) break;
            if (probe.responseOK == 0) {
                err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Given EBS volume [%s] doesnt exist.",
                                              probe.sourceId.c_str());
                break;
            }
            if (probe.resultState == RESULT_STATE_READY) {
                frame_.Log(1, " Device [%s] [%s] ready to map.", probe.sourceId.c_str(),
                           probe.sourceRegion.c_str());
                break;
            }
            if (createWait.Spent()) return WaitSpent(device, createWait, probe);
            RecordReads::SleepSeconds(pollSeconds_);
        }
        if (err.IsError()) {
            return Fail(device, "RevertAmazonDeviceSnapshot failed - Err[" + err.AsString() + "]");
        }

        err = client.AttachVolume(r);
        if (err.IsError()) return Fail(device, "AttachVolume failed - Err[" + err.AsString() + "]");
        const AmazonCommonUtils::WaitBudget attachWait;
        for (;;) {
            err = client.ListAndVerifyAmazonDevices(r);
            if (err.IsError()) {
                return Fail(device, FXString::Format("Error in calling ListAndVerifyAmazonDevices "
                                                     "with inputs region[%s], vol[%s]",
                                                     r.targetRegion.c_str(), r.sourceId.c_str()));
            }
            if (r.resultState != RESULT_STATE_ATTACHING) return true;
            if (attachWait.Spent()) return WaitSpent(device, attachWait, r);
            RecordReads::SleepSeconds(pollSeconds_);
        }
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
