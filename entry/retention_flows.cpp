#include "entry/retention_flows.h"

#include <vector>

#include "common/array_settings.h"
#include "common/device_utils.h"
#include "common/snap_metadata.h"
#include "documentdb/documentdb_flows.h"
#include "entry/record_reads.h"
#include "host/snap_constants.h"
#include "redshift/redshift_flows.h"

namespace {

struct FlowLines {
    const char* detected;
    const char* success;
    const char* failure;
};

constexpr FlowLines kRedshiftDelete{
    "Amazon Redshift Cluster Devices Detected",
    "Redshift Cluster Snapshots deleted successfully. Number of snapshots deleted : %d",
    "Error Deleting Redshift Cluster Snapshots : %s. Number of snapshots deleted : %d"};
constexpr FlowLines kDocumentDBDelete{
    "Amazon DocumentDB Cluster Devices Detected",
    "DocumentDB Cluster Snapshots deleted successfully. Number of snapshots deleted : %d",
    "Error Deleting DocumentDB Cluster Snapshots : %s. Number of snapshots deleted : %d"};
constexpr FlowLines kRedshiftReconcile{
    "Amazon Redshift Cluster Devices Detected",
    "Redshift Cluster Snapshots reconciled successfully. Number of snapshots deleted externally "
    ": %d",
    "Error Reconciling Redshift Cluster Snapshots : %s. Number of snapshots externally deleted "
    ": %d"};
constexpr FlowLines kDocumentDBReconcile{
    "Amazon DocumentDB Cluster Devices Detected",
    "DocumentDB Cluster Snapshots reconciled successfully. Number of snapshots deleted "
    "externally : %d",
    "Error Reconciling DocumentDB Cluster Snapshots : %s. Number of snapshots externally "
    "deleted : %d"};

}  // namespace

bool IsClusterFlowDevice(ZRSO::SnapInfo* device) {
    return (device->GetSnapFlagsEx() & (ZRSO::SNAP_FLAG_REDSHIFT | ZRSO::SNAP_FLAG_DOCUMENTDB)) !=
           0;
}

int RunRetentionFlows(ExportFrame& frame, RetentionOp op, int* failed) {
    bool redshift = false, documentdb = false;
    for (int i = 0; i < frame.Count(); ++i) {
        const int64_t flags = frame.Device(i)->GetSnapFlagsEx();
        redshift = redshift || (flags & ZRSO::SNAP_FLAG_REDSHIFT) != 0;
        documentdb = documentdb || (flags & ZRSO::SNAP_FLAG_DOCUMENTDB) != 0;
    }
    const bool del = op == RetentionOp::Delete;
    int total = 0;
    for (bool isRedshift : {true, false}) {
        if (isRedshift ? !redshift : !documentdb) continue;
        const FlowLines& lines = isRedshift ? (del ? kRedshiftDelete : kRedshiftReconcile)
                                            : (del ? kDocumentDBDelete : kDocumentDBReconcile);
        frame.Log(1, "%s", lines.detected);
        int completed = 0;
        CNuError err;
        std::vector<ZRSO::SnapInfo*> all;
        for (int i = 0; i < frame.Count(); ++i) all.push_back(frame.Device(i));
        if (isRedshift) {
            err = del ? AmazonRedshift::DeleteSnaps(all.data(), frame.Count(), frame.Util(),
                                                    completed)
                      : AmazonRedshift::ReconcileSnaps(all.data(), frame.Count(), frame.Util(),
                                                       completed);
        } else {
            err = del ? AmazonDocumentDB::DeleteSnaps(all.data(), frame.Count(), frame.Util(),
                                                      completed)
                      : AmazonDocumentDB::ReconcileSnaps(all.data(), frame.Count(), frame.Util(),
                                                         completed);
        }
        if (err.IsError()) {
            if (failed && err.IsNot(PARTIAL_SUCCESS_CODE)) ++*failed;
            frame.Log(2, lines.failure, err.AsString().c_str(), completed);
        } else {
            frame.Log(1, lines.success, completed);
        }
        total += completed;
    }
    return total;
}

bool ReadDeviceArrayInfo(ExportFrame& frame, ZRSO::SnapInfo* device, AmazonArrayInfo& array,
                         std::string& errorText) {
    return AmazonCommonUtils::GetAmazonArrayInfo(device, frame.Util(), array, errorText, 0, "");
}

bool ReadSourceDevice(ExportFrame& frame, int i, ZRSO::SnapInfo* device, ObjectRequestInfo& r,
                      std::string& source) {
    if (!RecordReads::ReadSourceDevice(device, source)) {
        AmazonCommonUtils::SetError(device, ZRSO::SNAP_ERR_SOURCE_DEVICE, frame.Tag().c_str(),
                                    "Unable to get source device name.");
        return false;
    }
    frame.Log(1, "Source device[%d] name [%s].", i, source.c_str());
    AmazonCommonUtils::SplitSourceDeviceName(source, r.sourceRegion, r.sourceId);
    return true;
}

StoredSnapshot ReadSnapshotToDelete(ExportFrame& frame, int i, ZRSO::SnapInfo* device,
                                    ObjectRequestInfo& r, AmazonSnapMetaInfo& meta) {
    std::string source;
    if (!ReadSourceDevice(frame, i, device, r, source)) {
        // A record that cannot name its source is not acted on: going on would report the
        // device deleted while it carries this error.
        device->SetStatus(ZRSO::SNAP_STATUS_DELETE_FAILED);
        return StoredSnapshot::Failed;
    }
    std::string text;
    const bool read = RecordReads::ReadValueBuffer(device, ZRSO::GET_VALUE_SNAP_METADATA, text);
    std::string stored;
    if (!read && device->GetValueString(ZRSO::GET_VALUE_SNAP_METADATA, stored) && !stored.empty()) {
        // Metadata the host's buffer cannot take (too long) is not metadata that is missing:
        // the snapshot it names may well exist.
        FailDelete(frame, device, ZRSO::SNAP_ERR_DELETE,
                   "Failed to read Snap Metadata for device[" + source + "] (" +
                       std::to_string(stored.size()) + " characters)");
        return StoredSnapshot::Failed;
    }
    if (!read || text.empty()) {
        frame.Log(1,
                  "SnapUUID metadata is empty, so no cleanup required on array, marking delete "
                  "as successful");
        device->SetDeviceError(0, "");
        return StoredSnapshot::Nothing;
    }
    if (!AmazonCommonUtils::ParseSnapMetaData(text, meta)) {
        FailDelete(frame, device, ZRSO::SNAP_ERR_DELETE,
                   "Failed to parse Snap Metadata[" + text + "] for device[" + source + "]");
        return StoredSnapshot::Failed;
    }
    return StoredSnapshot::Found;
}

void RunDeletes(ExportFrame& frame, const std::function<bool(ZRSO::SnapInfo*)>& take,
                const std::function<bool(int, ZRSO::SnapInfo*)>& remove) {
    auto markUndeleted = [&] {
        for (int i = 0; i < frame.Count(); ++i) {
            ZRSO::SnapInfo* device = frame.Device(i);
            if (take(device) && device->GetStatus() != ZRSO::SNAP_STATUS_DELETED) {
                device->SetStatus(ZRSO::SNAP_STATUS_DELETE_FAILED);
            }
        }
    };
    frame.Log(1, "Beginning Amazon SnapEngine");
    try {
        for (int i = 0; i < frame.Count(); ++i) {
            ZRSO::SnapInfo* device = frame.Device(i);
            if (!take(device)) continue;
            if (remove(i, device)) {
                device->SetStatus(ZRSO::SNAP_STATUS_DELETED);
                frame.CountSuccess();
            }
        }
    } catch (...) {
        markUndeleted();
        throw;
    }
    markUndeleted();
}

bool FailDelete(ExportFrame& frame, ZRSO::SnapInfo* device, int code, const std::string& message) {
    AmazonCommonUtils::SetError(device, code, frame.Tag().c_str(), message.c_str());
    device->SetStatus(ZRSO::SNAP_STATUS_DELETE_FAILED);
    return false;
}
