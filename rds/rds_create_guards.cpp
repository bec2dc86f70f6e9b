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
#include "common/ownership_tags.h"
#include "rds/amazon_api_rds.h"

namespace {

using IdempotentCreate::QueryValue;

const std::string kMarkerTagPath =
    std::string("/*/TagList/Tag[Key='") + OwnershipTags::MARKER + "']";

std::string Encoded(std::string text) {
    AmazonAPIBase::URLEncode3986Pure(text);
    return text;
}

// The last part of an ARN, or the identifier itself.
std::string IdentifierOf(const std::string& idOrArn) {
    const size_t colon = idOrArn.rfind(':');
    return colon == std::string::npos ? idOrArn : idOrArn.substr(colon + 1);
}

struct RdsCreate {
    const char* action;
    const char* idParameter;     // the identifier the run chose
    const char* describeAction;  // asks for it by that identifier
    const char* describeParameter;
    const char* element;  // what the describe and the create answer hold
    const char* listElement;
    const char* alreadyExists;
    const char* notFound;
    // The create's source parameter and the child of the element that must name it; none:
    // the marker tag must be there.
    const char* sourceParameter;
    const char* sourceChild;
    const char* stateChild;
    const char* deleteAction;  // removes one by its identifier (describeParameter)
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
    {"CreateDBSnapshot", "DBSnapshotIdentifier", "DescribeDBSnapshots", "DBSnapshotIdentifier",
     "DBSnapshot", "DBSnapshots", "DBSnapshotAlreadyExists", "DBSnapshotNotFound",
     "DBInstanceIdentifier", "DBInstanceIdentifier", "Status", "DeleteDBSnapshot", "DB snapshot"},
    {"CreateDBClusterSnapshot", "DBClusterSnapshotIdentifier", "DescribeDBClusterSnapshots",
     "DBClusterSnapshotIdentifier", "DBClusterSnapshot", "DBClusterSnapshots",
     "DBClusterSnapshotAlreadyExistsFault", "DBClusterSnapshotNotFoundFault", "DBClusterIdentifier",
     "DBClusterIdentifier", "Status", "DeleteDBClusterSnapshot", "DB cluster snapshot"},
    {"CopyDBSnapshot", "TargetDBSnapshotIdentifier", "DescribeDBSnapshots", "DBSnapshotIdentifier",
     "DBSnapshot", "DBSnapshots", "DBSnapshotAlreadyExists", "DBSnapshotNotFound",
     "SourceDBSnapshotIdentifier", "SourceDBSnapshotIdentifier", "Status", "DeleteDBSnapshot",
     "DB snapshot copy"},
    {"CopyDBClusterSnapshot", "TargetDBClusterSnapshotIdentifier", "DescribeDBClusterSnapshots",
     "DBClusterSnapshotIdentifier", "DBClusterSnapshot", "DBClusterSnapshots",
     "DBClusterSnapshotAlreadyExistsFault", "DBClusterSnapshotNotFoundFault",
     "SourceDBClusterSnapshotIdentifier", "SourceDBClusterSnapshotArn", "Status",
     "DeleteDBClusterSnapshot", "DB cluster snapshot copy"},
    {"CreateDBInstance", "DBInstanceIdentifier", "DescribeDBInstances", "DBInstanceIdentifier",
     "DBInstance", "DBInstances", "DBInstanceAlreadyExists", "DBInstanceNotFound",
     "DBClusterIdentifier", "DBClusterIdentifier", "DBInstanceStatus", "DeleteDBInstance",
     "DB instance"},
    {"RestoreDBInstanceFromDBSnapshot", "DBInstanceIdentifier", "DescribeDBInstances",
     "DBInstanceIdentifier", "DBInstance", "DBInstances", "DBInstanceAlreadyExists",
     "DBInstanceNotFound", nullptr, nullptr, "DBInstanceStatus", "DeleteDBInstance",
     "restored DB instance"},
    {"RestoreDBClusterFromSnapshot", "DBClusterIdentifier", "DescribeDBClusters",
     "DBClusterIdentifier", "DBCluster", "DBClusters", "DBClusterAlreadyExistsFault",
     "DBClusterNotFoundFault", nullptr, nullptr, "Status", "DeleteDBCluster",
     "restored DB cluster"},
};

// The look for what an earlier run left under the identifier `c` names: the describe by that
// identifier, sorted by the ownership tags the create carries.
void AddResumeLook(const ObjectRequestInfo& r, const RdsCreate& c, const std::string& describe,
                   const std::string& source, ResumeLook& look) {
    look.wanted.ownership = ResumeLeftovers::OwnershipOf(ResumeLeftovers::TagsOfQuery(r.queryString));
    if (!ResumeLeftovers::Resumable(look.wanted)) return;
    look.onAlreadyExists = true;
    look.kind = c.kind;
    look.describe = describe;
    look.itemsPath = std::string("//") + c.listElement + "/" + c.element;
    look.notFoundCodes = {c.notFound};
    // A restore's source snapshot is not in its description: its tags name the device.
    look.wanted.sources = {IdentifierOf(source)};
    look.wanted.unusableStates = kUnusable;
    look.read = [&c](const std::string& element) {
        const std::string at = std::string("/*/");
        return ResumeLeftovers::Leftover{
            IdempotentCreate::TextAt(element, at + c.describeParameter),
            c.sourceChild ? IdentifierOf(IdempotentCreate::TextAt(element, at + c.sourceChild))
                          : std::string(),
            IdempotentCreate::TextAt(element, at + c.stateChild),
            ResumeLeftovers::TagsOfItem(element), element};
    };
    look.removeQueries = [&c](const ResumeLeftovers::Leftover& leftover) {
        const bool db = std::string(c.deleteAction) == "DeleteDBInstance" ||
                        std::string(c.deleteAction) == "DeleteDBCluster";
        return std::vector<std::string>{std::string("Action=") + c.deleteAction + "&" +
                                        c.describeParameter + "=" + Encoded(leftover.id) +
                                        (db ? "&SkipFinalSnapshot=true" : "") +
                                        "&Version=" + RDS_API_VERSION};
    };
    look.toAnswer = [&c](const std::vector<ResumeLeftovers::Leftover>& adopted) {
        return IdempotentCreate::CreateAnswer(c.action, adopted.front().item, true);
    };
}

}  // namespace

CreateGuard AmazonAPIRDS::GuardOf(const ObjectRequestInfo& r) {
    const std::string action = QueryValue(r.queryString, "Action");
    CreateGuard guard;
    for (const RdsCreate& c : kCreates) {
        if (action != c.action) continue;
        const std::string id = QueryValue(r.queryString, c.idParameter);
        if (id.empty()) break;
        const std::string source =
            c.sourceParameter ? QueryValue(r.queryString, c.sourceParameter) : std::string();
        const std::string look = std::string("Action=") + c.describeAction + "&" +
                                 c.describeParameter + "=" + Encoded(id) +
                                 "&Version=" + RDS_API_VERSION;
        guard.alreadyExistsCodes = {c.alreadyExists};
        guard.lookFor = [this, &r, &c, look, source](std::string& answer) {
            std::string described;
            if (SendLookup(r, look, described).IsError()) return LostCreate::UNKNOWN;
            std::vector<std::string> found;
            const LostCreate made = IdempotentCreate::Sort(
                described, std::string("//") + c.listElement + "/" + c.element, {c.notFound},
                found);
            if (made != LostCreate::MADE) return made;
            const std::string& element = found.front();
            const bool mine =
                c.sourceChild
                    ? IdentifierOf(IdempotentCreate::TextAt(
                          element, std::string("/*/") + c.sourceChild)) == IdentifierOf(source)
                    : !IdempotentCreate::ElementsAt(element, kMarkerTagPath).empty();
            // Someone else's under that name: not what this run made.
            if (!mine) return LostCreate::SOMEONE_ELSES;
            answer = IdempotentCreate::CreateAnswer(c.action, element, true);
            return LostCreate::MADE;
        };
        AddResumeLook(r, c, look, source, guard.resume);
        break;
    }
    return guard;
}
