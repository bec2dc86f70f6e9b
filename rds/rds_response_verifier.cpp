// Judging RDS answers: result state, responseOK and the facts copied back into the request.
#include <strings.h>

#include <string>

#include "common/resource_states.h"
#include "common/snap_metadata.h"
#include "common/xml_document.h"
#include "host/snap_info.h"
#include "rds/amazon_api_rds.h"

using namespace AmazonEngineDefines;

namespace {

// Paths into the RDS Query API error answer. Every case that finds no result element falls back to
// these to read the error code, or the message for its error text.
constexpr const char* kErrorCodePath = "./ErrorResponse/Error/Code";
constexpr const char* kErrorMessagePath = "./ErrorResponse/Error/Message";

// Text of the first node `xpath` selects, or empty.
std::string Value(const std::string& body, const std::string& xpath) {
    // `value` starts empty, so a call that writes nothing gives an empty string. Every caller here
    // treats empty as "element absent".
    std::string value;
    AmazonCommonUtils::FindFirstValueFromXML(body, xpath, value);
    return value;
}

bool Same(const std::string& a, const char* b) {
    // Compares whole strings without regard to case, so "Available" matches "available". An empty
    // `a` matches only an empty `b`, which is why a missing status never equals a named state.
    return strcasecmp(a.c_str(), b) == 0;
}

bool ContainsNoCase(const std::string& text, const std::string& part) {
    // An empty `part` counts as found. When `text` is shorter than `part` there is no start offset
    // to try.
    if (part.empty()) return true;
    if (text.size() < part.size()) return false;
    // Tries each start offset from 0 to text.size() - part.size() and compares part.size()
    // characters without regard to case. For example, "default:mysql-8-0" matches "default:" at
    // offset 0.
    for (size_t i = 0; i + part.size() <= text.size(); ++i) {
        if (strncasecmp(text.c_str() + i, part.c_str(), part.size()) == 0) return true;
    }
    return false;
}

// Whether a create's answer says the resource was made. AWS answers a create with
// "creating"; an answer taken from a describe (the create's answer was lost, or an earlier
// run of the job made it) says what the resource has reached since: any state on the way or
// done is made, a failure state is not.
bool Made(const std::string& status, ResourceStates::Reading (*reading)(const std::string&)) {
    // An empty status means the answer held no resource element, as in an error answer, so nothing
    // was made. Any non-empty status counts unless its reading is Failed.
    return !status.empty() && reading(status) != ResourceStates::Reading::Failed;
}

// The error message of the answer, or the whole body when it carries none.
std::string MessageOrBody(const std::string& body) {
    std::string message = Value(body, kErrorMessagePath);
    // When the body is non-empty, the error text built from this is never empty.
    return message.empty() ? body : message;
}

// Sets both result fields together. In VerifyRESTResponse only the FIND_DB_CLUSTER and default
// cases leave this helper out.
void SetState(ObjectRequestInfo& r, int state, int ok) {
    r.resultState = state;
    r.responseOK = ok;
}

// Key ARNs are kept with ":" as "$", the form the metadata strings can carry.
void SetEncryption(ObjectRequestInfo& r, const std::string& key) {
    // With no key, encrypt drops to 0 and encryptKey keeps whatever value it had.
    if (key.empty()) {
        r.transMeta.encrypt = 0;
        return;
    }
    // Each ':' becomes '$', so "arn:aws:kms:r:1:key/k" is stored as "arn$aws$kms$r$1$key/k".
    std::string stored = key;
    for (char& c : stored) {
        if (c == ':') c = '$';
    }
    r.transMeta.encrypt = 1;
    r.transMeta.encryptKey = stored;
}

// Identifier of the cluster whose member list names `instance`; empty when none does.
std::string FindClusterOfMember(const std::string& body, const std::string& instance) {
    CNuXDocument doc;
    // A body that does not parse gives the same empty result as a body where no cluster lists the
    // instance.
    if (doc.LoadFromString(body).IsError()) return {};
    CNuXPathNodeSetPtr clusters;
    // The path selects every DBCluster element of a DescribeDBClusters answer. An error or a null
    // node set gives the empty result.
    if (doc.SelectNodes(clusters,
                        "./DescribeDBClustersResponse/DescribeDBClustersResult/"
                        "DBClusters/DBCluster")
            .IsError() ||
        !clusters) {
        return {};
    }
    // Clusters are tried in document order, and the first whose member list names the instance
    // wins.
    for (unsigned long i = 0; i < clusters->Size(); ++i) {
        CNuXNodePtr cluster;
        clusters->Node(i)->GetNodeAs(cluster);
        // The member query runs relative to this one cluster element, so a member is only ever
        // paired with its own cluster's identifier.
        for (pugi::xpath_node member :
             cluster->Raw().select_nodes("DBClusterMembers/DBClusterMember/DBInstanceIdentifier")) {
            // An exact, case-sensitive match against the request's identifier, unlike the
            // case-insensitive Same used for statuses.
            if (instance == member.node().text().get()) {
                return cluster->ChildText("DBClusterIdentifier");
            }
        }
    }
    return {};
}

}  // namespace

// Judges r.response for the operation `op`. It sets r.resultState and r.responseOK, copies facts
// from the answer into `r`, and returns an error only when the answer means failure. The results
// read as follows: READY means done or usable, IN_PROGRESS means still changing, NONE with
// responseOK 1 means accepted or gone, and NONE with responseOK 0 means failed.
CNuError AmazonAPIRDS::VerifyRESTResponse(ObjectRequestInfo& r, AmazonOp op) {
    const std::string& body = r.response;
    // A body whose first character is a space is treated like an empty body.
    if (body.empty() || body[0] == ' ') {
        SetState(r, RESULT_STATE_NONE, 0);
        return FXErrorUtil::ErrorErrNo(
            FXLOC, -1, "Empty Response from AWS. Check request Limit or connectivity with AWS.");
    }
    // Picks the cluster or instance shape of the answer. Each case reads different XML paths
    // depending on this.
    const bool cluster = IsRdsCluster(r);

    switch (op) {
        case AMAZON_OP_DESCRIBE_DEVICE:
        case AMAZON_OP_LIST_DEVICES: {
            std::string status;
            if (cluster) {
                status = Value(body,
                               "./DescribeDBClustersResponse/DescribeDBClustersResult/DBClusters/"
                               "DBCluster/Status");
            } else {
                const std::string prefix =
                    "./DescribeDBInstancesResponse/DescribeDBInstancesResult/DBInstances/"
                    "DBInstance/";
                // The class is copied for every instance answer. An error answer has no class, so
                // this sets it to empty.
                status = Value(body, prefix + "DBInstanceStatus");
                r.transMeta.dbInstanceClass = Value(body, prefix + "DBInstanceClass");
            }
            // Status checks run in a fixed order: available, then creating/deleting, then stopped,
            // then the generic reading, then the error code.
            if (Same(status, "available")) {
                SetState(r, RESULT_STATE_READY, 1);
                return CNuError();
            }
            // Both states are neither ready nor failed. The call itself succeeded, so responseOK
            // is 1.
            if (Same(status, "creating") || Same(status, "deleting")) {
                SetState(r, RESULT_STATE_NONE, 1);
                return CNuError();
            }
            // A stopped DB is reported as an error here rather than being left to the generic
            // state reading below.
            if (Same(status, "stopped")) {
                SetState(r, RESULT_STATE_NONE, 0);
                return FXErrorUtil::ErrorErrNo(
                    FXLOC, -1, "Given RDS instance [%s] is in stopped state.", r.sourceId.c_str());
            }
            // Any other non-empty status is classified per resource kind. Only a Wait reading
            // gives IN_PROGRESS; every other reading, Failed included, gives READY.
            if (!status.empty()) {
                const ResourceStates::Reading reading = cluster
                                                            ? ResourceStates::DbCluster(status)
                                                            : ResourceStates::DbInstance(status);
                // Backing up, configuring, modifying, upgrading, ... (and any state AWS adds):
                // the DB exists and is on its way; the waits poll on.
                // A DB in one of AWS's failure states exists and can be deleted (an unmount
                // must be able to remove it), though not used.
                SetState(r,
                         reading == ResourceStates::Reading::Wait ? RESULT_STATE_IN_PROGRESS
                                                                  : RESULT_STATE_READY,
                         1);
                return CNuError();
            }
            // An empty status means the answer carried no resource, so the error code decides.
            const std::string code = Value(body, kErrorCodePath);
            // Both not-found codes are accepted whether the request is for a cluster or an
            // instance.
            if (Same(code, "DBInstanceNotFound") || Same(code, "DBClusterNotFoundFault")) {
                // The resource does not exist: a poller treats that as gone.
                SetState(r, RESULT_STATE_NONE, 1);
                return CNuError();
            }
            SetState(r, RESULT_STATE_NONE, 0);
            // Only this message names targetId and the bare error message, which may be empty. The
            // fallback below names sourceId instead.
            if (Same(code, "InvalidParameterValue")) {
                return FXErrorUtil::ErrorErrNo(
                    FXLOC, -1, "Error in operation for amazon RDS instance[%s] Error [%s]",
                    r.targetId.c_str(), Value(body, kErrorMessagePath).c_str());
            }
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Amazon RDS instance[%s] Error [%s]",
                                           r.sourceId.c_str(), MessageOrBody(body).c_str());
        }

        case AMAZON_OP_SNAP: {
            std::string status, key;
            // A cluster snapshot answer carries no zone, so both zone and region take the source
            // region.
            if (cluster) {
                const std::string prefix =
                    "./CreateDBClusterSnapshotResponse/CreateDBClusterSnapshotResult/"
                    "DBClusterSnapshot/";
                status = Value(body, prefix + "Status");
                key = Value(body, prefix + "KmsKeyId");
                r.availabilityZone = r.sourceRegion;
                r.targetRegion = r.sourceRegion;
            } else {
                const std::string prefix =
                    "./CreateDBSnapshotResponse/CreateDBSnapshotResult/DBSnapshot/";
                status = Value(body, prefix + "Status");
                const std::string zone = Value(body, prefix + "AvailabilityZone");
                key = Value(body, prefix + "KmsKeyId");
                // The zone is copied even when empty. For example, "us-east-1a" yields the region
                // "us-east-1".
                r.availabilityZone = zone;
                // The region is the zone without its letter; an answer without a zone must
                // not wipe the region the request already knows.
                if (!zone.empty()) r.targetRegion = zone.substr(0, zone.size() - 1);
            }
            // Encryption facts are copied only when the snapshot was made. A failed create leaves
            // them untouched.
            if (Made(status, ResourceStates::DbSnapshot)) {
                SetState(r, RESULT_STATE_NONE, 1);
                SetEncryption(r, key);
                return CNuError();
            }
            SetState(r, RESULT_STATE_NONE, 0);
            return FXErrorUtil::ErrorErrNo(
                FXLOC, -1, "Could not create snap for amazon RDS instance[%s] Error [%s]",
                r.targetId.c_str(), MessageOrBody(body).c_str());
        }

        case AMAZON_OP_MAP:
        case AMAZON_OP_RESTORE:
        case AMAZON_OP_REVERT: {
            // Cluster requests read a CreateDBInstance answer; instance requests read a
            // RestoreDBInstanceFromDBSnapshot answer.
            const std::string status =
                cluster ? Value(body,
                                "./CreateDBInstanceResponse/CreateDBInstanceResult/DBInstance/"
                                "DBInstanceStatus")
                        : Value(body,
                                "./RestoreDBInstanceFromDBSnapshotResponse/"
                                "RestoreDBInstanceFromDBSnapshotResult/DBInstance/"
                                "DBInstanceStatus");
            if (Made(status, ResourceStates::DbInstance)) {
                SetState(r, RESULT_STATE_NONE, 1);
                return CNuError();
            }
            SetState(r, RESULT_STATE_NONE, 0);
            // This case and the cluster create put the whole body in the error, not just its
            // message.
            return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                           "Could not create amazon RDS instance [%s] Error [%s]",
                                           r.targetId.c_str(), body.c_str());
        }

        case AMAZON_OP_CREATE_DB_CLUSTER: {
            const std::string status =
                Value(body,
                      "./RestoreDBClusterFromSnapshotResponse/RestoreDBClusterFromSnapshotResult/"
                      "DBCluster/Status");
            // Same rule as the instance create, but judged with the cluster state reading.
            if (Made(status, ResourceStates::DbCluster)) {
                SetState(r, RESULT_STATE_NONE, 1);
                return CNuError();
            }
            SetState(r, RESULT_STATE_NONE, 0);
            return FXErrorUtil::ErrorErrNo(
                FXLOC, -1, "Could not create amazon RDS cluster instance [%s] Error [%s]",
                r.targetId.c_str(), body.c_str());
        }

        case AMAZON_OP_UNMAP: {
            const std::string status = Value(
                body,
                "./DeleteDBInstanceResponse/DeleteDBInstanceResult/DBInstance/DBInstanceStatus");
            // The error code is read even when a status exists; a success answer has no error
            // element, so it stays empty there.
            const std::string code = Value(body, kErrorCodePath);
            // Already gone is what the delete wanted (an unmount retried after a half-way
            // failure finds the instance deleted).
            if (Same(status, "deleting") || Same(code, "InvalidDBInstanceState") ||
                Same(code, "DBInstanceNotFound")) {
                SetState(r, RESULT_STATE_NONE, 1);
                return CNuError();
            }
            SetState(r, RESULT_STATE_NONE, 0);
            return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                           "Could not delete amazon RDS instance [%s][%s]",
                                           r.targetId.c_str(), MessageOrBody(body).c_str());
        }

        case AMAZON_OP_DELETE_DB_CLUSTER: {
            const std::string status =
                Value(body, "./DeleteDBClusterResponse/DeleteDBClusterResult/DBCluster/Status");
            // Besides "deleting", an "available" status and a missing cluster also count as
            // success.
            if (Same(status, "deleting") || Same(status, "available") ||
                Same(Value(body, kErrorCodePath), "DBClusterNotFoundFault")) {
                SetState(r, RESULT_STATE_NONE, 1);
                return CNuError();
            }
            SetState(r, RESULT_STATE_NONE, 0);
            return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                           "Could not delete amazon RDS instance [%s] Error [%s]",
                                           r.targetId.c_str(), MessageOrBody(body).c_str());
        }

        case AMAZON_OP_DELETE_SNAP: {
            bool deleted;
            if (cluster) {
                const std::string status =
                    Value(body,
                          "./DeleteDBClusterSnapshotResponse/DeleteDBClusterSnapshotResult/"
                          "DBClusterSnapshot/Status");
                // A cluster snapshot delete also accepts "available"; an instance snapshot delete
                // accepts only "deleted". Success here gives READY, not NONE.
                deleted = Same(status, "deleted") || Same(status, "available");
            } else {
                const std::string status = Value(
                    body, "./DeleteDBSnapshotResponse/DeleteDBSnapshotResult/DBSnapshot/Status");
                deleted = Same(status, "deleted");
            }
            if (deleted) {
                SetState(r, RESULT_STATE_READY, 1);
                return CNuError();
            }
            SetState(r, RESULT_STATE_NONE, 0);
            return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                           "Could not delete amazon RDS snapshot [%s] [%s]",
                                           r.snapshotId.c_str(), body.c_str());
        }

        case AMAZON_OP_DESCRIBE_SNAP:
        case AMAZON_OP_VERIFY_SNAP:
        case AMAZON_OP_LIST_SNAP_BY_NAME_TAG: {
            const std::string prefix =
                cluster ? "./DescribeDBClusterSnapshotsResponse/DescribeDBClusterSnapshotsResult/"
                          "DBClusterSnapshots/DBClusterSnapshot/"
                        : "./DescribeDBSnapshotsResponse/DescribeDBSnapshotsResult/DBSnapshots/"
                          "DBSnapshot/";
            const std::string status = Value(body, prefix + "Status");
            const std::string key = Value(body, prefix + "KmsKeyId");
            // Starts as no error. Only the unknown-failure branch replaces it, so every path
            // reaches the encryption step below.
            CNuError result;
            if (Same(status, "available")) {
                SetState(r, RESULT_STATE_READY, 1);
                // Engine and version are filled only for clusters and only while no target engine
                // is set. A value already chosen is never overwritten.
                if (cluster && r.transMeta.targetEngine.empty()) {
                    r.transMeta.targetEngine = Value(body, prefix + "Engine");
                    r.transMeta.engineVersion = Value(body, prefix + "EngineVersion");
                }
                // Copies the option group only when none was set. "default:mysql-8-0" is skipped,
                // "my-og" is copied, and an absent group copies an empty string.
                if (r.transMeta.targetOptionGroupName.empty()) {
                    // Default option groups belong to their region: never carried over.
                    const std::string optionGroup = Value(body, prefix + "OptionGroupName");
                    if (!ContainsNoCase(optionGroup, "default:")) {
                        r.transMeta.targetOptionGroupName = optionGroup;
                    }
                }
            } else if (!status.empty() &&
                       ResourceStates::DbSnapshot(status) == ResourceStates::Reading::Wait) {
                // A snapshot still on its way keeps the poll going with responseOK 1.
                SetState(r, RESULT_STATE_IN_PROGRESS, 1);
            } else {
                const std::string code = Value(body, kErrorCodePath);
                // A missing snapshot is not an error: NONE with responseOK 1.
                if (Same(code, "DBSnapshotNotFound") ||
                    Same(code, "DBClusterSnapshotNotFoundFault")) {
                    SetState(r, RESULT_STATE_NONE, 1);
                } else {
                    SetState(r, RESULT_STATE_NONE, 0);
                    result = FXErrorUtil::ErrorErrNo(
                        FXLOC, -1,
                        "Could not find amazon RDS or RDS cluster snapshot [%s] Error [%s]",
                        r.snapshotId.c_str(), body.c_str());
                }
            }
            // Runs on every path. An error answer has no KmsKeyId, so it clears encrypt to 0.
            SetEncryption(r, key);
            return result;
        }

        case AMAZON_OP_REMOTE_COPY: {
            std::string status, key, zone;
            if (cluster) {
                const std::string prefix =
                    "./CopyDBClusterSnapshotResponse/CopyDBClusterSnapshotResult/"
                    "DBClusterSnapshot/";
                status = Value(body, prefix + "Status");
                key = Value(body, prefix + "KmsKeyId");
            } else {
                const std::string prefix =
                    "./CopyDBSnapshotResponse/CopyDBSnapshotResult/DBSnapshot/";
                status = Value(body, prefix + "Status");
                key = Value(body, prefix + "KmsKeyId");
                // Only the instance snapshot copy answer carries a zone; for clusters `zone` stays
                // empty.
                zone = Value(body, prefix + "AvailabilityZone");
            }
            if (Made(status, ResourceStates::DbSnapshot)) {
                SetState(r, RESULT_STATE_NONE, 1);
                // A copy answer without a zone keeps the zone the request already had.
                if (!zone.empty()) r.availabilityZone = zone;
                SetEncryption(r, key);
                return CNuError();
            }
            SetState(r, RESULT_STATE_NONE, 0);
            return FXErrorUtil::ErrorErrNo(
                FXLOC, -1,
                "Could not copy snap for amazon RDS or RDS cluster instance[%s] Error [%s]",
                r.targetId.c_str(), MessageOrBody(body).c_str());
        }

        case AMAZON_OP_FIND_DB_CLUSTER: {
            // The cluster that lists the instance among its members. Matched per cluster
            // element: a cluster's identifier may come before or after its member list.
            std::string found = FindClusterOfMember(body, r.sourceId);
            // A name the request already had survives an answer that names none. The error comes
            // only when both are empty. This case sets neither result field.
            if (!found.empty()) r.transMeta.dbClusterName = found;
            if (r.transMeta.dbClusterName.empty()) {
                return FXErrorUtil::ErrorErrNo(
                    FXLOC, -1, "Could not capture Cluster name for RDS cluster DB [%s]",
                    r.sourceId.c_str());
            }
            LogLine(__PRETTY_FUNCTION__, 2, "Found Cluster Name=[%s]",
                    r.transMeta.dbClusterName.c_str());
            return CNuError();
        }

        case AMAZON_OP_SHARE_SNAP:
        case AMAZON_OP_UNSHARE_SNAP: {
            const std::string name =
                cluster ? Value(body,
                                "./ModifyDBClusterSnapshotAttributeResponse/"
                                "ModifyDBClusterSnapshotAttributeResult/"
                                "DBClusterSnapshotAttributesResult/DBClusterSnapshotAttributes/"
                                "DBClusterSnapshotAttribute/AttributeName")
                        : Value(body,
                                "./ModifyDBSnapshotAttributeResponse/"
                                "ModifyDBSnapshotAttributeResult/DBSnapshotAttributesResult/"
                                "DBSnapshotAttributes/DBSnapshotAttribute/AttributeName");
            // Success is judged only by the first attribute name being "restore". Both share and
            // unshare get READY.
            if (Same(name, "restore")) {
                SetState(r, RESULT_STATE_READY, 1);
                return CNuError();
            }
            SetState(r, RESULT_STATE_NONE, 0);
            return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                           "Could not share amazon RDS snapshot [%s] Error [%s]",
                                           r.snapshotId.c_str(), body.c_str());
        }

        case AMAZON_OP_DESCRIBE_SHARES: {
            const std::string kind = cluster ? "DBClusterSnapshot" : "DBSnapshot";
            // For a cluster this builds
            // "./DescribeDBClusterSnapshotAttributesResponse/DescribeDBClusterSnapshotAttributesResult/DBClusterSnapshotAttributesResult/".
            const std::string result = "./Describe" + kind + "AttributesResponse/Describe" + kind +
                                       "AttributesResult/" + kind + "AttributesResult/";
            // An answer without the snapshot identifier is taken as no valid attributes answer.
            if (Value(body, result + kind + "Identifier").empty()) {
                SetState(r, RESULT_STATE_NONE, 0);
                return FXErrorUtil::ErrorErrNo(
                    FXLOC, -1, "Could not read the shares of amazon RDS snapshot [%s] Error [%s]",
                    r.snapshotId.c_str(), MessageOrBody(body).c_str());
            }
            const std::string account = r.copyOptions.targetAccountId;
            // Only a non-empty, all-digit account is put into the XPath literal; any other value
            // counts as not listed. The query takes the first restore AttributeValue equal to the
            // account.
            const bool listed =
                !account.empty() && account.find_first_not_of("0123456789") == std::string::npos &&
                !Value(body, "(" + result + kind + "Attributes/" + kind +
                                 "Attribute[AttributeName='restore']/AttributeValues/"
                                 "AttributeValue[.='" +
                                 account + "'])[1]")
                     .empty();
            // Either outcome is a good answer: READY means the account is listed, NONE means it is
            // not.
            SetState(r, listed ? RESULT_STATE_READY : RESULT_STATE_NONE, 1);
            return CNuError();
        }

        default:
            // Unknown operations set only responseOK and leave resultState as it was.
            r.responseOK = 0;
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Operation not supported for Amazon RDS");
    }
}
