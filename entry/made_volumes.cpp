#include "entry/made_volumes.h"

#include "common/resource_states.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "entry/record_reads.h"
#include "host/fx_string.h"

namespace MadeVolumes {

namespace {

// Deletes of a volume a failed operation made.
constexpr int kRemoveAttempts = 5;
constexpr const char* kVolumeStatusPath = "./DescribeVolumesResponse/volumeSet/item/status";

}  // namespace

std::string Remove(ExportFrame& frame, AmazonAPIBase& client, const ObjectRequestInfo& made,
                   bool mayBeAttached, int pollSeconds) {
    if (made.targetId.empty()) return {};
    ObjectRequestInfo r = made;
    // An answer that the volume is not attached is what is wanted here.
    if (mayBeAttached) client.DetachVolume(r);
    CNuError last;
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
        if (attempt > 0) RecordReads::SleepSeconds(pollSeconds);
        CNuError err = client.UnMapAmazonDeviceSnapshot(r);
        if (err.IsError()) {
            last = err;
        } else if (r.resultState == RESULT_STATE_NONE) {
            frame.Log(1, "Volume [%s] made from the snapshot deleted.", made.targetId.c_str());
            return {};
        } else {
            last = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Volume [%s] is still in use",
                                           made.targetId.c_str());
        }
    }
    frame.Log(2, "Volume [%s] made from the snapshot not deleted - Err[%s]", made.targetId.c_str(),
              last.AsString().c_str());
    return FXString::Format(" The volume [%s] made from the snapshot is left in place: %s",
                            made.targetId.c_str(), last.AsString().c_str());
}

std::string Reattach(ExportFrame& frame, AmazonAPIBase& client, const ObjectRequestInfo& volume,
                     int pollSeconds, const char* what) {
    ObjectRequestInfo r = volume;
    CNuError err = client.ListAndVerifyAmazonDevices(r);
    std::string status;
    AmazonCommonUtils::FindFirstValueFromXML(r.response, kVolumeStatusPath, status);
    if (err.Success() && status == "in-use") {
        return FXString::Format(" The %s [%s] is still attached.", what, volume.targetId.c_str());
    }
    err = client.AttachVolume(r);
    const AmazonCommonUtils::WaitBudget budget;
    while (err.Success()) {
        err = client.ListAndVerifyAmazonDevices(r);
        if (err.IsError()) break;
        std::string volumeState, attachment;
        ResourceStates::Ec2VolumeWords(r.response, volumeState, attachment);
        const ResourceStates::Reading reading =
            ResourceStates::Ec2Attaching(volumeState, attachment);
        if (reading == ResourceStates::Reading::Done) break;
        if (reading == ResourceStates::Reading::Failed) {
            err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "attachment [%s] of volume [%s]",
                                          attachment.empty() ? "none" : attachment.c_str(),
                                          volumeState.c_str());
            break;
        }
        if (budget.Spent()) {
            err = budget.Error(FXLOC, "volume [" + r.targetId + "]",
                               AmazonCommonUtils::WaitStateOf(r));
            break;
        }
        RecordReads::SleepSeconds(pollSeconds);
    }
    if (err.IsError()) {
        frame.Log(2, "Volume [%s] not attached again under [%s] - Err[%s]", volume.targetId.c_str(),
                  volume.attachDevice.c_str(), err.AsString().c_str());
        return FXString::Format(
            " The %s [%s] is detached: attaching it again under [%s] failed - %s", what,
            volume.targetId.c_str(), volume.attachDevice.c_str(), err.AsString().c_str());
    }
    frame.Log(1, "Volume [%s] attached again under [%s].", volume.targetId.c_str(),
              volume.attachDevice.c_str());
    return FXString::Format(" The %s [%s] is attached again under [%s].", what,
                            volume.targetId.c_str(), volume.attachDevice.c_str());
}

}  // namespace MadeVolumes
