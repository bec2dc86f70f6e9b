// Redshift and DocumentDB creates whose answer is lost after AWS carried them out, or whose
// identifier is taken: how many resources exist afterwards, and whether the flow recorded each
// on its device (or removed it).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/device_utils.h"
#include "documentdb/amazon_api_documentdb.h"
#include "documentdb/documentdb_flows.h"
#include "redshift/amazon_api_redshift.h"
#include "redshift/redshift_flows.h"
#include "tests/cluster/cluster_fake_service.h"
#include "tests/cluster/cluster_test_support.h"

using namespace cluster_test;

namespace {

using Resource = FakeClusterService::Resource;

const ScriptedTransport::Reply kServerError =
    ScriptedTransport::Body(FakeClusterService::Error("InternalFailure"), 500);

class ClusterCreateGuardTest : public ClusterTest {
  protected:
    void SetUp() override {
        ClusterTest::SetUp();
        http.SetResponder(fake.Responder());
    }
    size_t Sent(const FakeKind& kind) const {
        return http.RequestsTo(std::string("Action=") + kind.create + "&").size();
    }
    FakeClusterService fake;
    ZRSO::ZROSUtil util;
};

// A device of `flag` for cluster "src-1" in us-east-1, in job 42, with `transient`; a mount's
// device also has its snapshot "snap-1" recorded.
void Device(RecordingSnapInfo& d, int64_t flag, const std::string& transient, bool mount) {
    SetUpDevice(d, flag, "us-east-1", "src-1");
    d.intValues[ZRSO::GET_VALUE_SNAP_JOB_ID] = 42;
    d.intValues[ZRSO::GET_VALUE_MOUNT_JOB_ID] = 77;
    d.textValues[ZRSO::GET_VALUE_TRANSIENT_METADATA] = transient;
    d.snapUUID = mount ? "snap-1" : "SP_5_42_100_1";
    if (mount) {
        d.textValues[ZRSO::GET_VALUE_SNAP_METADATA] =
            "sourceRegion:us-east-1;targetRegion:us-east-1;snapUUID:snap-1;"
            "dbInstanceClass:db.r5.large;";
    }
}

}  // namespace

// Each create of the two services carried out with its answer lost (none at all, or a server
// error): the flow ends with exactly the resources it asked for, each recorded on the device.
// Also when what the create made shows late: the lookup's NotFound sends it again, and the
// "already exists" that answers is looked up until the first try's resource shows.
TEST_F(ClusterCreateGuardTest, ALostAnswerLeavesOneResourceRecordedOnTheDevice) {
    enum class Flow { Snap, Map };
    struct Row {
        const char* name;
        const FakeKind& lost;
        int64_t flag;
        Flow flow;
        const char* transient;
        const char* lostId;  // what the lost create names
        // What exists of the lost create's kind afterwards.
        size_t made;
        // The device's record of it.
        std::function<void(RecordingSnapInfo&, FakeClusterService&)> recorded;
    };
    auto snapshotRecorded = [](const FakeKind& kind) {
        return [&kind](RecordingSnapInfo& d, FakeClusterService& fake) {
            ASSERT_EQ(fake.Of(kind).count("snap-1"), 1u);
            EXPECT_EQ(fake.Of(kind).at("snap-1").source, "src-1");
            EXPECT_EQ(*d.snapUUID, "snap-1");
            EXPECT_NE(d.textValues[ZRSO::GET_VALUE_SNAP_METADATA].find("snapUUID:snap-1;"),
                      std::string::npos);
            EXPECT_EQ(d.statuses.back(), ZRSO::SNAP_STATUS_SNAPPED);
        };
    };
    // The snap device, read back as unmount reads it, names the cluster that exists; the
    // cluster carries the marker and the mount's ownership tags.
    auto clusterRecorded = [](const FakeKind& kind) {
        return [&kind](RecordingSnapInfo& d, FakeClusterService& fake) {
            EXPECT_EQ(d.statuses.back(), ZRSO::SNAP_STATUS_MAP_COMPLETE);
            ASSERT_TRUE(d.snapDevice.has_value()) << d.AllLogText();
            std::string region, name;
            AmazonCommonUtils::SplitSourceDeviceName(*d.snapDevice, region, name);
            EXPECT_EQ(region, "us-east-1");
            ASSERT_EQ(fake.Of(kind).count(name), 1u) << *d.snapDevice;
            const auto& tags = fake.Of(kind).at(name).tags;
            EXPECT_EQ(tags.count("_RQ_BACKUP_"), 1u);
            EXPECT_EQ(tags.count("_RQ_JOB_") ? tags.at("_RQ_JOB_") : "", "77");
            EXPECT_EQ(tags.count("_RQ_OPERATION_") ? tags.at("_RQ_OPERATION_") : "", "mount");
        };
    };
    const Row rows[] = {
        {"Redshift snapshot", kRedshiftSnapshot, ZRSO::SNAP_FLAG_REDSHIFT, Flow::Snap,
         "snapUUID:snap-1;opType:2;", "snap-1", 1, snapshotRecorded(kRedshiftSnapshot)},
        {"Redshift restore", kRedshiftCluster, ZRSO::SNAP_FLAG_REDSHIFT, Flow::Map,
         "targetInstance:new-1;opType:2;", "new-1", 1, clusterRecorded(kRedshiftCluster)},
        {"DocumentDB snapshot", kDocumentDBSnapshot, ZRSO::SNAP_FLAG_DOCUMENTDB, Flow::Snap,
         "snapUUID:snap-1;", "snap-1", 1, snapshotRecorded(kDocumentDBSnapshot)},
        {"DocumentDB restore", kDocumentDBCluster, ZRSO::SNAP_FLAG_DOCUMENTDB, Flow::Map,
         "targetInstance:new-1;opType:2;numberOfNodes:2;", "new-1", 1,
         clusterRecorded(kDocumentDBCluster)},
        // Both instances of the cluster, each in it and tagged; the lost one is not made twice.
        {"DocumentDB instance", kDocumentDBInstance, ZRSO::SNAP_FLAG_DOCUMENTDB, Flow::Map,
         "targetInstance:new-1;opType:2;numberOfNodes:2;", "new-1-1", 2,
         [](RecordingSnapInfo& d, FakeClusterService& fake) {
             EXPECT_EQ(d.snapDevice, std::optional<std::string>("/us-east-1/new-1"));
             for (const char* name : {"new-1-1", "new-1-2"}) {
                 ASSERT_EQ(fake.Of(kDocumentDBInstance).count(name), 1u) << name;
                 const Resource& instance = fake.Of(kDocumentDBInstance).at(name);
                 EXPECT_EQ(instance.source, "new-1");
                 EXPECT_EQ(instance.tags.count("_RQ_BACKUP_"), 1u);
                 EXPECT_EQ(instance.tags.count("_RQ_JOB_") ? instance.tags.at("_RQ_JOB_") : "",
                           "77");
             }
         }},
    };
    struct Loss {
        const char* name;
        bool serverError;
        int lateReads;
    };
    const Loss losses[] = {{"none", false, 0}, {"server error", true, 0}, {"shown late", false, 3}};
    for (const Row& row : rows) {
        for (const Loss& loss : losses) {
            const bool serverError = loss.serverError;
            SCOPED_TRACE(std::string(row.name) + " / " + loss.name);
            http.Clear();
            fake = FakeClusterService();
            fake.ShowLate(row.lostId, loss.lateReads);
            if (row.flow == Flow::Map) {
                const FakeKind& snapshots = row.flag == ZRSO::SNAP_FLAG_REDSHIFT
                                                ? kRedshiftSnapshot
                                                : kDocumentDBSnapshot;
                fake.Of(snapshots)["snap-1"] = Resource{"src-1", {}, false, 0};
            }
            http.LoseAnswerOnce(std::string("Action=") + row.lost.create + "&",
                                serverError ? kServerError : ScriptedTransport::NoAnswer());
            RecordingSnapInfo d;
            Device(d, row.flag, row.transient, row.flow == Flow::Map);
            ZRSO::SnapInfo* array[] = {&d};
            CNuError err;
            if (row.flag == ZRSO::SNAP_FLAG_REDSHIFT) {
                err = row.flow == Flow::Snap ? AmazonRedshift::SnapDevices(array, 1, &util)
                                             : AmazonRedshift::MapSnaps(array, 1, &util);
            } else {
                err = row.flow == Flow::Snap ? AmazonDocumentDB::SnapDevices(array, 1, &util)
                                             : AmazonDocumentDB::MapSnaps(array, 1, &util);
            }
            EXPECT_TRUE(err.Success()) << err.AsString() << d.AllLogText();
            EXPECT_TRUE(d.errors.empty()) << d.errors.at(0).message;
            EXPECT_EQ(fake.Of(row.lost).size(), row.made);
            EXPECT_EQ(Sent(row.lost), row.made + (loss.lateReads > 0 ? 1 : 0));
            row.recorded(d, fake);
        }
    }
}

namespace {

// One create sent through its client, as its flow sends it: "mine-1" from "src-1".
struct Create {
    const FakeKind& kind;
    std::function<CNuError(ObjectRequestInfo&)> send;
    // A resource under "mine-1" that this create would have made, or someone else's.
    Resource (*existing)(bool ours);
};

Resource FromSource(bool ours) {
    return Resource{ours ? "src-1" : "other-1", {}, false, 0};
}
Resource TaggedByTheRestore(bool ours) {
    Resource r;
    if (ours) r.tags["_RQ_BACKUP_"] = "";
    return r;
}
// Restored from a snapshot since the create was signed, or made long before (a user's).
Resource RestoredRecently(bool ours) {
    return Resource{"", {}, true, std::time(nullptr) - (ours ? 5 : 86400)};
}

ObjectRequestInfo RequestFor(const FakeKind& kind) {
    ObjectRequestInfo r;
    r.targetId = &kind == &kRedshiftCluster ? "mine-1" : "src-1";
    r.transMeta.snapUUID = &kind == &kRedshiftCluster || &kind == &kDocumentDBCluster ? "snap-1"
                                                                                        : "mine-1";
    r.transMeta.dbClusterName =
        &kind == &kDocumentDBCluster ? "mine-1" : "src-1";
    r.transMeta.targetInstance = "mine-1";
    r.transMeta.targetEngine = "docdb";
    return r;
}

}  // namespace

// "Already exists" for the identifier this run chose: the resource is taken as the create's
// answer only when it is proven this create's (its source, the restore's marker tag, or a
// cluster restored since the create was signed); else the create's error stands. A lookup
// that cannot tell is an error, and the create is not sent again.
TEST_F(ClusterCreateGuardTest, ATakenIdentifierIsMineOnlyWhenProvenAndAFailedLookupIsAnError) {
    AmazonAPIRedshift redshift;
    AmazonAPIDocumentDB documentdb;
    for (AmazonAPICluster* client : {static_cast<AmazonAPICluster*>(&redshift),
                                     static_cast<AmazonAPICluster*>(&documentdb)}) {
        client->SetServiceRegion("us-east-1");
        client->SetAccessKey(kAccessKey);
        client->SetSecretAccessKey(kSecretKey);
    }
    const Create creates[] = {
        {kRedshiftSnapshot, [&](ObjectRequestInfo& r) { return redshift.SnapAmazonDevice(r); },
         FromSource},
        {kRedshiftCluster,
         [&](ObjectRequestInfo& r) { return redshift.MapAmazonDeviceSnapshot(r); },
         RestoredRecently},
        {kDocumentDBSnapshot,
         [&](ObjectRequestInfo& r) { return documentdb.SnapAmazonDevice(r); }, FromSource},
        {kDocumentDBCluster,
         [&](ObjectRequestInfo& r) { return documentdb.CreateDocumentDBCluster(r); },
         TaggedByTheRestore},
        {kDocumentDBInstance,
         [&](ObjectRequestInfo& r) { return documentdb.MapAmazonDeviceSnapshot(r); },
         FromSource},
    };
    // The lookup refused with an error code, or never answered at all (its connection lost
    // on every try): either way nothing tells whether the create made its resource.
    enum class Case { Ours, SomeoneElses, LostAndLookupRefused, LostAndLookupUnanswered };
    for (const Create& c : creates) {
        for (Case which : {Case::Ours, Case::SomeoneElses, Case::LostAndLookupRefused,
                           Case::LostAndLookupUnanswered}) {
            SCOPED_TRACE(std::string(c.kind.create) + " / case " +
                         std::to_string(static_cast<int>(which)));
            http.Clear();
            fake = FakeClusterService();
            if (which == Case::LostAndLookupRefused) {
                http.LoseAnswerOnce(std::string("Action=") + c.kind.create + "&");
                fake.RefuseDescribes(c.kind, "AccessDenied");
            } else if (which == Case::LostAndLookupUnanswered) {
                http.LoseAnswerOnce(std::string("Action=") + c.kind.create + "&");
                for (int i = 0; i < 50; ++i) {
                    http.LoseAnswerOnce(std::string("Action=") + c.kind.describe + "&");
                }
            } else {
                fake.Of(c.kind)["mine-1"] = c.existing(which == Case::Ours);
            }
            ObjectRequestInfo r = RequestFor(c.kind);
            CNuError err = c.send(r);
            EXPECT_EQ(fake.Of(c.kind).size(), 1u);
            EXPECT_EQ(Sent(c.kind), 1u);
            if (which == Case::Ours) {
                EXPECT_TRUE(err.Success()) << err.AsString();
                EXPECT_EQ(r.responseOK, 1);
                EXPECT_NE(r.response.find("<" + std::string(c.kind.idParam) + ">mine-1<"),
                          std::string::npos)
                    << r.response;
            } else {
                EXPECT_TRUE(err.IsError());
                EXPECT_EQ(r.responseOK, 0);
                if (which == Case::SomeoneElses) {
                    EXPECT_NE(r.response.find(c.kind.exists), std::string::npos) << r.response;
                } else {
                    EXPECT_NE(err.AsString().find("was lost"), std::string::npos)
                        << err.AsString();
                }
            }
        }
    }
}

// A DocumentDB restore or instance create whose answer is lost and whose lookup is refused
// may have made its resource: the failed mount removes it with everything else it made, so
// nothing is left running unreported.
TEST_F(ClusterCreateGuardTest, AFailedMountRemovesWhatALostCreateMayHaveMade) {
    struct Row {
        const FakeKind& lost;
        int describesBefore;  // the mount's own describes of that kind before the create
        size_t sent;          // creates of that kind the mount sends
    };
    // The mount checks that its cluster does not exist yet, then restores it; it creates
    // both instances of the cluster.
    const Row rows[] = {{kDocumentDBCluster, 1, 1}, {kDocumentDBInstance, 0, 2}};
    for (const Row& row : rows) {
        const FakeKind* lost = &row.lost;
        SCOPED_TRACE(lost->create);
        http.Clear();
        fake = FakeClusterService();
        fake.Of(kDocumentDBSnapshot)["snap-1"] = Resource{"src-1", {}, false, 0};
        http.LoseAnswerOnce(std::string("Action=") + lost->create + "&");
        fake.RefuseDescribes(*lost, "AccessDenied", 1, row.describesBefore);
        RecordingSnapInfo d;
        Device(d, ZRSO::SNAP_FLAG_DOCUMENTDB, "targetInstance:new-1;opType:2;numberOfNodes:2;",
               true);
        ZRSO::SnapInfo* array[] = {&d};
        EXPECT_TRUE(AmazonDocumentDB::MapSnaps(array, 1, &util).IsError());
        EXPECT_EQ(Sent(*lost), row.sent);
        ASSERT_FALSE(d.errors.empty());
        EXPECT_EQ(d.errors.front().code, ZRSO::SNAP_ERR_MAP);
        EXPECT_TRUE(d.statuses.empty() || d.statuses.back() != ZRSO::SNAP_STATUS_MAP_COMPLETE);
        EXPECT_TRUE(fake.Of(kDocumentDBCluster).empty());
        EXPECT_TRUE(fake.Of(kDocumentDBInstance).empty()) << d.AllLogText();
    }
}
