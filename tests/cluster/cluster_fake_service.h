#pragma once
// A small stateful Redshift and DocumentDB for the scripted transport: snapshots, clusters and
// instances by identifier, made by their creates and restores (tags and source kept), found by
// their describes, refused as AWS refuses a taken identifier. Enough of both services for the
// snapshot and mount flows to run through, so that a test can count what really exists.

#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/idempotent_create.h"
#include "tests/support/scripted_transport.h"

namespace cluster_test {

// One kind of resource and the create that makes it.
struct FakeKind {
    const char* create;
    const char* idParam;   // the identifier the create names
    const char* srcParam;  // the create's source parameter
    const char* describe;
    const char* describeParam;
    const char* list;
    const char* element;
    const char* statusChild;
    const char* srcChild;  // where the resource names its source; "" for a restored cluster
    const char* exists;
    const char* notFound;
    bool restored;  // a Redshift cluster restored from a snapshot (RestoreStatus, create time)
};

const FakeKind kRedshiftSnapshot = {
    "CreateClusterSnapshot",    "SnapshotIdentifier",           "ClusterIdentifier",
    "DescribeClusterSnapshots", "SnapshotIdentifier",           "Snapshots",
    "Snapshot",                 "Status",                       "ClusterIdentifier",
    "ClusterSnapshotAlreadyExists", "ClusterSnapshotNotFound", false};
const FakeKind kRedshiftCluster = {
    "RestoreFromClusterSnapshot", "ClusterIdentifier", "SnapshotIdentifier",
    "DescribeClusters",           "ClusterIdentifier", "Clusters",
    "Cluster",                    "ClusterStatus",     "",
    "ClusterAlreadyExists",       "ClusterNotFound",   true};
const FakeKind kDocumentDBSnapshot = {"CreateDBClusterSnapshot",
                                      "DBClusterSnapshotIdentifier",
                                      "DBClusterIdentifier",
                                      "DescribeDBClusterSnapshots",
                                      "DBClusterSnapshotIdentifier",
                                      "DBClusterSnapshots",
                                      "DBClusterSnapshot",
                                      "Status",
                                      "DBClusterIdentifier",
                                      "DBClusterSnapshotAlreadyExistsFault",
                                      "DBClusterSnapshotNotFoundFault",
                                      false};
const FakeKind kDocumentDBCluster = {
    "RestoreDBClusterFromSnapshot", "DBClusterIdentifier",         "SnapshotIdentifier",
    "DescribeDBClusters",           "DBClusterIdentifier",         "DBClusters",
    "DBCluster",                    "Status",                      "",
    "DBClusterAlreadyExistsFault",  "DBClusterNotFoundFault",      false};
const FakeKind kDocumentDBInstance = {
    "CreateDBInstance",        "DBInstanceIdentifier", "DBClusterIdentifier",
    "DescribeDBInstances",     "DBInstanceIdentifier", "DBInstances",
    "DBInstance",              "DBInstanceStatus",     "DBClusterIdentifier",
    "DBInstanceAlreadyExists", "DBInstanceNotFound",   false};

constexpr const char* kFakeAccount = "123456789012";

class FakeClusterService {
  public:
    struct Resource {
        std::string source;
        std::map<std::string, std::string> tags;
        bool restored = false;
        std::time_t created = 0;
    };

    FakeClusterService() {
        for (const FakeKind* k : {&kRedshiftSnapshot, &kRedshiftCluster, &kDocumentDBSnapshot,
                                  &kDocumentDBCluster, &kDocumentDBInstance}) {
            kinds_.push_back(k);
        }
    }

    // What exists of `kind`, by identifier.
    std::map<std::string, Resource>& Of(const FakeKind& kind) { return made_[kind.create]; }
    // Describes of this kind answer this error code instead: `times` of them, after the
    // next `after` (which answer as usual).
    void RefuseDescribes(const FakeKind& kind, const std::string& code, int times = 1 << 30,
                         int after = 0) {
        refused_[kind.describe] = {code, times};
        refuseAfter_[kind.describe] = after;
    }
    // Once made, `id` answers NotFound to its next `reads` describes (AWS shows it late).
    void ShowLate(const std::string& id, int reads) { late_[id] = reads; }

    static std::string Param(const std::string& url, const std::string& name) {
        return IdempotentCreate::QueryValue(url.substr(url.find('?') + 1), name);
    }
    static std::string Error(const std::string& code) {
        return "<ErrorResponse><Error><Code>" + code + "</Code><Message>" + code +
               "</Message></Error></ErrorResponse>";
    }

    // The resource as its describe and create answers hold it.
    std::string Element(const FakeKind& kind, const std::string& id, const Resource& res,
                        const char* status) const {
        std::string e = std::string("<") + kind.element + "><" + kind.idParam + ">" + id + "</" +
                        kind.idParam + ">";
        if (*kind.srcChild) {
            e += std::string("<") + kind.srcChild + ">" + res.source + "</" + kind.srcChild + ">";
        }
        e += std::string("<") + kind.statusChild + ">" + status + "</" + kind.statusChild + ">";
        if (res.restored) {
            char when[32];
            std::strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%S.000Z", std::gmtime(&res.created));
            e += std::string("<RestoreStatus><Status>restoring</Status></RestoreStatus>") +
                 "<ClusterCreateTime>" + when + "</ClusterCreateTime>";
        }
        // Redshift lists tags as Tags/Tag, the RDS API as TagList/Tag.
        const char* tagList = kind.restored || &kind == &kRedshiftSnapshot ? "Tags" : "TagList";
        e += std::string("<") + tagList + ">";
        for (const auto& [key, value] : res.tags) {
            e += "<Tag><Key>" + key + "</Key><Value>" + value + "</Value></Tag>";
        }
        e += std::string("</") + tagList + ">";
        return e + "</" + kind.element + ">";
    }

    ScriptedTransport::Responder Responder() {
        return [this](const HttpRequest& q) { return Answer(q); };
    }

  private:
    static std::map<std::string, std::string> TagsOf(const std::string& url) {
        std::map<std::string, std::string> tags;
        for (int n = 1;; ++n) {
            const std::string prefix = "Tags.Tag." + std::to_string(n);
            const std::string key = Param(url, prefix + ".Key");
            if (key.empty()) return tags;
            tags[key] = Param(url, prefix + ".Value");
        }
    }

    ScriptedTransport::Reply Answer(const HttpRequest& q) {
        const std::string action = Param(q.url, "Action");
        if (action == "GetCallerIdentity") {
            return ScriptedTransport::Body(IdempotentCreate::CreateAnswer(
                action,
                std::string("<Account>") + kFakeAccount + "</Account><Arn>arn:aws:iam::" +
                    kFakeAccount + ":user/u</Arn>",
                true));
        }
        if (action == "CreateTags") {
            const std::string arn = Param(q.url, "ResourceName");
            auto& clusters = Of(kRedshiftCluster);
            auto found = clusters.find(arn.substr(arn.rfind(':') + 1));
            if (found == clusters.end()) {
                return ScriptedTransport::Body(Error("InvalidClusterTag"), 400);
            }
            for (const auto& [key, value] : TagsOf(q.url)) found->second.tags[key] = value;
            return ScriptedTransport::Body(
                "<CreateTagsResponse><ResponseMetadata><RequestId>t</RequestId>"
                "</ResponseMetadata></CreateTagsResponse>");
        }
        // The deletes of a failed DocumentDB mount.
        for (const FakeKind* kind : {&kDocumentDBInstance, &kDocumentDBCluster}) {
            if (action != std::string("Delete") + (kind == &kDocumentDBInstance ? "DBInstance"
                                                                                : "DBCluster")) {
                continue;
            }
            auto& made = Of(*kind);
            auto found = made.find(Param(q.url, kind->idParam));
            if (found == made.end()) return ScriptedTransport::Body(Error(kind->notFound), 404);
            const std::string element = Element(*kind, found->first, found->second, "deleting");
            made.erase(found);
            return ScriptedTransport::Body(IdempotentCreate::CreateAnswer(action, element, true));
        }
        for (const FakeKind* kind : kinds_) {
            auto& made = Of(*kind);
            if (action == kind->create) {
                const std::string id = Param(q.url, kind->idParam);
                if (made.count(id)) return ScriptedTransport::Body(Error(kind->exists), 400);
                Resource res{Param(q.url, kind->srcParam), TagsOf(q.url), kind->restored,
                             std::time(nullptr)};
                made[id] = res;
                return ScriptedTransport::Body(IdempotentCreate::CreateAnswer(
                    action, Element(*kind, id, res, "creating"), true));
            }
            if (action == kind->describe) {
                auto refused = refused_.find(action);
                if (refused != refused_.end() && refuseAfter_[action]-- <= 0 &&
                    refused->second.second-- > 0) {
                    return ScriptedTransport::Body(Error(refused->second.first), 403);
                }
                const std::string id = Param(q.url, kind->describeParam);
                auto found = made.find(id);
                if (found == made.end() || (late_.count(id) && late_[id]-- > 0)) {
                    return ScriptedTransport::Body(Error(kind->notFound), 404);
                }
                return ScriptedTransport::Body(IdempotentCreate::CreateAnswer(
                    action,
                    std::string("<") + kind->list + ">" +
                        Element(*kind, found->first, found->second, "available") + "</" +
                        kind->list + ">",
                    true));
            }
        }
        return ScriptedTransport::Body(Error("InvalidAction"), 400);
    }

    std::vector<const FakeKind*> kinds_;
    std::map<std::string, std::map<std::string, Resource>> made_;
    std::map<std::string, std::pair<std::string, int>> refused_;
    std::map<std::string, int> refuseAfter_;
    std::map<std::string, int> late_;
};

}  // namespace cluster_test
