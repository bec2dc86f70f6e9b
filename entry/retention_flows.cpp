#include "entry/retention_flows.h"

#include <vector>

#include "common/array_settings.h"
#include "documentdb/documentdb_flows.h"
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
