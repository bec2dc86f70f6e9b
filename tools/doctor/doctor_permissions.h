#pragma once
// How the doctor learns whether a call is allowed without making a change: EC2 mutating calls
// with DryRun ("DryRunOperation" = allowed, "UnauthorizedOperation" = denied), reads made for
// real, and the calls of services without a dry run (RDS, Redshift, KMS) through IAM
// SimulatePrincipalPolicy. Verdicts are summed up into one permissions row per service and
// region.

#include <string>
#include <vector>

#include "tools/doctor/doctor_context.h"

namespace zrsohost {

// The snapshot id that stands for one a job makes later, where none exists yet to ask about.
constexpr const char* PLACEHOLDER_SNAPSHOT = "snap-00000000000000000";

// The verdict of a read made for real, and of a dry run, from its answer.
CallVerdict ReadVerdict(const std::string& action, const AwsAnswer& answer);
CallVerdict DryRunVerdict(const std::string& action, const AwsAnswer& answer);

// One EC2 call with DryRun=true (and the API version) added to `params`.
CallVerdict DryRun(DoctorContext& context, const std::string& region, QueryParams params,
                   const AwsCredentials& credentials);

// One value of the request's context in a simulation: a tag of the resource, a condition
// key of the call ("kms:GrantIsForAWSResource", "boolean", "true").
struct ContextEntry {
    std::string key;
    std::string type;
    std::string value;
};

// `actions` for `identity`'s principal through IAM SimulatePrincipalPolicy, on `resourceArn`
// ("*" when empty), with `context`. Every action is Unverified when the simulation cannot be
// had, with the reason; the account's root user may call everything.
std::vector<CallVerdict> Simulate(DoctorContext& context, const Identity& identity,
                                  const std::vector<std::string>& actions,
                                  const std::string& resourceArn = std::string(),
                                  const std::vector<ContextEntry>& entries = {});

// The destroying and sharing calls of one service and region, (action, resource type) each,
// simulated on a resource that carries the marker tag (their verdicts belong in the
// permissions row) and on one without it: the row that says whether the policy in force
// limits them to the plug-in's own resources.
struct OwnedCallsCheck {
    std::vector<CallVerdict> tagged;
    CheckResult result = CheckResult::Warn;
    std::string detail;
    std::string fix;
};
OwnedCallsCheck CheckOwnedCalls(DoctorContext& context, const std::string& region,
                                const std::vector<std::pair<std::string, std::string>>& owned);

// One permissions row for `target` from `verdicts`: FAIL naming every denied action in its
// fix, WARN naming what could not be verified, else PASS.
void AddPermissionRow(DoctorContext& context, const std::string& target, const Identity& identity,
                      const std::vector<CallVerdict>& verdicts);

}  // namespace zrsohost
