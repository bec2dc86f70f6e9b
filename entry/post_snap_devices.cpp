// zrso_postSnapDevices for EBS volumes: every snapshot of the job is awaited, then the
// snapshots that the multi-volume calls made of volumes nobody asked for are deleted.
// Redshift and DocumentDB clusters go to their flows, which await the snapshots not awaited
// at creation; RDS resources and whole-instance volumes have nothing left to do here.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/poll_passes.h"
#include "common/array_settings.h"
#include "common/device_utils.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "copies/cross_account_copy.h"
#include "entry/snapshot_jobs.h"
#include "host/snap_constants.h"

using namespace ZRSO;

namespace {

// Kinds whose snapshots were complete when snapshot creation returned. A cluster snapshot is
// no EBS snapshot: looking it up through EC2 could only fail.
constexpr int64_t kNothingToAwait = SNAP_FLAG_RDS | SNAP_FLAG_REDSHIFT | SNAP_FLAG_DOCUMENTDB;

// Pieces of the cleanup list, empty ones skipped; the first piece of a snapshot id stays.
std::map<std::string, AmazonSnapMetaInfo> ParseCleanupList(const std::string& text) {
    std::map<std::string, AmazonSnapMetaInfo> snaps;
    const std::string separator = AmazonCommonUtils::CLEANUP_SEPARATOR;
    size_t start = 0;
    while (start <= text.size()) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) at = text.size();
        const std::string piece = text.substr(start, at - start);
        start = at + separator.size();
        if (piece.empty()) continue;
        AmazonSnapMetaInfo meta;
        AmazonCommonUtils::ParseSnapMetaData(piece, meta);
        // A piece without a snapshot id names nothing that could be deleted.
        if (meta.snapUUID.empty()) continue;
        snaps.emplace(meta.snapUUID, meta);
    }
    return snaps;
}

// The devices' snapshots are waited for together: one pause per pass, one describe per
// region and pass; then each device is reported in order.
void AwaitDevices(ExportFrame& frame, std::vector<ObjectRequestInfo>& waitList) {
    std::vector<AmazonPolling::SnapshotWait> waits;
    for (ObjectRequestInfo& r : waitList) {
        AmazonPolling::SnapshotWait wait;
        wait.request = &r;
        wait.client = &frame.Client();
        waits.push_back(wait);
    }
    AmazonPolling::AwaitSnapshots(waits, AmazonCommonUtils::GetPollTimeInSec(),
                                  [&frame](AmazonAPIBase&, const ObjectRequestInfo& r) {
                                      frame.PointClient(r.targetRegion);
                                  });
    size_t waited = 0;
    for (ObjectRequestInfo& r : waitList) {
        const CNuError err = waits[waited++].result;
        if (err.Success() && r.resultState == RESULT_STATE_READY) {
            frame.Log(1, " Snap [%s] [%s] creation completed.", r.snapshotId.c_str(),
                      r.sourceId.c_str());
        }
        SnapInfo* device = r.device;
        std::string message;
        if (AmazonCommonUtils::IsWaitBudgetSpent(err)) {
            message = err.Message();
        } else if (err.IsError()) {
            message = "Error in Verifying Amazon SnapShot Snap[" + r.snapshotId + "], vol[" +
                      r.sourceId + "]";
        } else if (r.resultState == RESULT_STATE_NONE) {
            message = "Error: Snapshot with given name doesnt exist for amazon account. Snap [" +
                      r.snapshotId + "], vol[" + r.sourceId + "]";
        }
        if (!message.empty()) {
            AmazonCommonUtils::SetError(device, SNAP_ERR_SNAP, frame.Tag().c_str(),
                                        message.c_str());
            device->SetStatus(SNAP_STATUS_SNAP_FAILED);
            continue;
        }
        device->SetStatus(SNAP_STATUS_SNAPPED);
        frame.CountSuccess();
    }
}

// Deletes the unwanted snapshots of the list. A snapshot that a device of this job holds is
// never one of them, whatever the list says. A failed deletion is the job's, not the last
// device's (whose own snapshot is good): the device carries the message, the result is
// partial.
void CleanUp(ExportFrame& frame, int64_t flags, SnapInfo* last, const std::set<std::string>& held) {
    std::string text;
    if (!frame.First()->GetSnapValueString(GET_VALUE_CLEANUP_METADATA, text)) return;
    frame.Log(1, "Snap cleanup Metadata [%s]", text.c_str());
    std::map<std::string, AmazonSnapMetaInfo> snaps = ParseCleanupList(text);
    for (auto it = snaps.begin(); it != snaps.end();) {
        if (!held.count(it->first)) {
            ++it;
            continue;
        }
        frame.Log(2, "Snapshot [%s] of the cleanup list is kept: a device of the job holds it",
                  it->first.c_str());
        it = snaps.erase(it);
    }
    frame.Log(1, "Clean up to be done for [%d]", static_cast<int>(snaps.size()));
    if (snaps.empty()) return;
    if (!AmazonCommonUtils::DeleteUnusedSnapshots(frame.First(), snaps, flags, frame.ArrayInfo())) {
        AmazonCommonUtils::SetError(last, SNAP_ERR_SNAP, frame.Tag().c_str(),
                                    "Failed to delete un-used snapshots created as part of "
                                    "instance level crash consistent snapshots.");
        frame.MarkIncomplete();
    }
}

void PostSnap(ExportFrame& frame, int64_t flags) {
    SnapInfo* first = frame.First();
    // An EBS client whatever the flags say: RDS runs have returned before it is used.
    frame.OpenEngine(flags, SNAP_STATUS_SNAP_FAILED);
    const int appType =
        SnapshotJobSteps::ReadAppType(frame, first, SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED);
    if (appType == APP_TYPE_VIRTUAL_SERVER || (flags & kNothingToAwait) != 0) {
        for (int i = 0; i < frame.Count(); ++i) frame.CountSuccess();
        return;
    }

    std::vector<ObjectRequestInfo> waitList;
    std::vector<ObjectRequestInfo> unparsed;  // checked in the region of the job's volumes
    std::set<std::string> held;               // snapshot ids the job's devices hold
    std::string jobRegion;
    SnapInfo* last = first;
    for (int i = 0; i < frame.Count(); ++i) {
        SnapInfo* device = frame.Device(i);
        last = device;
        ObjectRequestInfo r = frame.NewRequest(device);
        device->SetStatus(SNAP_STATUS_SNAP_FAILED);
        std::string sourceDevice;
        if (!device->GetSourceDeviceString(sourceDevice)) {
            frame.Fail(device, SNAP_ERR_SOURCE_DEVICE, 0, "Unable to get source device name.");
        }
        frame.Log(1, "Source device[%d] name [%s] appTypeId [%d].", i, sourceDevice.c_str(),
                  appType);
        if (!device->GetSnapUUIDString(r.snapshotId)) {
            frame.Fail(device, SNAP_ERR_SNAP, 0, "Unable to get default snapshot UUID.");
        }
        frame.Log(1, "Monitor snap [%s].", r.snapshotId.c_str());
        std::string text;
        if (!device->GetSnapValueString(GET_VALUE_SNAP_METADATA, text)) {
            frame.Fail(device, SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED,
                       "Get snapshot metadata for snapshot failed");
        }
        frame.Log(1, "Metadata [%s]", text.c_str());
        held.insert(r.snapshotId);
        AmazonSnapMetaInfo meta;
        const bool parsed = AmazonCommonUtils::ParseSnapMetaData(text, meta);
        if (parsed) {
            r.sourceRegion = r.targetRegion = meta.sourceRegion;
            r.sourceId = r.targetId = meta.sourceInstance;
            r.attachDevice = meta.sourceSDDevice;
            r.sourceInstanceId = meta.sourceEC2Instance;
            held.insert(meta.snapUUID);
            if (jobRegion.empty()) jobRegion = meta.sourceRegion;
        } else {
            frame.Log(1, " Error in parsing metadata");
        }
        frame.PointClient(r.sourceRegion);
        // A snapshot is reported snapped only once it was seen complete: one whose metadata
        // does not parse is looked for in the region of the job's other volumes.
        (parsed ? waitList : unparsed).push_back(r);
    }
    for (ObjectRequestInfo& r : unparsed) {
        if (jobRegion.empty()) {
            AmazonCommonUtils::SetError(
                r.device, SNAP_ERR_SNAP, frame.Tag().c_str(),
                ("Failed to parse Snap Metadata for snapshot [" + r.snapshotId +
                 "]: its region is unknown, it cannot be checked")
                    .c_str());
            continue;
        }
        r.sourceRegion = r.targetRegion = jobRegion;
        waitList.push_back(r);
    }
    AwaitDevices(frame, waitList);
    CleanUp(frame, flags, last, held);
}

}  // namespace

ResultCode RunPostSnapDevices(const ExportSpec& spec, SnapInfo** devices, int16_t count,
                              ZROSUtil* util) {
    ExportFrame frame(spec, devices, count, util);
    int64_t flags = 0;
    ResultCode routed = RESULT_FAILURE;
    // Cluster snapshots of jobs that did not wait are awaited by their own flow.
    if (frame.RouteToFlow(FlowOp::PostSnap, flags, routed)) return routed;
    flags = devices[0]->GetSnapFlagsEx();
    if ((flags & kNothingToAwait) == 0) flags = SNAP_FLAG_EBS;
    return frame.Run([&] { PostSnap(frame, flags); });
}
