#include "copies/snapshot_share.h"

#include "host/ev_debug.h"

namespace AmazonCommonUtils {

namespace {
constexpr const char* kFunction = "AmazonUtils::ShareForCopy";
}  // namespace

CNuError ShareForCopy(AmazonAPIBase& owner, ObjectRequestInfo& r, bool& added) {
    added = false;
    ObjectRequestInfo ask = r;
    ask.resultState = RESULT_STATE_NONE;
    const CNuError read = owner.DescribeSnapshotShares(ask);
    if (read.Success() && ask.resultState == RESULT_STATE_READY) {
        EvDebug::DebugLvl(kFunction, 1, "Snapshot [%s] is already shared with account [%s]",
                          r.snapshotId.c_str(), r.copyOptions.targetAccountId.c_str());
        return CNuError();
    }
    const CNuError err = owner.ShareSnapshot(r);
    if (err.IsError()) return err;
    if (read.IsError()) {
        EvDebug::DebugLvl(kFunction, 1,
                          "Shares of snapshot [%s] unknown [%s]: its share with [%s] is kept",
                          r.snapshotId.c_str(), read.AsString().c_str(),
                          r.copyOptions.targetAccountId.c_str());
        return CNuError();
    }
    added = true;
    return CNuError();
}

}  // namespace AmazonCommonUtils
