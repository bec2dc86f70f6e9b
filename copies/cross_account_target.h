#pragma once
// Remote copies kept in another AWS account: whether the copy needs an intermediate copy in the
// owning account first, which account (and credentials) the protected entity names as the
// target, and the batched share-and-copy into that account.
//
// Each function creates the clients it needs and destroys them before it returns; it runs on
// the caller's thread and blocks while copies are polled.

#include <cstdint>

#include "common/records.h"
#include "host/nu_error.h"
#include "host/snap_info.h"

namespace AmazonCommonUtils {

// True when a copy must be made in the owning account: always for an ordinary (not full)
// copy; for a full copy only when the snapshot cannot be shared as it is (an RDS snapshot in
// another region, or one encrypted with the AWS-managed default key). Sets
// copyOptions.copyRequired for full copies.
bool IsSnapCopyRequiredForFullCopy(ObjectRequestInfo& request, const AmazonArrayInfo& array,
                                   int64_t flags);

// Reads the protected entity's cross-account settings. -1 when neither sharing nor a full
// copy is configured; 0 when a target was found: copyOptions (fullCopy, shareEnabled,
// targetAccountId) and targetArrayInfo (keys or role ARN, account id, host id) are filled.
// A target that cannot be used is reported into `record` (60001) and raises ZrException.
int GetTargetCopyAccountId(ObjectRequestInfo& request, const int& entityId, int64_t flags,
                           ZRSO::SnapInfo* record);

// Copies every full cross-account request of `requests` (copyState 0) into its target account,
// in batches of "sSNAPCOPYLIMITMAX": share (and grant the KMS keys), copy on the receiver's
// side, wait, hand the copy to the device record, share it back, remove the intermediate copy
// and unshare. Each finished copy adds one to `finished`; a failed one is reported into its
// device (60001, failure kind 4) and never stops the rest.
CNuError CopySnapShotToNewAccount(ObjectRequestFlagMap& requests, const AmazonArrayInfo& ownerArray,
                                  int& finished);

}  // namespace AmazonCommonUtils
