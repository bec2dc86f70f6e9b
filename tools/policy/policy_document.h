#pragma once
// The IAM policies a job needs, written from the action table: one document per principal
// (the job's credentials, the proxy instance's role when the job assumes roles, each other
// account the job copies or shares into), each limited to the job's services and regions and
// to the operations asked for. Destroying and sharing calls are allowed only on resources that
// carry the plug-in's marker tag, and the tag can only be put on by the plug-in's own creates.

#include <set>
#include <string>
#include <vector>

#include "common/ownership_tags.h"
#include "tools/job_file.h"
#include "tools/policy/action_table.h"

namespace zrsohost {

// Where a principal's calls go.
struct PolicyScope {
    std::string account = "*";  // the account id, "*" when the job does not say
    std::string partition = "aws";
    std::set<ResourceKind> kinds;
    std::set<std::string> regions;
    std::vector<std::string> keyArns;       // KMS keys the job names by ARN
    std::vector<std::string> keyAliases;    // ... by alias ("alias/NAME")
    std::vector<std::string> granteeRoles;  // roles of other accounts its keys are granted to
};

struct PolicyDocument {
    std::string principal;  // who to attach it to, in words
    std::string account;    // the account id, or "*"
    Json document;          // {"Version": "2012-10-17", "Statement": [...]}
};

// The ARN of one resource (`id`, or "*" for all) of `type` of `service` ("ec2", "rds",
// "redshift", "kms") in `region` of `account`.
std::string ResourceArnOf(const std::string& partition, const std::string& service,
                          const std::string& type, const std::string& region,
                          const std::string& account, const std::string& id = "*");
// The condition key that reads the marker tag of a resource of `type` of `service`.
std::string MarkerTagKeyOf(const std::string& service, const std::string& type);

// The statements for `scope` and `operations` (names of PolicyOperations()).
Json PolicyFor(const PolicyScope& scope, const std::vector<std::string>& operations);

// Every document the job needs. Throws JobError for an operation name that is not one.
std::vector<PolicyDocument> JobPolicies(const Job& job, const std::vector<std::string>& operations);

// The zrso-host command: `policy JOB [--operations LIST] [--json]`; argv from the operation
// name on. Returns the exit status (0, or 64 for a usage error).
int RunPolicyCommand(const std::vector<std::string>& args);

}  // namespace zrsohost
