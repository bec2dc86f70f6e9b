/*
 * Finds, judges and deletes a Redshift or DocumentDB cluster that a restore test restored.
 * FindCluster describes the cluster by plan.name through AwsReads and reads its status, its member
 * instances (DocumentDB) and its restore-test tag. OwnedByRun uses that result to decide whether
 * this run may remove the cluster. RemoveRestoredCluster then deletes it through the plug-in's
 * client and polls with AwaitGone. The same ClusterFound is passed to both later calls, so
 * FindCluster must run first.
 */
#include "tools/restore_test/cluster_removal.h"

#include "api/api_versions.h"
#include "cluster/cluster_flow_support.h"
#include "documentdb/amazon_api_documentdb.h"
#include "redshift/amazon_api_redshift.h"

namespace zrsohost {
namespace {

// Returns the Value of the first tag whose Key is RESTORE_TEST_TAG and sets `found`; if no record
// matches, including an empty list, `found` is false and the result is empty. A matching record
// with no "Value" makes at() throw std::out_of_range.
std::string TagValue(const std::vector<std::map<std::string, std::string>>& tags, bool& found) {
    for (const auto& t : tags) {
        auto key = t.find("Key");
        if (key != t.end() && key->second == RESTORE_TEST_TAG) {
            found = true;
            return t.at("Value");
        }
    }
    found = false;
    return std::string();
}

// Builds the "removed" check; when the cluster is still there, the message shows the error if
// there is one, otherwise the last state AwaitGone reported.
RestoreCheck Removed(const std::string& id, bool gone, const std::string& state,
                     const std::string& error) {
    if (gone) return RestoreCheck{"removed", Outcome::Pass, id + " is gone"};
    return RestoreCheck{"removed", Outcome::Fail,
                        id + " is still there (" + (error.empty() ? state : error) +
                            "); zrso-host orphans lists it"};
}

// Every request names the cluster plan.name twice, as targetId and as dbClusterName, in
// plan.region with the array's credentials.
ObjectRequestInfo Request(const AmazonArrayInfo& array, ZRSO::SnapInfo* logger,
                          const RestorePlan& plan) {
    ObjectRequestInfo r;
    r.arrayInfo = array;
    r.device = logger;
    r.targetId = plan.name;
    r.targetRegion = plan.region;
    r.transMeta.dbClusterName = plan.name;
    return r;
}

RestoreCheck RemoveRedshift(AwsReads& aws, const AmazonArrayInfo& array, ZRSO::SnapInfo* logger,
                            const RestorePlan& plan, const ClusterFound& found, int maxSeconds,
                            int pollSeconds) {
    std::string error;
    // A cluster already being deleted is only waited for: a second delete is refused.
    if (found.status != "deleting") {
        auto client = AmazonClusterFlows::NewClient<AmazonAPIRedshift>(
            logger, plan.region, array.accessKey, array.secretKey);
        ObjectRequestInfo r = Request(array, logger, plan);
        // With no client, a default CNuError stands in and "no client" becomes the error.
        CNuError err = client ? client->DeleteRDSDBCluster(r) : CNuError();
        if (!client) error = "no client";
        if (err.IsError()) error = "delete: " + err.AsString();
    }
    std::string state;
    // After a failed delete, or with no client, the wait is 0 seconds instead of maxSeconds, so
    // nothing is waited for that was never asked to go.
    const bool gone = AwaitGone(aws, plan.kind, plan.region, plan.name,
                                error.empty() ? maxSeconds : 0, pollSeconds, state);
    return Removed(plan.name, gone, state, gone ? std::string() : error);
}

RestoreCheck RemoveDocumentDb(AwsReads& aws, const AmazonArrayInfo& array, ZRSO::SnapInfo* logger,
                              const RestorePlan& plan, const ClusterFound& found, int maxSeconds,
                              int pollSeconds) {
    auto client = AmazonClusterFlows::NewClient<AmazonAPIDocumentDB>(
        logger, plan.region, array.accessKey, array.secretKey);
    // Without a client, nothing is deleted, not even the instances.
    if (!client) return RestoreCheck{"removed", Outcome::Fail, plan.name + ": no client"};
    // The instances first: AWS deletes no cluster that still has instances.
    std::string left;
    // Each instance is deleted and awaited before the next one; a failed delete is still checked
    // with a 0-second wait, since the instance may already be gone.
    for (const auto& instance : found.instances) {
        ObjectRequestInfo r = Request(array, logger, plan);
        r.transMeta.targetInstance = instance;
        CNuError err = client->DeleteDocumentDBInstance(r);
        std::string state;
        const bool gone = AwaitGone(aws, RestoreKind::DbInstance, plan.region, instance,
                                    err.IsError() ? 0 : maxSeconds, pollSeconds, state);
        if (!gone) {
            // Collects what remains, for example "i1 (deleting), i2 (delete: ...)".
            left += (left.empty() ? "" : ", ") + instance + " (" +
                    (err.IsError() ? "delete: " + err.AsString() : state) + ")";
        }
    }
    // If any instance remains, the cluster delete is never sent.
    if (!left.empty()) {
        return RestoreCheck{"removed", Outcome::Fail,
                            plan.name + " is still there with its instances " + left +
                                "; zrso-host orphans lists them"};
    }
    std::string error;
    if (found.status != "deleting") {
        ObjectRequestInfo r = Request(array, logger, plan);
        CNuError err = client->DeleteDocumentDBCluster(r);
        if (err.IsError()) error = "delete: " + err.AsString();
    }
    std::string state;
    const bool gone = AwaitGone(aws, plan.kind, plan.region, plan.name,
                                error.empty() ? maxSeconds : 0, pollSeconds, state);
    return Removed(plan.name, gone, state, gone ? std::string() : error);
}

// How each service describes one cluster by the name the restore gave it.
struct ClusterDescribe {
    const char* service;
    const char* action;
    const char* idParameter;
    const char* version;
    // The error code meaning that no such cluster exists; FindCluster treats it as a known
    // absence, not as a failure.
    const char* notFound;
    const char* status;  // XPath of the cluster's status
};
const ClusterDescribe kRedshiftDescribe = {"redshift", "DescribeClusters", "ClusterIdentifier",
                                           REDSHIFT_API_VERSION, "ClusterNotFound",
                                           "//Clusters/Cluster/ClusterStatus"};
// DocumentDB is described through the "docdb" service but with the RDS API version.
const ClusterDescribe kDocumentDbDescribe = {"docdb", "DescribeDBClusters",
                                             "DBClusterIdentifier", RDS_API_VERSION,
                                             "DBClusterNotFoundFault",
                                             "//DBClusters/DBCluster/Status"};

}  // namespace

ClusterFound FindCluster(AwsReads& aws, const RestorePlan& plan) {
    ClusterFound f;
    const bool redshift = plan.kind == RestoreKind::Redshift;
    const ClusterDescribe& d = redshift ? kRedshiftDescribe : kDocumentDbDescribe;
    AwsAnswer a = aws.Call(d.service, plan.region,
                           {{"Action", d.action}, {d.idParameter, plan.name}, {"Version", d.version}});
    // A failed call counts as known only when its code is the service's not-found code; exists
    // stays false in both cases.
    if (!a.Ok()) {
        f.known = a.code == d.notFound;
        if (!f.known) f.problem = a.Problem();
        return f;
    }
    f.known = true;
    f.status = XmlValue(a.body, d.status);
    // An answer with no status text counts as no cluster.
    f.exists = !f.status.empty();
    std::vector<std::map<std::string, std::string>> tags;
    if (redshift) {
        tags = XmlRecords(a.body, "//Clusters/Cluster/Tags/Tag", {"Key", "Value"});
    } else {
        f.instances = XmlValues(
            a.body, "//DBClusters/DBCluster/DBClusterMembers/DBClusterMember/DBInstanceIdentifier");
        const std::string arn = XmlValue(a.body, "//DBClusters/DBCluster/DBClusterArn");
        // Tags are read only when the cluster exists, so an absent DocumentDB cluster ends up
        // untagged.
        if (f.exists) {
            // DescribeDBClusters shows no tags; they are read by the cluster's ARN.
            AwsAnswer t = aws.Call("docdb", plan.region,
                                   {{"Action", "ListTagsForResource"},
                                    {"ResourceName", arn},
                                    {"Version", RDS_API_VERSION}});
            if (!t.Ok()) {
                // If the tag read fails, the whole result becomes unknown, even though the status
                // and instances are already filled in.
                f.known = false;
                f.problem = "its tags cannot be read: " + t.Problem();
                return f;
            }
            tags = XmlRecords(t.body, "//TagList/Tag", {"Key", "Value"});
        }
    }
    f.restoreTestTag = TagValue(tags, f.tagged);
    return f;
}

// Only an exact match with runId passes a tagged cluster: a cluster tagged by another run is
// refused even if absentBefore. An untagged DocumentDB cluster is always refused.
bool OwnedByRun(const ClusterFound& found, const RestorePlan& plan, const std::string& runId,
                bool absentBefore, std::string& why) {
    if (found.tagged) {
        if (found.restoreTestTag == runId) return true;
        why = plan.name + " carries the restore-test tag of run " + found.restoreTestTag +
              ", not of this run; not removed";
        return false;
    }
    if (plan.kind == RestoreKind::Redshift && absentBefore) return true;
    why = plan.name + " carries no restore-test tag of this run; not removed";
    return false;
}

// Any kind other than Redshift takes the DocumentDB path.
RestoreCheck RemoveRestoredCluster(AwsReads& aws, const AmazonArrayInfo& array,
                                   ZRSO::SnapInfo* logger, const RestorePlan& plan,
                                   const ClusterFound& found, int maxSeconds, int pollSeconds) {
    if (plan.kind == RestoreKind::Redshift) {
        return RemoveRedshift(aws, array, logger, plan, found, maxSeconds, pollSeconds);
    }
    return RemoveDocumentDb(aws, array, logger, plan, found, maxSeconds, pollSeconds);
}

}  // namespace zrsohost
