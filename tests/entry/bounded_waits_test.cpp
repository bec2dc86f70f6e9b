// The opt-in bound on waits ("nAmazonMaxWaitInSec") through the real exports against a
// scripted AWS: each wait with its resource stuck in one state for good ends once the budget
// is spent, with the operation's own error code and failure status and a message naming the
// resource, its state and the time waited; without the setting the same wait goes on past
// that time (the resource turns ready after many polls, so nothing but the budget could have
// ended it early).

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cluster/cluster_flow_support.h"
#include "common/array_settings.h"
#include "common/wait_budget.h"
#include "entry/zrso_exports.h"
#include "tests/entry/restore_fixture.h"

using namespace ZRSO;

namespace {

constexpr int kBudgetSeconds = 60;
constexpr int kPollSeconds = 3;
constexpr unsigned int kPollMs = kPollSeconds * 1000;
// Polls of a stuck resource before it turns ready when no budget is set: well past the
// budget's 60 s at 3 s a poll.
constexpr int kPollsWhenUnbounded = 40;
constexpr int kSafetyPolls = 200;

class BoundedWaitsTest : public RestoreTest {
  protected:
    void SetUp() override {
        RestoreTest::SetUp();
        ZRPlatformInfo::Instance().Set(AmazonCommonUtils::SETTINGS_SECTION_INT,
                                       AmazonCommonUtils::KEY_POLL_TIME,
                                       std::to_string(kPollSeconds));
    }
    void Bound() {
        ZRPlatformInfo::Instance().Set(AmazonCommonUtils::SETTINGS_SECTION_INT,
                                       AmazonCommonUtils::KEY_MAX_WAIT,
                                       std::to_string(kBudgetSeconds));
    }

    // One poll of the stuck resource; true while it is still stuck.
    bool Stuck() {
        ++stuckPolls;
        return stuckPolls <= unstickAfter;
    }

    void Ec2Proxy(const std::map<std::string, std::string>& volumes) {
        actions["DescribeInstances"] = [volumes](const HttpRequest&) { return Instance(volumes); };
    }
    void Ec2Mount(std::function<std::string(const std::string& id)> volume) {
        Ec2Proxy({{"/dev/xvda", "vol-root"}});
        actions["DescribeSnapshots"] = [](const HttpRequest&) { return Snapshot("completed"); };
        actions["CreateVolume"] = [](const HttpRequest&) {
            return std::string(
                "<CreateVolumeResponse><volumeId>vol-new</volumeId><status>creating</status>"
                "</CreateVolumeResponse>");
        };
        actions["AttachVolume"] = [this](const HttpRequest&) {
            attached = true;
            return std::string(
                "<AttachVolumeResponse><status>attaching</status>"
                "</AttachVolumeResponse>");
        };
        actions["DescribeVolumes"] = [volume](const HttpRequest& q) {
            return volume(ParamOf(q.url, "VolumeId.1"));
        };
        // A mount that gives up removes the volume it made.
        actions["DetachVolume"] = [](const HttpRequest&) {
            return std::string(
                "<DetachVolumeResponse><status>detaching</status></DetachVolumeResponse>");
        };
        actions["DeleteVolume"] = [](const HttpRequest&) {
            return std::string(
                "<DeleteVolumeResponse><return>true</return></DeleteVolumeResponse>");
        };
    }
    // An awaited RDS mount whose snapshot is available and whose restored DB instance (when
    // `dbStuck`) shows the stuck word until it turns available.
    static void RdsMount(BoundedWaitsTest& t, RestoreDevices& d, bool dbStuck) {
        using T = BoundedWaitsTest;
        d[0].sourceDevice = "/us-east-1/sourcedb";
        d[0].snapUUID = "snap-db";
        d[0].textValues[GET_VALUE_SNAP_METADATA] =
            SnapMetadata("snap-db", "sourcedb", [](auto& m) { m.dbInstanceClass = "db.t3.micro"; });
        d[0].textValues[GET_VALUE_TRANSIENT_METADATA] =
            "targetInstance:restored-db;targetRegion:us-east-1;opType:2;";
        t.actions["DescribeDBSnapshots"] = [](const HttpRequest&) {
            return std::string(
                "<DescribeDBSnapshotsResponse><DescribeDBSnapshotsResult><DBSnapshots>"
                "<DBSnapshot><Status>available</Status></DBSnapshot></DBSnapshots>"
                "</DescribeDBSnapshotsResult></DescribeDBSnapshotsResponse>");
        };
        t.actions["RestoreDBInstanceFromDBSnapshot"] = [](const HttpRequest&) {
            return std::string(
                "<RestoreDBInstanceFromDBSnapshotResponse>"
                "<RestoreDBInstanceFromDBSnapshotResult><DBInstance><DBInstanceStatus>"
                "creating</DBInstanceStatus></DBInstance>"
                "</RestoreDBInstanceFromDBSnapshotResult>"
                "</RestoreDBInstanceFromDBSnapshotResponse>");
        };
        // The first describe asks whether the target exists; later ones poll the restore.
        t.actions["DescribeDBInstances"] = [&t, dbStuck, asked = 0](const HttpRequest&) mutable {
            if (++asked == 1) return T::RdsError("DBInstanceNotFound");
            return "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances>"
                   "<DBInstance><DBInstanceStatus>" +
                   (dbStuck && t.Stuck() ? t.word : std::string("available")) +
                   "</DBInstanceStatus></DBInstance></DBInstances>"
                   "</DescribeDBInstancesResult></DescribeDBInstancesResponse>";
        };
    }
    static void SnapMeta(RecordingSnapInfo& d, const std::string& snap, const std::string& vol) {
        d.snapUUID = snap;
        d.textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata(snap, vol);
    }

    struct StuckWait {
        const char* name;
        zrso_operation_fn run;
        int64_t flags;
        std::function<void(BoundedWaitsTest&, RestoreDevices&)> setup;
        int code;
        int failedStatus;
        std::string resource;  // as the message names it
        std::string state;
        std::string leftover = "";  // what the message adds about a resource left behind
    };
    // Every wait of the table, with its resource stuck.
    static std::vector<StuckWait> StuckWaits();

    // The state word the stuck resource shows; "(none)" for an attachment that is gone (the
    // volume available again, as after an attach that failed).
    std::string word;
    std::string Attachment() const {
        return word == "(none)" ? Volume("available") : Volume("in-use", word);
    }

    int stuckPolls = 0;
    int unstickAfter = 0;  // polls before the resource turns ready
    bool attached = false;
    bool detached = false;
};

std::vector<BoundedWaitsTest::StuckWait> BoundedWaitsTest::StuckWaits() {
    using T = BoundedWaitsTest;
    return {
        {"EBS post-snap: snapshot pending", zrso_postSnapDevices, SNAP_FLAG_EBS,
         [](T& t, RestoreDevices& d) {
             T::SnapMeta(d[0], "snap-0", "vol-src");
             t.actions["DescribeSnapshots"] = [&t](const HttpRequest&) {
                 return T::Snapshot(t.Stuck() ? t.word : "completed");
             };
         },
         SNAP_ERR_SNAP, SNAP_STATUS_SNAP_FAILED, "snapshot [snap-0]", "pending"},
        {"EBS map: snapshot pending", zrso_mapSnaps, SNAP_FLAG_EBS,
         [](T& t, RestoreDevices& d) {
             T::SnapMeta(d[0], "snap-0", "vol-src");
             t.Ec2Mount([&t](const std::string&) {
                 return t.attached ? T::Volume("in-use", "attached") : T::Volume("available");
             });
             t.actions["DescribeSnapshots"] = [&t](const HttpRequest&) {
                 return T::Snapshot(t.Stuck() ? t.word : "completed");
             };
         },
         SNAP_ERR_MAP, SNAP_STATUS_MAP_FAILED, "snapshot [snap-0]", "pending"},
        {"EBS map: new volume creating", zrso_mapSnaps, SNAP_FLAG_EBS,
         [](T& t, RestoreDevices& d) {
             T::SnapMeta(d[0], "snap-0", "vol-src");
             t.Ec2Mount([&t](const std::string&) {
                 if (t.attached) return T::Volume("in-use", "attached");
                 return T::Volume(t.Stuck() ? t.word : "available");
             });
         },
         SNAP_ERR_MAP, SNAP_STATUS_MAP_FAILED, "restored resource [vol-new]", "creating"},
        {"EBS map: attachment attaching", zrso_mapSnaps, SNAP_FLAG_EBS,
         [](T& t, RestoreDevices& d) {
             T::SnapMeta(d[0], "snap-0", "vol-src");
             t.Ec2Mount([&t](const std::string&) {
                 if (!t.attached) return T::Volume("available");
                 return t.Stuck() ? t.Attachment() : T::Volume("in-use", "attached");
             });
         },
         SNAP_ERR_MAP, SNAP_STATUS_MAP_FAILED, "volume [vol-new]", "attaching"},
        {"EBS unmap: volume detaching", zrso_unmapSnaps, SNAP_FLAG_EBS,
         [](T& t, RestoreDevices& d) {
             T::SnapMeta(d[0], "snap-0", "vol-src");
             d[0].snapDevice = "/dev/xvdg";
             t.Ec2Proxy({{"/dev/xvda", "vol-root"}, {"/dev/sdg", "vol-mounted"}});
             t.actions["DetachVolume"] = [&t](const HttpRequest&) {
                 t.detached = true;
                 return std::string(
                     "<DetachVolumeResponse><status>detaching</status>"
                     "</DetachVolumeResponse>");
             };
             t.actions["DescribeVolumes"] = [&t](const HttpRequest&) {
                 if (!t.detached) return T::Volume("in-use", "attached");
                 return t.Stuck() ? T::Volume("in-use", t.word) : T::Volume("available");
             };
             t.actions["DeleteVolume"] = [](const HttpRequest&) {
                 return std::string(
                     "<DeleteVolumeResponse><return>true</return>"
                     "</DeleteVolumeResponse>");
             };
         },
         SNAP_ERR_UNMAP, SNAP_STATUS_UNMAP_FAILED, "volume [vol-mounted]", "detaching"},
        {"EBS revert: new volume creating", zrso_revertSnaps, SNAP_FLAG_EBS,
         [](T& t, RestoreDevices& d) {
             d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-0", "vol-source");
             t.Ec2Proxy({{"/dev/xvda", "vol-root"}, {"/dev/sdf", "vol-source"}});
             t.actions["DescribeSnapshots"] = [](const HttpRequest&) {
                 return T::Snapshot("completed");
             };
             t.actions["DetachVolume"] = [&t](const HttpRequest&) {
                 t.detached = true;
                 return std::string(
                     "<DetachVolumeResponse><status>detaching</status>"
                     "</DetachVolumeResponse>");
             };
             t.actions["DeleteVolume"] = [](const HttpRequest&) {
                 return std::string(
                     "<DeleteVolumeResponse><return>true</return>"
                     "</DeleteVolumeResponse>");
             };
             t.actions["CreateVolume"] = [](const HttpRequest&) {
                 return std::string(
                     "<CreateVolumeResponse><volumeId>vol-reverted</volumeId>"
                     "<status>creating</status></CreateVolumeResponse>");
             };
             t.actions["AttachVolume"] = [&t](const HttpRequest&) {
                 t.attached = true;
                 return std::string(
                     "<AttachVolumeResponse><status>attaching</status>"
                     "</AttachVolumeResponse>");
             };
             t.actions["DescribeVolumes"] = [&t](const HttpRequest& q) {
                 if (ParamOf(q.url, "VolumeId.1") == "vol-reverted") {
                     if (t.attached) return T::Volume("in-use", "attached");
                     return T::Volume(t.Stuck() ? t.word : "available");
                 }
                 return t.detached ? T::VolumeNotFound() : T::Volume("in-use", "attached");
             };
         },
         SNAP_ERR_REVERT, SNAP_STATUS_REVERT_FAILED, "volume [vol-reverted]", "creating"},
        {"RDS map: DB snapshot creating", zrso_mapSnaps, SNAP_FLAG_RDS,
         [](T& t, RestoreDevices& d) {
             T::RdsMount(t, d, false);
             t.actions["DescribeDBSnapshots"] = [&t](const HttpRequest&) {
                 return "<DescribeDBSnapshotsResponse><DescribeDBSnapshotsResult><DBSnapshots>"
                        "<DBSnapshot><Status>" +
                        (t.Stuck() ? t.word : std::string("available")) +
                        "</Status></DBSnapshot></DBSnapshots>"
                        "</DescribeDBSnapshotsResult></DescribeDBSnapshotsResponse>";
             };
         },
         SNAP_ERR_MAP, SNAP_STATUS_MAP_FAILED, "snapshot [snap-db]", "creating"},
        {"RDS map: awaited restore creating", zrso_mapSnaps, SNAP_FLAG_RDS,
         [](T& t, RestoreDevices& d) { T::RdsMount(t, d, true); }, SNAP_ERR_MAP,
         SNAP_STATUS_MAP_FAILED, "restored resource [restored-db]", "creating",
         " The DB instance [restored-db] restored for it is left in place."},
    };
}

}  // namespace

TEST_F(BoundedWaitsTest, StuckResourceEndsTheWaitOnceTheBudgetIsSpent) {
    for (const StuckWait& w : StuckWaits()) {
        SCOPED_TRACE(w.name);
        http.Clear();
        sleeps.clear();
        stuckPolls = 0;
        // Ready at last long after the budget, so a wait the budget failed to end fails this
        // test instead of hanging it.
        unstickAfter = kSafetyPolls;
        attached = detached = false;
        word = w.state;
        Bound();
        RestoreDevices d(1, w.flags);
        w.setup(*this, d);

        EXPECT_EQ(w.run(d.data(), d.count(), &util), RESULT_FAILURE) << d[0].AllLogText();
        ASSERT_FALSE(d[0].errors.empty()) << d[0].AllLogText();
        EXPECT_EQ(d[0].errors.back().code, w.code);
        EXPECT_EQ(d[0].errors.back().message,
                  "Gave up waiting for " + w.resource + ": still [" + w.state + "] after [" +
                      std::to_string(kBudgetSeconds) + "] seconds (nAmazonMaxWaitInSec is [" +
                      std::to_string(kBudgetSeconds) + "])" + w.leftover);
        ASSERT_FALSE(d[0].statuses.empty());
        EXPECT_EQ(d[0].statuses.back(), w.failedStatus);
        // Polled until the budget was spent, and not a poll more (a wait that pauses before
        // its first look sees the stuck state once less; the window's first pause may come
        // before the attachment's wait).
        const int budgetPolls = kBudgetSeconds / kPollSeconds;
        EXPECT_GE(stuckPolls, budgetPolls);
        EXPECT_LE(stuckPolls, budgetPolls + 1);
        EXPECT_GE(Slept(kPollMs), static_cast<size_t>(budgetPolls));
        EXPECT_LE(Slept(kPollMs), static_cast<size_t>(budgetPolls + 1));
    }
}

TEST_F(BoundedWaitsTest, WithoutTheSettingTheWaitGoesOnPastTheBudget) {
    for (const StuckWait& w : StuckWaits()) {
        SCOPED_TRACE(w.name);
        http.Clear();
        sleeps.clear();
        stuckPolls = 0;
        unstickAfter = kPollsWhenUnbounded;
        attached = detached = false;
        word = w.state;
        ZRPlatformInfo::Instance().Remove(AmazonCommonUtils::SETTINGS_SECTION_INT,
                                          AmazonCommonUtils::KEY_MAX_WAIT);
        RestoreDevices d(1, w.flags);
        w.setup(*this, d);

        EXPECT_EQ(w.run(d.data(), d.count(), &util), RESULT_SUCCESS) << d[0].AllLogText();
        EXPECT_TRUE(d[0].errors.empty()) << d[0].AllLogText();
        EXPECT_EQ(stuckPolls, kPollsWhenUnbounded + 1);
        EXPECT_GE(Slept(kPollMs), static_cast<size_t>(kPollsWhenUnbounded));
    }
}

// The Redshift and DocumentDB flows wait through one helper: bounded the same way.
TEST_F(BoundedWaitsTest, ClusterFlowWaitEndsWithTheBudgetAndGoesOnWithout) {
    // (budget set, polls before the cluster is available, polls made, wait error expected)
    struct Case {
        bool bounded;
        int unstickAfter;
        int polls;
        bool error;
    } cases[] = {{true, kSafetyPolls, 21, true},
                 {false, kPollsWhenUnbounded, kPollsWhenUnbounded + 1, false}};
    for (const Case& c : cases) {
        ZRPlatformInfo::Instance().Remove(AmazonCommonUtils::SETTINGS_SECTION_INT,
                                          AmazonCommonUtils::KEY_MAX_WAIT);
        if (c.bounded) Bound();
        stuckPolls = 0;
        unstickAfter = c.unstickAfter;
        ObjectRequestInfo r;
        CNuError err = AmazonClusterFlows::WaitWhileInProgress(
            r,
            [this](ObjectRequestInfo& q) {
                const bool stuck = Stuck();
                q.resultState = stuck ? RESULT_STATE_IN_PROGRESS : RESULT_STATE_READY;
                q.response = std::string(
                                 "<DescribeClustersResponse><DescribeClustersResult>"
                                 "<Clusters><Cluster><ClusterStatus>") +
                             (stuck ? "creating" : "available") +
                             "</ClusterStatus></Cluster></Clusters></DescribeClustersResult>"
                             "</DescribeClustersResponse>";
                return CNuError();
            },
            kPollSeconds, nullptr, "Redshift cluster [restored-cl]");
        EXPECT_EQ(stuckPolls, c.polls);
        EXPECT_EQ(AmazonCommonUtils::IsWaitBudgetSpent(err), c.error);
        if (c.error) {
            EXPECT_EQ(err.Message(),
                      "Gave up waiting for Redshift cluster [restored-cl]: still [creating] after "
                      "[60] seconds (nAmazonMaxWaitInSec is [60])");
        } else {
            EXPECT_TRUE(err.Success());
            EXPECT_EQ(r.resultState, RESULT_STATE_READY);
        }
    }
}

// Every state word AWS documents for what each wait polls (the enums of botocore's EC2 model:
// SnapshotState, VolumeState, VolumeAttachmentState; the DB instance statuses of the RDS user
// guide), and one word AWS may add later. Each word either keeps the wait going, ends it as
// done or ends it as failed; a word nobody knows keeps it going (the budget bounds it). The
// resource shows the word for two polls and then turns ready, so a wait that should have
// failed succeeds and one that should have waited fails or stops early.
namespace {

enum class Reads { Wait, Done, Failed };

struct Word {
    const char* word;
    Reads reads;
    bool wrongToday = false;  // today's plug-in reads it otherwise; its mend drops the mark
};

constexpr const char* kUnknownWord = "reticulating-splines";
// Marks the words today's plug-in reads otherwise (a state read as failure, an unknown state
// failing instead of waiting, a state that means failure waited out or taken as done).
constexpr bool kWrongToday = true;

std::vector<Word> WordsOf(const std::string& wait) {
    using R = Reads;
    if (wait == "snapshot") {
        return {{"pending", R::Wait},       {"completed", R::Done},  {"error", R::Failed},
                {"recoverable", R::Failed}, {"recovering", R::Wait}, {kUnknownWord, R::Wait}};
    }
    if (wait == "volume") {
        return {{"creating", R::Wait},   {"available", R::Done}, {"in-use", R::Done},
                {"deleting", R::Failed}, {"deleted", R::Failed}, {"error", R::Failed},
                {kUnknownWord, R::Wait}};
    }
    if (wait == "attach") {
        return {{"attaching", R::Wait},   {"attached", R::Done},   {"busy", R::Done},
                {"detaching", R::Failed}, {"detached", R::Failed}, {"(none)", R::Failed},
                {kUnknownWord, R::Wait}};
    }
    if (wait == "detach") {
        return {{"detaching", R::Wait},
                {"attached", R::Wait},
                {"busy", R::Wait},
                {"detached", R::Done},
                {kUnknownWord, R::Wait}};
    }
    if (wait == "db-snapshot") {
        // The DB snapshot statuses of the RDS user guide.
        return {{"creating", R::Wait},
                {"pending", R::Wait},
                {"copying", R::Wait},
                {"upgrading", R::Wait},
                {"available", R::Done},
                {"failed", R::Failed},
                {"incompatible-restore", R::Failed},
                {"deleted", R::Failed},
                {kUnknownWord, R::Wait}};
    }
    // A DB instance being restored.
    return {{"creating", R::Wait},
            {"available", R::Done},
            {"backing-up", R::Wait},
            {"configuring-enhanced-monitoring", R::Wait},
            {"configuring-iam-database-auth", R::Wait},
            {"configuring-log-exports", R::Wait},
            {"converting-to-vpc", R::Wait},
            {"maintenance", R::Wait},
            {"modifying", R::Wait},
            {"moving-to-vpc", R::Wait},
            {"rebooting", R::Wait},
            {"renaming", R::Wait},
            {"resetting-master-credentials", R::Wait},
            {"starting", R::Wait},
            {"storage-config-upgrade", R::Wait},
            {"storage-optimization", R::Wait},
            {"upgrading", R::Wait},
            {"delete-precheck", R::Failed},
            {"deleting", R::Failed},
            {"failed", R::Failed},
            {"inaccessible-encryption-credentials", R::Failed},
            {"inaccessible-encryption-credentials-recoverable", R::Failed},
            {"incompatible-network", R::Failed},
            {"incompatible-option-group", R::Failed},
            {"incompatible-parameters", R::Failed},
            {"incompatible-restore", R::Failed},
            {"insufficient-capacity", R::Failed},
            {"restore-error", R::Failed},
            {"stopped", R::Failed},
            {"stopping", R::Failed},
            {"storage-full", R::Failed},
            {kUnknownWord, R::Wait}};
}

// The word table of each wait of StuckWaits(), by the row's name.
std::string WaitOf(const std::string& row) {
    if (row.find("snapshot pending") != std::string::npos) return "snapshot";
    if (row.find("DB snapshot") != std::string::npos) return "db-snapshot";
    if (row.find("volume creating") != std::string::npos) return "volume";
    if (row.find("attachment attaching") != std::string::npos) return "attach";
    if (row.find("volume detaching") != std::string::npos) return "detach";
    return "db-instance";
}

}  // namespace

TEST_F(BoundedWaitsTest, EveryDocumentedStateWordWaitsEndsOrFails) {
    constexpr int kWordPolls = 2;
    for (const StuckWait& w : StuckWaits()) {
        for (const Word& c : WordsOf(WaitOf(w.name))) {
            SCOPED_TRACE(std::string(w.name) + " / " + c.word);
            http.Clear();
            sleeps.clear();
            stuckPolls = 0;
            unstickAfter = kWordPolls;
            attached = detached = false;
            word = c.word;
            Bound();
            RestoreDevices d(1, w.flags);
            w.setup(*this, d);

            const ResultCode result = w.run(d.data(), d.count(), &util);
            const bool failedDevice = !d[0].statuses.empty() &&
                                      d[0].statuses.back() == w.failedStatus &&
                                      !d[0].errors.empty() && d[0].errors.back().code == w.code;
            bool readsRight = false;
            switch (c.reads) {
                case Reads::Wait:
                    readsRight = result == RESULT_SUCCESS && d[0].errors.empty() &&
                                 stuckPolls == kWordPolls + 1;
                    break;
                case Reads::Done:
                    readsRight = result == RESULT_SUCCESS && d[0].errors.empty() && stuckPolls == 1;
                    break;
                case Reads::Failed:
                    readsRight = result == RESULT_FAILURE && failedDevice;
                    break;
            }
            if (c.wrongToday) {
                EXPECT_FALSE(readsRight) << "now read as AWS means it: drop the mark";
            } else {
                EXPECT_TRUE(readsRight)
                    << "result " << result << ", polls " << stuckPolls << ", status "
                    << (d[0].statuses.empty() ? -1 : d[0].statuses.back()) << "\n"
                    << d[0].AllLogText();
            }
        }
    }
}
