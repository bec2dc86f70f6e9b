// zrso_snapDevices for EBS volumes and RDS resources. Volumes of whole EC2 instances are
// snapped through one AMI per instance (the instance path); every other volume through one
// multi-volume CreateSnapshots call per instance, and every RDS resource through a DB
// snapshot, in batches (the device path).
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "api/poll_passes.h"
#include "common/array_settings.h"
#include "common/device_naming.h"
#include "common/device_utils.h"
#include "common/op_type.h"
#include "common/regions.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "copies/cross_account_copy.h"
#include "entry/snapshot_jobs.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "host/zr_exception.h"
#include "rds/amazon_api_rds.h"

using namespace ZRSO;
using AmazonEngineDefines::AMAZON_OP_SNAP;

namespace {

constexpr unsigned int kPauseMs = 100;
// CreateSnapshots answers before every snapshot is listed for its volume.
constexpr unsigned int kConcurrentSnapshotSettleMs = 2000;
// An awaited DB snapshot is not described right after it was asked for.
constexpr unsigned int kAwaitedRdsSettleMs = 10000;
constexpr const char* kInduceDescribeKey = "describe";
constexpr const char* kEbsDescriptionPrefix = "Snapshot_created_by_Quorvanta_for._Source_volume_";
constexpr size_t kDefaultUUIDMinParts = 4;
constexpr size_t kDefaultUUIDJobPart = 2;

struct SnapJob {
    ExportFrame& frame;
    int appType;  // of the first device
    int limit;
    int pollSeconds;
    bool rdsRun;
    int reached = 0;               // devices taken up so far, in array order
    std::set<SnapInfo*> reported;  // devices that carry an error of this run

    void Pause() const { AmazonCommonUtils::PollSleepSeconds(pollSeconds); }
    // Reports into a device without ending the run.
    void Mark(SnapInfo* device, const std::string& message) {
        AmazonCommonUtils::SetError(device, SNAP_ERR_SNAP, frame.Tag().c_str(), message.c_str());
        device->SetStatus(SNAP_STATUS_SNAP_FAILED);
        reported.insert(device);
    }
    void TakeUp(SnapInfo* device) {
        device->SetStatus(SNAP_STATUS_SNAP_FAILED);
        ++reached;
    }
    // A run that ended early leaves no device without a result: those it never reached fail
    // with the reason.
    // The device that ended the run carries its own failure (the first one when the run
    // ended before any device was taken up).
    void MarkNotAttempted(const std::string& reason) {
        for (int i = std::max(reached, 1); i < frame.Count(); ++i) {
            SnapInfo* device = frame.Device(i);
            if (reported.count(device)) continue;
            Mark(device, "Not attempted: an earlier device failed - Err[" + reason + "]");
        }
    }
};

std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// The request fields a device's transient options give.
void TakeTransient(ObjectRequestInfo& r, const AmazonSnapTransMetaInfo& transient) {
    r.snapshotId = transient.snapUUID;
    r.tagString = transient.tagInfo;
    r.sourceInstanceId = transient.ec2Instance;
    r.attachDevice = transient.targetInstance;
    r.transMeta = transient;
    r.transMeta.useTargetEncryptionKey = !transient.targetEncryptionKey.empty();
}

// Stores the metadata; false when the text is too long for the host's metadata buffer, where
// deletion and mount could never read it back.
bool HandOverMetadata(SnapJob& job, SnapInfo* device, AmazonSnapMetaInfo& meta) {
    std::string text;
    AmazonCommonUtils::FormatSnapMetaData(meta, text);
    job.frame.Log(1, "Snap Metadata [%s]", text.c_str());
    if (text.size() >= METADATA_BUFFER_SIZE) return false;
    device->SetValueString(GET_VALUE_SNAP_METADATA, text.c_str());
    return true;
}

std::string MetadataTooLong(const std::string& snapshot) {
    return "Unable to store Snap Metadata of snapshot [" + snapshot + "]: longer than " +
           std::to_string(METADATA_BUFFER_SIZE - 1) + " characters";
}

// Removes a snapshot this run made for a device that cannot be reported snapped. True when
// it is gone; the log says which.
bool DropSnapshot(SnapJob& job, ObjectRequestInfo& r, const std::string& why) {
    job.frame.PointClient(r.targetRegion.empty() ? r.sourceRegion : r.targetRegion);
    CNuError err = job.frame.Client().DeleteAmazonDeviceSnapshot(r);
    if (err.Success()) {
        job.frame.Log(1, "Deleted snapshot [%s]: %s", r.snapshotId.c_str(), why.c_str());
        return true;
    }
    job.frame.Log(2, "Snapshot [%s] could not be deleted (%s) - Err[%s]", r.snapshotId.c_str(),
                  why.c_str(), err.AsString().c_str());
    return false;
}

// ---------------------------------------------------------------- device path

// Hands the snapshots nobody asked for to the host, which gives them back to post-snapshot
// processing for deletion. When the host cannot take the list they are deleted now; what
// cannot be deleted either is reported on the last device (whose own snapshot stays good)
// and makes the run partial.
void HandOverCleanupList(SnapJob& job, AmazonSnapMetaMap& unwanted, SnapInfo* last) {
    if (unwanted.empty()) return;
    std::string text;
    for (auto& entry : unwanted) {
        std::string one;
        AmazonCommonUtils::FormatSnapMetaData(entry.second, one);
        text += one + AmazonCommonUtils::CLEANUP_SEPARATOR;
    }
    job.frame.Log(1, "Snap cleanup Metadata [%s]", text.c_str());
    if (job.frame.First()->PutValueString(GET_VALUE_CLEANUP_METADATA, text.c_str()) == 0) {
        unwanted.clear();
        return;
    }
    int left = 0;
    for (auto& entry : unwanted) {
        ObjectRequestInfo r = job.frame.NewRequest(last);
        r.snapshotId = entry.second.snapUUID;
        r.targetRegion = entry.second.targetRegion;
        r.sourceRegion = entry.second.sourceRegion;
        if (!DropSnapshot(job, r, "the host could not take the list of un-used snapshots")) ++left;
    }
    unwanted.clear();
    if (left == 0) return;
    AmazonCommonUtils::SetError(last, SNAP_ERR_SNAP, job.frame.Tag().c_str(),
                                "Failed to delete un-used snapshots created as part of instance "
                                "level crash consistent snapshots.");
    job.frame.MarkIncomplete();
}

// The proxy volume behind a local EBS device, and the job's names for its snapshot.
void ResolveEbsDevice(SnapJob& job, SnapInfo* device, const std::string& sourceDevice,
                      const std::string& defaultUUID, ObjectRequestInfo& r) {
    ExportFrame& frame = job.frame;
    std::string instanceId, region;
    DeviceVolumeId attached;
    CNuError err =
        frame.Client().DiscoverVolumes(r, instanceId, attached, r.availabilityZone, region);
    if (err.IsError()) {
        frame.Fail(device, SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED,
                   "Discover volumes for snapshot failed - Err[" + err.AsString() + "]");
    }
    r.sourceInstanceId = instanceId;
    AmazonCommonUtils::AttachedVolume found;
    err = SnapshotJobSteps::ResolveLocalVolume(frame, sourceDevice, attached, found);
    if (found.sdDevice.empty()) {
        frame.Fail(device, SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED,
                   "Failed to sd device name for [" + sourceDevice + "]");
    }
    if (err.IsError()) {
        frame.Fail(device, SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED,
                   "Failed to get device info for [" + sourceDevice + "]");
    }
    r.sourceRegion = r.targetRegion = region;
    r.sourceId = r.targetId = found.volumeId;
    r.attachDevice = found.attachDevice;

    err = frame.Client().ListAndVerifyAmazonDevices(r);
    if (err.IsError()) frame.Log(2, "Error while describing  volume[%s]", r.sourceId.c_str());
    frame.Log(1, "Quorvanta Tags [%s].", defaultUUID.c_str());
    r.transMeta.opType = OP_TYPE_WAIT;
    r.transMeta.nameTag = defaultUUID;
    r.transMeta.description = kEbsDescriptionPrefix + r.sourceId + "_" + defaultUUID;
}

// The default description of an RDS snapshot, from the job id inside the host's UUID.
void SetDefaultRdsTags(SnapJob& job, const std::string& defaultUUID, ObjectRequestInfo& r) {
    job.frame.Log(1, "Name Tag [%s].", defaultUUID.c_str());
    std::vector<std::string> parts = SplitAt(defaultUUID, '_');
    if (parts.size() < kDefaultUUIDMinParts) {
        job.frame.Log(1, "Could not set default tags.");
        return;
    }
    job.frame.Log(1, "JobID [%s].", parts[kDefaultUUIDJobPart].c_str());
    r.transMeta.nameTag = defaultUUID;
    r.transMeta.description = AmazonCommonUtils::JOB_SNAPSHOT_DESCRIPTION_PREFIX +
                              parts[kDefaultUUIDJobPart] + "._Source_RDSInstance_" + r.sourceId;
}

// The metadata a device's snapshot is recorded with.
AmazonSnapMetaInfo DeviceMetadata(SnapJob& job, const ObjectRequestInfo& r,
                                  const AmazonSnapTransMetaInfo& transient) {
    AmazonSnapMetaInfo meta = AmazonCommonUtils::SnapMetaOfRequest(r);
    // The job's transient options as they were read at its start.
    meta.contentId = transient.contentId;
    meta.regionId = transient.regionId;
    meta.isMultiAZ = transient.isMultiAZ;
    meta.opType = transient.opType;
    meta.volumeType = r.transMeta.volumeType;
    meta.volumeIops = r.transMeta.iops;
    meta.securityGroup = r.transMeta.securityGroup;
    meta.sourceArrayName = job.frame.ArrayInfo().arrayId;
    meta.tags = r.tagString;
    return meta;
}

// Snaps one device of a batch. Returns true when its snapshot must be awaited; false as well
// for a device that failed on its own (reported) without ending the run.
bool SnapDevice(SnapJob& job, int index, AmazonSnapMetaMap& instanceSnaps, ObjectRequestInfo& r) {
    ExportFrame& frame = job.frame;
    AmazonSnapMetaInfo claimed;  // this volume's entry of the instance snapshot map
    SnapInfo* device = frame.Device(index);
    AmazonAPIBase& client = frame.Client();
    r = frame.NewRequest(device);
    job.TakeUp(device);
    const int appType =
        SnapshotJobSteps::ReadAppType(frame, device, SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED);
    const std::string sourceDevice = frame.ReadSourceDevice(device, 0);
    frame.Log(1, "Source device[%d] name [%s] appTypeId [%d].", index, sourceDevice.c_str(),
              appType);
    SnapshotJobSteps::SplitIntoRequest(sourceDevice, r);
    const std::string defaultUUID = SnapshotJobSteps::ReadDefaultUUID(frame, device);

    AmazonSnapTransMetaInfo transient;  // default unless the device has options of its own
    const bool wholeInstanceVolume = !job.rdsRun && appType == APP_TYPE_VIRTUAL_SERVER;
    if (job.rdsRun || wholeInstanceVolume) {
        transient = SnapshotJobSteps::ReadTransientMetadata(frame, device, sourceDevice);
        TakeTransient(r, transient);
        if (SnapshotJobSteps::StoreSnapUUID(device, transient.snapUUID) != 0) {
            frame.Fail(device, SNAP_ERR_SNAP, 0, "Unable to set snapshot UUID.");
        }
    }
    if (job.rdsRun && r.transMeta.description.empty()) SetDefaultRdsTags(job, defaultUUID, r);
    frame.PointClient(r.sourceRegion);

    if (!job.rdsRun && !wholeInstanceVolume)
        ResolveEbsDevice(job, device, sourceDevice, defaultUUID, r);

    if (IsRdsCluster(r) && r.transMeta.dbClusterName.empty()) {
        r.transMeta.instanceType = 0;
        CNuError err = client.ListAndVerifyAmazonDevices(r);
        if (err.IsError()) {
            frame.Fail(device, SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED,
                       "Failed to get db instance class - Err[" + err.AsString() + "]");
        }
        r.transMeta.instanceType = RDS_INSTANCE_TYPE_CLUSTER;
        err = client.FindDBClusterName(r);
        if (err.IsError()) {
            frame.Fail(device, SNAP_ERR_SNAP, 0,
                       "Failed to get DB cluster name - Err[" + err.AsString() + "]");
        }
    }

    if (!job.rdsRun) {
        if (instanceSnaps.find(r.sourceId) == instanceSnaps.end()) {
            CNuError err = client.CreateConcurrentSnapshots(r, instanceSnaps);
            NUSLEEP(kConcurrentSnapshotSettleMs);
            if (err.IsError() || instanceSnaps.find(r.sourceId) == instanceSnaps.end()) {
                frame.Fail(device, SNAP_ERR_SNAP, 0,
                           "Failed to create concurrent snapshot. Err[" + err.AsString() + "]");
            }
        }
        auto mine = instanceSnaps.find(r.sourceId);
        r.resultState = RESULT_STATE_NONE;
        r.responseOK = 1;
        r.targetRegion = r.sourceRegion;
        r.snapshotId = mine->second.snapUUID;
        r.transMeta.encrypt = mine->second.encrypt;
        claimed = mine->second;
        instanceSnaps.erase(mine);
    } else {
        // The details (security groups, tags) go into the metadata a restore relies on: a
        // snapshot without them would restore into the wrong network.
        CNuError err = client.FetchInstanceDetails(r);
        if (err.IsError()) {
            frame.Fail(device, SNAP_ERR_SNAP, 0,
                       "Failed to fetch instance details - Err[" + err.AsString() + "]");
        }
        // Metadata the host cannot hold (the source's tags make it long) is found before the
        // snapshot exists: RDS refuses to delete one that is still being created.
        AmazonSnapMetaInfo planned = DeviceMetadata(job, r, transient);
        std::string plannedText;
        AmazonCommonUtils::FormatSnapMetaData(planned, plannedText);
        if (plannedText.size() >= METADATA_BUFFER_SIZE) {
            job.Mark(device, MetadataTooLong(r.snapshotId));
            return false;
        }
        err = client.SnapAmazonDevice(r);
        if (err.IsError()) {
            frame.Fail(device, SNAP_ERR_SNAP, 0,
                       "Failed to take snapshot - Err[" + err.AsString() + "]");
        }
    }

    if (!job.rdsRun) {
        if (SnapshotJobSteps::StoreSnapUUID(device, r.snapshotId) != 0) {
            // A snapshot whose id the host does not hold is nobody's: delete it, or leave it
            // in the list of un-used snapshots.
            if (!DropSnapshot(job, r, "its id could not be stored on the device")) {
                instanceSnaps.emplace(claimed.sourceInstance, claimed);
            }
            frame.Fail(device, SNAP_ERR_SNAP, 0, "Unable to set snapshot UUID for EBS");
        }
        device->SetSnapFlagsEx(device->GetSnapFlagsEx() | SNAP_FLAG_UUID_SET);
        NUSLEEP(kPauseMs);
        if (!r.transMeta.description.empty()) {
            CNuError err = client.CreateTag(r, AMAZON_OP_SNAP);
            if (err.IsError()) frame.Log(2, "CreateTag - Err[%s]", err.AsString().c_str());
        }
    }

    AmazonSnapMetaInfo meta = DeviceMetadata(job, r, transient);
    if (!HandOverMetadata(job, device, meta)) {
        const std::string message = MetadataTooLong(r.snapshotId);
        if (!DropSnapshot(job, r, "its metadata could not be stored") && !job.rdsRun) {
            instanceSnaps.emplace(claimed.sourceInstance, claimed);
        }
        frame.Fail(device, SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED, message);
    }

    const bool awaited = r.transMeta.opType == OP_TYPE_WAIT;
    if (!awaited) {
        device->SetStatus(SNAP_STATUS_SNAPPED);
        frame.CountSuccess();
    }
    frame.Log(1, "Snap UUID set as-[%s]", r.snapshotId.c_str());
    frame.Log(1, "Snap UUID Metadata updated as-[%s]", r.snapshotId.c_str());
    return awaited;
}

// EBS snapshots of a batch are complete enough for the host once taken; awaited RDS
// snapshots are verified before the next batch starts. They settle once, after the batch's
// last create call, and are then asked for together, one pause per pass.
void FinishBatch(SnapJob& job, std::vector<ObjectRequestInfo>& waitList) {
    std::vector<AmazonPolling::SnapshotWait> waits;
    if (job.rdsRun) {
        for (ObjectRequestInfo& r : waitList) {
            AmazonPolling::SnapshotWait wait;
            wait.request = &r;
            wait.client = &job.frame.Client();
            waits.push_back(wait);
        }
    }
    if (!waits.empty()) {
        NUSLEEP(kAwaitedRdsSettleMs);
        AmazonPolling::AwaitSnapshots(waits, job.pollSeconds,
                                      [&job](AmazonAPIBase&, const ObjectRequestInfo& r) {
                                          job.frame.PointClient(r.targetRegion);
                                      });
    }
    size_t waited = 0;
    for (ObjectRequestInfo& r : waitList) {
        SnapInfo* device = r.device;
        if (!job.rdsRun) {
            device->SetStatus(SNAP_STATUS_SNAPPED);
            job.frame.CountSuccess();
            continue;
        }
        const CNuError err = waits[waited++].result;
        if (AmazonCommonUtils::IsWaitBudgetSpent(err)) {
            job.Mark(device, err.Message());
        } else if (err.IsError()) {
            job.Mark(device, "Error in Verifying Amazon SnapShot Snap[" + r.snapshotId + "], vol[" +
                                 r.sourceId + "]");
        } else if (r.resultState == RESULT_STATE_NONE) {
            job.Mark(device,
                     "Error: Snapshot with given name doesnt exist for amazon account. Snap [" +
                         r.snapshotId + "], vol[" + r.sourceId + "]");
        } else {
            job.frame.Log(1, " Snap [%s] [%s] creation completed.", r.snapshotId.c_str(),
                          r.sourceId.c_str());
            device->SetStatus(SNAP_STATUS_SNAPPED);
            job.frame.CountSuccess();
        }
    }
    waitList.clear();
}

void RunDevicePath(SnapJob& job) {
    ExportFrame& frame = job.frame;
    AmazonSnapMetaMap instanceSnaps;  // volume id -> snapshot not yet claimed by a device
    SnapInfo* last = frame.First();
    std::vector<ObjectRequestInfo> waitList;
    try {
        for (int start = 0; start < frame.Count(); start += job.limit) {
            const int end = std::min<int>(start + job.limit, frame.Count());
            for (int i = start; i < end; ++i) {
                last = frame.Device(i);
                ObjectRequestInfo r;
                if (SnapDevice(job, i, instanceSnaps, r)) waitList.push_back(r);
            }
            FinishBatch(job, waitList);
        }
    } catch (const ZrException&) {
        // The batch's earlier devices have their snapshots and metadata: they are reported
        // as they are, not left failed while their snapshots exist. The snapshots of volumes
        // nobody claimed exist all the same: the host still needs the list to delete them.
        job.reported.insert(last);
        FinishBatch(job, waitList);
        HandOverCleanupList(job, instanceSnaps, last);
        throw;
    }
    HandOverCleanupList(job, instanceSnaps, last);
}

// ---------------------------------------------------------------- instance path

struct InstanceImage {
    ObjectRequestInfo request;  // of the instance's first device
    DeviceVolumeId volumes;     // of the image: the root volume first
    bool started = false;
    bool finished = false;
    AmazonCommonUtils::WaitBudget wait;  // restarted when the image is asked for
};

void LogInducedErrors(SnapJob& job, std::vector<std::string>& describeFailures) {
    AmazonCommonUtils::ErrorConditionMap conditions;
    if (!AmazonCommonUtils::GetErrorConditionsToInduce(conditions) || conditions.empty()) return;
    job.frame.Log(1, "Per registry setting, errors will be induced for following instances");
    for (const auto& [key, values] : conditions) {
        std::string joined;
        for (const std::string& v : values) joined += (joined.empty() ? "" : ",") + v;
        job.frame.Log(1, "[%s] : [%s]", key.c_str(), joined.c_str());
    }
    auto describe = conditions.find(kInduceDescribeKey);
    if (describe != conditions.end()) describeFailures = describe->second;
}

AmazonSnapMetaInfo InstancePathMetadata(SnapJob& job, const ObjectRequestInfo& dr,
                                        const AmazonSnapMetaInfo& snap) {
    // The device's own request, with the snapshot the image made of its volume.
    AmazonSnapMetaInfo meta = AmazonCommonUtils::SnapMetaOfRequest(dr);
    meta.snapUUID = snap.snapUUID;
    meta.targetRegion = snap.targetRegion;
    meta.targetAvailibilityZone = snap.targetAvailibilityZone;
    meta.sourceEC2Instance = snap.sourceEC2Instance;
    meta.encrypt = snap.encrypt;
    meta.encryptKey = snap.encryptKey;
    meta.regionId = GetAmazonRegionId(snap.targetRegion);
    meta.sourceArrayName = job.frame.ArrayInfo().arrayId;
    return meta;
}

// Deletes the image's snapshot of its first (root) volume when no device of the job wants it.
void DeleteUnwantedRootSnapshot(SnapJob& job, InstanceImage& image, const AmazonSnapMetaMap& snaps,
                                const ObjectRequestFlagMap& devices) {
    if (image.volumes.empty()) return;
    const std::string& volumeId = image.volumes.begin()->second;
    for (const auto& entry : devices) {
        if (entry.second.sourceId == volumeId) return;
    }
    auto snap = snaps.find(volumeId);
    if (snap == snaps.end()) return;
    AmazonAPIBase& client = job.frame.Client();
    ObjectRequestInfo& r = image.request;
    r.snapshotId = snap->second.snapUUID;
    r.targetRegion = snap->second.targetRegion;
    r.sourceId = volumeId;
    if (AmazonCommonUtils::CopyTags(client, r, AMAZON_OP_SNAP).IsError()) {
        job.frame.Log(2, " Error while tagging Snap [%s] [%s]", r.snapshotId.c_str(),
                      r.sourceId.c_str());
    }
    CNuError err = client.DeleteAmazonDeviceSnapshot(r);
    if (err.Success()) return;
    job.frame.Log(2, "DeleteAmazonDeviceSnapshot failed - Err[%s]", err.AsString().c_str());
    job.Pause();
    err = client.DeleteAmazonDeviceSnapshot(r);
    if (err.IsError()) {
        job.frame.Log(2, "DeleteAmazonDeviceSnapshot failed twice - Err[%s]",
                      err.AsString().c_str());
    }
}

// The devices whose volumes the image holds take its snapshots.
void ClaimImageSnapshots(SnapJob& job, const AmazonSnapMetaMap& snaps,
                         ObjectRequestFlagMap& devices, std::set<SnapInfo*>& snapped) {
    AmazonAPIBase& client = job.frame.Client();
    for (auto& entry : devices) {
        ObjectRequestInfo& dr = entry.second;
        auto snap = snaps.find(dr.sourceId);
        if (snap == snaps.end()) continue;
        SnapInfo* device = dr.device;
        dr.snapshotId = snap->second.snapUUID;
        dr.targetRegion = snap->second.targetRegion;
        dr.availabilityZone = snap->second.targetAvailibilityZone;
        NUSLEEP(kPauseMs);
        dr.resultState = RESULT_STATE_NONE;
        CNuError err = client.VerifyAmazonSnapShot(dr);
        if (err.IsError()) {
            job.Mark(device, "Error in Verifying Amazon SnapShot [" + dr.snapshotId + "], vol[" +
                                 dr.sourceId + "]");
            continue;
        }
        if (dr.resultState == RESULT_STATE_NONE) {
            job.Mark(device,
                     "Error: Snapshot with given name doesnt exist for amazon account. Snap [" +
                         dr.snapshotId + "], vol[" + dr.sourceId + "]");
            continue;
        }
        job.frame.Log(1, " Snap [%s] [%s] creation completed.", dr.snapshotId.c_str(),
                      dr.sourceId.c_str());
        if (AmazonCommonUtils::CopyTags(client, dr, AMAZON_OP_SNAP).IsError()) {
            job.frame.Log(2, " Error while tagging Snap [%s] [%s]", dr.snapshotId.c_str(),
                          dr.sourceId.c_str());
        }
        if (SnapshotJobSteps::StoreSnapUUID(device, dr.snapshotId) != 0) {
            job.Mark(device, "Unable to set snapshot UUID for EBS");
            DropSnapshot(job, dr, "its id could not be stored on the device");
            continue;
        }
        AmazonSnapMetaInfo meta = InstancePathMetadata(job, dr, snap->second);
        if (!HandOverMetadata(job, device, meta)) {
            job.Mark(device, MetadataTooLong(dr.snapshotId));
            DropSnapshot(job, dr, "its metadata could not be stored");
            continue;
        }
        device->SetStatus(SNAP_STATUS_SNAPPED);
        job.frame.CountSuccess();
        snapped.insert(device);
        job.frame.Log(1, "Snap UUID set as-[%s]", dr.snapshotId.c_str());
        job.frame.Log(1, "Snap UUID Metadata updated as-[%s]", dr.snapshotId.c_str());
    }
}

// Snapshot ids an image's DescribeImages answer lists.
std::vector<std::string> ImageSnapshots(const std::string& answer) {
    std::vector<std::string> ids;
    pugi::xml_document doc;
    if (!doc.load_string(answer.c_str())) return ids;
    for (pugi::xpath_node id : doc.select_nodes(
             "./DescribeImagesResponse/imagesSet/item/blockDeviceMapping/item/ebs/snapshotId")) {
        const std::string text = id.node().text().get();
        if (!text.empty()) ids.push_back(text);
    }
    return ids;
}

// An image that failed or was given up on is deregistered and the snapshots it made are
// deleted: nothing else would ever remove them. `answer` is its last DescribeImages answer.
void DropImage(SnapJob& job, ObjectRequestInfo& r, const std::string& answer) {
    AmazonAPIBase& client = job.frame.Client();
    client.DeregisterImage(r);
    for (const std::string& id : ImageSnapshots(answer)) {
        ObjectRequestInfo snapshot = r;
        snapshot.snapshotId = id;
        DropSnapshot(job, snapshot, "it belongs to the failed image [" + r.imageId + "]");
    }
}

// One look at an image in flight. Returns true when the instance is finished.
bool CheckImage(SnapJob& job, const std::string& instanceId, InstanceImage& image,
                const std::vector<std::string>& describeFailures, ObjectRequestFlagMap& devices,
                std::set<SnapInfo*>& snapped) {
    ExportFrame& frame = job.frame;
    AmazonAPIBase& client = frame.Client();
    ObjectRequestInfo& r = image.request;
    frame.PointClient(r.sourceRegion);
    for (const std::string& failing : describeFailures) {
        if (failing != instanceId) continue;
        bool gone = client.DeregisterImage(r).Success();
        frame.Log(1,
                  gone ? "Deleted ami: [%s] for instance: [%s] to induce an error"
                       : "Failed to delete ami: [%s] for instance: [%s] to induce an error",
                  r.imageId.c_str(), instanceId.c_str());
    }
    r.resultState = RESULT_STATE_NONE;
    CNuError err = client.DescribeAMI(r);
    const std::string answer = r.response;
    SnapInfo* device = r.device;
    if (err.Success() && r.resultState == RESULT_STATE_IN_PROGRESS) {
        if (!image.wait.Spent()) return false;
        const std::string message =
            image.wait.Message("image [" + r.imageId + "] of instance [" + instanceId + "]",
                               AmazonCommonUtils::WaitStateOf(r));
        DropImage(job, r, answer);
        if (device) job.Mark(device, message);
        return true;
    }
    if (err.IsError()) {
        DropImage(job, r, answer);
        if (device)
            job.Mark(device,
                     "Error in Describing AMI [" + r.imageId + "], vol[" + r.sourceId + "]");
        return true;
    }
    if (r.resultState == RESULT_STATE_NONE) {
        client.DeregisterImage(r);
        if (device) {
            job.Mark(device, "Error: AMI with given name doesnt exist for amazon account. AMI [" +
                                 r.imageId + "], vol[" + r.sourceId + "]");
        }
        return true;
    }
    frame.Log(1, " AMI [%s] [%s] creation completed.", r.imageId.c_str(), instanceId.c_str());
    job.Pause();
    AmazonSnapMetaMap snaps;
    err = client.DescribeAMIAndMapSnapsToVolumes(r, snaps);
    if (err.IsError()) {
        DropImage(job, r, answer);
        if (device) {
            job.Mark(device, "Error while Describing AMI to map snapshots AMI[" + r.imageId +
                                 "], vol[" + r.sourceId + "]");
        }
        return true;
    }
    // The image was only the means to consistent snapshots.
    err = client.DeregisterImage(r);
    if (err.IsError() && device)
        job.Mark(device, "DeregisterImage failed - Err[" + err.AsString() + "]");
    DeleteUnwantedRootSnapshot(job, image, snaps, devices);
    ClaimImageSnapshots(job, snaps, devices, snapped);
    return true;
}

// The pause of a pass over the images in flight, and their describes asked for together
// (images whose describe is to fail on purpose are left to ask for themselves, after their
// deregistration).
void ShareImageDescribes(SnapJob& job, std::map<std::string, InstanceImage>& images,
                         const std::vector<std::string>& describeFailures) {
    job.Pause();
    std::vector<ObjectRequestInfo*> inFlight;
    for (auto& [instanceId, image] : images) {
        if (!image.started || image.finished) continue;
        if (std::find(describeFailures.begin(), describeFailures.end(), instanceId) !=
            describeFailures.end()) {
            continue;
        }
        inFlight.push_back(&image.request);
    }
    AmazonPolling::ShareDescribes(
        job.frame.Client(), AmazonEngineDefines::AMAZON_OP_DESCRIBE_IMAGE, inFlight,
        [](const ObjectRequestInfo& r) { return r.sourceRegion; },
        [&job](AmazonAPIBase&, const ObjectRequestInfo& r) {
            job.frame.PointClient(r.sourceRegion);
        });
}

void RunInstancePath(SnapJob& job) {
    ExportFrame& frame = job.frame;
    std::vector<std::string> describeFailures;
    LogInducedErrors(job, describeFailures);

    EC2InstanceEBSVolumeMap instanceDevices;
    std::map<std::string, InstanceImage> images;  // by instance id
    ObjectRequestFlagMap devices;
    for (int i = 0; i < frame.Count(); ++i) {
        SnapInfo* device = frame.Device(i);
        ObjectRequestInfo r = frame.NewRequest(device);
        job.TakeUp(device);
        const std::string sourceDevice = frame.ReadSourceDevice(device, 0);
        frame.Log(1, "Source device[%d] name [%s] appTypeId [%d].", i, sourceDevice.c_str(),
                  job.appType);
        SnapshotJobSteps::SplitIntoRequest(sourceDevice, r);
        TakeTransient(r, SnapshotJobSteps::ReadTransientMetadata(frame, device, sourceDevice));
        instanceDevices.emplace(r.sourceInstanceId, r.attachDevice);
        if (images.find(r.sourceInstanceId) == images.end()) {
            images[r.sourceInstanceId].request = r;
        }
        devices.emplace(device->GetSnapFlagsEx(), r);
    }

    std::set<SnapInfo*> snapped;
    size_t finished = 0;
    int inFlight = 0;
    auto next = images.begin();
    while (finished < images.size()) {
        for (; inFlight < job.limit && next != images.end(); ++next) {
            InstanceImage& image = next->second;
            frame.PointClient(image.request.sourceRegion);
            CNuError err = frame.Client().CallAMICreateWithDeleteAndRetry(
                image.request, instanceDevices, image.volumes);
            if (err.Success()) {
                image.started = true;
                image.wait = AmazonCommonUtils::WaitBudget();
                ++inFlight;
                NUSLEEP(kPauseMs);
                continue;
            }
            job.Mark(image.request.device, "CreateImage failed - Err[" + err.AsString() + "]");
            image.request.device = nullptr;
            image.finished = true;
            ++finished;
        }
        // One pause for all the images in flight, then one describe of them per region.
        if (inFlight > 0) ShareImageDescribes(job, images, describeFailures);
        for (auto& [instanceId, image] : images) {
            if (inFlight == 0) break;
            if (!image.started || image.finished) continue;
            if (!CheckImage(job, instanceId, image, describeFailures, devices, snapped)) continue;
            image.request.imageId.clear();
            image.finished = true;
            ++finished;
            --inFlight;
        }
        frame.Client().DropPrefetched();
    }

    // A device whose snapshot was not taken says why, whichever step of its instance failed.
    for (auto& entry : devices) {
        const ObjectRequestInfo& dr = entry.second;
        if (snapped.count(dr.device) || job.reported.count(dr.device)) continue;
        job.Mark(dr.device, "No snapshot of volume [" + dr.sourceId +
                                "] was taken: the image of "
                                "instance [" +
                                dr.sourceInstanceId + "] failed or did not hold it");
    }
    // Only snapshots that were taken can be re-encrypted.
    for (auto& entry : devices) {
        if (!snapped.count(entry.second.device))
            entry.second.transMeta.useTargetEncryptionKey = false;
    }
    // Each failed copy has failed its device: it no longer counts as a success.
    int encrypted = 0;
    CNuError err = AmazonCommonUtils::CopySnapShotAndEncrypt(devices, frame.ArrayInfo(), encrypted);
    if (err.IsError())
        frame.Log(2, "Copy of default encrypted snapshots to custom encrypted failed.");
    for (auto& entry : devices) {
        SnapInfo* device = entry.second.device;
        if (device && snapped.count(device) && device->GetStatus() == SNAP_STATUS_SNAP_FAILED) {
            job.reported.insert(device);
        }
    }
    frame.AddSuccesses(std::min(encrypted, 0));
}

}  // namespace

ResultCode RunSnapDevices(const ExportSpec& spec, SnapInfo** devices, int16_t count,
                          ZROSUtil* util) {
    ExportFrame frame(spec, devices, count, util);
    int64_t flags = 0;
    ResultCode routed = RESULT_FAILURE;
    if (frame.RouteToFlow(FlowOp::Snap, flags, routed)) return routed;
    frame.SetCleanEndPartial("End Snap with partial errors");
    SnapJob job{frame, 0, 0, 0, (flags & SNAP_FLAG_RDS) != 0, 0, {}};
    return frame.Run([&] {
        try {
            frame.OpenEngine(flags, SNAP_STATUS_SNAP_FAILED);
            const std::string limitText =
                AmazonCommonUtils::GetRegKeyValue(AmazonCommonUtils::KEY_SNAP_CREATE_LIMIT);
            const int limitRead = std::atoi(limitText.c_str());
            job.limit = AmazonCommonUtils::GetSnapCreateLimit();
            job.pollSeconds = AmazonCommonUtils::GetPollTimeInSec();
            job.appType = SnapshotJobSteps::ReadAppType(frame, frame.First(), SNAP_ERR_SNAP,
                                                        SNAP_STATUS_SNAP_FAILED);
            frame.Log(1, "Creating [%d] snaps at a time. [%d] appTypeId[%d]", job.limit, limitRead,
                      job.appType);
            if (job.appType == APP_TYPE_VIRTUAL_SERVER) {
                RunInstancePath(job);
            } else {
                RunDevicePath(job);
            }
        } catch (const ZrException& e) {
            job.MarkNotAttempted(e.getMessage());
            throw;
        }
    });
}
