// The Redshift flows over the recording host record and the scripted transport: statuses,
// errors, the requests sent, the waits (counted, never slept) and the summaries.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/device_utils.h"
#include "common/wait_budget.h"
#include "redshift/redshift_flows.h"
#include "tests/cluster/cluster_test_support.h"

using namespace cluster_test;

namespace {

// Flag value given to every device that AddDevice creates, so the flows treat each one as a
// Redshift cluster unless a case sets other flags, as the deletion cases do with SNAP_FLAG_EBS.
constexpr int64_t kRedshift = ZRSO::SNAP_FLAG_REDSHIFT;

// Builds a DescribeClusters answer holding one cluster in `status`. The scripts feed it to the
// flows' existence checks and to the polls after a restore.
std::string Cluster(const std::string& status) {
    return Answer("DescribeClusters", "<Clusters><Cluster><ClusterStatus>" + status +
                                          "</ClusterStatus></Cluster></Clusters>");
}
// Builds a DescribeClusterSnapshots answer with one snapshot in `status`. `megabytes` is the size
// as text, "0" when not given; the cases check it in bytes, so "1" becomes 1048576.
std::string Snapshot(const std::string& status, const std::string& megabytes = "0") {
    return Answer("DescribeClusterSnapshots",
                  "<Snapshots><Snapshot><Status>" + status +
                      "</Status><TotalBackupSizeInMegaBytes>" + megabytes +
                      "</TotalBackupSizeInMegaBytes></Snapshot></Snapshots>");
}
// Answer to CreateClusterSnapshot: creation accepted, snapshot in us-east-1a.
const std::string kSnapCreating =
    Answer("CreateClusterSnapshot",
           "<Snapshot><Status>creating</Status><AvailabilityZone>us-east-1a</AvailabilityZone></"
           "Snapshot>");
const std::string kRestoring = Answer("RestoreFromClusterSnapshot",
                                      "<Cluster><ClusterStatus>creating</ClusterStatus></Cluster>");
const std::string kDeleted =
    Answer("DeleteClusterSnapshot", "<Snapshot><Status>deleted</Status></Snapshot>");

// The snap device, read back by unmount's parser, names `region` and `cluster`.
void ExpectSnapDevice(const RecordingSnapInfo& d, const std::string& region,
                      const std::string& cluster) {
    // ASSERT in a void helper returns only from the helper, so the caller goes on even when no
    // snap device was recorded.
    ASSERT_TRUE(d.snapDevice.has_value());
    std::string readRegion, readCluster;
    // The recorded device path is split the way unmount reads it, so the check covers the format
    // and not just the text.
    AmazonCommonUtils::SplitSourceDeviceName(*d.snapDevice, readRegion, readCluster);
    EXPECT_EQ(readRegion, region) << *d.snapDevice;
    EXPECT_EQ(readCluster, cluster) << *d.snapDevice;
}

// Fixture whose cases script AWS answers by action name and read back what each recording device
// was told: statuses, errors, logs, snap device and metadata. Pauses land in `sleeps` and are
// never slept.
class RedshiftFlowsTest : public ClusterTest {
  protected:
    void SetUp() override {
        ClusterTest::SetUp();
        // The tagging answers are added once here. NextCase drops them, so table cases call
        // ScriptTagging again after it.
        ScriptTagging();
    }
    // A fresh start for the next case of a table: no devices, requests, pauses or script.
    void NextCase() {
        devices.clear();
        http.Clear();
        sleeps.clear();
        // A new ActionScript has to be installed on the transport again; otherwise requests would
        // still be answered by the old script.
        script = ActionScript();
        script.Install(http);
    }
    // The account of the keys, and the tags put on a restored cluster.
    void ScriptTagging() {
        // The account 123456789012 from this answer shows up in the percent-encoded ARN that the
        // mount case expects in CreateTags' ResourceName.
        script.Add("GetCallerIdentity",
                   Answer("GetCallerIdentity",
                          "<Account>123456789012</Account>"
                          "<Arn>arn:aws:iam::123456789012:user/u</Arn>",
                          "https://sts.amazonaws.com/doc/2011-06-15/"));
        script.Add("CreateTags",
                   "<CreateTagsResponse><ResponseMetadata><RequestId>t</RequestId>"
                   "</ResponseMetadata></CreateTagsResponse>");
    }
    // Devices rs-1, rs-2, ... in us-east-1; the array is built from them.
    RecordingSnapInfo& AddDevice(const std::string& transient = "") {
        // Names follow the current count, so the third device is rs-3. After devices.clear() the
        // next device is rs-1 again.
        auto device = std::make_unique<RecordingSnapInfo>();
        SetUpDevice(*device, kRedshift, "us-east-1", "rs-" + std::to_string(devices.size() + 1));
        // An empty `transient` leaves the device with no transient metadata value at all.
        if (!transient.empty()) device->textValues[ZRSO::GET_VALUE_TRANSIENT_METADATA] = transient;
        devices.push_back(std::move(device));
        return *devices.back();
    }
    // Rebuilt on each call from `devices`, so the pointers always match the current devices. The
    // returned pointer is good until `array` changes again.
    ZRSO::SnapInfo** Array() {
        array.clear();
        for (auto& d : devices) array.push_back(d.get());
        return array.data();
    }
    // The flows take the device count as int16_t.
    int16_t Count() const { return static_cast<int16_t>(devices.size()); }
    RecordingSnapInfo& First() { return *devices[0]; }
    // Counts lines of the first device only, and each line at most once, even when the fragment
    // occurs in it twice.
    int LogCount(const std::string& fragment) const {
        int n = 0;
        for (const auto& line : devices[0]->logs)
            n += line.text.find(fragment) != std::string::npos;
        return n;
    }

    std::vector<std::unique_ptr<RecordingSnapInfo>> devices;
    std::vector<ZRSO::SnapInfo*> array;
    ZRSO::ZROSUtil util;
};

TEST_F(RedshiftFlowsTest, PrepareChecksEachClusterAndStopsAtAMissingOne) {
    // Three clusters but only two answers: the flow must stop at rs-2 and never ask about rs-3.
    AddDevice();
    AddDevice();
    AddDevice();
    script.Add("DescribeClusters", Cluster("available"));
    script.Add("DescribeClusters", ErrorAnswer("ClusterNotFound"));
    CNuError err = AmazonRedshift::PrepareDevices(Array(), Count(), &util);
    EXPECT_TRUE(err.IsError());
    // The first device records 2 then 1. The failing second one records only 2, then gets its
    // prepare error.
    EXPECT_EQ(devices[0]->statuses, (std::vector<int>{2, 1}));
    EXPECT_EQ(devices[1]->statuses, (std::vector<int>{2}));
    ASSERT_EQ(devices[1]->errors.size(), 1u);
    EXPECT_EQ(devices[1]->errors[0].code, ZRSO::SNAP_ERR_PREPARE);
    EXPECT_EQ(devices[1]->errors[0].message,
              "Pre-snapshot dicover redshift instance failed - Error : [cluster rs-2 not found at "
              "region us-east-1]");
    EXPECT_TRUE(devices[2]->statuses.empty());
    // One 100 ms pause per cluster checked: two clusters, two pauses.
    EXPECT_EQ(SleepsOf(100), 2u);
    // The second request names the cluster that was not found.
    EXPECT_EQ(ParamOf(http.Requests()[1].url, "ClusterIdentifier"), "rs-2");
}

// Post-snapshot waits for the snapshots creation did not await: one that fails fails its
// device and is deleted; an awaited one is not asked about again.
TEST_F(RedshiftFlowsTest, PostSnapshotChecksEverySnapshotThatWasNotAwaited) {
    // Only the opType differs between the three devices. The 2 of `awaited` keeps it out of the
    // polling here.
    RecordingSnapInfo& failed = AddDevice("snapUUID:s-a;opType:1;");
    RecordingSnapInfo& good = AddDevice("snapUUID:s-b;opType:0;");
    RecordingSnapInfo& awaited = AddDevice("snapUUID:s-c;opType:2;");
    failed.snapUUID = "s-a";
    good.snapUUID = "s-b";
    awaited.snapUUID = "s-c";
    // Answers in order. s-a is polled twice ("creating", then "failed"), and s-b is then found
    // available at 1 MB.
    script.Add("DescribeClusterSnapshots", Snapshot("creating"));
    script.Add("DescribeClusterSnapshots", Snapshot("failed"));
    script.Add("DescribeClusterSnapshots", Snapshot("available", "1"));
    script.Add("DeleteClusterSnapshot", kDeleted);

    CNuError err = AmazonRedshift::PostSnapDevices(Array(), Count(), &util);
    // One device snapped and one failed make a partial result.
    EXPECT_EQ(err.Code(), PARTIAL_SUCCESS_CODE);
    EXPECT_EQ(Actions(),
              (std::vector<std::string>{"DescribeClusterSnapshots", "DescribeClusterSnapshots",
                                        "DeleteClusterSnapshot", "DescribeClusterSnapshots"}));
    // The single delete is for s-a, the snapshot that failed.
    EXPECT_EQ(ParamOf(http.Requests()[2].url, "SnapshotIdentifier"), "s-a");
    EXPECT_EQ(failed.statuses.back(), ZRSO::SNAP_STATUS_SNAP_FAILED);
    ASSERT_FALSE(failed.errors.empty());
    EXPECT_EQ(failed.errors.back().code, ZRSO::SNAP_ERR_SNAP);
    EXPECT_EQ(good.statuses, (std::vector<int>{ZRSO::SNAP_STATUS_SNAPPED}));
    // 1 MB from the answer is kept as 1048576 bytes.
    EXPECT_EQ(good.snapSize, std::optional<uint64_t>(1048576ull));
    EXPECT_TRUE(awaited.statuses.empty());
    EXPECT_TRUE(awaited.errors.empty());
}

TEST_F(RedshiftFlowsTest, SnapshotWaitsEndOnAFailedPollAndSummariesCountDevices) {
    RecordingSnapInfo& a = AddDevice("snapUUID:s-a;opType:2;");
    RecordingSnapInfo& b = AddDevice("snapUUID:s-b;opType:2;");
    // Both devices share one host snapshot name, and one creation answer is scripted.
    a.snapUUID = b.snapUUID = "SP_5_42_1";
    script.Add("CreateClusterSnapshot", kSnapCreating);
    // Two "creating" polls come first. The error answer then ends a's wait, and b's next poll
    // finds its snapshot available.
    script.Add("DescribeClusterSnapshots", Snapshot("creating"), 2);
    script.Add("DescribeClusterSnapshots", ErrorAnswer("InternalFailure2", "boom"));
    script.Add("DescribeClusterSnapshots", Snapshot("available", "1"));

    CNuError err = AmazonRedshift::SnapDevices(Array(), Count(), &util);
    EXPECT_EQ(err.Code(), PARTIAL_SUCCESS_CODE);
    EXPECT_EQ(err.Message(), "Ending Snap with partial Errors");
    ASSERT_EQ(a.errors.size(), 1u);
    EXPECT_EQ(a.errors[0].code, ZRSO::SNAP_ERR_SNAP);
    EXPECT_EQ(a.errors[0].message,
              "Error in Verifying Amazon Snapshot [s-a]  Redshift Cluster [rs-1]");
    // Device a records only 6 and its error. Device b goes on from 6 to 5.
    EXPECT_EQ(a.statuses, (std::vector<int>{6}));
    EXPECT_EQ(b.statuses, (std::vector<int>{6, 5}));
    // The summary counts devices: 1 snapped out of the 2 in the array.
    EXPECT_TRUE(First().Logged(
        "Ending Snap with partial errors. Successfully snapped [1] redshift clusters out [2]"));
}

// The flow still ends at a refused request; the device it never reached says so.
TEST_F(RedshiftFlowsTest, FailedSnapshotRequestEndsTheFlow) {
    // The first device gets the host snapshot name. The refused creation is its request.
    AddDevice("snapUUID:s-a;").snapUUID = "SP_5_42_1";
    RecordingSnapInfo& b = AddDevice("snapUUID:s-b;");
    script.Add("CreateClusterSnapshot", ErrorAnswer("ClusterNotFound", "no such cluster"));
    CNuError err = AmazonRedshift::SnapDevices(Array(), Count(), &util);
    // -1, not partial: no device was snapped.
    EXPECT_EQ(err.Code(), -1);
    EXPECT_NE(err.Message().find("Failed to take snapshot : Error ["), std::string::npos);
    EXPECT_EQ(First().errors.at(0).code, ZRSO::SNAP_ERR_SNAP);
    EXPECT_EQ(b.statuses, std::vector<int>{ZRSO::SNAP_STATUS_SNAP_FAILED});
    ASSERT_EQ(b.errors.size(), 1u);
    // The device never reached is marked failed, with a message that starts with the earlier
    // device's error.
    EXPECT_EQ(b.errors[0].message.rfind("Not attempted: an earlier device failed - Err[", 0), 0u);
    // Only the refused creation went out: nothing was sent for device b.
    EXPECT_EQ(http.Requests().size(), 1u);
}

// Snapshot metadata for the mount cases: both regions us-east-1, snapshot rs-snap-1. A job's
// targetRegion overrides it, as in the us-west-2 row.
const std::string kSnapMeta = "sourceRegion:us-east-1;targetRegion:us-east-1;snapUUID:rs-snap-1;";

// The snapshot and the restored cluster are awaited only by a job that waits (opType 2); any
// other job's device is marked at once. The restored cluster is tagged as soon as it exists.
TEST_F(RedshiftFlowsTest, AwaitedAndNotAwaitedJobs) {
    using Self = std::remove_reference_t<decltype(*this)>;
    // One table row per job kind. `actions` left empty means the request list is checked in
    // `check` instead, as the first row does with its count of 33.
    struct Row {
        const char* name;
        bool snap;  // snapshot creation, else mount
        const char* transient;
        const char* hostUUID;
        std::function<void(ActionScript&)> arrange;
        std::vector<std::string> actions;
        std::vector<int> statuses;
        std::function<void(Self&, RecordingSnapInfo&)> check;
    };
    const Row rows[] = {
        {"snapshot of a waiting job, awaited with sparse log lines",
         true,
         "snapUUID:rs-snap-1;opType:2;contentId:4;subclientId:9;",
         "SP_5_42_100_1",
         [](ActionScript& s) {
             s.Add("CreateClusterSnapshot", kSnapCreating);
             // 31 "creating" answers, then "available" at 2048.5 MB. That makes 33 requests in all
             // with the creation.
             s.Add("DescribeClusterSnapshots", Snapshot("creating"), 31);
             s.Add("DescribeClusterSnapshots", Snapshot("available", "2048.5"));
         },
         {},
         {6, 5},
         [](Self& t, RecordingSnapInfo& d) {
             EXPECT_EQ(t.Actions().size(), 33u);
             // The fraction is dropped before converting: 2048 × 1048576 = 2147483648, whereas
             // 2048.5 MB would be 2148007936.
             EXPECT_EQ(d.snapSize, std::optional<uint64_t>(2147483648ull));
             EXPECT_EQ(*d.snapUUID, "rs-snap-1");  // the host records the job's snapshot name
             // Polls 1 and 31 of 31 in-progress answers are logged.
             EXPECT_EQ(t.LogCount("Waiting for snapshot [rs-snap-1] to be created"), 2);
             // One initial 10 s pause, then one 7 s pause (the poll time set in the loop) after
             // each of the 31 "creating" polls.
             EXPECT_EQ(t.SleepsOf(10000), 1u);
             EXPECT_EQ(t.SleepsOf(7000), 31u);
             const std::string create = t.http.Requests()[0].url;
             EXPECT_EQ(ParamOf(create, "SnapshotIdentifier"), "rs-snap-1");
             // The host snapshot name is sent as the first tag value. The second carries the job's
             // 42 and the source cluster rs-1.
             EXPECT_EQ(ParamOf(create, "Tags.Tag.1.Value"), "SP_5_42_100_1");
             EXPECT_EQ(ParamOf(create, "Tags.Tag.2.Value"),
                       "Snapshot_created_by_Quorvanta_for_job_42_Source_Redshift_rs-1");
             // Every item is looked for on its own, so the order of the pairs in the metadata
             // string does not matter.
             const std::string meta = d.textValues[ZRSO::GET_VALUE_SNAP_METADATA];
             for (const char* item : {"sourceRegion:us-east-1;", "targetRegion:us-east-1;",
                                      "sourceInstance:rs-1;", "snapUUID:rs-snap-1;",
                                      "reservedStr1:SP_5_42_100_1;", "contentId:4;",
                                      "subclientId:9;", "opType:2;"}) {
                 EXPECT_NE(meta.find(item), std::string::npos) << item << " in " << meta;
             }
             EXPECT_TRUE(t.First().Logged("End Snap success"));
         }},
        {"snapshot of any other job, marked without waiting",
         true,
         "snapUUID:rs-snap-1;opType:1;",
         "SP_5_42",  // three parts: no default tags
         [](ActionScript& s) { s.Add("CreateClusterSnapshot", kSnapCreating); },
         {"CreateClusterSnapshot"},
         {6, 5},
         [](Self& t, RecordingSnapInfo& d) {
             // No Name or Description, but the marker all the same: the cleanup needs it.
             const std::string& sent = t.http.Requests()[0].url;
             EXPECT_EQ(sent.find("Key=Name"), std::string::npos) << sent;
             // The first tag is the marker even when Name and Description are left out.
             EXPECT_NE(sent.find("Tags.Tag.1.Key=_RQ_BACKUP_"), std::string::npos) << sent;
             EXPECT_TRUE(t.First().Logged("Could not set default tags."));
             // Not awaited: no size is learnt and nothing is paused.
             EXPECT_FALSE(d.snapSize.has_value());
             EXPECT_TRUE(t.sleeps.empty());
         }},
        {"mount of a waiting job, restored into a new cluster and awaited",
         false,
         "targetInstance:new-1;targetRegion:us-west-2;opType:2;publicAccess:1;",
         "rs-snap-1",
         [](ActionScript& s) {
             // The target is still being created by someone: that is not a refusal.
             s.Add("DescribeClusters", Cluster("creating"));
             // The first "creating" answers the check before the restore. The second "creating"
             // and the "available" answer the polls after it.
             s.Add("DescribeClusters", Cluster("creating"));
             s.Add("DescribeClusters", Cluster("available"));
             // The source snapshot is polled until it is available before the restore is sent.
             s.Add("DescribeClusterSnapshots", Snapshot("creating"));
             s.Add("DescribeClusterSnapshots", Snapshot("available"));
             s.Add("RestoreFromClusterSnapshot", kRestoring);
         },
         {"DescribeClusters", "DescribeClusterSnapshots", "DescribeClusterSnapshots",
          "RestoreFromClusterSnapshot", "GetCallerIdentity", "CreateTags", "DescribeClusters",
          "DescribeClusters"},
         {11, 9, 12},
         [](Self& t, RecordingSnapInfo& d) {
             // The target region from the job, us-west-2, and not the snapshot's us-east-1, picks
             // the host.
             EXPECT_NE(t.http.Requests()[0].url.find("redshift.us-west-2.amazonaws.com"),
                       std::string::npos);
             const std::string restore = t.http.Requests()[3].url;
             EXPECT_EQ(ParamOf(restore, "ClusterIdentifier"), "new-1");
             EXPECT_EQ(ParamOf(restore, "SnapshotIdentifier"), "rs-snap-1");
             // publicAccess:1 in the job is sent as the text "true".
             EXPECT_EQ(ParamOf(restore, "PubliclyAccessible"), "true");
             EXPECT_EQ(ParamOf(restore, "Tags.Tag.1.Key"), "");  // the restore takes no tags
             const std::string tags = t.http.Requests()[5].url;
             // ARN of the new cluster, built from region, account and cluster name, then
             // percent-encoded.
             EXPECT_EQ(ParamOf(tags, "ResourceName"),
                       "arn%3Aaws%3Aredshift%3Aus-west-2%3A123456789012%3Acluster%3Anew-1");
             EXPECT_EQ(ParamOf(tags, "Tags.Tag.1.Key"), "_RQ_BACKUP_");
             ExpectSnapDevice(d, "us-west-2", "new-1");
             // Logged once even though "creating" was answered twice, before and after the
             // restore.
             EXPECT_EQ(
                 t.LogCount("The Redshift cluster [us-west-2] [new-1] is still in creating state "),
                 1);
         }},
        {"mount of any other job, not awaited",
         false,
         "targetInstance:new-1;",
         "rs-snap-1",
         [](ActionScript& s) {
             // "Not found" before the restore means the target name is free.
             s.Add("DescribeClusters", ErrorAnswer("ClusterNotFound"));
             s.Add("DescribeClusterSnapshots", Snapshot("available"));
             s.Add("RestoreFromClusterSnapshot", kRestoring);
         },
         {"DescribeClusters", "DescribeClusterSnapshots", "RestoreFromClusterSnapshot",
          "GetCallerIdentity", "CreateTags"},
         {11, 9, 12},
         [](Self& t, RecordingSnapInfo& d) {
             // The snapshot's own region when the job names none.
             EXPECT_NE(t.http.Requests()[2].url.find("redshift.us-east-1.amazonaws.com"),
                       std::string::npos);
             ExpectSnapDevice(d, "us-east-1", "new-1");
         }},
    };
    // Each row starts clean, so requests, sleeps and statuses are judged per row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NextCase();
        ScriptTagging();
        // Set before each row, so every poll pause in it is 7000 ms.
        ZRPlatformInfo::Instance().Set("~MediaAgent", "sAmazonRequestPollTimeInSec", "7");
        RecordingSnapInfo& d = AddDevice(row.transient);
        d.snapUUID = row.hostUUID;
        // Only mounts read the snapshot metadata. The snapshot rows write it themselves.
        if (!row.snap) d.textValues[ZRSO::GET_VALUE_SNAP_METADATA] = kSnapMeta;
        row.arrange(script);
        CNuError err = row.snap ? AmazonRedshift::SnapDevices(Array(), Count(), &util)
                                : AmazonRedshift::MapSnaps(Array(), Count(), &util);
        ASSERT_TRUE(err.Success()) << err.AsString();
        // An empty list means the row checks its requests in `check`.
        if (!row.actions.empty()) {
            EXPECT_EQ(Actions(), row.actions);
        }
        EXPECT_EQ(d.statuses, row.statuses);
        row.check(*this, d);
    }
}

// A restored cluster passes through "modifying" and the like while it is set up: the wait goes
// on; a state it will not leave fails the device with that state named.
TEST_F(RedshiftFlowsTest, AwaitedRestoreWaitsThroughTransitionsAndNamesAFailedState) {
    RecordingSnapInfo& d = AddDevice("targetInstance:new-1;opType:2;");
    d.snapUUID = "rs-snap-1";
    d.textValues[ZRSO::GET_VALUE_SNAP_METADATA] = kSnapMeta;
    // Not found before the restore, then four polls after the tagging. An unknown state is waited
    // through, and "incompatible-restore" ends the wait.
    script.Add("DescribeClusters", ErrorAnswer("ClusterNotFound"));
    script.Add("DescribeClusters", Cluster("creating"));
    script.Add("DescribeClusters", Cluster("modifying"));
    script.Add("DescribeClusters", Cluster("a-state-added-later"));
    script.Add("DescribeClusters", Cluster("incompatible-restore"));
    script.Add("DescribeClusterSnapshots", Snapshot("available"));
    script.Add("RestoreFromClusterSnapshot", kRestoring);

    CNuError err = AmazonRedshift::MapSnaps(Array(), Count(), &util);
    EXPECT_TRUE(err.IsError());
    // The restore, the account and the tags, then the four polls.
    EXPECT_EQ(Actions().size(), 9u);
    // Still at the start mark: the device never reaches 9 or 12 and gets no snap device.
    EXPECT_EQ(d.statuses, (std::vector<int>{11}));
    EXPECT_FALSE(d.snapDevice.has_value());
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0].code, ZRSO::SNAP_ERR_MAP);
    EXPECT_NE(d.errors[0].message.find("[incompatible-restore]"), std::string::npos)
        << d.errors[0].message;
}

// AWS may not show a cluster it has just restored: "not found" right after the restore is
// waited through; a cluster never seen fails the device once the visibility bound is spent.
TEST_F(RedshiftFlowsTest, AwaitedRestoreWaitsForARestoredClusterNotVisibleYet) {
    struct Case {
        const char* name;
        int unseenPolls;  // -1: never seen
    } cases[] = {{"seen after two polls", 2}, {"never seen", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        ScriptTagging();
        RecordingSnapInfo& d = AddDevice("targetInstance:new-1;opType:2;");
        d.snapUUID = "rs-snap-1";
        d.textValues[ZRSO::GET_VALUE_SNAP_METADATA] = kSnapMeta;
        // The name is free before the restore; then the new cluster goes unseen.
        script.Add("DescribeClusters", ErrorAnswer("ClusterNotFound"),
                   1 + (c.unseenPolls < 0 ? 1 : c.unseenPolls));
        if (c.unseenPolls >= 0) {
            script.Add("DescribeClusters", Cluster("creating"));
            script.Add("DescribeClusters", Cluster("available"));
        }
        script.Add("DescribeClusterSnapshots", Snapshot("available"));
        script.Add("RestoreFromClusterSnapshot", kRestoring);

        CNuError err = AmazonRedshift::MapSnaps(Array(), Count(), &util);
        // Minus one for the check before the restore, so only the polls after it are counted.
        const size_t polls = http.RequestsTo("Action=DescribeClusters").size() - 1;
        if (c.unseenPolls >= 0) {
            EXPECT_TRUE(err.Success()) << d.AllLogText();
            // For two unseen polls: 2 "not found", then "creating" and "available", so 4 polls.
            EXPECT_EQ(polls, static_cast<size_t>(c.unseenPolls + 2));
            // Marked failed at the start, then mapped.
            EXPECT_EQ(d.statuses, (std::vector<int>{11, 9, 12}));
            ExpectSnapDevice(d, "us-east-1", "new-1");
        } else {
            EXPECT_TRUE(err.IsError());
            EXPECT_EQ(d.statuses, (std::vector<int>{11}));
            ASSERT_EQ(d.errors.size(), 1u);
            EXPECT_NE(d.errors[0].message.find("Status : [not found]"), std::string::npos)
                << d.errors[0].message;
            // Polled through the visibility bound, not past it.
            unsigned long long slept = 0;
            for (unsigned ms : sleeps) slept += ms;
            // At least VISIBILITY_SECONDS of pauses were taken, yet with fewer polls than that
            // many seconds: the pauses average more than one second.
            EXPECT_GE(slept, AmazonCommonUtils::VISIBILITY_SECONDS * 1000ULL);
            EXPECT_LT(polls, static_cast<size_t>(AmazonCommonUtils::VISIBILITY_SECONDS));
        }
    }
}

TEST_F(RedshiftFlowsTest, MountRefusesAnExistingClusterAndSkipsMappedDevices) {
    RecordingSnapInfo& mapped = AddDevice();
    // A device that already has a snap device gets its statuses but no request.
    mapped.snapDevice = "/us-east-1/done-1";
    RecordingSnapInfo& d = AddDevice("targetInstance:taken-1;");
    d.snapUUID = "rs-snap-1";
    d.textValues[ZRSO::GET_VALUE_SNAP_METADATA] = kSnapMeta;
    // The one answer is for taken-1: the cluster exists, so nothing is restored.
    script.Add("DescribeClusters", Cluster("available"));

    CNuError err = AmazonRedshift::MapSnaps(Array(), Count(), &util);
    // Partial: one device mapped and one refused.
    EXPECT_EQ(err.Code(), PARTIAL_SUCCESS_CODE);
    EXPECT_EQ(mapped.statuses, (std::vector<int>{11, 9, 12}));
    EXPECT_EQ(Actions(), std::vector<std::string>{"DescribeClusters"});
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0].code, ZRSO::SNAP_ERR_MAP);
    EXPECT_EQ(d.errors[0].message,
              "Error: Amazon Instance already exists. Input Snapshot : [rs-snap-1] Redshift "
              "Cluster [taken-1]");
    EXPECT_EQ(d.statuses, (std::vector<int>{11}));
}

TEST_F(RedshiftFlowsTest, UnmountOnlyMarksDevices) {
    AddDevice();
    AddDevice();
    ASSERT_TRUE(AmazonRedshift::UnMapSnaps(Array(), Count(), &util).Success());
    EXPECT_TRUE(http.Requests().empty());
    // Each device gets 14 and nothing is sent.
    for (auto& d : devices) EXPECT_EQ(d->statuses, (std::vector<int>{14}));
}

TEST_F(RedshiftFlowsTest, DeletionHandlesEachSnapshotStateAndCountsTheWholeArray) {
    struct Case {
        std::string verify;
        std::vector<std::string> actions;
        std::vector<int> statuses;
        int errorCode;  // 0: none
        int completed;
    } cases[] = {
        {Snapshot("available"),
         {"DescribeClusterSnapshots", "DeleteClusterSnapshot"},
         {21, 20},
         0,
         1},
        {Snapshot("creating"), {"DescribeClusterSnapshots"}, {21, 21}, ZRSO::SNAP_ERR_DELETE, 0},
        {ErrorAnswer("ClusterSnapshotNotFound"), {"DescribeClusterSnapshots"}, {21, 20}, 0, 1},
        // A snapshot that cannot be checked is deleted all the same.
        {ErrorAnswer("AccessDenied", "x"),
         {"DescribeClusterSnapshots", "DeleteClusterSnapshot"},
         {21, 20},
         ZRSO::SNAP_ERR_DELETE,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verify);
        NextCase();
        RecordingSnapInfo& d = AddDevice();
        d.snapUUID = "rs-snap-1";
        RecordingSnapInfo& ebs = AddDevice();
        ebs.flags = ZRSO::SNAP_FLAG_EBS;
        script.Add("DescribeClusterSnapshots", c.verify);
        script.Add("DeleteClusterSnapshot", kDeleted);
        // Starts at -1 so each case shows the count was written, 0 included.
        int completed = -1;
        CNuError err = AmazonRedshift::DeleteSnaps(Array(), Count(), &util, completed);
        EXPECT_EQ(Actions(), c.actions);
        EXPECT_EQ(d.statuses, c.statuses);
        EXPECT_EQ(completed, c.completed);
        EXPECT_EQ(d.errors.empty() ? 0 : d.errors.back().code, c.errorCode);
        // The EBS device is left to the export, but counts against the summary.
        EXPECT_TRUE(ebs.statuses.empty());
        // The EBS device is never completed, so at best the result is partial. With nothing
        // completed it is -1.
        EXPECT_EQ(err.Code(), c.completed ? PARTIAL_SUCCESS_CODE : -1);
        EXPECT_TRUE(First().Logged("Device is not of type Amazon Redshift. Skipping it"));
    }
}

TEST_F(RedshiftFlowsTest, ReconcileMarksVanishedSnapshots) {
    for (int i = 0; i < 3; ++i) {
        RecordingSnapInfo& d = AddDevice();
        d.snapUUID = "rs-snap-" + std::to_string(i + 1);
        // Target region eu-west-1 differs from the source region, so the host shows which one is
        // used.
        d.textValues[ZRSO::GET_VALUE_SNAP_METADATA] =
            "sourceRegion:us-east-1;targetRegion:eu-west-1;snapUUID:" + *d.snapUUID + ";";
    }
    // Answers in device order: rs-snap-1 and rs-snap-3 are gone and are marked, while rs-snap-2
    // still exists.
    script.Add("DescribeClusterSnapshots", ErrorAnswer("ClusterSnapshotNotFound"));
    script.Add("DescribeClusterSnapshots", Snapshot("available"));
    script.Add("DescribeClusterSnapshots", ErrorAnswer("ClusterSnapshotNotFound"));
    int marked = 0;
    CNuError err = AmazonRedshift::ReconcileSnaps(Array(), Count(), &util, marked);
    EXPECT_EQ(marked, 2);
    EXPECT_EQ(err.Code(), PARTIAL_SUCCESS_CODE);
    EXPECT_EQ(err.Message(),
              "Ending Reconcile Snaps with partial errors. Marked 2 snapshots as externally "
              "deleted");
    EXPECT_EQ(devices[0]->statuses, (std::vector<int>{24}));
    EXPECT_TRUE(devices[1]->statuses.empty());
    EXPECT_EQ(devices[2]->statuses, (std::vector<int>{24}));
    // The snapshot lives where the metadata says.
    EXPECT_NE(http.Requests()[0].url.find("redshift.eu-west-1.amazonaws.com"), std::string::npos);
}

TEST_F(RedshiftFlowsTest, HostRecordFailuresEndTheFlow) {
    RecordingSnapInfo& a = AddDevice();
    // Without snapshot metadata the flow stops before any request and before its closing log.
    a.snapUUID = "rs-snap-1";  // no snapshot metadata
    AddDevice();
    int marked = -1;
    CNuError err = AmazonRedshift::ReconcileSnaps(Array(), Count(), &util, marked);
    EXPECT_TRUE(err.IsError());
    // The count is reset to 0 even though the flow failed.
    EXPECT_EQ(marked, 0);
    EXPECT_TRUE(http.Requests().empty());
    EXPECT_FALSE(First().Logged("End Reconcile"));

    // Devices are dropped so the array holds only the device without array properties. It is named
    // rs-1 again.
    devices.clear();
    RecordingSnapInfo& noArray = AddDevice();
    noArray.arrayProperties.reset();
    EXPECT_TRUE(AmazonRedshift::PrepareDevices(Array(), Count(), &util).IsError());
    // Missing array properties give an array-info error before anything is sent.
    EXPECT_EQ(noArray.errors.at(0).code, ZRSO::SNAP_ERR_ARRAY_INFO);
    EXPECT_TRUE(http.Requests().empty());
}

}  // namespace

// Failure paths, one case per fault: what AWS accepted is reported or removed, and the result
// says what happened.
TEST_F(RedshiftFlowsTest, FailurePathsReportWhatReallyHappened) {
    struct Case {
        const char* fault;
        // One device is made per transient, each with host snapshot name s-a.
        std::vector<std::string> transients;  // one per device
        std::function<void(ActionScript&)> arrange;
        bool snap;  // snapshot creation, else deletion
        int code;   // of the flow's error, 0 for success
        std::vector<int> lastStatuses;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        // A job that does not wait: the first snapshot was accepted and reported, so the
        // flow is partial, not a failure of all.
        {"accepted snapshot counted as nothing when a later request is refused",
         {"snapUUID:s-a;opType:1;", "snapUUID:s-b;opType:1;"},
         [](ActionScript& s) {
             s.Add("CreateClusterSnapshot", kSnapCreating);
             // The first creation is accepted and the second refused. The first device stays
             // snapped, so the flow is partial.
             s.Add("CreateClusterSnapshot", ErrorAnswer("ClusterNotFound"));
         },
         true,
         PARTIAL_SUCCESS_CODE,
         {ZRSO::SNAP_STATUS_SNAPPED, ZRSO::SNAP_STATUS_SNAP_FAILED},
         {"CreateClusterSnapshot", "CreateClusterSnapshot"}},
        // A failed snapshot exists (and is billed): it is deleted, not counted as gone.
        {"failed snapshot counted deleted without a delete request",
         {""},
         [](ActionScript& s) {
             // A snapshot reported failed still exists: the delete is sent and the device is
             // marked deleted.
             s.Add("DescribeClusterSnapshots", Snapshot("failed"));
             s.Add("DeleteClusterSnapshot", kDeleted);
         },
         false,
         0,
         {ZRSO::SNAP_STATUS_DELETED},
         {"DescribeClusterSnapshots", "DeleteClusterSnapshot"}},
        // A snapshot that failed while awaited is removed: the device is reported failed.
        {"failed snapshot of a failed device left in the account",
         {"snapUUID:s-a;opType:2;"},
         [](ActionScript& s) {
             // Creation is accepted, but the awaited snapshot fails. It is deleted and the device
             // fails, so the result is -1.
             s.Add("CreateClusterSnapshot", kSnapCreating);
             s.Add("DescribeClusterSnapshots", Snapshot("failed"));
             s.Add("DeleteClusterSnapshot", kDeleted);
         },
         true,
         -1,
         {ZRSO::SNAP_STATUS_SNAP_FAILED},
         {"CreateClusterSnapshot", "DescribeClusterSnapshots", "DeleteClusterSnapshot"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        NextCase();
        for (const std::string& t : c.transients) AddDevice(t).snapUUID = "s-a";
        c.arrange(script);
        int completed = 0;
        CNuError err = c.snap ? AmazonRedshift::SnapDevices(Array(), Count(), &util)
                              : AmazonRedshift::DeleteSnaps(Array(), Count(), &util, completed);
        // Success is mapped to 0 so that a table code of 0 means success.
        EXPECT_EQ(err.Success() ? 0 : err.Code(), c.code) << err.AsString();
        std::vector<int> last;
        // The last status of each device, 0 when it has none, compared in device order.
        for (auto& d : devices) last.push_back(d->statuses.empty() ? 0 : d->statuses.back());
        EXPECT_EQ(last, c.lastStatuses);
        EXPECT_EQ(Actions(), c.actions);
    }
}
