// Whether the policy in force limits the plug-in's destroying and sharing calls to resources
// that carry its marker tag: each is simulated on a resource with the tag (it must be
// allowed) and on one without it (it should be denied). Only IAM's simulation can say this;
// nothing is dry-run against a user's resource.

#include <algorithm>
#include <map>

#include "tools/doctor/doctor_permissions.h"
#include "tools/policy/action_table.h"
#include "tools/policy/policy_document.h"

namespace zrsohost {
namespace {

constexpr const char* kTagValue = "zrso-doctor";

// The id of a resource that stands for any of its type in the simulation.
std::string PlaceholderId(const std::string& service, const std::string& type) {
    if (service == "ec2") {
        if (type == "snapshot") return "snap-00000000000000000";
        if (type == "image") return "ami-00000000000000000";
        if (type == "instance") return "i-00000000000000000";
        return "vol-00000000000000000";
    }
    return "zrso-doctor-probe";
}

std::string Partition(const std::string& arn) {
    const size_t start = arn.find(':');
    if (arn.rfind("arn:", 0) != 0 || start == std::string::npos) return "aws";
    return arn.substr(start + 1, arn.find(':', start + 1) - start - 1);
}

std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

}  // namespace

OwnedCallsCheck CheckOwnedCalls(DoctorContext& c, const std::string& region,
                                const std::vector<std::pair<std::string, std::string>>& owned) {
    const std::string partition = Partition(c.identity.arn);
    // One simulation per resource type, for every action on it.
    std::vector<std::string> types;
    std::map<std::string, std::vector<std::string>> actionsOf;
    for (const auto& [action, type] : owned) {
        const std::string key = ServiceOfAction(action) + " " + type;
        if (!actionsOf.count(key)) types.push_back(key);
        actionsOf[key].push_back(action);
    }
    OwnedCallsCheck out;
    std::vector<std::string> open, unverified, reasons;
    size_t denied = 0;
    for (const std::string& key : types) {
        const std::string service = key.substr(0, key.find(' '));
        const std::string type = key.substr(key.find(' ') + 1);
        const std::string arn = ResourceArnOf(partition, service, type, region, c.identity.account,
                                              PlaceholderId(service, type));
        const std::string markerKey = MarkerTagKeyOf(service, type);
        // The policies ask only whether the tag is there, not its value.
        std::vector<ContextEntry> tagKeys = {{markerKey, "string", kTagValue}};
        const std::string globalKey = std::string("aws:ResourceTag/") + OwnershipTags::MARKER;
        if (markerKey != globalKey) tagKeys.push_back({globalKey, "string", kTagValue});
        for (CallVerdict v : Simulate(c, c.identity, actionsOf[key], arn, tagKeys)) {
            v.how = "simulated on a resource tagged " + std::string(OwnershipTags::MARKER);
            out.tagged.push_back(std::move(v));
        }
        // The question is whether a delete or share can reach the user's resources; attaching
        // the plug-in's own volumes is limited too, but is not one.
        std::vector<std::string> destroying;
        for (const auto& action : actionsOf[key]) {
            if (NameOfAction(action).rfind("Attach", 0) != 0) destroying.push_back(action);
        }
        if (destroying.empty()) continue;
        for (const CallVerdict& v : Simulate(c, c.identity, destroying, arn)) {
            const std::string named = v.action + " (" + type + ")";
            if (v.verdict == Verdict::Denied) {
                ++denied;
            } else if (v.verdict == Verdict::Allowed) {
                open.push_back(named);
            } else {
                unverified.push_back(named);
                if (std::find(reasons.begin(), reasons.end(), v.reason) == reasons.end()) {
                    reasons.push_back(v.reason);
                }
            }
        }
    }
    const std::string command = "apply the policy `zrso-host policy JOB.json` writes";
    if (!open.empty()) {
        out.result = CheckResult::Warn;
        out.detail = "deletes are not limited to the plug-in's resources: " + Join(open) +
                     " allowed on a resource without the marker tag " + OwnershipTags::MARKER;
        out.fix = command + ": it allows these only on resources tagged " + OwnershipTags::MARKER;
    } else if (!unverified.empty()) {
        out.result = CheckResult::Warn;
        out.detail = "not verified whether deletes are limited to the plug-in's resources: " +
                     Join(unverified) + " (" + Join(reasons) + ")";
        out.fix = "allow iam:SimulatePrincipalPolicy so the doctor can check, or " + command;
    } else {
        out.result = CheckResult::Pass;
        out.detail = std::to_string(denied) +
                     " destroying or sharing calls denied on resources without the marker tag " +
                     OwnershipTags::MARKER;
    }
    return out;
}

}  // namespace zrsohost
