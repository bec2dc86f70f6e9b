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

// A found resource makes the create's answer in the state it has reached (`answerAsBegun`
// false): RDS's verifier reads it. A restore names no source: the marker tag proves it.
struct RdsCreate {
    const char* action;
    CreateLookup lookup;
    const char* deleteAction;  // removes one by its identifier (the describe's parameter)
    const char* kind;          // for the log
};

// States in which a leftover is of no use: it failed, or it is going.
const std::set<std::string> kUnusable = {"failed",
                                         "deleting",
                                         "incompatible-restore",
                                         "incompatible-network",
                                         "incompatible-parameters",
                                         "inaccessible-encryption-credentials"};

const RdsCreate kCreates[] = {
    {"CreateDBSnapshot",
     {"DBSnapshotIdentifier", "DescribeDBSnapshots", "DBSnapshotIdentifier", "DBSnapshots",
      "DBSnapshot", "Status", "DBSnapshotAlreadyExists", "DBSnapshotNotFound", CreateProof::Source,
      "DBInstanceIdentifier", "DBInstanceIdentifier", false},
     "DeleteDBSnapshot",
     "DB snapshot"},
    {"CreateDBClusterSnapshot",
     {"DBClusterSnapshotIdentifier", "DescribeDBClusterSnapshots", "DBClusterSnapshotIdentifier",
      "DBClusterSnapshots", "DBClusterSnapshot", "Status", "DBClusterSnapshotAlreadyExistsFault",
      "DBClusterSnapshotNotFoundFault", CreateProof::Source, "DBClusterIdentifier",
      "DBClusterIdentifier", false},
     "DeleteDBClusterSnapshot",
     "DB cluster snapshot"},
    {"CopyDBSnapshot",
     {"TargetDBSnapshotIdentifier", "DescribeDBSnapshots", "DBSnapshotIdentifier", "DBSnapshots",
      "DBSnapshot", "Status", "DBSnapshotAlreadyExists", "DBSnapshotNotFound", CreateProof::Source,
      "SourceDBSnapshotIdentifier", "SourceDBSnapshotIdentifier", false},
     "DeleteDBSnapshot",
     "DB snapshot copy"},
    {"CopyDBClusterSnapshot",
     {"TargetDBClusterSnapshotIdentifier", "DescribeDBClusterSnapshots",
      "DBClusterSnapshotIdentifier", "DBClusterSnapshots", "DBClusterSnapshot", "Status",
      "DBClusterSnapshotAlreadyExistsFault", "DBClusterSnapshotNotFoundFault", CreateProof::Source,
      "SourceDBClusterSnapshotIdentifier", "SourceDBClusterSnapshotArn", false},
     "DeleteDBClusterSnapshot",
     "DB cluster snapshot copy"},
    {"CreateDBInstance",
     {"DBInstanceIdentifier", "DescribeDBInstances", "DBInstanceIdentifier", "DBInstances",
      "DBInstance", "DBInstanceStatus", "DBInstanceAlreadyExists", "DBInstanceNotFound",
      CreateProof::Source, "DBClusterIdentifier", "DBClusterIdentifier", false},
     "DeleteDBInstance",
     "DB instance"},
    {"RestoreDBInstanceFromDBSnapshot",
     {"DBInstanceIdentifier", "DescribeDBInstances", "DBInstanceIdentifier", "DBInstances",
      "DBInstance", "DBInstanceStatus", "DBInstanceAlreadyExists", "DBInstanceNotFound",
      CreateProof::MarkerTag, nullptr, nullptr, false},
     "DeleteDBInstance",
     "restored DB instance"},
    {"RestoreDBClusterFromSnapshot",
     {"DBClusterIdentifier", "DescribeDBClusters", "DBClusterIdentifier", "DBClusters", "DBCluster",
      "Status", "DBClusterAlreadyExistsFault", "DBClusterNotFoundFault", CreateProof::MarkerTag,
      nullptr, nullptr, false},
     "DeleteDBCluster",
     "restored DB cluster"},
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
        const bool db = std::string(c.deleteAction) == "DeleteDBInstance" ||
                        std::string(c.deleteAction) == "DeleteDBCluster";
        return std::vector<std::string>{std::string("Action=") + c.deleteAction + "&" +
                                        c.lookup.describeParameter + "=" + Encoded(leftover.id) +
                                        (db ? "&SkipFinalSnapshot=true" : "") +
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
