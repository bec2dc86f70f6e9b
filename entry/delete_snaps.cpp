// Deletion: the snapshots of the given devices are deleted in AWS. Mixed arrays: the Redshift
// and DocumentDB flows first, then every other device with the settings of its own array and a
// client of its own. A problem with one device does not end the run.

#include <string>

#include "common/array_settings.h"
#include "common/device_utils.h"
#include "common/snap_metadata.h"
#include "entry/record_reads.h"
#include "entry/restore_operations.h"
#include "entry/retention_flows.h"
#include "host/fx_string.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "host/zr_exception.h"

namespace {

using namespace ZRSO;

constexpr unsigned int kPauseAfterDeleteMs = 100;
constexpr const char* kErrorStateMarker = "<status>error</status>";
// Error codes of EC2 and RDS answers.
constexpr const char* kEc2ErrorCodePath = "./Response/Errors/Error/Code";
constexpr const char* kRdsErrorCodePath = "./ErrorResponse/Error/Code";

// True when a refused deletion was refused because the snapshot is gone already
// (InvalidSnapshot.NotFound, DBSnapshotNotFound, DBClusterSnapshotNotFoundFault): what
// deletion wanted.
bool SaysAlreadyGone(const std::string& response) {
    for (const char* path : {kEc2ErrorCodePath, kRdsErrorCodePath}) {
        std::string code;
        AmazonCommonUtils::FindFirstValueFromXML(response, path, code);
        if (code.find("NotFound") != std::string::npos) return true;
    }
    return false;
}

class DeleteRun {
  public:
    explicit DeleteRun(ExportFrame& frame) : frame_(frame) {}

    void Run() {
        RunDeletes(
            frame_, [](SnapInfo* device) { return !IsClusterFlowDevice(device); },
            [this](int i, SnapInfo* device) { return Delete(i, device); });
    }

  private:
    bool Fail(SnapInfo* device, int code, const std::string& message) {
        return FailDelete(frame_, device, code, message);
    }

    // True when the snapshot is gone (the caller sets the status).
    bool Delete(int i, SnapInfo* device) {
        const int64_t flags = device->GetSnapFlagsEx();
        const bool rds = RecordReads::IsRDS(flags);
        AmazonArrayInfo array;
        std::string errorText;
        if (!ReadDeviceArrayInfo(frame_, device, array, errorText)) {
            frame_.Fail(device, SNAP_ERR_ARRAY_INFO, SNAP_STATUS_DELETE_FAILED,
                        "GetAmazonArrayInfo failed - Err[" + errorText + "]");
        }
        auto client =
            RecordReads::NewClient(rds ? SNAP_FLAG_RDS : SNAP_FLAG_EBS, array, frame_.First());
        if (!client) frame_.Fail(device, SNAP_ERR_DELETE, 0, "Unable to get amazon API object.");

        ObjectRequestInfo r;
        r.arrayInfo = array;
        r.device = device;
        AmazonSnapMetaInfo meta;
        const StoredSnapshot stored = ReadSnapshotToDelete(frame_, i, device, r, meta);
        if (stored == StoredSnapshot::Failed) return false;
        if (stored == StoredSnapshot::Nothing) return true;
        if (!rds) {
            r.sourceRegion = meta.sourceRegion;
            r.sourceId = meta.sourceInstance;
        }
        r.transMeta.instanceType = meta.instanceType;
        r.transMeta.dbClusterName = meta.dbClusterName;
        client->SetServiceRegion(meta.targetRegion);

        if (!RecordReads::ReadSnapUUID(device, r.snapshotId)) {
            return Fail(device, SNAP_ERR_DELETE,
                        "Unable to get snapshot UUID for device [" + r.sourceId + "]");
        }

        CNuError err = client->VerifyAmazonSnapShot(r);
        if (err.IsError()) {
            // A snapshot in error state is still deleted; so is any other we cannot describe.
            if (err.AsString().find(kErrorStateMarker) != std::string::npos) {
                frame_.Log(1, "Attempting to delete Snap [%s] in error state.",
                           r.snapshotId.c_str());
            }
        } else if (r.resultState == RESULT_STATE_NONE) {
            frame_.Log(1,
                       "Snap [%s] does not exist on the account.. marking deletion as successful",
                       r.snapshotId.c_str());
            return true;
        } else if (r.resultState == RESULT_STATE_IN_PROGRESS) {
            return Fail(device, SNAP_ERR_DELETE,
                        FXString::Format("Snapshot creation has not finished yet. [%s], vol[%s]",
                                         r.snapshotId.c_str(), r.sourceId.c_str()));
        }

        r.responseOK = 0;
        err = client->DeleteAmazonDeviceSnapshot(r);
        if (err.IsError() && SaysAlreadyGone(r.response)) {
            frame_.Log(1,
                       "Snap [%s] does not exist on the account.. marking deletion as successful",
                       r.snapshotId.c_str());
            return true;
        }
        if (err.IsError()) {
            return Fail(device, SNAP_ERR_DELETE,
                        "Delete Amazon Snapshot failed - Err[" + err.AsString() + "]");
        }
        NUSLEEP(kPauseAfterDeleteMs);
        return true;
    }

    ExportFrame& frame_;
};

}  // namespace

ZRSO::ResultCode RunDeleteSnaps(ExportFrame& frame) {
    frame.AddSuccesses(RunRetentionFlows(frame, RetentionOp::Delete));
    frame.SetCleanEndPartial("End Delete with partial errors");
    return frame.Run([&] { DeleteRun(frame).Run(); });
}
