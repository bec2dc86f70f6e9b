// How the RDS creates, restores and copies are recognised once their answer is lost, or
// once AWS says the identifier this run chose is taken: by that identifier, checked against
// the create's source (the snapshot's DB instance or cluster, the copy's source snapshot,
// the member's cluster) or, for a restore, against the marker tag of the plug-in.
//
// A name taken before this run sent its create is what a dead earlier run of the job left,
// or someone else's: it is sorted by its ownership tags (api/resume_leftovers.h), adopted
// when usable, removed (and the create sent again) when not.

#include <set>

#include "api/idempotent_create.h"
#include "rds/amazon_api_rds.h"

namespace {

using IdempotentCreate::IdentifierOf;
using IdempotentCreate::QueryValue;

std::string Encoded(std::string text) {
    AmazonAPIBase::URLEncode3986Pure(text);
    return text;
}

// How AWS describes each kind of resource the RDS creates make, refuses a second of the same
// identifier, and removes one.
struct RdsResource {
    const char* describeAction;
    const char* parameter;  // the identifier, in the describe, the answer and the delete
    const char* listElement;
    const char* element;
    const char* statusChild;
    const char* alreadyExists;
    const char* notFound;
    const char* deleteAction;
    const char* deleteTail;  // the delete's fixed parameters
};

// clang-format off
const RdsResource kDbSnapshot = {
    "DescribeDBSnapshots", "DBSnapshotIdentifier", "DBSnapshots", "DBSnapshot", "Status",
    "DBSnapshotAlreadyExists", "DBSnapshotNotFound", "DeleteDBSnapshot", ""};
const RdsResource kDbClusterSnapshot = {
    "DescribeDBClusterSnapshots", "DBClusterSnapshotIdentifier", "DBClusterSnapshots",
    "DBClusterSnapshot", "Status", "DBClusterSnapshotAlreadyExistsFault",
    "DBClusterSnapshotNotFoundFault", "DeleteDBClusterSnapshot", ""};
const RdsResource kDbInstance = {
    "DescribeDBInstances", "DBInstanceIdentifier", "DBInstances", "DBInstance", "DBInstanceStatus",
    "DBInstanceAlreadyExists", "DBInstanceNotFound", "DeleteDBInstance", "&SkipFinalSnapshot=true"};
const RdsResource kDbCluster = {
    "DescribeDBClusters", "DBClusterIdentifier", "DBClusters", "DBCluster", "Status",
    "DBClusterAlreadyExistsFault", "DBClusterNotFoundFault", "DeleteDBCluster",
    "&SkipFinalSnapshot=true"};
// clang-format on

struct RdsCreate {
    const char* action;
    const RdsResource& resource;
    const char* kind;  // for the log
    CreateLookup lookup;
};

// The create `action`, whose `idParameter` names the `resource` it makes. A found resource
// makes the create's answer in the state it has reached (RDS's verifier reads it). The
// resource's `sourceChild` must name the create's `sourceParameter`; a restore names none:
// the marker tag proves it.
RdsCreate Create(const char* action, const char* idParameter, const RdsResource& resource,
                 const char* kind, const char* sourceParameter = nullptr,
                 const char* sourceChild = nullptr) {
    const RdsResource& d = resource;
    return {
        action,
        resource,
        kind,
        {idParameter, d.describeAction, d.parameter, d.listElement, d.element, d.statusChild,
         d.alreadyExists, d.notFound, sourceChild ? CreateProof::Source : CreateProof::MarkerTag,
         sourceParameter, sourceChild, false}};
}

// States in which a leftover is of no use: it failed, or it is going.
const std::set<std::string> kUnusable = {"failed",
                                         "deleting",
                                         "incompatible-restore",
                                         "incompatible-network",
                                         "incompatible-parameters",
                                         "inaccessible-encryption-credentials"};

const RdsCreate kCreates[] = {
    Create("CreateDBSnapshot", "DBSnapshotIdentifier", kDbSnapshot, "DB snapshot",
           "DBInstanceIdentifier", "DBInstanceIdentifier"),
    Create("CreateDBClusterSnapshot", "DBClusterSnapshotIdentifier", kDbClusterSnapshot,
           "DB cluster snapshot", "DBClusterIdentifier", "DBClusterIdentifier"),
    Create("CopyDBSnapshot", "TargetDBSnapshotIdentifier", kDbSnapshot, "DB snapshot copy",
           "SourceDBSnapshotIdentifier", "SourceDBSnapshotIdentifier"),
    Create("CopyDBClusterSnapshot", "TargetDBClusterSnapshotIdentifier", kDbClusterSnapshot,
           "DB cluster snapshot copy", "SourceDBClusterSnapshotIdentifier",
           "SourceDBClusterSnapshotArn"),
    Create("CreateDBInstance", "DBInstanceIdentifier", kDbInstance, "DB instance",
           "DBClusterIdentifier", "DBClusterIdentifier"),
    Create("RestoreDBInstanceFromDBSnapshot", "DBInstanceIdentifier", kDbInstance,
           "restored DB instance"),
    Create("RestoreDBClusterFromSnapshot", "DBClusterIdentifier", kDbCluster,
           "restored DB cluster"),
};

// The look for what an earlier run left under the identifier `c` names: the describe by that
// identifier, sorted by the ownership tags the create carries.
void AddResumeLook(const ObjectRequestInfo& r, const RdsCreate& c, ResumeLook& look) {
    look.wanted.ownership =
        ResumeLeftovers::OwnershipOf(ResumeLeftovers::TagsOfQuery(r.queryString));
    if (!ResumeLeftovers::Resumable(look.wanted)) return;
    const CreateLookup& l = c.lookup;
    look.onAlreadyExists = true;
    look.kind = c.kind;
    look.describe =
        IdempotentCreate::LookupQuery(l, QueryValue(r.queryString, l.idParameter), RDS_API_VERSION);
    look.itemsPath = std::string("//") + l.listElement + "/" + l.element;
    look.notFoundCodes = {l.notFound};
    // A restore's source snapshot is not in its description: its tags name the device.
    look.wanted.sources = {IdentifierOf(
        l.sourceParameter ? QueryValue(r.queryString, l.sourceParameter) : std::string())};
    look.wanted.unusableStates = kUnusable;
    look.read = [&l](const std::string& element) {
        const std::string at = std::string("/*/");
        return ResumeLeftovers::Leftover{
            IdempotentCreate::TextAt(element, at + l.describeParameter),
            l.sourceChild ? IdentifierOf(IdempotentCreate::TextAt(element, at + l.sourceChild))
                          : std::string(),
            IdempotentCreate::TextAt(element, at + l.statusChild),
            ResumeLeftovers::TagsOfItem(element), element};
    };
    look.removeQueries = [&c](const ResumeLeftovers::Leftover& leftover) {
        const RdsResource& d = c.resource;
        return std::vector<std::string>{std::string("Action=") + d.deleteAction + "&" +
                                        d.parameter + "=" + Encoded(leftover.id) + d.deleteTail +
                                        "&Version=" + RDS_API_VERSION};
    };
    look.toAnswer = [&c](const std::vector<ResumeLeftovers::Leftover>& adopted) {
        return IdempotentCreate::AnswerOf(c.lookup, c.action, adopted.front().item);
    };
}

}  // namespace

CreateGuard AmazonAPIRDS::GuardOf(const ObjectRequestInfo& r) {
    const std::string action = QueryValue(r.queryString, "Action");
    for (const RdsCreate& c : kCreates) {
        if (action != c.action) continue;
        CreateGuard guard = GuardByIdentifier(r, c.lookup, c.action, RDS_API_VERSION);
        if (guard.lookFor) AddResumeLook(r, c, guard.resume);
        return guard;
    }
    return CreateGuard();
}
