#pragma once
// Removal of the Redshift and DocumentDB clusters a restore test restored. Their unmount
// keeps what a mount restored (the host's flows rely on that), so the test removes them
// itself, through the plug-in's cluster client: a Redshift cluster by DeleteCluster without
// a final snapshot; a DocumentDB cluster's instances first, then the cluster without a final
// snapshot. Only a cluster this run restored is removed; the snapshot is never touched.

#include <string>
#include <vector>

#include "common/records.h"
#include "tools/restore_test/restore_checks.h"

namespace ZRSO {
class SnapInfo;
}

namespace zrsohost {

// What AWS says of the cluster plan.name.
struct ClusterFound {
    bool exists = false;
    bool known = false;  // AWS answered (exists or not); false: the describe failed
    std::string status;
    std::string restoreTestTag;          // the value of its restore-test tag; empty without one
    bool tagged = false;                 // it carries the restore-test tag (whatever its value)
    std::vector<std::string> instances;  // DocumentDB: the cluster's instances
    std::string problem;                 // why `known` is false
};

ClusterFound FindCluster(AwsReads& aws, const RestorePlan& plan);

// Whether `found` is this run's to remove. It must carry the run's restore-test tag. A
// Redshift restore takes no tags (they are added once the cluster exists), so a Redshift
// cluster without any restore-test tag counts as this run's when it was not there before
// this run restored it (`absentBefore`): its name holds the run's id.
bool OwnedByRun(const ClusterFound& found, const RestorePlan& plan, const std::string& runId,
                bool absentBefore, std::string& why);

// Deletes the restored cluster plan.name (a DocumentDB one's instances first, each awaited
// until gone) with the credentials of `array`, the client's lines logged on `logger`; then
// waits up to `maxSeconds` until it is gone. The "removed" check.
RestoreCheck RemoveRestoredCluster(AwsReads& aws, const AmazonArrayInfo& array,
                                   ZRSO::SnapInfo* logger, const RestorePlan& plan,
                                   const ClusterFound& found, int maxSeconds, int pollSeconds);

}  // namespace zrsohost
