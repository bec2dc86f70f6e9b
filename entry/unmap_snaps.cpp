// Unmount: the EBS volume a mount attached to the proxy is detached and deleted; the DB
// instance (and Aurora cluster) a mount restored is deleted. What a restore made for the user
// to keep is left alone. Devices are handled one after another, each to its end.

#include <cctype>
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
#include "rds/amazon_api_rds.h"

namespace {

using namespace ZRSO;

constexpr int kDeleteAttempts = 5;
constexpr const char* kClusterStatusPath =
    "./DescribeDBClustersResponse/DescribeDBClustersResult/DBClusters/DBCluster/Status";
constexpr const char* kInstanceStatusPath =
    "./DescribeDBInstancesResponse/DescribeDBInstancesResult/DBInstances/DBInstance/"
    "DBInstanceStatus";
// Transient opType of a virtual-machine restore whose volume the user keeps.
constexpr int kOpTypeKeepVolume = 1;
constexpr const char* kVolumeSnapshotPath = "./DescribeVolumesResponse/volumeSet/item/snapshotId";

class UnmapRun {
  public:
    UnmapRun(ExportFrame& frame, int64_t flags)
        : frame_(frame), flags_(flags), rds_(RecordReads::IsRDS(flags)) {}

    void Run() {
        pollSeconds_ = AmazonCommonUtils::GetPollTimeInSec();
        frame_.OpenEngine(flags_, SNAP_STATUS_UNMAP_FAILED);
        for (int i = 0; i < frame_.Count(); ++i) {
            if (Unmap(i, frame_.Device(i))) {
                frame_.Device(i)->SetStatus(SNAP_STATUS_UNMAPPED);
                frame_.CountSuccess();
            }
        }
    }

  private:
    // Reports a failure of this device only; the run goes on.
    bool Fail(SnapInfo* device, const std::string& message, int code = SNAP_ERR_UNMAP) {
        AmazonCommonUtils::SetError(device, code, frame_.Tag().c_str(), message.c_str());
        return false;
    }

    bool ReadSnapMeta(SnapInfo* device, const std::string& source, AmazonSnapMetaInfo& meta) {
        std::string text;
        if (!RecordReads::ReadValueBuffer(device, GET_VALUE_SNAP_METADATA, text) || text.empty()) {
            return Fail(device, "Error:SnapUUID metadata is empty");
        }
        if (!AmazonCommonUtils::ParseSnapMetaData(text, meta)) {
            return Fail(device,
                        "Failed to parse Snap Metadata[" + text + "] for device[" + source + "]");
        }
        return true;
    }

    static void UseKeys(AmazonAPIBase& client, ObjectRequestInfo& r, const std::string& access,
                        const std::string& secret, const std::string& role) {
        r.arrayInfo.accessKey = access;
        r.arrayInfo.secretKey = secret;
        r.arrayInfo.roleARN = role;
        // The device's own keys win over the array's instance role.
        if (!access.empty()) r.arrayInfo.useIAMRole = false;
        client.SetAccessKey(access);
        client.SetSecretAccessKey(secret);
    }

    // True when the device counts as unmounted (the caller sets the status).
    bool Unmap(int i, SnapInfo* device) {
        ObjectRequestInfo r = frame_.NewRequest(device);
        device->SetStatus(SNAP_STATUS_UNMAP_FAILED);
        const int appType =
            SnapshotJobSteps::ReadAppType(frame_, device, SNAP_ERR_UNMAP, SNAP_STATUS_UNMAP_FAILED);
        std::string source;
        if (!RecordReads::ReadSourceDevice(device, source)) {
            return Fail(device, "Unable to get source device name.", SNAP_ERR_SOURCE_DEVICE);
        }
        frame_.Log(1, "Source device[%d] name [%s] appTypeId [%d].", i, source.c_str(), appType);
        AmazonCommonUtils::SplitSourceDeviceName(source, r.sourceRegion, r.sourceId);

        std::string snapDevice;
        if (!RecordReads::ReadSnapDevice(device, snapDevice)) {
            return Fail(device, "Unable to get snap device name.");
        }
        if (snapDevice.empty()) return true;  // nothing was mounted
        frame_.Log(0, "Snap device[%d] name [%s].", i, snapDevice.c_str());
        const size_t first = snapDevice.find('/');
        const size_t last = snapDevice.rfind('/');
        if (first != std::string::npos && last > first) {
            r.targetRegion = snapDevice.substr(first + 1, last - first - 1);
        }
        r.targetId = last == std::string::npos ? snapDevice : snapDevice.substr(last + 1);

        AmazonAPIBase& client = frame_.Client();
        frame_.PointClient(r.targetRegion);
        client.SetAccessKey(r.arrayInfo.hostUserName);
        client.SetSecretAccessKey(r.arrayInfo.hostPassword);

        std::string sourceVolume;  // the volume the device's snapshot was taken of
        if (!rds_) {
            AmazonSnapMetaInfo meta;
            if (!ReadSnapMeta(device, source, meta)) return false;
            r.sourceRegion = meta.sourceRegion;
            r.sourceId = meta.sourceInstance;
            sourceVolume = meta.sourceInstance;
            if (appType != APP_TYPE_VIRTUAL_SERVER) {
                if (!ResolveProxyVolume(device, snapDevice, r)) return false;
            } else if (KeptByTheUser(device, client, r)) {
                return true;
            }
        } else {
            std::string text;
            if (!RecordReads::ReadValueBuffer(device, GET_VALUE_TRANSIENT_METADATA, text)) {
                frame_.Log(1, "Trans meta not set for RDS unmap.");
            }
            if (!text.empty()) {
                frame_.Log(1, "Trans meta is set for RDS unmap. Send Success.");
                return true;
            }
            frame_.Log(1, "Trans meta is empty for RDS unmap.");
            AmazonSnapMetaInfo meta;
            if (!ReadSnapMeta(device, source, meta)) return false;
            // What is looked at, waited for and deleted is the cluster the mount restored (named
            // in the snap device, as its member is), never the snapshot's source cluster, which
            // may well be gone.
            r.transMeta.instanceType = meta.instanceType;
            r.transMeta.dbClusterName =
                meta.instanceType == RDS_INSTANCE_TYPE_CLUSTER ? r.targetId : meta.dbClusterName;
        }

        if (!RecordReads::ReadSnapUUID(device, r.snapshotId)) {
            return Fail(device, "Unable to get snapshot UUID.");
        }
        CNuError err = client.ListAndVerifyAmazonDevices(r);
        if (err.IsError()) return CheckFailed(device, r);
        // A DB still being created reads like one that is gone; it is not.
        if (rds_ && !AwaitSettled(device, client, r)) return false;
        if (r.resultState == RESULT_STATE_NONE) {
            frame_.Log(1, "Amazon Instance doesnt exist. inputs Snap[%s], vol[%s][%s]",
                       r.snapshotId.c_str(), r.targetRegion.c_str(), r.targetId.c_str());
            return true;
        }

        if (!rds_ && appType != APP_TYPE_VIRTUAL_SERVER &&
            !MadeFromTheSnapshot(device, r, snapDevice, sourceVolume)) {
            return false;
        }
        if (!rds_ && !Detach(device, client, r)) return false;
        if (!Delete(device, client, r)) return false;

        if (IsRdsCluster(r)) {
            err = client.DeleteRDSDBCluster(r);
            if (err.IsError()) {
                // The cluster keeps running (and costing): the unmount did not happen.
                const std::string message =
                    "Failed to delete RDS cluster instance. - Err[" + err.AsString() + "]";
                frame_.Log(2, "%s", message.c_str());
                return Fail(device, message);
            }
            if (r.resultState == RESULT_STATE_NONE) {
                frame_.Log(1, "cluster [%s] deleted.", r.targetId.c_str());
            }
        }
        return true;
    }

    // The volume at the mount's device is deleted only when the mount made it: a volume from
    // this snapshot, not the snapshot's source. Anything else found under the name (a disk of
    // the user's under a similar name) fails the device and is left alone.
    bool MadeFromTheSnapshot(SnapInfo* device, const ObjectRequestInfo& r,
                             const std::string& snapDevice, const std::string& sourceVolume) {
        std::string origin;
        AmazonCommonUtils::FindFirstValueFromXML(r.response, kVolumeSnapshotPath, origin);
        if (!r.snapshotId.empty() && origin == r.snapshotId && r.targetId != sourceVolume) {
            return true;
        }
        return Fail(device, FXString::Format("The volume [%s] at [%s] was not made from snapshot "
                                             "[%s] (it comes from [%s]): it is left in place.",
                                             r.targetId.c_str(), snapDevice.c_str(),
                                             r.snapshotId.c_str(), origin.c_str()));
    }

    bool CheckFailed(SnapInfo* device, const ObjectRequestInfo& r) {
        return Fail(device,
                    FXString::Format("Error in checking instance with inputs Snap[%s], vol[%s]",
                                     r.snapshotId.c_str(), r.sourceId.c_str()));
    }

    // Waits while the restored DB is still being created or modified (bounded like every
    // other wait); false when the device failed.
    bool AwaitSettled(SnapInfo* device, AmazonAPIBase& client, ObjectRequestInfo& r) {
        const AmazonCommonUtils::WaitBudget budget;
        for (;;) {
            std::string status;
            AmazonCommonUtils::FindFirstValueFromXML(
                r.response, IsRdsCluster(r) ? kClusterStatusPath : kInstanceStatusPath, status);
            for (char& c : status)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // A DB that is backing up, modifying, upgrading, ... cannot be deleted yet.
            if (status.empty() ||
                ReadRestoredDb(status, IsRdsCluster(r)) != ResourceStates::Reading::Wait) {
                return true;
            }
            if (budget.Spent()) {
                return Fail(device, budget.Message("DB instance [" + r.targetId + "]", status));
            }
            frame_.Log(1, "DB [%s] is still [%s]: waiting before deleting it", r.targetId.c_str(),
                       status.c_str());
            RecordReads::SleepSeconds(pollSeconds_);
            if (client.ListAndVerifyAmazonDevices(r).IsError()) return CheckFailed(device, r);
        }
    }

    bool ResolveProxyVolume(SnapInfo* device, const std::string& snapDevice, ObjectRequestInfo& r) {
        std::string instance, zone, region;
        DeviceVolumeId attached;
        CNuError err = frame_.Client().DiscoverVolumes(r, instance, attached, zone, region);
        if (err.IsError())
            return Fail(device, "DiscoverVolumes failed - Err[" + err.AsString() + "]");
        AmazonCommonUtils::AttachedVolume found;
        AmazonCommonUtils::AttachedVolumeOptions options;
        options.firstTryFormat = "Snap device[%s] name [%s] volume id [%s].";
        err = AmazonCommonUtils::ResolveAttachedVolume(snapDevice, attached, found, frame_.First(),
                                                       frame_.Tag(), options);
        if (err.IsError()) return Fail(device, err.Message());
        r.targetRegion = region;
        r.targetId = found.volumeId;
        // Where it is attached, to attach it again should its delete fail.
        r.instanceId = instance;
        r.attachDevice = found.attachDevice;
        return true;
    }

    // A virtual-machine restore: the transient options either give the credentials of the
    // account the volume was made in, or say that the user keeps the volume (true).
    bool KeptByTheUser(SnapInfo* device, AmazonAPIBase& client, ObjectRequestInfo& r) {
        std::string text;
        AmazonSnapTransMetaInfo t;
        if (!RecordReads::ReadValueBuffer(device, GET_VALUE_TRANSIENT_METADATA, text)) {
            frame_.Log(1, "Trans meta not set for EBS VSA unmap.");
            return false;
        }
        if (text.empty()) {
            frame_.Log(1, "Trans meta is empty for EBS VSA unmap.");
            return false;
        }
        if (!AmazonCommonUtils::ParseTransientSnapMetaData(text, t)) return false;
        if (t.opType != kOpTypeKeepVolume) {
            if (!t.targetAccessKey.empty() && !t.targetSecretKey.empty()) {
                UseKeys(client, r, t.targetAccessKey, t.targetSecretKey, "");
                return false;
            }
            if (!t.targetRoleARN.empty()) {
                UseKeys(client, r, "", "", t.targetRoleARN);
                return false;
            }
            if (t.crossAccountOp == 1) {
                UseKeys(client, r, "", "", "");
                return false;
            }
        }
        frame_.Log(1, "Trans meta is set for EBS VSA unmap. Send Success. [%s]",
                   AmazonCommonUtils::RedactTransientSecrets(text).c_str());
        return true;
    }

    bool Detach(SnapInfo* device, AmazonAPIBase& client, ObjectRequestInfo& r) {
        CNuError err = client.DetachVolume(r);
        if (err.IsError()) return Fail(device, "Detach failed - Err[" + err.AsString() + "]");
        const AmazonCommonUtils::WaitBudget budget;
        for (;;) {
            err = client.ListAndVerifyAmazonDevices(r);
            if (err.IsError()) {
                Fail(device, FXString::Format("Error in verifying instance to delete. region[%s], "
                                              "vol[%s]",
                                              r.targetRegion.c_str(), r.sourceId.c_str()));
                device->SetStatus(SNAP_STATUS_UNMAP_FAILED);
                return false;
            }
            std::string volume, attachment;
            ResourceStates::Ec2VolumeWords(r.response, volume, attachment);
            if (ResourceStates::Ec2Detaching(volume, attachment) == ResourceStates::Reading::Done) {
                return true;
            }
            if (budget.Spent()) {
                Fail(device, budget.Message("volume [" + r.targetId + "]",
                                            AmazonCommonUtils::WaitStateOf(r)));
                device->SetStatus(SNAP_STATUS_UNMAP_FAILED);
                return false;
            }
            RecordReads::SleepSeconds(pollSeconds_);
        }
    }

    bool Delete(SnapInfo* device, AmazonAPIBase& client, ObjectRequestInfo& r) {
        CNuError last;
        for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
            CNuError err = client.UnMapAmazonDeviceSnapshot(r);
            if (err.IsError()) {
                last = err;
                frame_.Log(2, "Failed to delete instance. - Err[%s]", err.AsString().c_str());
            } else if (r.resultState == RESULT_STATE_NONE) {
                frame_.Log(1, "Volume [%s] deleted.", r.targetId.c_str());
                return true;
            }
            RecordReads::SleepSeconds(pollSeconds_);
        }
        std::string message = "Failed to delete instance. - Err[" + last.AsString() + "]";
        if (!rds_) {
            // A detached volume is no longer found by the mount's device name: put it back so
            // that the unmount can be run again, or name it.
            message += r.instanceId.empty()
                           ? FXString::Format(" The volume [%s] is detached and left in place.",
                                              r.targetId.c_str())
                           : MadeVolumes::Reattach(frame_, client, r, pollSeconds_, "volume");
        }
        return Fail(device, message);
    }

    ExportFrame& frame_;
    const int64_t flags_;
    const bool rds_;
    int pollSeconds_ = 0;
};

}  // namespace

ZRSO::ResultCode RunUnmapSnaps(ExportFrame& frame, int64_t flags) {
    frame.SetCleanEndPartial("End Unmap with partial errors");
    return frame.Run([&] { UnmapRun(frame, flags).Run(); });
}
