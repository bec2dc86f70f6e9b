#pragma once
// The one table of the AWS actions the plug-in's flows call: per operation (as zrso-host names
// it) and kind of resource, each action with what it does to which resource type. The doctor's
// permission check asks for these actions, and `zrso-host policy` writes its IAM statements
// from them, so the two cannot disagree. A test checks every name against the services' own
// models, and the lifecycle suites check that every call they make is in the table.

#include <set>
#include <string>
#include <vector>

namespace zrsohost {

// What a job's device is, as far as permissions go.
enum class ResourceKind {
    Volume,         // an EBS volume of the proxy instance
    Instance,       // a whole EC2 instance (images)
    DbInstance,     // an RDS DB instance
    DbCluster,      // an Aurora DB cluster
    DocumentDb,     // a DocumentDB cluster (RDS API)
    Redshift,       // a Redshift cluster
    Any,            // every job: identity calls
    Encrypted,      // a job whose snapshots are encrypted: KMS key calls
    CrossAccount,   // a job copying or sharing into another account
    CopyTargetEbs,  // another account that receives copies of EBS snapshots
    CopyTargetRds,  // ... of RDS snapshots
};

// How an action touches its resource type; it decides the statement it lands in.
enum class Use {
    Read,          // describes and lists: IAM cannot limit these to resources
    Create,        // makes a resource of `resources`: only with the marker tag in the request
    Source,        // uses the user's resource (the source of a snapshot, the proxy instance)
    TagOnCreate,   // tags what the same create makes
    Retag,         // adds tags later to what the plug-in made (it carries the marker already)
    Owned,         // deletes, detaches or shares: only a resource that carries the marker tag
    Replace,       // revert's detach and delete of the user's own volume
    KeyRead,       // reads of KMS keys
    KeyGrant,      // a grant on a KMS key to another account's role
    KeyRetire,     // the retiring of that grant once the copy is over
    ViaService,    // key use EC2 or RDS make for the job's encrypted snapshots, with its rights
    ServiceGrant,  // the grants those services make on the job's behalf
};

struct ActionUse {
    const char* operation;  // "snap", "map", ... (zrso-host's names), "doctor"
    ResourceKind kind;
    const char* action;  // the IAM action, "ec2:CreateSnapshots"
    Use use;
    const char* resources;  // resource types the use applies to, space-separated ("" for reads)
};

// The whole table.
const std::vector<ActionUse>& ActionTable();

// The operations of the table, in lifecycle order, and the default set of `zrso-host policy`
// (all but revert, which replaces the user's own volume).
const std::vector<std::string>& PolicyOperations();
std::vector<std::string> DefaultPolicyOperations();

// The distinct actions of `operations` for `kind` (and, always, of ResourceKind::Any), in
// table order.
std::vector<std::string> ActionsFor(ResourceKind kind, const std::vector<std::string>& operations);

// Whether `use` applies to one of `kinds` in one of `operations` (its operation "*": all).
bool UseApplies(const ActionUse& use, const std::set<ResourceKind>& kinds,
                const std::vector<std::string>& operations);

// "ec2" of "ec2:CreateSnapshots"; "CreateSnapshots" of it.
std::string ServiceOfAction(const std::string& action);
std::string NameOfAction(const std::string& action);

}  // namespace zrsohost
