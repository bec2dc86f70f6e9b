/*
 * Turns AWS answers into per-call verdicts and sums a list of verdicts into one permissions row.
 * Reads and dry runs map one answer's error code to Allowed, Denied or Unverified. Simulate asks
 * IAM SimulatePrincipalPolicy about a whole list of actions in a single request and maps each
 * returned decision. AddPermissionRow then groups the verdicts gathered from these three sources
 * and writes a FAIL, WARN or PASS row, logging the allowed calls on PASS.
 */
#include "tools/doctor/doctor_permissions.h"

#include <map>

#include "api/api_versions.h"
#include "host/snap_constants.h"

namespace zrsohost {
namespace {

// A dry run the principal may make answers with this error code instead of being carried out.
constexpr const char* kDryRunAllowed = "DryRunOperation";
// Answers that mean "this principal may not make this call".
const char* const kDeniedCodes[] = {"UnauthorizedOperation", "AccessDenied",
                                    "AccessDeniedException"};
constexpr const char* kRootSuffix = ":root";

// Only the listed codes count as a denial; every other code, including an empty one, leaves the
// verdict Unverified.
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

// Starts as Allowed. Only a delivered answer with a denial code becomes Denied; an undelivered
// answer or any other error is Unverified, with the answer's problem as the reason.
CallVerdict ReadVerdict(const std::string& action, const AwsAnswer& a) {
    CallVerdict v{action, Verdict::Allowed, "read", ""};
    if (a.Ok()) return v;
    v.verdict = a.delivered && IsDenied(a.code) ? Verdict::Denied : Verdict::Unverified;
    v.reason = a.Problem();
    return v;
}

CallVerdict DryRunVerdict(const std::string& action, const AwsAnswer& a) {
    CallVerdict v{action, Verdict::Unverified, "dry run", ""};
    // Tested before `delivered`, so the allowed code is matched whatever the transport fields say.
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
    // `params` is taken by value, so these additions never reach the caller's map; Action
    // "CreateVolume" is reported as "ec2:CreateVolume".
    params["DryRun"] = "true";
    params["Version"] = EC2_API_VERSION;
    const std::string action = "ec2:" + params["Action"];
    return DryRunVerdict(action, c.aws.Call("ec2", region, params, credentials));
}

std::vector<CallVerdict> Simulate(DoctorContext& c, const Identity& id,
                                  const std::vector<std::string>& actions,
                                  const std::string& resourceArn,
                                  const std::vector<ContextEntry>& entries) {
    std::vector<CallVerdict> out;
    // Each action gets an Unverified verdict up front, so every early return still yields one
    // verdict per action, in input order.
    for (const auto& a : actions) out.push_back({a, Verdict::Unverified, "simulated", ""});
    if (actions.empty()) return out;
    // Without a principal ARN nothing can be simulated. An identity ARN ending in ":root" makes
    // every action Allowed by "root user"; any other stays Unverified. Both keep the reason text.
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
                          {"Version", IAM_API_VERSION}};
    // Query lists are 1-based: actions {a, b} become ActionNames.member.1 and
    // ActionNames.member.2.
    for (size_t i = 0; i < actions.size(); ++i) {
        params["ActionNames.member." + std::to_string(i + 1)] = actions[i];
    }
    // At most one resource ARN is sent; an empty one sends none.
    if (!resourceArn.empty()) params["ResourceArns.member.1"] = resourceArn;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string entry = "ContextEntries.member." + std::to_string(i + 1) + ".";
        params[entry + "ContextKeyName"] = entries[i].key;
        params[entry + "ContextKeyType"] = entries[i].type;
        // Each context entry carries exactly one value, as member.1.
        params[entry + "ContextKeyValues.member.1"] = entries[i].value;
    }
    AwsAnswer a = c.aws.Call("iam", c.homeRegion, params, id.credentials);
    // One reason is shared by all actions. The denial wording names SimulatePrincipalPolicy, which
    // AddPermissionRow searches for when choosing its WARN fix.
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
        // Keyed by action name, so a repeated name keeps its last decision.
        decisions[r.at("EvalActionName")] = r.at("EvalDecision");
    }
    for (auto& v : out) {
        auto d = decisions.find(v.action);
        // Any decision other than "allowed" is Denied, with the decision text as the reason; an
        // action missing from the answer stays Unverified.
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
    // Unverified actions are grouped by reason; the map orders the groups by reason text.
    std::map<std::string, std::vector<std::string>> unverified;  // reason -> actions
    // Counts allowed calls by how they were learned: 3 by "dry run" and 2 "simulated" give "5
    // allowed (3 dry run, 2 simulated)".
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

    // Any denial wins over unverified calls. The detail shows how and why each call was denied;
    // the fix lists only the action names.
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
        // Whether the reason text mentions SimulatePrincipalPolicy decides which fix is offered.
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
    // The full list of allowed calls goes to the log only; the PASS row names the call when there
    // is just one, else gives the counts.
    c.log.Write("doctor", 1, Family::PERMISSIONS, target + ": allowed: " + Join(allowedNames));
    c.Add(Family::PERMISSIONS, target, CheckResult::Pass,
          (allowedNames.size() == 1 ? "the one call (" + allowedNames[0] + ") allowed"
                                    : "all " + allowedText) +
              " for " + who);
}

}  // namespace zrsohost
