#include "tools/orphans/orphans_aws.h"

#include <unistd.h>

#include <pugixml.hpp>

#include "api/api_versions.h"
#include "common/ownership_tags.h"

namespace zrsohost {
namespace {

// Pages of one listing at most: far beyond any account, and a bound on a token that loops.
constexpr int kMaxPages = 200;
// A detach takes seconds; an instance deletion minutes.
constexpr int kDetachPolls = 60;
constexpr unsigned kDetachPollSeconds = 2;
constexpr int kInstanceGonePolls = 120;
constexpr unsigned kInstanceGonePollSeconds = 10;

// One Describe call and where its answer keeps what the orphans need.
struct Listing {
    ResourceKind kind;
    QueryParams params;
    const char* items;  // XPath of one resource
    const char* id;     // child element names
    const char* created;
    const char* state;
    const char* tags;  // relative path of one tag
    const char* tagKey;
    const char* tagValue;
    const char* nextIn;   // XPath of the next page's token in the answer
    const char* nextOut;  // the parameter that asks for that page
};

QueryParams Ec2(const char* action, bool ownedBySelf, const char* pageSize) {
    QueryParams p = {{"Action", action},
                     {"Version", EC2_API_VERSION},
                     {"Filter.1.Name", "tag-key"},
                     {"Filter.1.Value.1", OwnershipTags::MARKER}};
    if (ownedBySelf) p["Owner.1"] = "self";
    if (pageSize) p["MaxResults"] = pageSize;
    return p;
}

QueryParams Described(const char* action, const char* version) {
    return {{"Action", action}, {"Version", version}, {"MaxRecords", "100"}};
}

std::vector<Listing> ListingsOf(const std::string& service) {
    if (service == "ec2") {
        return {
            {ResourceKind::EbsSnapshot, Ec2("DescribeSnapshots", true, "1000"),
             "/*/snapshotSet/item", "snapshotId", "startTime", "status", "tagSet/item", "key",
             "value", "/*/nextToken", "NextToken"},
            {ResourceKind::EbsVolume, Ec2("DescribeVolumes", false, "500"), "/*/volumeSet/item",
             "volumeId", "createTime", "status", "tagSet/item", "key", "value", "/*/nextToken",
             "NextToken"},
            {ResourceKind::Image, Ec2("DescribeImages", true, nullptr), "/*/imagesSet/item",
             "imageId", "creationDate", "imageState", "tagSet/item", "key", "value", "/*/nextToken",
             "NextToken"},
        };
    }
    if (service == "rds" || service == "docdb") {
        std::vector<Listing> l = {
            {ResourceKind::DbClusterSnapshot, Described("DescribeDBClusterSnapshots", RDS_API_VERSION),
             "/*/*/DBClusterSnapshots/DBClusterSnapshot", "DBClusterSnapshotIdentifier",
             "SnapshotCreateTime", "Status", "TagList/Tag", "Key", "Value", "/*/*/Marker",
             "Marker"},
            {ResourceKind::DbInstance, Described("DescribeDBInstances", RDS_API_VERSION),
             "/*/*/DBInstances/DBInstance", "DBInstanceIdentifier", "InstanceCreateTime",
             "DBInstanceStatus", "TagList/Tag", "Key", "Value", "/*/*/Marker", "Marker"},
            {ResourceKind::DbCluster, Described("DescribeDBClusters", RDS_API_VERSION),
             "/*/*/DBClusters/DBCluster", "DBClusterIdentifier", "ClusterCreateTime", "Status",
             "TagList/Tag", "Key", "Value", "/*/*/Marker", "Marker"},
        };
        // DocumentDB has cluster snapshots only.
        if (service == "rds") {
            l.insert(l.begin(),
                     {ResourceKind::DbSnapshot, Described("DescribeDBSnapshots", RDS_API_VERSION),
                      "/*/*/DBSnapshots/DBSnapshot", "DBSnapshotIdentifier", "SnapshotCreateTime",
                      "Status", "TagList/Tag", "Key", "Value", "/*/*/Marker", "Marker"});
        }
        return l;
    }
    if (service == "redshift") {
        QueryParams snapshots = Described("DescribeClusterSnapshots", REDSHIFT_API_VERSION);
        snapshots["TagKeys.TagKey.1"] = OwnershipTags::MARKER;
        QueryParams clusters = Described("DescribeClusters", REDSHIFT_API_VERSION);
        clusters["TagKeys.TagKey.1"] = OwnershipTags::MARKER;
        return {
            {ResourceKind::RedshiftSnapshot, snapshots, "/*/*/Snapshots/Snapshot",
             "SnapshotIdentifier", "SnapshotCreateTime", "Status", "Tags/Tag", "Key", "Value",
             "/*/*/Marker", "Marker"},
            {ResourceKind::RedshiftCluster, clusters, "/*/*/Clusters/Cluster", "ClusterIdentifier",
             "ClusterCreateTime", "ClusterStatus", "Tags/Tag", "Key", "Value", "/*/*/Marker",
             "Marker"},
        };
    }
    return {};
}

std::string Text(const pugi::xml_node& node, const char* child) {
    return node.child(child).text().get();
}

Resource Read(const Listing& l, const pugi::xml_node& item, const Place& place) {
    Resource r;
    r.kind = l.kind;
    r.service = place.service;
    r.region = place.region;
    r.account = place.account;
    r.id = Text(item, l.id);
    r.state = Text(item, l.state);
    r.created = ParseAwsTime(Text(item, l.created)).value_or(-1);
    for (const pugi::xpath_node& tag : item.select_nodes(l.tags)) {
        r.tags[Text(tag.node(), l.tagKey)] = Text(tag.node(), l.tagValue);
    }
    r.description = Text(item, "description");
    r.name = Text(item, "name");
    r.engine = Text(item, "Engine");
    r.snapshotType = Text(item, "SnapshotType");
    r.cluster = Text(item, "DBClusterIdentifier");
    if (r.kind == ResourceKind::DbCluster || r.kind == ResourceKind::DbClusterSnapshot) {
        r.cluster.clear();
    }
    for (const pugi::xpath_node& a : item.select_nodes("attachmentSet/item")) {
        r.attachments.push_back({Text(a.node(), "instanceId"), Text(a.node(), "device")});
    }
    return r;
}

AwsAnswer Call(AwsCaller& aws, const Place& p, const QueryParams& params) {
    return aws.Call(p.service, p.region, params, p.credentials);
}

std::string VolumeStatus(AwsCaller& aws, const Place& p, const std::string& volume,
                         std::string& problem) {
    AwsAnswer a = Call(
        aws, p, {{"Action", "DescribeVolumes"}, {"Version", EC2_API_VERSION}, {"VolumeId.1", volume}});
    if (!a.Ok()) {
        problem = a.Problem();
        return "";
    }
    return XmlValue(a.body, "/*/volumeSet/item/status");
}

bool InstanceGone(AwsCaller& aws, const Place& p, const std::string& instance) {
    AwsAnswer a = Call(aws, p,
                       {{"Action", "DescribeDBInstances"},
                        {"Version", RDS_API_VERSION},
                        {"DBInstanceIdentifier", instance}});
    return a.delivered && a.code == "DBInstanceNotFound";
}

}  // namespace

bool ListMarked(AwsCaller& aws, const Place& place, std::vector<Resource>& out,
                std::string& problem) {
    for (const Listing& l : ListingsOf(place.service)) {
        QueryParams params = l.params;
        for (int page = 0; page < kMaxPages; ++page) {
            AwsAnswer a = Call(aws, place, params);
            if (!a.Ok()) {
                problem = params.at("Action") + " in " + place.Label() + ": " + a.Problem();
                return false;
            }
            pugi::xml_document doc;
            if (!doc.load_string(a.body.c_str())) {
                problem = params.at("Action") + " in " + place.Label() + ": not XML";
                return false;
            }
            for (const pugi::xpath_node& item : doc.select_nodes(l.items)) {
                Resource r = Read(l, item.node(), place);
                if (!r.id.empty()) out.push_back(std::move(r));
            }
            const std::string next = doc.select_node(l.nextIn).node().text().get();
            if (next.empty()) break;
            params[l.nextOut] = next;
        }
    }
    return true;
}

std::string RunDeleteStep(AwsCaller& aws, const Place& p, DeleteAction action, const Resource& r,
                          bool waitGone) {
    // Never a resource without the marker, whatever else is known of it.
    if (!r.tags.count(OwnershipTags::MARKER)) return "refused: no marker tag";
    QueryParams params = {{"Action", ActionName(action)}};
    switch (action) {
        case DeleteAction::DetachVolume:
            params["Version"] = EC2_API_VERSION;
            params["VolumeId"] = r.id;
            params["InstanceId"] = r.attachments.empty() ? "" : r.attachments.front().instanceId;
            break;
        case DeleteAction::DeleteVolume:
            params["Version"] = EC2_API_VERSION;
            params["VolumeId"] = r.id;
            break;
        case DeleteAction::DeregisterImage:
            params["Version"] = EC2_API_VERSION;
            params["ImageId"] = r.id;
            break;
        case DeleteAction::DeleteEbsSnapshot:
            params["Version"] = EC2_API_VERSION;
            params["SnapshotId"] = r.id;
            break;
        case DeleteAction::DeleteDbInstance:
            params["Version"] = RDS_API_VERSION;
            params["DBInstanceIdentifier"] = r.id;
            params["SkipFinalSnapshot"] = "true";
            break;
        case DeleteAction::DeleteDbCluster:
            params["Version"] = RDS_API_VERSION;
            params["DBClusterIdentifier"] = r.id;
            params["SkipFinalSnapshot"] = "true";
            break;
        case DeleteAction::DeleteDbSnapshot:
            params["Version"] = RDS_API_VERSION;
            params["DBSnapshotIdentifier"] = r.id;
            break;
        case DeleteAction::DeleteDbClusterSnapshot:
            params["Version"] = RDS_API_VERSION;
            params["DBClusterSnapshotIdentifier"] = r.id;
            break;
        case DeleteAction::DeleteRedshiftCluster:
            params["Version"] = REDSHIFT_API_VERSION;
            params["ClusterIdentifier"] = r.id;
            params["SkipFinalClusterSnapshot"] = "true";
            break;
        case DeleteAction::DeleteRedshiftSnapshot:
            params["Version"] = REDSHIFT_API_VERSION;
            params["SnapshotIdentifier"] = r.id;
            break;
    }
    AwsAnswer a = Call(aws, p, params);
    // EC2 may still count a volume in use for a while after its detach completed: the delete
    // is repeated until it takes or the detach's own time is spent.
    for (int poll = 0; action == DeleteAction::DeleteVolume && a.code == "VolumeInUse" &&
                       poll < kDetachPolls;
         ++poll) {
        sleep(kDetachPollSeconds);
        a = Call(aws, p, params);
    }
    if (!a.Ok()) return std::string(ActionName(action)) + ": " + a.Problem();

    if (action == DeleteAction::DetachVolume) {
        for (int poll = 0; poll < kDetachPolls; ++poll) {
            std::string problem;
            const std::string status = VolumeStatus(aws, p, r.id, problem);
            if (status == "available") return "";
            if (!problem.empty()) return "DescribeVolumes after the detach: " + problem;
            sleep(kDetachPollSeconds);
        }
        return "DetachVolume: still not available after " +
               std::to_string(kDetachPolls * kDetachPollSeconds) + " s";
    }
    if (action == DeleteAction::DeleteDbInstance && waitGone) {
        for (int poll = 0; poll < kInstanceGonePolls; ++poll) {
            if (InstanceGone(aws, p, r.id)) return "";
            sleep(kInstanceGonePollSeconds);
        }
        return "DeleteDBInstance: still there after " +
               std::to_string(kInstanceGonePolls * kInstanceGonePollSeconds) + " s";
    }
    return "";
}

}  // namespace zrsohost
