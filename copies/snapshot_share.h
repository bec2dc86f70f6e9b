#pragma once
// Sharing a snapshot with another account for the length of a copy. A share that was there
// before (made by the user, or by the share feature of an earlier job) is the owner's to
// keep: only a share this run added is taken back afterwards.

#include <string>

#include "api/amazon_api_base.h"
#include "host/nu_error.h"

namespace AmazonCommonUtils {

// Shares r.snapshotId with r.copyOptions.targetAccountId through `owner` unless it already
// is. `added` says whether this call added the share (and so whether UnShareSnapshot may
// remove it); when the snapshot's shares cannot be read the share is made but counted as
// found, so nothing the owner may have set is removed.
CNuError ShareForCopy(AmazonAPIBase& owner, ObjectRequestInfo& r, bool& added);

}  // namespace AmazonCommonUtils
