#pragma once
// What a restore test restores for one device of a state file: the kind of resource, where,
// under which name, the device record handed to the mount, and what the checks expect.

#include <string>
#include <vector>

#include "tools/job_file.h"

namespace zrsohost {

enum class RestoreKind { Ebs, DbInstance, DbCluster, Redshift, DocumentDb };

// "ebs-volume", "rds-instance", "aurora-cluster", "redshift-cluster", "docdb-cluster": the
// type the hook is told.
const char* RestoreKindName(RestoreKind kind);

struct RestorePlan {
    int index = 0;         // of the device in the state file
    std::string device;    // the source device as the job names it
    std::string snapshot;  // the snapshot under test
    std::string region;    // where the restore lands
    RestoreKind kind = RestoreKind::Ebs;
    std::string name;           // the restored DB or cluster's identifier (not for EBS)
    std::string expectedClass;  // DB instance class asked for; empty: not checked
    JobDevice record;           // the record the mount is called with
    std::string problem;        // why the device cannot be tested; empty when it can
};

// The run id of a restore test of the devices `chosen` of `job`: 8 lower-case hex digits,
// the same each time the same records are tested. A run killed half-way leaves scratch
// resources named and tagged with it; the same test run again finds them under those names
// and takes them over (or removes them) instead of restoring a second set beside them.
std::string RestoreRunId(const Job& job, const std::vector<int>& chosen);

// The identifier of a restored DB or cluster: RESTORE_TEST_NAME_PREFIX, the run id, then as
// much of `source` as fits, cut to what RDS, Redshift and DocumentDB all accept (letters,
// digits and single hyphens, starting with a letter, at most 63 characters).
std::string RestoreResourceName(const std::string& runId, const std::string& source);

// The restore of `device` (index `index` of the state file) for run `runId`: its restore
// options (zone, class, subnet group, key, ...) are kept from the device's transient
// options; the name and the wait are the test's own.
RestorePlan PlanRestore(int index, const JobDevice& device, const std::string& runId);

// The transient options the mount gets: `base`'s restore options with the items of
// `overrides` in place of the same keys (and the snapshot job's own items dropped).
std::string TransientOptions(const std::string& base,
                             const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace zrsohost
