// The permissions check of the job's own account: per service and region of its devices, the
// actions the action table names for their kinds. EC2 calls that make or use something are
// dry-run (creates with the marker tag, as the plug-in makes them); destroying and sharing
// calls are simulated on a resource with and without the marker tag; the calls of services
// without a dry run are simulated.

#include <algorithm>
#include <map>

#include "host/snap_constants.h"
#include "tools/doctor/doctor_context.h"
#include "tools/doctor/doctor_permissions.h"
#include "tools/policy/action_table.h"
#include "tools/policy/policy_document.h"

namespace zrsohost {
namespace {

// Ids that stand for resources a job makes later, where none exists yet to dry-run against.
constexpr const char* kSpareDevice = "/dev/sdz";
constexpr const char* kDryRunImageName = "zrso-doctor-dry-run";
constexpr const char* kTagOnCreate = "ec2:CreateTags";

ResourceKind PolicyKindOf(const DoctorDevice& d) {
    switch (d.kind) {
        case DeviceKind::Ebs:
            return d.appType == ZRSO::APP_TYPE_VIRTUAL_SERVER ? ResourceKind::Instance
                                                              : ResourceKind::Volume;
        case DeviceKind::Rds:
            return d.cluster ? ResourceKind::DbCluster : ResourceKind::DbInstance;
        case DeviceKind::DocumentDb:
            return ResourceKind::DocumentDb;
        case DeviceKind::Redshift:
            return ResourceKind::Redshift;
    }
    return ResourceKind::Volume;
}

// What the job's operations call on one kind of resource besides reads and identity calls:
// the calls that make or use something, and the destroying ones with their resource types.
struct KindCalls {
    std::vector<std::string> changes;
    std::vector<std::pair<std::string, std::string>> owned;
};

KindCalls CallsOf(ResourceKind kind) {
    std::vector<std::string> operations = DefaultPolicyOperations();
    operations.erase(std::remove(operations.begin(), operations.end(), "doctor"), operations.end());
    KindCalls out;
    std::vector<std::string> ownedActions;
    for (const ActionUse& u : ActionTable()) {
        if (u.use != Use::Owned || !UseApplies(u, {kind}, operations)) continue;
        ownedActions.push_back(u.action);
        std::string types = u.resources;
        size_t at = 0;
        while (at < types.size()) {
            size_t end = types.find(' ', at);
            if (end == std::string::npos) end = types.size();
            const std::pair<std::string, std::string> entry{u.action, types.substr(at, end - at)};
            if (std::find(out.owned.begin(), out.owned.end(), entry) == out.owned.end()) {
                out.owned.push_back(entry);
            }
            at = end + 1;
        }
    }
    for (const ActionUse& u : ActionTable()) {
        if (u.use == Use::Read || !UseApplies(u, {kind}, operations)) continue;
        const std::string service = ServiceOfAction(u.action);
        if (service == "sts" || service == "iam" || service == "kms") continue;
        if (std::find(ownedActions.begin(), ownedActions.end(), u.action) != ownedActions.end()) {
            continue;
        }
        if (std::find(out.changes.begin(), out.changes.end(), u.action) == out.changes.end()) {
            out.changes.push_back(u.action);
        }
    }
    return out;
}

// The marker tag on what a create makes, as the plug-in's creates carry it.
void TagWhatIsMade(QueryParams& params, const std::vector<std::string>& types) {
    for (size_t i = 0; i < types.size(); ++i) {
        const std::string spec = "TagSpecification." + std::to_string(i + 1) + ".";
        params[spec + "ResourceType"] = types[i];
        params[spec + "Tag.1.Key"] = OwnershipTags::MARKER;
        params[spec + "Tag.1.Value"] = "";
    }
}

// The dry run of one EC2 call for `d`; false when the call has none here.
bool Ec2DryRunParams(const std::string& action, DoctorContext& c, const DoctorDevice& d,
                     QueryParams& p) {
    const std::string name = NameOfAction(action);
    p = {{"Action", name}};
    if (name == "CreateSnapshots") {
        p["InstanceSpecification.InstanceId"] = c.instanceId;
        TagWhatIsMade(p, {"snapshot"});
    } else if (name == "CreateSnapshot") {
        p["VolumeId"] = d.resourceId;
        TagWhatIsMade(p, {"snapshot"});
    } else if (name == "CreateVolume") {
        p["AvailabilityZone"] = c.zone;
        p["Size"] = "1";
        TagWhatIsMade(p, {"volume"});
    } else if (name == "AttachVolume") {
        p["Device"] = kSpareDevice;
        p["InstanceId"] = c.instanceId;
        p["VolumeId"] = d.resourceId;
    } else if (name == "CreateImage") {
        p["InstanceId"] = d.resourceId;
        p["Name"] = kDryRunImageName;
        p["NoReboot"] = "true";
        TagWhatIsMade(p, {"image", "snapshot"});
    } else if (name == "CopySnapshot") {
        p["SourceRegion"] = d.region;
        p["SourceSnapshotId"] = d.snapshotId.empty() ? PLACEHOLDER_SNAPSHOT : d.snapshotId;
        TagWhatIsMade(p, {"snapshot"});
    } else {
        return false;
    }
    return true;
}

// The EC2 calls of one device kind: dry runs where there are, the rest simulated. Tagging
// is allowed only inside a create, so it is known from the tagged creates' dry runs.
std::vector<CallVerdict> Ec2Verdicts(DoctorContext& c, const DoctorDevice& d,
                                     const std::vector<std::string>& changes,
                                     std::vector<std::string>& simulated) {
    std::vector<CallVerdict> out;
    bool tagged = false;
    CallVerdict tagging{kTagOnCreate, Verdict::Unverified, "dry run of a tagged create",
                        "no tagged create to dry-run"};
    for (const std::string& action : changes) {
        if (action == kTagOnCreate) {
            tagged = true;
            continue;
        }
        QueryParams params;
        if (!Ec2DryRunParams(action, c, d, params)) {
            if (std::find(simulated.begin(), simulated.end(), action) == simulated.end()) {
                simulated.push_back(action);
            }
            continue;
        }
        CallVerdict v = DryRun(c, d.region, params, c.identity.credentials);
        // One tagged create allowed shows tagging inside creates allowed; a denied one may be
        // denied for the create itself, which says nothing about the tagging.
        if (params.count("TagSpecification.1.ResourceType") &&
            tagging.verdict != Verdict::Allowed) {
            const bool allowed = v.verdict == Verdict::Allowed;
            tagging.verdict = allowed ? Verdict::Allowed : Verdict::Unverified;
            tagging.reason = allowed ? "" : "no tagged create was allowed";
        }
        out.push_back(std::move(v));
    }
    if (tagged) out.push_back(tagging);
    return out;
}

template <typename T>
void AddUnique(std::vector<T>& to, const std::vector<T>& from) {
    for (const auto& a : from) {
        if (std::find(to.begin(), to.end(), a) == to.end()) to.push_back(a);
    }
}

}  // namespace

void CheckPermissions(DoctorContext& c) {
    if (!c.identity.ok) {
        c.Add(Family::PERMISSIONS, c.arrayLabel, CheckResult::Warn,
              "not checked: the job's credentials cannot be used (see credentials)",
              "fix the credentials first");
        return;
    }
    // Rows in the order of the devices' services and regions.
    std::vector<std::string> order;
    std::map<std::string, std::string> regionOf;
    std::map<std::string, std::vector<CallVerdict>> verdicts;
    std::map<std::string, std::vector<std::string>> simulated;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> owned;
    std::map<std::string, bool> kindDone;
    for (const DoctorDevice& d : c.devices) {
        const std::string service = d.kind == DeviceKind::DocumentDb ? "rds" : ServiceOf(d.kind);
        const std::string key = service + " " + d.region;
        if (d.region.empty() || c.unreachable.count({ServiceOf(d.kind), d.region})) continue;
        if (!verdicts.count(key)) {
            order.push_back(key);
            regionOf[key] = d.region;
            verdicts[key];
        }
        if (!d.resolved) continue;
        const ResourceKind kind = PolicyKindOf(d);
        bool& done = kindDone[key + " " + std::to_string(static_cast<int>(kind))];
        if (done) continue;
        done = true;
        const KindCalls calls = CallsOf(kind);
        AddUnique(owned[key], calls.owned);
        if (d.kind == DeviceKind::Ebs) {
            auto found = Ec2Verdicts(c, d, calls.changes, simulated[key]);
            verdicts[key].insert(verdicts[key].end(), found.begin(), found.end());
        } else {
            AddUnique(simulated[key], calls.changes);
        }
    }
    // Reads of other services (KMS keys) get rows of their own.
    for (const auto& [key, reads] : c.reads) {
        if (!verdicts.count(key)) {
            order.push_back(key);
            verdicts[key];
        }
    }
    for (const std::string& key : order) {
        std::vector<CallVerdict> all = c.reads[key];
        all.insert(all.end(), verdicts[key].begin(), verdicts[key].end());
        if (!simulated[key].empty()) {
            auto found = Simulate(c, c.identity, simulated[key]);
            all.insert(all.end(), found.begin(), found.end());
        }
        OwnedCallsCheck ownership;
        if (!owned[key].empty()) {
            ownership = CheckOwnedCalls(c, regionOf[key], owned[key]);
            all.insert(all.end(), ownership.tagged.begin(), ownership.tagged.end());
        }
        if (all.empty()) {
            c.Add(Family::PERMISSIONS, key, CheckResult::Warn,
                  "not verified: no device here could be resolved to check against",
                  "see the device rows");
            continue;
        }
        AddPermissionRow(c, key, c.identity, all);
        if (!owned[key].empty()) {
            c.Add(Family::PERMISSIONS, key + " deletes", ownership.result, ownership.detail,
                  ownership.fix);
        }
    }
}

}  // namespace zrsohost
