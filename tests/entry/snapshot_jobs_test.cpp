// Prepare, snapshot creation and post-snapshot processing of EBS volumes and RDS resources,
// through the real exports, against a scripted EC2/RDS/metadata stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/array_settings.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "entry/zrso_exports.h"
#include "tests/entry/snapshot_job_test_support.h"

using namespace ZRSO;
using snapjob::Harness;
using snapjob::Job;

namespace {

// The app type given to ordinary device records; the batch log in
// AwaitedRdsSnapshotsAreVerifiedBatchByBatch prints it as appTypeId[33].
constexpr int kAppFileSystem = 33;

// How many times item occurs in items, returned as an int so it compares with literal counts.
int Count(const std::vector<std::string>& items, const std::string& item) {
    return static_cast<int>(std::count(items.begin(), items.end(), item));
}

// Takes the list by value and returns it with every copy of drop removed, so the caller's list is
// left as it was. Tests use it to ignore the DescribeDBInstances calls mixed in among the snapshot
// calls.
std::vector<std::string> Without(std::vector<std::string> items, const std::string& drop) {
    items.erase(std::remove(items.begin(), items.end(), drop), items.end());
    return items;
}

// Parses the metadata text the exports stored on a device. A parse failure is reported with the
// text but does not stop the test; the returned fields then keep their defaults, so later
// comparisons fail as well.
AmazonSnapMetaInfo StoredMetadata(RecordingSnapInfo& d) {
    AmazonSnapMetaInfo meta;
    EXPECT_TRUE(AmazonCommonUtils::ParseSnapMetaData(d.textValues[GET_VALUE_SNAP_METADATA], meta))
        << d.textValues[GET_VALUE_SNAP_METADATA];
    return meta;
}

}  // namespace

// ------------------------------------------------------------------ prepare

TEST(PrepareDevices, FailureTable) {
    // One prepare fault per case. arrange, when not null, breaks the first device or the fake
    // before the run. message is a prefix of the expected error, and statuses is the full list the
    // device should record.
    struct Case {
        const char* name;
        std::string source;
        int appType;
        std::function<void(Harness&, RecordingSnapInfo&)> arrange;
        int code;
        std::string message;
        std::vector<int> statuses;
    };
    const Case cases[] = {
        {"app type 0",
         "/dev/xvdf",
         0,
         nullptr,
         SNAP_ERR_PREPARE,
         "Failed to fetch the apptype from ZRSO SnapInfo [0]",
         {SNAP_STATUS_PREPARE_FAILED}},
        {"no array settings",
         "/dev/xvdf",
         kAppFileSystem,
         [](Harness&, RecordingSnapInfo& d) { d.arrayProperties.reset(); },
         SNAP_ERR_ARRAY_INFO,
         "GetAmazonArrayInfo failed - Err[Error:Unable to get the array information.]",
         {SNAP_STATUS_PREPARE_FAILED}},
        {"source device unreadable",
         "/dev/xvdf",
         kAppFileSystem,
         [](Harness&, RecordingSnapInfo& d) { d.sourceDevice.reset(); },
         SNAP_ERR_SOURCE_DEVICE,
         "Unable to get source device name.",
         {}},
        {"discovery fails",
         "/dev/xvdf",
         kAppFileSystem,
         [](Harness& h, RecordingSnapInfo&) { h.aws.metadataDown = true; },
         SNAP_ERR_PREPARE,
         "Pre Snapshot discover failed - Err[",
         {SNAP_STATUS_PREPARE_FAILED}},
        {"no sd form",
         "/us-east-1/xvdf",
         kAppFileSystem,
         nullptr,
         SNAP_ERR_PREPARE,
         "Failed to get sd device name for [/us-east-1/xvdf]",
         {SNAP_STATUS_PREPARE_FAILED}},
        {"no volume by any try",
         "/dev/xvdq",
         kAppFileSystem,
         nullptr,
         SNAP_ERR_PREPARE,
         "Failed to get device info for [/dev/xvdq][/dev/sdq]",
         {SNAP_STATUS_PREPARE_FAILED}},
        {"resource check fails",
         "/dev/xvdf",
         kAppFileSystem,
         [](Harness& h, RecordingSnapInfo&) { h.aws.describeVolumesFails = true; },
         SNAP_ERR_PREPARE,
         "Pre Snapshot dicover failed - Err[",
         {SNAP_STATUS_PREPARE_FAILED}},
    };
    // Each case gets its own Harness and Job, so the fake's tables, the recorded calls and the
    // platform settings start fresh.
    for (const Case& c : cases) {
        Harness h;
        Job job;
        RecordingSnapInfo& d = job.Add(c.source, c.appType);
        // A healthy second device: the run stops at the first device's fault, so the second must
        // get no status at all.
        RecordingSnapInfo& second = job.Add("/dev/xvdg", kAppFileSystem);
        if (c.arrange) c.arrange(h, d);
        // A fault on one device fails the whole call.
        EXPECT_EQ(zrso_prepareDevices(job.data(), job.count(), &h.util), RESULT_FAILURE) << c.name;
        ASSERT_EQ(d.errors.size(), 1u) << c.name;
        EXPECT_EQ(d.errors[0].code, c.code) << c.name;
        // rfind(prefix, 0) == 0 tests whether the message starts with the prefix, since several
        // messages go on with the text of the underlying error.
        EXPECT_EQ(d.errors[0].message.rfind(c.message, 0), 0u)
            << c.name << ": " << d.errors[0].message;
        EXPECT_EQ(d.statuses, c.statuses) << c.name;
        EXPECT_TRUE(d.Logged("End with errors [")) << c.name;
        EXPECT_TRUE(second.statuses.empty()) << c.name;
    }
}

TEST(PrepareDevices, ResolvesEveryLocalDeviceToItsProxyVolume) {
    Harness h;
    Job job;
    // The first device is given in its xvd form and must be mapped to /dev/sdf to find vol-f among
    // the proxy's attachments. The second is already in sd form.
    job.Add("/dev/xvdf", kAppFileSystem);
    job.Add("/dev/sdg", kAppFileSystem);
    EXPECT_EQ(zrso_prepareDevices(job.data(), job.count(), &h.util), RESULT_SUCCESS);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(job[i].statuses, std::vector<int>{SNAP_STATUS_PREPARED});
    EXPECT_TRUE(job[0].Logged("Source device[/dev/xvdf] name [/dev/sdf] volume id [vol-f]."));
    // The second device's region and volume are logged on the first device's record.
    EXPECT_TRUE(job[0].Logged("region [us-east-1] device [vol-g]."));
    // One volume check per device, in the order of the devices.
    auto checks = h.http.RequestsTo("Action=DescribeVolumes");
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(snapjob::QueryValue(checks[0].url, "VolumeId.1"), "vol-f");
    EXPECT_EQ(snapjob::QueryValue(checks[1].url, "VolumeId.1"), "vol-g");
    EXPECT_TRUE(job[0].Logged("End Prepare success"));
}

TEST(PrepareDevices, SecondOfThreeWithoutSourceDeviceGivesPartial) {
    Harness h;
    Job job;
    job.Add("/dev/xvdf", kAppFileSystem);
    // Add returns the record, so its source device can be cleared in place.
    job.Add("/dev/xvdg", kAppFileSystem).sourceDevice.reset();
    job.Add("/dev/xvdh", kAppFileSystem);
    EXPECT_EQ(zrso_prepareDevices(job.data(), job.count(), &h.util), RESULT_PARTIAL);
    EXPECT_EQ(job[0].statuses, std::vector<int>{SNAP_STATUS_PREPARED});
    ASSERT_EQ(job[1].errors.size(), 1u);
    EXPECT_EQ(job[1].errors[0].code, SNAP_ERR_SOURCE_DEVICE);
    EXPECT_TRUE(job[1].statuses.empty());
    // The run stops at the second device, so the third is never read or written, while the first
    // keeps its prepared status.
    EXPECT_FALSE(job[2].Touched());
}

TEST(PrepareDevices, WholeInstanceVolumeIsFlaggedWithoutDiscovery) {
    Harness h;
    Job job;
    // A whole-instance volume is given as region and volume id, with the EBS flag.
    RecordingSnapInfo& d = job.Add("/us-east-1/vol-f", APP_TYPE_VIRTUAL_SERVER, SNAP_FLAG_EBS);
    EXPECT_EQ(zrso_prepareDevices(job.data(), job.count(), &h.util), RESULT_SUCCESS);
    // Only the volume check is sent, with no metadata or instance lookup, so no discovery took
    // place.
    EXPECT_EQ(h.aws.actions, std::vector<std::string>{"DescribeVolumes"});
    // Prepare adds the virtual-server-prepared flag and keeps the EBS flag it was given.
    EXPECT_EQ(d.flags, SNAP_FLAG_EBS | SNAP_FLAG_VIRTUAL_SERVER_PREPARED);
    EXPECT_EQ(d.statuses, std::vector<int>{SNAP_STATUS_PREPARED});
}

TEST(PrepareDevices, RdsClusterNeedsNoCallAndMissingOptionsAreNoError) {
    Harness h;
    Job job;
    // With instanceType:1 in its options the first RDS device needs no call; the second device has
    // no options text at all.
    job.Add("/us-east-1/aurora-1", kAppFileSystem, SNAP_FLAG_RDS)
        .textValues[GET_VALUE_TRANSIENT_METADATA] = "instanceType:1;";
    job.Add("/us-east-1/db-2", kAppFileSystem, SNAP_FLAG_RDS);  // no transient text at all
    EXPECT_EQ(zrso_prepareDevices(job.data(), job.count(), &h.util), RESULT_SUCCESS);
    // Only the second device, the one without options, is looked up, by its identifier db-2.
    EXPECT_EQ(h.aws.actions, std::vector<std::string>{"DescribeDBInstances"});
    EXPECT_NE(h.http.Requests()[0].url.find("DBInstanceIdentifier=db-2"), std::string::npos);
    // The missing options are logged on the first device's record and are not reported as an
    // error.
    EXPECT_TRUE(
        job[0].Logged("Amazon Transient Metadata for device[/us-east-1/db-2] - Err[] not found"));
    EXPECT_EQ(job[1].statuses, std::vector<int>{SNAP_STATUS_PREPARED});
}

// ------------------------------------------------------------------ snapshot creation

TEST(SnapDevices, VolumesOfOneInstanceShareOneCallAndTheRestIsHandedForCleanup) {
    Harness h;
    Job job;
    job.Add("/dev/xvdf", kAppFileSystem);
    job.Add("/dev/xvdg", kAppFileSystem);
    // Both devices are on the proxy instance, so one CreateSnapshots call covers them.
    EXPECT_EQ(zrso_snapDevices(job.data(), job.count(), &h.util), RESULT_SUCCESS);
    EXPECT_EQ(h.aws.createSnapshotsCalls, 1);
    auto create = h.http.RequestsTo("Action=CreateSnapshots");
    ASSERT_EQ(create.size(), 1u);
    // The call names the instance found through the metadata service.
    EXPECT_EQ(snapjob::QueryValue(create[0].url, "InstanceSpecification.InstanceId"), "i-proxy");

    // The fake names each snapshot after its volume, so vol-f and vol-g give snap-f and snap-g.
    const char* wanted[] = {"snap-f", "snap-g"};
    for (size_t i = 0; i < 2; ++i) {
        RecordingSnapInfo& d = job[i];
        EXPECT_EQ(*d.snapUUID, wanted[i]);
        // Each device records the failed status before the snapped one, so its last status is the
        // outcome.
        EXPECT_EQ(d.statuses, (std::vector<int>{SNAP_STATUS_SNAP_FAILED, SNAP_STATUS_SNAPPED}));
        EXPECT_EQ(d.flags & SNAP_FLAG_UUID_SET, SNAP_FLAG_UUID_SET);
        AmazonSnapMetaInfo meta = StoredMetadata(d);
        EXPECT_EQ(meta.snapUUID, wanted[i]);
        EXPECT_EQ(meta.sourceInstance, i == 0 ? "vol-f" : "vol-g");
        EXPECT_EQ(meta.sourceEC2Instance, "i-proxy");
        EXPECT_EQ(meta.targetAvailibilityZone, "us-east-1a");
        // The description ends with the UUID text that every Job::Add record starts with.
        EXPECT_EQ(meta.description,
                  std::string("Snapshot_created_by_Quorvanta_for._Source_volume_") +
                      meta.sourceInstance + "_SP_7_1234_55_1700000000");
    }
    // One tagging call per device snapshot.
    EXPECT_EQ(Count(h.aws.actions, "CreateTags"), 2);
    // The instance's other volumes were snapped too; the host gets them back for deletion.
    ASSERT_EQ(job[0].putValues.size(), 1u);
    EXPECT_EQ(job[0].putValues[0].first, GET_VALUE_CLEANUP_METADATA);
    const std::string cleanup = job[0].putValues[0].second;
    std::vector<std::string> ids;
    size_t start = 0;
    // Splits the list at each "<<>>", stepping four characters past it; every entry must parse as
    // snapshot metadata.
    for (size_t at; (at = cleanup.find("<<>>", start)) != std::string::npos; start = at + 4) {
        AmazonSnapMetaInfo meta;
        EXPECT_TRUE(AmazonCommonUtils::ParseSnapMetaData(cleanup.substr(start, at - start), meta));
        ids.push_back(meta.snapUUID);
    }
    // start reaching the end means the list closes with a separator and has no text after the last
    // one.
    EXPECT_EQ(start, cleanup.size());
    // The proxy's two volumes outside the job, vol-h and vol-root, were snapped by the same call
    // and are handed over for deletion.
    EXPECT_EQ(ids, (std::vector<std::string>{"snap-h", "snap-root"}));
    EXPECT_TRUE(job[0].Logged("End Snap success"));
}

// Six awaited DB snapshots in one batch: one settle pause after the last create call, then
// one describe for all of them per pass.
TEST(SnapDevices, AwaitedDbSnapshotsSettleOnceAndAreAskedForTogether) {
    Harness h;
    Job job;
    for (int i = 0; i < 6; ++i) {
        job.Add("/us-east-1/db-" + std::to_string(i), kAppFileSystem, SNAP_FLAG_RDS)
            .textValues[GET_VALUE_TRANSIENT_METADATA] =
            "snapUUID:dbsnap-" + std::to_string(i) + ";opType:2;";
    }
    // Two snapshots answer creating once before available; the other four are available at the
    // first describe.
    h.aws.dbSnapshotStates["dbsnap-2"] = {"creating", "available"};
    h.aws.dbSnapshotStates["dbsnap-4"] = {"creating", "available"};
    // Each pause with the actions sent before it.
    std::vector<std::pair<unsigned int, std::vector<std::string>>> pauses;
    // Replaces the harness's recorder for the run. Only pauses of 1000 ms or more are kept, each
    // with the actions sent so far, minus the instance lookups.
    Sleeper harness = SetSleeper([&](unsigned int ms) {
        if (ms >= 1000) pauses.emplace_back(ms, Without(h.aws.actions, "DescribeDBInstances"));
    });
    EXPECT_EQ(zrso_snapDevices(job.data(), job.count(), &h.util), RESULT_SUCCESS);
    // Puts the harness's recorder back, so the Harness destructor restores the sleeper it saved.
    SetSleeper(harness);
    std::vector<std::string> creates(6, "CreateDBSnapshot");
    std::vector<std::string> order = creates;
    // Six creates, then two describes: the first finds four snapshots done, the second the
    // remaining two.
    order.insert(order.end(), 2, "DescribeDBSnapshots");
    EXPECT_EQ(Without(h.aws.actions, "DescribeDBInstances"), order);
    // The settle pause after the last create call, one poll pause between the two passes.
    ASSERT_EQ(pauses.size(), 2u);
    // The 10-second settle pause came after all six creates and before any describe.
    EXPECT_EQ(pauses[0].first, 10000u);
    EXPECT_EQ(pauses[0].second, creates);
    // The one 3-second poll pause falls between the two describes.
    EXPECT_EQ(pauses[1].first, 3000u);
    auto describes = h.http.RequestsTo("Action=DescribeDBSnapshots");
    // The first describe filters on all six identifiers, the second only on the two that were
    // still creating.
    EXPECT_EQ(snapjob::FilterValues(describes[0].url).size(), 6u);
    EXPECT_EQ(snapjob::FilterValues(describes[1].url),
              (std::vector<std::string>{"dbsnap-2", "dbsnap-4"}));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(job[i].statuses,
                  (std::vector<int>{SNAP_STATUS_SNAP_FAILED, SNAP_STATUS_SNAPPED}));
    }
}

TEST(SnapDevices, AwaitedRdsSnapshotsAreVerifiedBatchByBatch) {
    Harness h;
    // A batch limit of 2 splits the five devices into batches of 2, 2 and 1.
    ZRPlatformInfo::Instance().Set("MediaAgent", "iSNAPCREATELIMITMAX", "2");
    Job job;
    for (int i = 0; i < 5; ++i) {
        job.Add("/us-east-1/db-" + std::to_string(i), kAppFileSystem, SNAP_FLAG_RDS)
            .textValues[GET_VALUE_TRANSIENT_METADATA] =
            "snapUUID:dbsnap-" + std::to_string(i) + ";opType:2;";
    }
    // dbsnap-1 answers creating twice. The first batch's shared describe sees it creating, a
    // describe of it alone sees it creating again, and a third describe sees it available.
    h.aws.dbSnapshotStates["dbsnap-1"] = {"creating", "creating", "available"};
    EXPECT_EQ(zrso_snapDevices(job.data(), job.count(), &h.util), RESULT_SUCCESS);
    std::vector<std::string> order = Without(h.aws.actions, "DescribeDBInstances");
    // A batch's snapshots are asked for together; the one still creating alone afterwards.
    EXPECT_EQ(order, (std::vector<std::string>{"CreateDBSnapshot", "CreateDBSnapshot",
                                               "DescribeDBSnapshots", "DescribeDBSnapshots",
                                               "DescribeDBSnapshots", "CreateDBSnapshot",
                                               "CreateDBSnapshot", "DescribeDBSnapshots",
                                               "CreateDBSnapshot", "DescribeDBSnapshots"}));
    // The limit read from the settings is logged together with the app type.
    EXPECT_TRUE(job[0].Logged("Creating [2] snaps at a time. [2] appTypeId[33]"));
    // The pending snapshot was asked again after each poll interval (3 s by default).
    EXPECT_EQ(std::count(h.sleeps.begin(), h.sleeps.end(), 3000u), 2);
    // One settle pause per batch, after its last create call.
    EXPECT_EQ(std::count(h.sleeps.begin(), h.sleeps.end(), 10000u), 3);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(job[i].statuses,
                  (std::vector<int>{SNAP_STATUS_SNAP_FAILED, SNAP_STATUS_SNAPPED}));
        // Each device's UUID becomes its own DB snapshot identifier.
        EXPECT_EQ(*job[i].snapUUID, "dbsnap-" + std::to_string(i));
    }
}

TEST(SnapDevices, RdsFailuresOfTheWaitMarkOnlyTheirDevice) {
    Harness h;
    Job job;
    const char* ids[] = {"gone-snap", "ok-snap", "bad-snap"};
    for (const char* id : ids) {
        job.Add(std::string("/us-east-1/db-") + id, kAppFileSystem, SNAP_FLAG_RDS)
            .textValues[GET_VALUE_TRANSIENT_METADATA] =
            std::string("snapUUID:") + id + ";opType:2;";
    }
    // A describe that reports deleted or failed ends the wait for that snapshot alone; ok-snap is
    // available at once.
    h.aws.dbSnapshotStates["gone-snap"] = {"deleted"};
    h.aws.dbSnapshotStates["bad-snap"] = {"failed"};
    EXPECT_EQ(zrso_snapDevices(job.data(), job.count(), &h.util), RESULT_PARTIAL);
    EXPECT_EQ(job[1].statuses.back(), SNAP_STATUS_SNAPPED);
    for (int i : {0, 2}) {
        EXPECT_EQ(job[i].statuses.back(), SNAP_STATUS_SNAP_FAILED);
        ASSERT_EQ(job[i].errors.size(), 1u);
        EXPECT_EQ(job[i].errors[0].code, SNAP_ERR_SNAP);
    }
    EXPECT_TRUE(job[0].Logged("End Snap with partial errors"));
    // Unlike a run that ends at a failing device, this one logs no processed counts after the
    // partial message.
    EXPECT_FALSE(job[0].Logged("End Snap with partial errors. processed"));
}

// AWS is eventually consistent: the snapshots a job just made may be missing from the first
// describes (a name not found, a filter that leaves them out). That is a wait, not a loss.
TEST(SnapDevices, JustMadeSnapshotsNotYetVisibleAreWaitedFor) {
    Harness h;
    Job job;
    for (int i = 0; i < 2; ++i) {
        job.Add("/us-east-1/db-" + std::to_string(i), kAppFileSystem, SNAP_FLAG_RDS)
            .textValues[GET_VALUE_TRANSIENT_METADATA] =
            "snapUUID:dbsnap-" + std::to_string(i) + ";opType:2;";
    }
    // Both snapshots are asked for by filter, so each unseen leaves a snapshot out of one describe
    // instead of failing it. dbsnap-0 is missing twice and then creating.
    h.aws.dbSnapshotStates["dbsnap-0"] = {"unseen", "unseen", "creating", "available"};
    h.aws.dbSnapshotStates["dbsnap-1"] = {"unseen", "available"};
    EXPECT_EQ(zrso_snapDevices(job.data(), job.count(), &h.util), RESULT_SUCCESS);
    for (int i = 0; i < 2; ++i) {
        // The whole log is printed if the device is not snapped.
        EXPECT_EQ(job[i].statuses.back(), SNAP_STATUS_SNAPPED) << job[i].AllLogText();
        EXPECT_TRUE(job[i].errors.empty());
    }
}

TEST(SnapDevices, RdsSnapshotNotAwaitedIsDoneAtOnce) {
    Harness h;
    Job job;
    job.Add("/us-east-1/db-1", kAppFileSystem, SNAP_FLAG_RDS)
        .textValues[GET_VALUE_TRANSIENT_METADATA] = "snapUUID:dbsnap-1;opType:1;";
    EXPECT_EQ(zrso_snapDevices(job.data(), job.count(), &h.util), RESULT_SUCCESS);
    // With opType:1 nothing waits: no describe is sent, and the stored metadata keeps opType 1.
    EXPECT_EQ(Count(h.aws.actions, "DescribeDBSnapshots"), 0);
    EXPECT_EQ(job[0].statuses, (std::vector<int>{SNAP_STATUS_SNAP_FAILED, SNAP_STATUS_SNAPPED}));
    EXPECT_EQ(StoredMetadata(job[0]).opType, 1);
}

TEST(SnapDevices, DefaultRdsTagsComeFromTheJobIdInTheUUID) {
    struct Case {
        std::string uuid;
        bool tagged;
        std::string description;
    };
    // The first UUID has one more underscore-separated field than the second. Only with that field
    // is job id 1234 found and used for the tags and the description.
    const Case cases[] = {
        {"SP_7_1234_55", true,
         "Snapshot_created_by_Quorvanta_for_job_1234._Source_RDSInstance_db-1"},
        {"SP_7_1234", false, ""},
    };
    for (const Case& c : cases) {
        Harness h;
        Job job;
        RecordingSnapInfo& d = job.Add("/us-east-1/db-1", kAppFileSystem, SNAP_FLAG_RDS);
        // Overwrites the UUID that Job::Add set, which would otherwise decide the job id.
        d.snapUUID = c.uuid;
        d.textValues[GET_VALUE_TRANSIENT_METADATA] = "snapUUID:dbsnap-1;";
        EXPECT_EQ(zrso_snapDevices(job.data(), job.count(), &h.util), RESULT_SUCCESS) << c.uuid;
        EXPECT_EQ(d.Logged("Could not set default tags."), !c.tagged) << c.uuid;
        EXPECT_EQ(d.Logged("JobID [1234]."), c.tagged) << c.uuid;
        EXPECT_EQ(StoredMetadata(d).description, c.description) << c.uuid;
        auto create = h.http.RequestsTo("Action=CreateDBSnapshot");
        ASSERT_EQ(create.size(), 1u);
        // The default description reaches the create request only when the job id was found.
        EXPECT_EQ(create[0].url.find("Quorvanta_for_job_1234") != std::string::npos, c.tagged);
    }
}

TEST(SnapDevices, LongSnapshotUUIDIsStoredCut) {
    Harness h;
    Job job;
    // Far longer than the device's UUID field.
    const std::string longId(1500, 'a');
    RecordingSnapInfo& d = job.Add("/us-east-1/db-1", kAppFileSystem, SNAP_FLAG_RDS);
    d.textValues[GET_VALUE_TRANSIENT_METADATA] = "snapUUID:" + longId + ";";
    // The result is not checked here; only the stored UUID is.
    zrso_snapDevices(job.data(), job.count(), &h.util);
    // The stored UUID is the first UUID_BUFFER_SIZE - 1 characters of the id.
    EXPECT_EQ(*d.snapUUID, longId.substr(0, UUID_BUFFER_SIZE - 1));
}

TEST(SnapDevices, MissingTransientOptionsOfAnRdsDeviceEndTheRun) {
    // An empty options text and one with no known key each fail the run with a message of their
    // own.
    const std::pair<const char*, std::string> cases[] = {
        {"Failed to get Amazon Transient Metadata for device[/us-east-1/db-1]", ""},
        {"Failed to parse Transient Metadata[bogus:1;] for device[/us-east-1/db-1]", "bogus:1;"},
    };
    for (const auto& [message, text] : cases) {
        Harness h;
        Job job;
        RecordingSnapInfo& d = job.Add("/us-east-1/db-1", kAppFileSystem, SNAP_FLAG_RDS);
        d.textValues[GET_VALUE_TRANSIENT_METADATA] = text;
        EXPECT_EQ(zrso_snapDevices(job.data(), job.count(), &h.util), RESULT_FAILURE);
        ASSERT_EQ(d.errors.size(), 1u);
        EXPECT_EQ(d.errors[0].code, SNAP_ERR_SNAP);
        EXPECT_EQ(d.errors[0].message, message);
        EXPECT_EQ(d.statuses.back(), SNAP_STATUS_SNAP_FAILED);
        // No request is sent, so the options are read before any AWS call.
        EXPECT_TRUE(h.aws.actions.empty());
    }
}

TEST(SnapDevices, FailureAfterTheSharedCallStillHandsOverTheUnclaimedSnapshots) {
    Harness h;
    Job job;
    job.Add("/dev/xvdf", kAppFileSystem);
    job.Add("/dev/xvdq", kAppFileSystem);  // attached nowhere: the run ends here
    // The first device's snapshot exists and its metadata is stored: it is reported snapped.
    EXPECT_EQ(zrso_snapDevices(job.data(), job.count(), &h.util), RESULT_PARTIAL);
    // Unlike the prepare message, this one names only the device as given, without its sd form.
    EXPECT_EQ(job[1].errors.at(0).message, "Failed to get device info for [/dev/xvdq]");
    ASSERT_EQ(job[0].putValues.size(), 1u);
    // The CreateSnapshots call had already snapped every attached volume, so snap-g, which no
    // device claimed, is in the cleanup list.
    EXPECT_NE(job[0].putValues[0].second.find("snapUUID:snap-g;"), std::string::npos);
    EXPECT_EQ(job[0].statuses.back(), SNAP_STATUS_SNAPPED);
    // One of the two devices was processed.
    EXPECT_TRUE(job[0].Logged("End Snap with partial errors. processed [1] [2]"));
}

// Whole instances: one AMI per instance, its snapshots mapped back to the devices.
TEST(SnapDevices, InstancePathWithAnInducedDescribeFailure) {
    Harness h;
    // The induced-failure setting names the step and the instance, describe for i-1, so i-1's
    // image is deregistered before it is described.
    ZRPlatformInfo::Instance().Set("VirtualServer", "bInduceFailureForInstances", "describe:i-1");
    // i-1 has no scripted volumes, so its image would map no snapshots. i-2's image maps vol-root
    // and vol-g and is pending once.
    h.aws.instanceVolumes["i-2"] = {{"/dev/sda1", "vol-root"}, {"/dev/sdg", "vol-g"}};
    h.aws.imageStates["i-2"] = {"pending", "available"};
    Job job;
    job.Add("/us-east-1/vol-f", APP_TYPE_VIRTUAL_SERVER).textValues[GET_VALUE_TRANSIENT_METADATA] =
        "ec2Instance:i-1;targetInstance:/dev/sdf;";
    job.Add("/us-east-1/vol-g", APP_TYPE_VIRTUAL_SERVER).textValues[GET_VALUE_TRANSIENT_METADATA] =
        "ec2Instance:i-2;targetInstance:/dev/sdg;";
    EXPECT_EQ(zrso_snapDevices(job.data(), job.count(), &h.util), RESULT_PARTIAL);

    // An image is created for each of the two instances.
    EXPECT_EQ(Count(h.aws.actions, "CreateImage"), 2);
    EXPECT_TRUE(
        job[0].Logged("Per registry setting, errors will be induced for following instances"));
    EXPECT_TRUE(job[0].Logged("[describe] : [i-1]"));
    EXPECT_TRUE(job[0].Logged("Deleted ami: [ami-i-1] for instance: [i-1] to induce an error"));
    ASSERT_EQ(job[0].errors.size(), 1u);
    EXPECT_EQ(job[0].errors[0].code, SNAP_ERR_SNAP);
    // Describing an AMI that is gone is an error of the call in this client.
    EXPECT_EQ(job[0].errors[0].message, "Error in Describing AMI [ami-i-1], vol[vol-f]");
    EXPECT_EQ(job[0].statuses.back(), SNAP_STATUS_SNAP_FAILED);

    RecordingSnapInfo& ok = job[1];
    EXPECT_EQ(ok.statuses.back(), SNAP_STATUS_SNAPPED);
    EXPECT_EQ(*ok.snapUUID, "snap-g");
    AmazonSnapMetaInfo meta = StoredMetadata(ok);
    EXPECT_EQ(meta.snapUUID, "snap-g");
    EXPECT_EQ(meta.sourceInstance, "vol-g");
    // The metadata keeps the device's sd name from its options.
    EXPECT_EQ(meta.sourceSDDevice, "/dev/sdg");
    // Both AMIs are removed; the root volume's snapshot belonged to no device and is deleted.
    EXPECT_TRUE(h.aws.deregistered.count("ami-i-1"));
    EXPECT_TRUE(h.aws.deregistered.count("ami-i-2"));
    // snap-g belongs to the device. snap-root, which i-2's image made for a volume no device
    // names, is the only snapshot deleted.
    EXPECT_EQ(h.aws.deletedSnapshots, std::vector<std::string>{"snap-root"});
    EXPECT_TRUE(job[0].Logged(" AMI [ami-i-2] [i-2] creation completed."));
}

// An image that ends failed, and one given up on once the wait budget is spent: each is
// deregistered and the snapshots it made are deleted with it; the other instance's device is
// snapped.
TEST(SnapDevices, FailedOrAbandonedImageTakesItsSnapshotsWithIt) {
    Harness h;
    // The wait budget is set to 9 in the settings. i-2's image stays pending on every describe, so
    // it outlasts the budget.
    ZRPlatformInfo::Instance().Set(AmazonCommonUtils::SETTINGS_SECTION_INT,
                                   AmazonCommonUtils::KEY_MAX_WAIT, "9");
    h.aws.instanceVolumes["i-1"] = {{"/dev/sda1", "vol-r1"}, {"/dev/sdf", "vol-f1"}};
    // i-1's image is pending once and then failed; i-3 is unscripted, so its image is available at
    // once.
    h.aws.imageStates["i-1"] = {"pending", "failed"};
    h.aws.instanceVolumes["i-2"] = {{"/dev/sda1", "vol-r2"}, {"/dev/sdf", "vol-f2"}};
    h.aws.imageStates["i-2"] = {"pending"};
    h.aws.instanceVolumes["i-3"] = {{"/dev/sda1", "vol-r3"}, {"/dev/sdf", "vol-f3"}};
    Job job;
    for (const std::string k : {"1", "2", "3"}) {
        job.Add("/us-east-1/vol-f" + k, APP_TYPE_VIRTUAL_SERVER)
            .textValues[GET_VALUE_TRANSIENT_METADATA] =
            "ec2Instance:i-" + k + ";targetInstance:/dev/sdf;";
    }
    EXPECT_EQ(zrso_snapDevices(job.data(), job.count(), &h.util), RESULT_PARTIAL);

    EXPECT_EQ(job[0].statuses.back(), SNAP_STATUS_SNAP_FAILED);
    EXPECT_EQ(job[1].statuses.back(), SNAP_STATUS_SNAP_FAILED);
    EXPECT_EQ(job[2].statuses.back(), SNAP_STATUS_SNAPPED);
    // All three images are deregistered, the completed one as well.
    for (const char* image : {"ami-i-1", "ami-i-2", "ami-i-3"}) {
        EXPECT_TRUE(h.aws.deregistered.count(image)) << image;
    }
    std::vector<std::string> deleted = h.aws.deletedSnapshots;
    // Sorted so the check does not depend on which image's snapshots were deleted first.
    std::sort(deleted.begin(), deleted.end());
    // Both snapshots of the failed image and of the abandoned image are deleted; i-3's snapshots
    // are not in the list.
    EXPECT_EQ(deleted, (std::vector<std::string>{"snap-f1", "snap-f2", "snap-r1", "snap-r2"}));
}

// Every state EC2 documents for an image (ImageState), and one it may add later, through the
// whole-instance snapshot: the image shows the word twice and then turns available, so a word
// that should fail succeeds and one that should wait fails or stops early.
TEST(SnapDevices, EveryDocumentedImageStateWaitsEndsOrFails) {
    // Wait marks a state that should keep the loop polling, Failed one that should end it at once.
    enum class Reads { Wait, Failed };
    const std::vector<std::pair<std::string, Reads>> words = {
        {"pending", Reads::Wait},   {"transient", Reads::Wait},      {"reticulating", Reads::Wait},
        {"invalid", Reads::Failed}, {"deregistered", Reads::Failed}, {"failed", Reads::Failed},
        {"error", Reads::Failed},   {"disabled", Reads::Failed}};
    for (const auto& [word, reads] : words) {
        SCOPED_TRACE(word);
        Harness h;
        h.aws.instanceVolumes["i-1"] = {{"/dev/sda1", "vol-r1"}, {"/dev/sdf", "vol-f1"}};
        // Each state is answered twice before the image turns available.
        h.aws.imageStates["i-1"] = {word, word, "available"};
        Job job;
        job.Add("/us-east-1/vol-f1", APP_TYPE_VIRTUAL_SERVER)
            .textValues[GET_VALUE_TRANSIENT_METADATA] = "ec2Instance:i-1;targetInstance:/dev/sdf;";
        const ResultCode result = zrso_snapDevices(job.data(), job.count(), &h.util);
        if (reads == Reads::Wait) {
            EXPECT_EQ(result, RESULT_SUCCESS);
            EXPECT_EQ(job[0].statuses.back(), SNAP_STATUS_SNAPPED);
            // Two looks at the word, one at "available", one more to read its snapshots.
            EXPECT_EQ(h.http.RequestsTo("Action=DescribeImages").size(), 4u);
        } else {
            EXPECT_EQ(result, RESULT_FAILURE);
            EXPECT_EQ(job[0].statuses.back(), SNAP_STATUS_SNAP_FAILED);
            // A failing state ends the run at the first describe.
            EXPECT_EQ(h.http.RequestsTo("Action=DescribeImages").size(), 1u);
        }
    }
}

// The images of a job's instances are looked at in passes: one pause for all of them, one
// describe of all of them (each completed image then pauses once more before its snapshots
// are read, as always).
TEST(SnapDevices, ImagesInFlightPauseOncePerPassAndAreDescribedTogether) {
    Harness h;
    Job job;
    for (const std::string k : {"1", "2", "3"}) {
        h.aws.instanceVolumes["i-" + k] = {{"/dev/sda1", "vol-r" + k}, {"/dev/sdf", "vol-f" + k}};
        // Every image is pending twice and then available, so all three complete in the same pass.
        h.aws.imageStates["i-" + k] = {"pending", "pending", "available"};
        job.Add("/us-east-1/vol-f" + k, APP_TYPE_VIRTUAL_SERVER)
            .textValues[GET_VALUE_TRANSIENT_METADATA] =
            "ec2Instance:i-" + k + ";targetInstance:/dev/sdf;";
    }
    EXPECT_EQ(zrso_snapDevices(job.data(), job.count(), &h.util), RESULT_SUCCESS);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(job[i].statuses.back(), SNAP_STATUS_SNAPPED) << i;
    // Three passes and three completed images.
    EXPECT_EQ(std::count(h.sleeps.begin(), h.sleeps.end(), 3000u), 6);
    auto describes = h.http.RequestsTo("Action=DescribeImages");
    size_t shared = 0;
    // A describe that carries ImageId.3 asked for all three images at once.
    for (const auto& q : describes) shared += !snapjob::QueryValue(q.url, "ImageId.3").empty();
    EXPECT_EQ(shared, 3u);
    EXPECT_EQ(describes.size(), 6u);  // and each completed image read once more on its own
}

TEST(SnapDevices, InstancePathReencryptsWithTheCustomerKey) {
    Harness h;
    h.aws.instanceVolumes["i-2"] = {{"/dev/sdg", "vol-g"}};
    // Answers and records CopySnapshot here, because the fake answers it with a 500, and passes
    // every other request on.
    h.http.SetResponder([&h](const HttpRequest& q) {
        if (snapjob::ActionOf(q) == "CopySnapshot") {
            h.aws.actions.push_back("CopySnapshot");
            return ScriptedTransport::Body(
                "<CopySnapshotResponse><snapshotId>snap-copy</snapshotId></CopySnapshotResponse>");
        }
        return h.aws.Answer(q);
    });
    Job job;
    RecordingSnapInfo& d = job.Add("/us-east-1/vol-g", APP_TYPE_VIRTUAL_SERVER);
    // The options write the key's colons as $, and the request must carry them as URL-encoded
    // colons.
    d.textValues[GET_VALUE_TRANSIENT_METADATA] =
        "ec2Instance:i-2;targetInstance:/dev/sdg;targetEncryptionKey:arn$aws$kms$us-east-1$1$key/"
        "k1;";
    EXPECT_EQ(zrso_snapDevices(job.data(), job.count(), &h.util), RESULT_SUCCESS);
    auto copy = h.http.RequestsTo("Action=CopySnapshot");
    ASSERT_EQ(copy.size(), 1u);
    // The copy is made from the image's snapshot of vol-g.
    EXPECT_EQ(snapjob::QueryValue(copy[0].url, "SourceSnapshotId"), "snap-g");
    EXPECT_NE(copy[0].url.find("KmsKeyId=arn%3Aaws%3Akms"), std::string::npos) << copy[0].url;
    // The copy becomes the device's snapshot, in both the UUID and the stored metadata, and the
    // original is deleted.
    EXPECT_EQ(*d.snapUUID, "snap-copy");
    EXPECT_EQ(StoredMetadata(d).snapUUID, "snap-copy");
    EXPECT_EQ(h.aws.deletedSnapshots, std::vector<std::string>{"snap-g"});
}

// One device's copy to the customer key fails (refused, or the copy ends in error): that
// device alone fails, keeping its original; the copies of the others are awaited and handed
// over; no copy is left that no device holds.
TEST(SnapDevices, OneFailedCopyToTheCustomerKeyFailsItsDeviceAlone) {
    struct Case {
        const char* fault;
        bool refused;      // CopySnapshot of the second device refused
        bool endsInError;  // or its copy ends in "error"
        const char* message;
    };
    const Case cases[] = {
        {"copy refused", true, false, "Failure in copying snapshot - Err["},
        {"copy ends in error", false, true, "Failure in describe snapshot - Err["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Harness h;
        std::vector<std::string> copies;
        // Refuses the copy of snap-f2 when the case says so. Every other copy is named copy-
        // followed by its source and is remembered in copies.
        h.http.SetResponder([&](const HttpRequest& q) {
            if (snapjob::ActionOf(q) != "CopySnapshot") return h.aws.Answer(q);
            const std::string source = snapjob::QueryValue(q.url, "SourceSnapshotId");
            if (c.refused && source == "snap-f2") {
                return ScriptedTransport::Body(
                    "<Response><Errors><Error><Code>KMS.DisabledException</Code><Message>off"
                    "</Message></Error></Errors></Response>",
                    400);
            }
            copies.push_back("copy-" + source);
            return ScriptedTransport::Body("<CopySnapshotResponse><snapshotId>copy-" + source +
                                           "</snapshotId></CopySnapshotResponse>");
        });
        // In the other case the second device's copy is pending once and then ends in error.
        if (c.endsInError) h.aws.snapshotStates["copy-snap-f2"] = {"pending", "error"};
        Job job;
        for (const std::string k : {"1", "2", "3"}) {
            // Each instance has one volume, so instance k's image yields one snapshot, snap-fk.
            h.aws.instanceVolumes["i-" + k] = {{"/dev/sdf", "vol-f" + k}};
            job.Add("/us-east-1/vol-f" + k, APP_TYPE_VIRTUAL_SERVER)
                .textValues[GET_VALUE_TRANSIENT_METADATA] =
                "ec2Instance:i-" + k + ";targetInstance:/dev/sdf;targetEncryptionKey:key-1;";
        }
        ResultCode result = RESULT_SUCCESS;
        // A copy failure must come back as a result, not as an exception.
        ASSERT_NO_THROW(result = zrso_snapDevices(job.data(), job.count(), &h.util));
        EXPECT_EQ(result, RESULT_PARTIAL);
        for (int i : {0, 2}) {
            SCOPED_TRACE(i);
            const std::string original = "snap-f" + std::to_string(i + 1);
            EXPECT_EQ(job[i].statuses.back(), SNAP_STATUS_SNAPPED);
            // snapUUID may be empty, so value_or keeps the comparison from dereferencing it.
            EXPECT_EQ(job[i].snapUUID.value_or(""), "copy-" + original);
            EXPECT_EQ(StoredMetadata(job[i]).snapUUID, "copy-" + original);
            // Once its copy is held, the original of each good device is deleted.
            EXPECT_NE(
                std::find(h.aws.deletedSnapshots.begin(), h.aws.deletedSnapshots.end(), original),
                h.aws.deletedSnapshots.end());
        }
        EXPECT_EQ(job[1].statuses.back(), SNAP_STATUS_SNAP_FAILED);
        ASSERT_FALSE(job[1].errors.empty());
        EXPECT_EQ(job[1].errors.back().message.rfind(c.message, 0), 0u)
            << job[1].errors.back().message;
        EXPECT_EQ(job[1].snapUUID.value_or(""), "snap-f2");  // the original stays its record
        // Every copy made is either the UUID of a good device or deleted, which covers the second
        // device's copy when it ends in error.
        for (const std::string& copy : copies) {
            const bool held = job[0].snapUUID == copy || job[2].snapUUID == copy;
            const bool deleted =
                std::find(h.aws.deletedSnapshots.begin(), h.aws.deletedSnapshots.end(), copy) !=
                h.aws.deletedSnapshots.end();
            EXPECT_TRUE(held || deleted) << copy;
        }
    }
}

// ------------------------------------------------------------------ post-snapshot

namespace {
// Formats metadata the way the snap stage stores it, with only the regions, the volume and the
// snapshot id set.
std::string MetadataFor(const std::string& snapshot, const std::string& volume) {
    AmazonSnapMetaInfo meta;
    meta.sourceRegion = meta.targetRegion = "us-east-1";
    meta.sourceInstance = volume;
    meta.snapUUID = snapshot;
    std::string text;
    AmazonCommonUtils::FormatSnapMetaData(meta, text);
    return text;
}

RecordingSnapInfo& SnappedDevice(Job& job, const std::string& snapshot, const std::string& volume) {
    // The device name comes from the volume's suffix: vol-f gives /dev/xvdf.
    RecordingSnapInfo& d = job.Add("/dev/xvd" + volume.substr(4), kAppFileSystem);
    d.snapUUID = snapshot;
    d.textValues[GET_VALUE_SNAP_METADATA] = MetadataFor(snapshot, volume);
    return d;
}
}  // namespace

TEST(PostSnapDevices, AwaitsEverySnapshotThenDeletesTheCleanupList) {
    Harness h;
    // snap-f is pending twice before it completes; snap-g is not found by any describe.
    h.aws.snapshotStates["snap-f"] = {"pending", "pending", "completed"};
    h.aws.snapshotStates["snap-g"] = {"gone"};
    Job job;
    RecordingSnapInfo& first = SnappedDevice(job, "snap-f", "vol-f");
    SnappedDevice(job, "snap-g", "vol-g");
    first.textValues[GET_VALUE_CLEANUP_METADATA] =
        MetadataFor("snap-h", "vol-h") + "<<>>" + MetadataFor("snap-root", "vol-root") + "<<>><<>>";
    EXPECT_EQ(zrso_postSnapDevices(job.data(), job.count(), &h.util), RESULT_PARTIAL);

    EXPECT_EQ(first.statuses, (std::vector<int>{SNAP_STATUS_SNAP_FAILED, SNAP_STATUS_SNAPPED}));
    // A snapshot of the job that is not found may not be visible yet: it is asked for at
    // every pass until AWS's visibility delay has passed, and only then reported gone.
    EXPECT_EQ(std::count(h.sleeps.begin(), h.sleeps.end(), 3000u) * 3,
              AmazonCommonUtils::VISIBILITY_SECONDS);
    EXPECT_EQ(job[1].statuses.back(), SNAP_STATUS_SNAP_FAILED);
    // snap-g's error names the snapshot and its volume, taken from the stored metadata.
    EXPECT_EQ(job[1].errors.at(0).message,
              "Error: Snapshot with given name doesnt exist for amazon account. Snap [snap-g], "
              "vol[vol-g]");
    // Two entries are counted; the empty one after the last separator is skipped.
    EXPECT_TRUE(first.Logged("Clean up to be done for [2]"));
    // Only the two listed snapshots are deleted, in list order.
    EXPECT_EQ(h.aws.deletedSnapshots, (std::vector<std::string>{"snap-h", "snap-root"}));
    EXPECT_TRUE(first.Logged("End post snap with partial errors. processed [1] [2]"));
}

TEST(PostSnapDevices, SnapshotNotYetVisibleIsWaitedFor) {
    Harness h;
    h.aws.snapshotStates["snap-f"] = {"unseen", "pending", "completed"};
    Job job;
    RecordingSnapInfo& first = SnappedDevice(job, "snap-f", "vol-f");
    // The single not-found answer is treated as not yet visible rather than as a missing snapshot.
    EXPECT_EQ(zrso_postSnapDevices(job.data(), job.count(), &h.util), RESULT_SUCCESS);
    EXPECT_EQ(first.statuses.back(), SNAP_STATUS_SNAPPED) << first.AllLogText();
    EXPECT_TRUE(first.errors.empty());
}

// The failed cleanup is the job's: the result says so, the last device carries the message,
// and its own good snapshot stays reported as snapped.
TEST(PostSnapDevices, FailedCleanupMakesTheResultPartial) {
    Harness h;
    // The fake records snap-h's deletion attempt before refusing it, so it still appears in
    // deletedSnapshots.
    h.aws.failingDeletes = {"snap-h"};
    Job job;
    RecordingSnapInfo& first = SnappedDevice(job, "snap-f", "vol-f");
    RecordingSnapInfo& last = SnappedDevice(job, "snap-g", "vol-g");
    first.textValues[GET_VALUE_CLEANUP_METADATA] =
        MetadataFor("snap-h", "vol-h") + "<<>>" + MetadataFor("snap-root", "vol-root") + "<<>>";
    EXPECT_EQ(zrso_postSnapDevices(job.data(), job.count(), &h.util), RESULT_PARTIAL);
    // Every entry is still tried.
    EXPECT_EQ(h.aws.deletedSnapshots, (std::vector<std::string>{"snap-h", "snap-root"}));
    ASSERT_EQ(last.errors.size(), 1u);
    EXPECT_EQ(last.errors[0].message,
              "Failed to delete un-used snapshots created as part of instance level crash "
              "consistent snapshots.");
    // The cleanup error is added to the last device without changing its snapped status.
    EXPECT_EQ(last.statuses.back(), SNAP_STATUS_SNAPPED);
}

TEST(PostSnapDevices, EmptyCleanupListDeletesNothing) {
    Harness h;
    Job job;
    RecordingSnapInfo& d = SnappedDevice(job, "snap-f", "vol-f");
    // Separators alone make an empty list.
    d.textValues[GET_VALUE_CLEANUP_METADATA] = "<<>><<>>";
    EXPECT_EQ(zrso_postSnapDevices(job.data(), job.count(), &h.util), RESULT_SUCCESS);
    EXPECT_EQ(d.statuses.back(), SNAP_STATUS_SNAPPED);
    EXPECT_TRUE(d.Logged("Clean up to be done for [0]"));
    // Only the device's own snapshot is described, and no deletion is sent.
    EXPECT_EQ(h.aws.actions, std::vector<std::string>{"DescribeSnapshots"});
    EXPECT_TRUE(d.Logged("End post snap success"));
}

// (Redshift snapshots of jobs that did not wait are awaited here: see the Redshift flow tests.)
TEST(PostSnapDevices, RdsClusterAndWholeInstanceJobsHaveNothingToDo) {
    // RDS, DocumentDB and whole-instance jobs: post-snapshot processing sends nothing and sets no
    // status.
    const std::pair<int64_t, int> cases[] = {{SNAP_FLAG_RDS, kAppFileSystem},
                                             {SNAP_FLAG_DOCUMENTDB, kAppFileSystem},
                                             {0, APP_TYPE_VIRTUAL_SERVER}};
    for (const auto& [flags, appType] : cases) {
        Harness h;
        Job job;
        job.Add("/us-east-1/db-1", appType, flags);
        job.Add("/us-east-1/db-2", appType, flags);
        EXPECT_EQ(zrso_postSnapDevices(job.data(), job.count(), &h.util), RESULT_SUCCESS);
        EXPECT_TRUE(h.http.Requests().empty());
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(job[i].statuses.empty());
            EXPECT_TRUE(job[i].errors.empty());
        }
        EXPECT_FALSE(job[1].Touched());
    }
}

TEST(PostSnapDevices, UnreadableMetadataEndsTheRun) {
    Harness h;
    Job job;
    SnappedDevice(job, "snap-f", "vol-f");
    RecordingSnapInfo& second = SnappedDevice(job, "snap-g", "vol-g");
    // Removing the key leaves the second device with no metadata to read.
    second.textValues.erase(GET_VALUE_SNAP_METADATA);
    // The run ends before the wait: no device counts.
    EXPECT_EQ(zrso_postSnapDevices(job.data(), job.count(), &h.util), RESULT_FAILURE);
    EXPECT_TRUE(h.http.RequestsTo("Action=DescribeSnapshots").empty());
    EXPECT_EQ(second.errors.at(0).message, "Get snapshot metadata for snapshot failed");
    EXPECT_EQ(second.statuses.back(), SNAP_STATUS_SNAP_FAILED);
}

// A refused copy leaves the original alone: no copy id exists that could be deleted.
TEST(SnapDevices, RefusedReencryptionKeepsTheOriginalSnapshot) {
    Harness h;
    h.aws.instanceVolumes["i-2"] = {{"/dev/sdg", "vol-g"}};
    // CopySnapshot is refused with a key error; every other request goes to the fake.
    h.http.SetResponder([&h](const HttpRequest& q) {
        if (snapjob::ActionOf(q) == "CopySnapshot") {
            return ScriptedTransport::Body(
                "<Response><Errors><Error><Code>KMS.NotFoundException</Code><Message>no key"
                "</Message></Error></Errors></Response>",
                400);
        }
        return h.aws.Answer(q);
    });
    Job job;
    RecordingSnapInfo& d = job.Add("/us-east-1/vol-g", APP_TYPE_VIRTUAL_SERVER);
    d.textValues[GET_VALUE_TRANSIENT_METADATA] =
        "ec2Instance:i-2;targetInstance:/dev/sdg;targetEncryptionKey:alias/missing;";
    zrso_snapDevices(job.data(), job.count(), &h.util);
    // With no copy made, nothing is deleted and the original stays the device's UUID.
    EXPECT_TRUE(h.aws.deletedSnapshots.empty());
    ASSERT_FALSE(d.errors.empty());
    EXPECT_EQ(d.errors.back().message.rfind("Failure in copying snapshot - Err[", 0), 0u);
    EXPECT_EQ(d.statuses.back(), SNAP_STATUS_SNAP_FAILED);
    EXPECT_EQ(*d.snapUUID, "snap-g");
}

// ------------------------------------------------------------------ failure paths

// One case per fault of a snapshot job: every snapshot AWS accepted is reported on its device
// (snapped, its id as the UUID, its metadata stored) or deleted, and every device that did
// not get a snapshot fails with a reason.
TEST(SnapshotJobFailurePaths, EveryCreatedSnapshotIsReportedOrDeleted) {
    // Fits the host's transient buffer, but not once the metadata adds its own fields.
    const std::string kLongOptions =
        "nameTag:" + std::string(1900, 'n') + ";description:" + std::string(2000, 'd') + ";";
    // result is the run's outcome, lastStatuses the final status of each device, and deleted the
    // exact deletion requests in order.
    struct Case {
        const char* fault;
        std::function<void(Harness&, Job&)> arrange;
        ResultCode result;
        std::vector<int> lastStatuses;
        std::vector<std::string> messages;  // each device's first error ("" none), a prefix
        std::vector<std::string> deleted;
    };
    // Adds n RDS devices, db-0, db-1 and so on, whose options ask for awaited snapshots dbsnap-0,
    // dbsnap-1 and so on, with extra appended to each options text.
    auto rds = [](Job& job, int n, const std::string& extra = "") {
        for (int i = 0; i < n; ++i) {
            job.Add("/us-east-1/db-" + std::to_string(i), kAppFileSystem, SNAP_FLAG_RDS)
                .textValues[GET_VALUE_TRANSIENT_METADATA] =
                "snapUUID:dbsnap-" + std::to_string(i) + ";opType:2;" + extra;
        }
    };
    const Case cases[] = {
        {"snapshot of the batch's first device left failed when the second is refused",
         [&](Harness& h, Job& job) {
             rds(job, 3);
             // dbsnap-1's create is refused: dbsnap-0 is snapped, db-1 fails, and db-2 is not
             // attempted.
             h.aws.refusedDbSnapshots = {"dbsnap-1"};
         },
         RESULT_PARTIAL,
         {SNAP_STATUS_SNAPPED, SNAP_STATUS_SNAP_FAILED, SNAP_STATUS_SNAP_FAILED},
         {"", "Failed to take snapshot - Err[", "Not attempted: an earlier device failed - Err["},
         {}},
        {"snapshot kept although its id could not be stored on the device",
         [](Harness&, Job& job) { job.Add("/dev/xvdf", kAppFileSystem).setSnapUUIDResult = 1; },
         RESULT_FAILURE,
         {SNAP_STATUS_SNAP_FAILED},
         {"Unable to set snapshot UUID for EBS"},
         {"snap-f"}},
        // Measured before the snapshot is made (RDS cannot delete one still being created):
        // nothing is made for that device, and the devices after it go on.
        {"snapshot made (and the job ended) although its metadata is too long for the host",
         [&](Harness&, Job& job) {
             rds(job, 3);
             // Only the second device's options are made too long; the first and third devices are
             // snapped and nothing is deleted.
             job[1].textValues[GET_VALUE_TRANSIENT_METADATA] += kLongOptions;
         },
         RESULT_PARTIAL,
         {SNAP_STATUS_SNAPPED, SNAP_STATUS_SNAP_FAILED, SNAP_STATUS_SNAPPED},
         {"", "Unable to store Snap Metadata of snapshot [dbsnap-1]", ""},
         {}},
        {"snapshot taken without the instance details its restore needs",
         [&](Harness& h, Job& job) {
             rds(job, 1);
             // Instance lookups fail for the only device.
             h.aws.dbDetailsRefused = true;
         },
         RESULT_FAILURE,
         {SNAP_STATUS_SNAP_FAILED},
         {"Failed to fetch instance details - Err["},
         {}},
        // The host could not take the list: the plug-in deletes the unwanted snapshots, and
        // the devices' own snapshots stay reported.
        {"unwanted snapshots leaked and a good device failed when the host refuses the list",
         [](Harness&, Job& job) {
             // putValueResult = 2 makes the host refuse the cleanup list, so the run itself
             // deletes snap-h and snap-root.
             job.Add("/dev/xvdf", kAppFileSystem).putValueResult = 2;
             job.Add("/dev/xvdg", kAppFileSystem);
         },
         RESULT_SUCCESS,
         {SNAP_STATUS_SNAPPED, SNAP_STATUS_SNAPPED},
         {"", ""},
         {"snap-h", "snap-root"}},
        {"second device of an instance whose image failed carries no error",
         [](Harness& h, Job& job) {
             // Image creation is refused for i-1, the instance both devices belong to.
             h.aws.refusedImages = {"i-1"};
             for (const char* v : {"vol-f", "vol-g"}) {
                 job.Add(std::string("/us-east-1/") + v, APP_TYPE_VIRTUAL_SERVER)
                     .textValues[GET_VALUE_TRANSIENT_METADATA] =
                     std::string("ec2Instance:i-1;targetInstance:/dev/sd") + v[4] + ";";
             }
         },
         RESULT_FAILURE,
         {SNAP_STATUS_SNAP_FAILED, SNAP_STATUS_SNAP_FAILED},
         {"CreateImage failed - Err[", "No snapshot of volume [vol-g] was taken"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Harness h;
        Job job;
        c.arrange(h, job);
        EXPECT_EQ(zrso_snapDevices(job.data(), job.count(), &h.util), c.result);
        for (size_t i = 0; i < c.lastStatuses.size(); ++i) {
            SCOPED_TRACE("device " + std::to_string(i));
            // A failing case must not hide the cases after it: no ASSERT in this loop.
            if (job[i].statuses.empty()) {
                ADD_FAILURE() << "no status";
                continue;
            }
            EXPECT_EQ(job[i].statuses.back(), c.lastStatuses[i]);
            if (c.messages[i].empty()) {
                // The streamed message is only built when the expectation fails, that is when
                // errors is not empty, so at(0) does not throw there.
                EXPECT_TRUE(job[i].errors.empty()) << job[i].errors.at(0).message;
            } else if (job[i].errors.empty()) {
                ADD_FAILURE() << "no error";
            } else {
                EXPECT_EQ(job[i].errors[0].code, SNAP_ERR_SNAP);
                EXPECT_EQ(job[i].errors[0].message.rfind(c.messages[i], 0), 0u)
                    << job[i].errors[0].message;
            }
            if (job[i].statuses.back() == SNAP_STATUS_SNAPPED) {
                // A snapped device's stored metadata must name the same snapshot as its UUID.
                EXPECT_EQ(StoredMetadata(job[i]).snapUUID, *job[i].snapUUID);
            }
        }
        // The comparison is exact, so the order of deletions matters.
        EXPECT_EQ(h.aws.deletedSnapshots, c.deleted);
    }
}

// One case per fault of post-snapshot processing.
TEST(SnapshotJobFailurePaths, PostSnapReportsOnlyCheckedSnapshotsAndDeletesOnlyUnwantedOnes) {
    struct Case {
        const char* fault;
        std::function<void(Harness&, Job&)> arrange;
        ResultCode result;
        std::vector<int> lastStatuses;
        std::vector<std::string> deleted;
    };
    const Case cases[] = {
        {"device with unparsable metadata reported snapped unchecked",
         [](Harness& h, Job& job) {
             SnappedDevice(job, "snap-f", "vol-f");
             // The second device's metadata cannot be parsed and its snapshot is not found, so it
             // ends failed and the result is partial.
             SnappedDevice(job, "snap-g", "vol-g").textValues[GET_VALUE_SNAP_METADATA] =
                 "not metadata";
             h.aws.snapshotStates["snap-g"] = {"gone"};
         },
         RESULT_PARTIAL,
         {SNAP_STATUS_SNAPPED, SNAP_STATUS_SNAP_FAILED},
         {}},
        {"cleanup list deletes a snapshot a device of the job holds",
         [](Harness&, Job& job) {
             // The cleanup list names the device's own snap-f as well as snap-h; only snap-h is
             // deleted.
             SnappedDevice(job, "snap-f", "vol-f").textValues[GET_VALUE_CLEANUP_METADATA] =
                 MetadataFor("snap-f", "vol-f") + "<<>>" + MetadataFor("snap-h", "vol-h");
         },
         RESULT_SUCCESS,
         {SNAP_STATUS_SNAPPED},
         {"snap-h"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Harness h;
        Job job;
        c.arrange(h, job);
        EXPECT_EQ(zrso_postSnapDevices(job.data(), job.count(), &h.util), c.result);
        for (size_t i = 0; i < c.lastStatuses.size(); ++i)
            EXPECT_EQ(job[i].statuses.back(), c.lastStatuses[i]) << i;
        EXPECT_EQ(h.aws.deletedSnapshots, c.deleted);
    }
}
