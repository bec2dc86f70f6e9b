/*
 * Turns one device of a snapshot job's state record into a restore plan. The plan holds the kind
 * of resource, its region, the name to restore it as, the class expected, and a copy of the record
 * set up to restore. RestoreRunId hashes the chosen devices into an id, which RestoreResourceName
 * folds into an identifier. TransientOptions rewrites the job's semicolon-separated key:value
 * options, dropping items of the snapshot job and appending overrides.
 */
#include "tools/restore_test/restore_plan.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <set>

#include "common/records.h"
#include "common/snap_metadata.h"
#include "host/snap_constants.h"
#include "rds/amazon_api_rds.h"

namespace zrsohost {
namespace {

// Names are cut at this length in RestoreResourceName.
constexpr size_t kMaxIdentifier = 63;
// A file-system device: its EBS snapshot is mounted on this machine, the proxy.
constexpr int kAppTypeFileSystem = 33;
// Transient items of the snapshot job that say what was snapped, not how to restore it.
const std::set<std::string> kSnapshotJobItems = {"snapUUID",      "dbClusterName", "instanceType",
                                                 "nameTag",       "description",   "opType",
                                                 "targetInstance"};

// Empty when the device has no text for that value id.
std::string Text(const JobDevice& d, int valueId) {
    auto it = d.texts.find(valueId);
    return it == d.texts.end() ? std::string() : it->second;
}

}  // namespace

const char* RestoreKindName(RestoreKind kind) {
    switch (kind) {
        case RestoreKind::Ebs:
            return "ebs-volume";
        case RestoreKind::DbInstance:
            return "rds-instance";
        case RestoreKind::DbCluster:
            return "aurora-cluster";
        case RestoreKind::Redshift:
            return "redshift-cluster";
        case RestoreKind::DocumentDb:
            return "docdb-cluster";
    }
    return "ebs-volume";
}

// Devices are hashed in the order given, and out-of-range indices are skipped. Each text ends with
// a newline, so "ab","c" and "a","bc" hash differently. The result is the hash as eight lowercase
// hex digits.
std::string RestoreRunId(const Job& job, const std::vector<int>& chosen) {
    // FNV-1a over what tells one test of records from another: each device's jobs, snapshot
    // and snap device.
    uint32_t hash = 2166136261u;
    auto add = [&hash](const std::string& text) {
        for (char c : text + '\n') {
            hash ^= static_cast<unsigned char>(c);
            hash *= 16777619u;
        }
    };
    for (int index : chosen) {
        if (index < 0 || static_cast<size_t>(index) >= job.devices.size()) continue;
        const JobDevice& d = job.devices[static_cast<size_t>(index)];
        for (const auto& [id, value] : d.ints) {
            add(std::to_string(id) + "=" + std::to_string(value));
        }
        add(d.sourceDevice.value_or(""));
        add(d.snapUUID.value_or(""));
        add(d.snapDevice.value_or(""));
    }
    char text[9];
    std::snprintf(text, sizeof(text), "%08x", hash);
    return text;
}

// Keeps letters and digits in lowercase and turns every other run of characters into one '-', with
// none leading or trailing; e.g. a source "My__DB." ends as "my-db". The name is cut at 63
// characters before trailing dashes are dropped.
std::string RestoreResourceName(const std::string& runId, const std::string& source) {
    std::string raw = std::string(RESTORE_TEST_NAME_PREFIX) + runId + "-" + source;
    std::string name;
    for (char c : raw) {
        const unsigned char u = static_cast<unsigned char>(c);
        char out = std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '-';
        if (out == '-' && (name.empty() || name.back() == '-')) continue;
        name += out;
        if (name.size() == kMaxIdentifier) break;
    }
    while (!name.empty() && name.back() == '-') name.pop_back();
    return name;
}

// Items without a colon, empty ones included, are dropped. E.g. "a:1;targetRegion:x;;b" with
// {{"targetRegion","y"}} becomes "a:1;targetRegion:y;".
std::string TransientOptions(const std::string& base,
                             const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::set<std::string> replaced;
    for (const auto& o : overrides) replaced.insert(o.first);
    std::string text;
    size_t start = 0;
    while (start < base.size()) {
        size_t end = base.find(';', start);
        if (end == std::string::npos) end = base.size();
        const std::string item = base.substr(start, end - start);
        start = end + 1;
        const size_t colon = item.find(':');
        if (colon == std::string::npos) continue;
        std::string key = item.substr(0, colon);
        // clusterTargetAvailibilityZone0, 1, ... are one option.
        const bool keep = !replaced.count(key) && !kSnapshotJobItems.count(key);
        if (keep) text += item + ";";
    }
    for (const auto& o : overrides) text += o.first + ":" + o.second + ";";
    return text;
}

RestorePlan PlanRestore(int index, const JobDevice& device, const std::string& runId) {
    RestorePlan plan;
    plan.index = index;
    plan.device = device.sourceDevice.value_or("");
    plan.snapshot = device.snapUUID.value_or("");
    // The copy has its snap device, status, error and failure kind cleared, so it carries no
    // result of the snapshot job.
    plan.record = device;
    JobDevice& r = plan.record;
    r.snapDevice.reset();
    r.status = 0;
    r.errorCode = 0;
    r.errorMessage.clear();
    r.failureKind = 0;

    const std::string metaText = Text(device, ZRSO::GET_VALUE_SNAP_METADATA);
    AmazonSnapMetaInfo meta;
    // A plan with problem set has no kind-specific fields, and its record stays as cleared above.
    if (plan.snapshot.empty() || metaText.empty() ||
        !AmazonCommonUtils::ParseSnapMetaData(metaText, meta)) {
        plan.problem =
            "the state file holds no snapshot for this device (no snapUUID or "
            "snapMetadata a snapshot job left)";
        return plan;
    }
    const std::string transient = Text(device, ZRSO::GET_VALUE_TRANSIENT_METADATA);
    AmazonSnapTransMetaInfo options;
    // The options are parsed after the snapshot job's items are stripped. A region in these
    // options wins over the one in the snapshot metadata.
    AmazonCommonUtils::ParseTransientSnapMetaData(TransientOptions(transient, {}), options);
    plan.region = options.targetRegion.empty() ? meta.targetRegion : options.targetRegion;

    const int64_t flags = device.snapFlags;
    // The last path part of the source device, or the whole string when it has no '/'.
    std::string sourceName = plan.device.substr(plan.device.rfind('/') + 1);
    if (flags & (ZRSO::SNAP_FLAG_REDSHIFT | ZRSO::SNAP_FLAG_DOCUMENTDB | ZRSO::SNAP_FLAG_RDS)) {
        // If both flags are set, Redshift wins over DocumentDB. Plain RDS counts as a cluster only
        // when the metadata's instance type says so.
        plan.kind = (flags & ZRSO::SNAP_FLAG_REDSHIFT)               ? RestoreKind::Redshift
                    : (flags & ZRSO::SNAP_FLAG_DOCUMENTDB)           ? RestoreKind::DocumentDb
                    : meta.instanceType == RDS_INSTANCE_TYPE_CLUSTER ? RestoreKind::DbCluster
                                                                     : RestoreKind::DbInstance;
        plan.name = RestoreResourceName(runId, sourceName);
        // A target class given in the options is expected in place of the source's class.
        plan.expectedClass = options.targetDBInstanceClass.empty() ? meta.dbInstanceClass
                                                                   : options.targetDBInstanceClass;
        // The mount waits for the restored DB or cluster (opType 2; DocumentDB: also for its
        // instances) and names it for the test.
        r.texts[ZRSO::GET_VALUE_TRANSIENT_METADATA] = TransientOptions(
            transient,
            {{"targetInstance", plan.name}, {"targetRegion", plan.region}, {"opType", "2"}});
    } else {
        plan.kind = RestoreKind::Ebs;
        // Attached to this machine (the proxy) to be read, whatever the job restored to.
        r.ints[ZRSO::GET_VALUE_APP_TYPE] = kAppTypeFileSystem;
        r.texts.erase(ZRSO::GET_VALUE_TRANSIENT_METADATA);
    }
    return plan;
}

}  // namespace zrsohost
