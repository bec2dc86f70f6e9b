#pragma once
// The EBS/RDS bodies of mount, unmount, revert, deletion and reconcile. Each runs after the
// export's argument check (and, for mount and unmount, after the flow routing), on the host's
// thread, reports per device and returns the export's result code.

#include <cstdint>
#include <string>
#include <unordered_set>

#include "api/amazon_api_base.h"
#include "common/records.h"
#include "common/resource_states.h"
#include "entry/export_frame.h"
#include "host/snap_info.h"

// How the status word of a restored RDS resource (the cluster when `cluster`, else the DB
// instance) reads to a wait for it; an empty word (no answer, not found) is for the caller.
ResourceStates::Reading ReadRestoredDb(const std::string& status, bool cluster);

// `flags`: the first device's snapshot flags, as the routing read them.
ZRSO::ResultCode RunMapSnaps(ExportFrame& frame, int64_t flags);
ZRSO::ResultCode RunUnmapSnaps(ExportFrame& frame, int64_t flags);
ZRSO::ResultCode RunRevertSnaps(ExportFrame& frame);
// Deletion and reconcile run the Redshift and DocumentDB flows first themselves.
ZRSO::ResultCode RunDeleteSnaps(ExportFrame& frame);
ZRSO::ResultCode RunReconcileSnaps(ExportFrame& frame);

// The mount's cleanup of the copy CopySnapshotToAccount made in the restoring account: only
// when a copy was made; at most 10 deletes, stopping at the first success or at "not found".
void DeleteIntermediateCopy(ExportFrame& frame, AmazonAPIBase& client, ObjectRequestInfo& r);
