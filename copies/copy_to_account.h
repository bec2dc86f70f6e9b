#pragma once
// The copy a mount makes before restoring a snapshot in another account: the snapshot lies in
// the account the call runs under (the request's homeArrayInfo) and is shared with, and copied
// into, the account of the restore array, where the restore then reads the copy.

#include <cstdint>

#include "common/records.h"
#include "host/nu_error.h"

namespace AmazonCommonUtils {

// Shares the request's snapshot (and its KMS key) with the restore array's account, copies it
// there (or adopts an earlier copy found by name) and waits for the copy; the home snapshot is
// unshared again once the copy exists or failed. On success the request names the copy
// (`snapshotId`; the original in `sourceSnapshotId`), its `arrayInfo` is the restore array and
// `copyOptions.copyState` is 2; `copyOptions.madeCopyId` and `madeCopyAccountId` name the copy
// when this call made it (empty for an adopted one). When both arrays reach the same account
// nothing is copied: `copyRequired` is cleared and the request still names the original.
// Failures are reported into the request's device; `copyState` is then 5. Its transient
// options are as they were on entry.
CNuError CopySnapshotToAccount(ObjectRequestInfo& request, const AmazonArrayInfo& restoreArray,
                               int64_t flags);

}  // namespace AmazonCommonUtils
