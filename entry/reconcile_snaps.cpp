// Reconcile: tells the host which snapshots were deleted outside the system (status 24).
// Nothing is deleted. Mixed arrays as in deletion: the flows first, then every other device
// with its own array settings and client.

#include <string>

#include "common/device_utils.h"
#include "common/snap_metadata.h"
#include "entry/record_reads.h"
#include "entry/restore_operations.h"
#include "entry/retention_flows.h"
#include "host/snap_constants.h"
#include "host/zr_exception.h"

namespace {

using namespace ZRSO;

class ReconcileRun {
  public:
    explicit ReconcileRun(ExportFrame& frame) : frame_(frame) {}

    // Snapshots whose existence could not be checked (the service call failed).
    int Unchecked() const { return unchecked_; }

    void Run() {
        frame_.Log(1, "Beginning Amazon SnapEngine");
        for (int i = 0; i < frame_.Count(); ++i) {
            SnapInfo* device = frame_.Device(i);
            if (!IsClusterFlowDevice(device)) Reconcile(i, device);
        }
    }

  private:
    void Reconcile(int i, SnapInfo* device) {
        AmazonArrayInfo array;
        std::string errorText;
        if (!ReadDeviceArrayInfo(frame_, device, array, errorText)) {
            frame_.Fail(device, SNAP_ERR_ARRAY_INFO, 0,
                        "GetAmazonArrayInfo failed - Err[" + errorText + "]");
        }
        ObjectRequestInfo r;
        r.arrayInfo = array;
        r.device = device;
        std::string source;
        ReadSourceDevice(frame_, i, device, r, source);

        std::string text;
        if (!RecordReads::ReadValueBuffer(device, GET_VALUE_SNAP_METADATA, text)) {
            frame_.Log(1, "Unable to get Snap UUID Metadata for device[%s] - Err[%s]",
                       source.c_str(), text.c_str());
            // Metadata the host holds but cannot hand over names a snapshot nobody checked.
            std::string stored;
            if (device->GetValueString(GET_VALUE_SNAP_METADATA, stored) && !stored.empty())
                ++unchecked_;
            return;
        }
        if (text.empty()) {
            frame_.Log(1, "SnapUUID metadata is empty.");
            return;
        }
        AmazonSnapMetaInfo meta;
        if (!AmazonCommonUtils::ParseSnapMetaData(text, meta)) {
            frame_.Log(1, "Unable to parse Snap Metadata[%s] for device[%s]", text.c_str(),
                       source.c_str());
            return;
        }

        const bool rds = RecordReads::IsRDS(device->GetSnapFlagsEx());
        auto client =
            RecordReads::NewClient(rds ? SNAP_FLAG_RDS : SNAP_FLAG_EBS, array, frame_.First());
        if (!client) {
            frame_.Fail(frame_.First(), SNAP_ERR_RECONCILE, 0, "Unable to get amazon API object.");
        }
        if (!rds) r.sourceId = meta.sourceInstance;
        r.sourceRegion = meta.targetRegion;
        r.transMeta.instanceType = meta.instanceType;
        r.transMeta.dbClusterName = meta.dbClusterName;
        client->SetServiceRegion(meta.targetRegion);

        if (!RecordReads::ReadSnapUUID(device, r.snapshotId)) {
            frame_.Log(1, "Unable to get snapshot UUID for device [%s]", r.sourceId.c_str());
            return;
        }
        CNuError err = client->ReconcileAmazonDeviceSnapshot(r);
        if (err.IsError()) {
            ++unchecked_;
            frame_.Log(1,
                       "Error in calling ReconcileAmazonDeviceSnapshot with inputs Snap[%s], "
                       "vol[%s]",
                       r.snapshotId.c_str(), r.sourceId.c_str());
        } else if (r.resultState == RESULT_STATE_NONE) {
            frame_.CountSuccess();
            device->SetStatus(SNAP_STATUS_EXTERNALLY_DELETED);
            frame_.Log(1, "Snap [%s] does not exist on the account.. marking Externally deleted.",
                       r.snapshotId.c_str());
        }
    }

    ExportFrame& frame_;
    int unchecked_ = 0;
};

}  // namespace

// Reconcile's result says whether the host must act: 0 when every snapshot still exists, 2
// when at least one vanished, 1 when the run itself failed. A run in which some snapshot could
// not be checked and none was found missing is a failure too: reporting 0 would tell the host
// that every snapshot was seen to exist when AWS could not be asked.
ZRSO::ResultCode RunReconcileSnaps(ExportFrame& frame) {
    int failedFlows = 0;
    frame.AddSuccesses(RunRetentionFlows(frame, RetentionOp::Reconcile, &failedFlows));
    ReconcileRun run(frame);
    try {
        run.Run();
    } catch (const ZrException& e) {
        frame.Log(1, "End with errors [%s][%d][%s]", e.getFileName().c_str(), e.getLineNum(),
                  e.getMessage().c_str());
        return RESULT_FAILURE;
    } catch (...) {
        frame.Log(1, "End with unhandled exception");
        return RESULT_FAILURE;
    }
    if (frame.Successes() == 0 && (run.Unchecked() > 0 || failedFlows > 0)) {
        frame.Log(1, "End Reconcile with errors. Snapshots not checked [%d]", run.Unchecked());
        return RESULT_FAILURE;
    }
    if (frame.Successes() == 0) {
        frame.Log(1, "End Reconcile success");
        return RESULT_SUCCESS;
    }
    frame.Log(1, "End Reconcile with partial errors");
    return RESULT_PARTIAL;
}
