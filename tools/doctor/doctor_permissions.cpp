#include "tools/doctor/doctor_permissions.h"

#include <map>

#include "host/snap_constants.h"

namespace zrsohost {
namespace {

constexpr const char* kEc2Version = "2016-11-15";
constexpr const char* kIamVersion = "2010-05-08";
constexpr const char* kDryRunAllowed = "DryRunOperation";
// Answers that mean "this principal may not make this call".
const char* const kDeniedCodes[] = {"UnauthorizedOperation", "AccessDenied",
                                    "AccessDeniedException"};
constexpr const char* kRootSuffix = ":root";

bool IsDenied(const std::string& code) {
    for (const char* denied : kDeniedCodes) {
        if (code == denied) return true;
    }
    return false;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

}  // namespace

CallVerdict ReadVerdict(const std::string& action, const AwsAnswer& a) {
    CallVerdict v{action, Verdict::Allowed, "read", ""};
    if (a.Ok()) return v;
    v.verdict = a.delivered && IsDenied(a.code) ? Verdict::Denied : Verdict::Unverified;
    v.reason = a.Problem();
    return v;
}

CallVerdict DryRunVerdict(const std::string& action, const AwsAnswer& a) {
    CallVerdict v{action, Verdict::Unverified, "dry run", ""};
    if (a.code == kDryRunAllowed) {
        v.verdict = Verdict::Allowed;
    } else if (a.delivered && IsDenied(a.code)) {
        v.verdict = Verdict::Denied;
        v.reason = a.code;
    } else {
        // A dry run never succeeds; another error says nothing about the permission.
        v.reason = a.Ok() ? "the dry run was answered as if carried out" : a.Problem();
    }
    return v;
}

CallVerdict DryRun(DoctorContext& c, const std::string& region, QueryParams params,
                   const AwsCredentials& credentials) {
    params["DryRun"] = "true";
    params["Version"] = kEc2Version;
    const std::string action = "ec2:" + params["Action"];
    return DryRunVerdict(action, c.aws.Call("ec2", region, params, credentials));
}

std::vector<CallVerdict> Simulate(DoctorContext& c, const Identity& id,
                                  const std::vector<std::string>& actions,
                                  const std::string& resourceArn) {
    std::vector<CallVerdict> out;
    for (const auto& a : actions) out.push_back({a, Verdict::Unverified, "simulated", ""});
    if (actions.empty()) return out;
    if (id.principalArn.empty()) {
        const bool root = EndsWith(id.arn, kRootSuffix);
        for (auto& v : out) {
            v.verdict = root ? Verdict::Allowed : Verdict::Unverified;
            v.how = root ? "root user" : v.how;
            v.reason = "no IAM user or role to simulate for " + id.arn;
        }
        return out;
    }
    QueryParams params = {{"Action", "SimulatePrincipalPolicy"},
                          {"PolicySourceArn", id.principalArn},
                          {"Version", kIamVersion}};
    for (size_t i = 0; i < actions.size(); ++i) {
        params["ActionNames.member." + std::to_string(i + 1)] = actions[i];
    }
    if (!resourceArn.empty()) params["ResourceArns.member.1"] = resourceArn;
    AwsAnswer a = c.aws.Call("iam", c.homeRegion, params, id.credentials);
    if (!a.Ok()) {
        const std::string reason =
            IsDenied(a.code) ? "iam:SimulatePrincipalPolicy is not allowed for " + id.principalArn
                             : "iam:SimulatePrincipalPolicy: " + a.Problem();
        for (auto& v : out) v.reason = reason;
        return out;
    }
    std::map<std::string, std::string> decisions;
    for (const auto& r :
         XmlRecords(a.body, "//EvaluationResults/member", {"EvalActionName", "EvalDecision"})) {
        decisions[r.at("EvalActionName")] = r.at("EvalDecision");
    }
    for (auto& v : out) {
        auto d = decisions.find(v.action);
        if (d == decisions.end()) {
            v.reason = "not in the simulation's answer";
        } else if (d->second == "allowed") {
            v.verdict = Verdict::Allowed;
        } else {
            v.verdict = Verdict::Denied;
            v.reason = d->second;
        }
    }
    return out;
}

void AddPermissionRow(DoctorContext& c, const std::string& target, const Identity& id,
                      const std::vector<CallVerdict>& verdicts) {
    std::vector<std::string> denied, allowedNames;
    std::map<std::string, std::vector<std::string>> unverified;  // reason -> actions
    std::map<std::string, int> allowedHow;
    for (const auto& v : verdicts) {
        if (v.verdict == Verdict::Denied) {
            denied.push_back(v.action + " (" + v.how + ": " + v.reason + ")");
        } else if (v.verdict == Verdict::Unverified) {
            unverified[v.reason].push_back(v.action);
        } else {
            ++allowedHow[v.how];
            allowedNames.push_back(v.action);
        }
    }
    const std::string who = id.principalArn.empty() ? id.arn : id.principalArn;
    std::string unverifiedText;
    std::vector<std::string> unverifiedActions;
    for (const auto& [reason, actions] : unverified) {
        unverifiedText +=
            (unverifiedText.empty() ? "" : "; ") + Join(actions) + " (" + reason + ")";
        unverifiedActions.insert(unverifiedActions.end(), actions.begin(), actions.end());
    }
    std::string allowedText = std::to_string(allowedNames.size()) + " allowed";
    if (!allowedHow.empty()) {
        std::string parts;
        for (const auto& [how, n] : allowedHow) {
            parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + how;
        }
        allowedText += " (" + parts + ")";
    }

    if (!denied.empty()) {
        std::vector<std::string> actions;
        for (const auto& v : verdicts) {
            if (v.verdict == Verdict::Denied) actions.push_back(v.action);
        }
        std::string detail = "denied for " + who + ": " + Join(denied);
        if (!unverifiedText.empty()) detail += "; not verified: " + unverifiedText;
        c.Add(Family::PERMISSIONS, target, CheckResult::Fail, detail + "; " + allowedText,
              "allow " + Join(actions) + " for " + who + " in its IAM policies");
        return;
    }
    if (!unverified.empty()) {
        const bool simulation = unverifiedText.find("SimulatePrincipalPolicy") != std::string::npos;
        c.Add(Family::PERMISSIONS, target, CheckResult::Warn,
              "not verified for " + who + ": " + unverifiedText + "; " + allowedText,
              simulation ? "allow iam:SimulatePrincipalPolicy on " + who +
                               " so the doctor can check these, or check by hand that its "
                               "policies allow " +
                               Join(unverifiedActions)
                         : "check by hand that the policies of " + who + " allow " +
                               Join(unverifiedActions));
        return;
    }
    c.log.Write("doctor", 1, Family::PERMISSIONS, target + ": allowed: " + Join(allowedNames));
    c.Add(Family::PERMISSIONS, target, CheckResult::Pass,
          (allowedNames.size() == 1 ? "the one call (" + allowedNames[0] + ") allowed"
                                    : "all " + allowedText) +
              " for " + who);
}

}  // namespace zrsohost

// ---------------------------------------------------------------------------------------
// The permissions check of the job's own account: per service and region of its devices.

namespace zrsohost {
namespace {

// Ids that stand for resources a job makes later, where none exists yet to dry-run against.
constexpr const char* kPlaceholderSnapshot = "snap-00000000000000000";
constexpr const char* kPlaceholderImage = "ami-00000000000000000";
constexpr const char* kSpareDevice = "/dev/sdz";
constexpr const char* kDryRunImageName = "zrso-doctor-dry-run";
constexpr const char* kMarkerTag = "_RQ_BACKUP_";

// What the job's operations change besides the reads, per kind of resource.
const std::vector<std::string> kDbInstanceActions = {
    "rds:CreateDBSnapshot", "rds:AddTagsToResource", "rds:DeleteDBSnapshot",
    "rds:RestoreDBInstanceFromDBSnapshot", "rds:DeleteDBInstance"};
const std::vector<std::string> kDbClusterActions = {
    "rds:CreateDBClusterSnapshot", "rds:AddTagsToResource",
    "rds:DeleteDBClusterSnapshot", "rds:RestoreDBClusterFromSnapshot",
    "rds:CreateDBInstance",        "rds:DeleteDBInstance",
    "rds:DeleteDBCluster"};
const std::vector<std::string> kRedshiftActions = {
    "redshift:CreateClusterSnapshot", "redshift:DeleteClusterSnapshot",
    "redshift:RestoreFromClusterSnapshot", "redshift:DeleteCluster"};

void AddUnique(std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const auto& a : from) {
        bool known = false;
        for (const auto& b : to) known = known || a == b;
        if (!known) to.push_back(a);
    }
}

// The EC2 calls of snapshot, mount, unmount, revert and delete for one volume of the proxy.
std::vector<CallVerdict> VolumeDryRuns(DoctorContext& c, const DoctorDevice& d) {
    const AwsCredentials& k = c.identity.credentials;
    const std::string& i = c.instanceId;
    const std::string& v = d.resourceId;
    const std::string snap = d.snapshotId.empty() ? kPlaceholderSnapshot : d.snapshotId;
    const std::string& r = d.region;
    return {
        DryRun(c, r, {{"Action", "CreateSnapshots"}, {"InstanceSpecification.InstanceId", i}}, k),
        DryRun(c, r, {{"Action", "CreateSnapshot"}, {"VolumeId", v}}, k),
        DryRun(c, r,
               {{"Action", "CreateTags"},
                {"ResourceId.1", v},
                {"Tag.1.Key", kMarkerTag},
                {"Tag.1.Value", ""}},
               k),
        DryRun(c, r, {{"Action", "CreateVolume"}, {"AvailabilityZone", c.zone}, {"Size", "1"}}, k),
        DryRun(c, r,
               {{"Action", "AttachVolume"},
                {"Device", kSpareDevice},
                {"InstanceId", i},
                {"VolumeId", v}},
               k),
        DryRun(c, r, {{"Action", "DetachVolume"}, {"InstanceId", i}, {"VolumeId", v}}, k),
        DryRun(c, r, {{"Action", "DeleteVolume"}, {"VolumeId", v}}, k),
        DryRun(c, r, {{"Action", "DeleteSnapshot"}, {"SnapshotId", snap}}, k),
    };
}

// The image calls of whole instances (application type 106).
std::vector<CallVerdict> ImageDryRuns(DoctorContext& c, const DoctorDevice& d) {
    const AwsCredentials& k = c.identity.credentials;
    return {
        DryRun(c, d.region,
               {{"Action", "CreateImage"},
                {"InstanceId", d.resourceId},
                {"Name", kDryRunImageName},
                {"NoReboot", "true"}},
               k),
        DryRun(c, d.region, {{"Action", "DeregisterImage"}, {"ImageId", kPlaceholderImage}}, k),
        DryRun(c, d.region,
               {{"Action", "DeleteSnapshot"},
                {"SnapshotId", d.snapshotId.empty() ? kPlaceholderSnapshot : d.snapshotId}},
               k),
    };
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
    std::map<std::string, std::vector<CallVerdict>> verdicts;
    std::map<std::string, std::vector<std::string>> simulated;
    std::map<std::string, bool> volumeDone, imageDone;
    for (const DoctorDevice& d : c.devices) {
        const std::string service = d.kind == DeviceKind::DocumentDb ? "rds" : ServiceOf(d.kind);
        const std::string key = service + " " + d.region;
        if (d.region.empty() || c.unreachable.count({ServiceOf(d.kind), d.region})) continue;
        if (!verdicts.count(key)) {
            order.push_back(key);
            verdicts[key];
        }
        if (!d.resolved) continue;
        switch (d.kind) {
            case DeviceKind::Ebs: {
                const bool image = d.appType == ZRSO::APP_TYPE_VIRTUAL_SERVER;
                bool& done = image ? imageDone[key] : volumeDone[key];
                if (done) break;
                done = true;
                auto found = image ? ImageDryRuns(c, d) : VolumeDryRuns(c, d);
                verdicts[key].insert(verdicts[key].end(), found.begin(), found.end());
                break;
            }
            case DeviceKind::Rds:
            case DeviceKind::DocumentDb:
                AddUnique(simulated[key], d.cluster ? kDbClusterActions : kDbInstanceActions);
                break;
            case DeviceKind::Redshift:
                AddUnique(simulated[key], kRedshiftActions);
                break;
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
        if (all.empty()) {
            c.Add(Family::PERMISSIONS, key, CheckResult::Warn,
                  "not verified: no device here could be resolved to check against",
                  "see the device rows");
            continue;
        }
        AddPermissionRow(c, key, c.identity, all);
    }
}

}  // namespace zrsohost
