// How the RDS creates, restores and copies are recognised once their answer is lost, or
// once AWS says the identifier this run chose is taken: by that identifier, checked against
// the create's source (the snapshot's DB instance or cluster, the copy's source snapshot,
// the member's cluster) or, for a restore, against the marker tag of the plug-in.

#include "api/idempotent_create.h"
#include "rds/amazon_api_rds.h"

namespace {

using IdempotentCreate::QueryValue;

constexpr const char* kMarkerTagPath = "/*/TagList/Tag[Key='_RQ_BACKUP_']";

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
};

const RdsCreate kCreates[] = {
    {"CreateDBSnapshot", "DBSnapshotIdentifier", "DescribeDBSnapshots", "DBSnapshotIdentifier",
     "DBSnapshot", "DBSnapshots", "DBSnapshotAlreadyExists", "DBSnapshotNotFound",
     "DBInstanceIdentifier", "DBInstanceIdentifier"},
    {"CreateDBClusterSnapshot", "DBClusterSnapshotIdentifier", "DescribeDBClusterSnapshots",
     "DBClusterSnapshotIdentifier", "DBClusterSnapshot", "DBClusterSnapshots",
     "DBClusterSnapshotAlreadyExistsFault", "DBClusterSnapshotNotFoundFault", "DBClusterIdentifier",
     "DBClusterIdentifier"},
    {"CopyDBSnapshot", "TargetDBSnapshotIdentifier", "DescribeDBSnapshots", "DBSnapshotIdentifier",
     "DBSnapshot", "DBSnapshots", "DBSnapshotAlreadyExists", "DBSnapshotNotFound",
     "SourceDBSnapshotIdentifier", "SourceDBSnapshotIdentifier"},
    {"CopyDBClusterSnapshot", "TargetDBClusterSnapshotIdentifier", "DescribeDBClusterSnapshots",
     "DBClusterSnapshotIdentifier", "DBClusterSnapshot", "DBClusterSnapshots",
     "DBClusterSnapshotAlreadyExistsFault", "DBClusterSnapshotNotFoundFault",
     "SourceDBClusterSnapshotIdentifier", "SourceDBClusterSnapshotArn"},
    {"CreateDBInstance", "DBInstanceIdentifier", "DescribeDBInstances", "DBInstanceIdentifier",
     "DBInstance", "DBInstances", "DBInstanceAlreadyExists", "DBInstanceNotFound",
     "DBClusterIdentifier", "DBClusterIdentifier"},
    {"RestoreDBInstanceFromDBSnapshot", "DBInstanceIdentifier", "DescribeDBInstances",
     "DBInstanceIdentifier", "DBInstance", "DBInstances", "DBInstanceAlreadyExists",
     "DBInstanceNotFound", nullptr, nullptr},
    {"RestoreDBClusterFromSnapshot", "DBClusterIdentifier", "DescribeDBClusters",
     "DBClusterIdentifier", "DBCluster", "DBClusters", "DBClusterAlreadyExistsFault",
     "DBClusterNotFoundFault", nullptr, nullptr},
};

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
        break;
    }
    return guard;
}
