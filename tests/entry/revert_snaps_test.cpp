// zrso_revertSnaps through the export against a scripted AWS.

#include <gtest/gtest.h>

#include "entry/zrso_exports.h"
#include "tests/entry/restore_fixture.h"

using namespace ZRSO;

namespace {

class RevertSnapsTest : public RestoreTest {
  protected:
    void SetUp() override {
        RestoreTest::SetUp();
        actions["DescribeInstances"] = [](const HttpRequest&) {
            return Instance({{"/dev/xvda", "vol-root"}, {"/dev/sdf", "vol-source"}});
        };
        actions["DescribeSnapshots"] = [](const HttpRequest&) { return Snapshot("completed"); };
        // Each action may be made to fail for one volume ("Action vol-id") or for all.
        actions["DetachVolume"] = [this](const HttpRequest& q) {
            const std::string id = ParamOf(q.url, "VolumeId");
            if (Failing(q, id)) return AwsError("UnauthorizedOperation");
            (id == "vol-reverted" ? newState : sourceState) = "detached";
            return std::string(
                "<DetachVolumeResponse><status>detaching</status>"
                "</DetachVolumeResponse>");
        };
        actions["DeleteVolume"] = [this](const HttpRequest& q) {
            const std::string id = ParamOf(q.url, "VolumeId");
            if (Failing(q, id) || (id == "vol-source" && !volumeDeletes)) {
                return AwsError("VolumeInUse");
            }
            (id == "vol-reverted" ? newState : sourceState) = "gone";
            return std::string(
                "<DeleteVolumeResponse><return>true</return></DeleteVolumeResponse>");
        };
        actions["CreateVolume"] = [this](const HttpRequest& q) {
            if (Failing(q, "")) return AwsError("InsufficientVolumeCapacity");
            newState = "available";
            return std::string(
                "<CreateVolumeResponse><volumeId>vol-reverted</volumeId>"
                "<status>creating</status></CreateVolumeResponse>");
        };
        actions["AttachVolume"] = [this](const HttpRequest& q) {
            const std::string id = ParamOf(q.url, "VolumeId");
            if (Failing(q, id)) return AwsError("InvalidParameterValue");
            // "undone vol-id": the attach answers "attaching" and then does not take.
            if (fail != "undone " + id)
                (id == "vol-reverted" ? newState : sourceState) = "attached";
            return std::string(
                "<AttachVolumeResponse><status>attaching</status>"
                "</AttachVolumeResponse>");
        };
        actions["DescribeVolumes"] = [this](const HttpRequest& q) {
            const std::string id = ParamOf(q.url, "VolumeId.1");
            if (Failing(q, id)) return AwsError("UnauthorizedOperation");
            const std::string& state = id == "vol-reverted" ? newState : sourceState;
            if (state == "gone" || state.empty()) return VolumeNotFound();
            return state == "attached" ? Volume("in-use", "attached") : Volume("available");
        };
    }
    // True when `fail` names this request's action, alone or with this volume; a failure
    // that waits for `failAfter` starts once that action has been sent.
    bool Failing(const HttpRequest& q, const std::string& volume) {
        const std::string action = ParamOf(q.url, "Action");
        if (!failAfter.empty() && Sent(failAfter) == 0) return false;
        return fail == action || fail == action + " " + volume;
    }
    // The actions sent, in order, each with the volume it names.
    std::vector<std::string> Calls() const {
        std::vector<std::string> out;
        for (const auto& q : http.Requests()) {
            const std::string action = ParamOf(q.url, "Action");
            if (action == "DescribeVolumes" || action == "DescribeInstances" ||
                action == "DescribeSnapshots" || action.empty()) {
                continue;
            }
            out.push_back(action + " " + ParamOf(q.url, "VolumeId"));
        }
        return out;
    }
    std::string sourceState = "attached";
    std::string newState;  // empty until created
    bool volumeDeletes = true;
    std::string fail;       // "Action" or "Action vol-id", or "undone vol-id"
    std::string failAfter;  // the failure starts once this action was sent
};

}  // namespace

TEST_F(RevertSnapsTest, EbsVolumeIsReplacedOnlyOnceItsReplacementIsAttached) {
    RestoreDevices d(1);
    d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-0", "vol-source");
    ASSERT_EQ(zrso_revertSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << d[0].AllLogText();
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"CreateVolume ", "DetachVolume vol-source",
                                        "AttachVolume vol-reverted", "DeleteVolume vol-source"}));
    auto create = http.RequestsTo("Action=CreateVolume");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(ParamOf(create[0].url, "AvailabilityZone"), "us-east-1b");
    EXPECT_EQ(ParamOf(create[0].url, "SnapshotId"), "snap-0");
    auto attach = http.RequestsTo("Action=AttachVolume");
    ASSERT_EQ(attach.size(), 1u);
    EXPECT_EQ(ParamOf(attach[0].url, "InstanceId"), "i-proxy");
    EXPECT_EQ(ParamOf(attach[0].url, "Device"), "/dev/sdf");
    EXPECT_EQ(d[0].statuses, (std::vector<int>{SNAP_STATUS_REVERT_FAILED, SNAP_STATUS_REVERTED}));
    EXPECT_TRUE(d[0].Logged("End Revert success"));
}

// AWS is eventually consistent: the new volume may not be found by the first describes. That
// is waited out for a bounded time; a volume that never shows fails the device and is removed,
// and the source stays.
TEST_F(RevertSnapsTest, NewVolumeNotVisibleAtOnceIsWaitedForWithinABound) {
    struct Case {
        int hiddenReads;
        ResultCode result;
        std::string message;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {2, RESULT_SUCCESS, "",
         {"CreateVolume ", "DetachVolume vol-source", "AttachVolume vol-reverted",
          "DeleteVolume vol-source"}},
        {1000, RESULT_FAILURE,
         "Restored volume [vol-reverted] still not found [180] seconds after it was made.",
         {"CreateVolume ", "DeleteVolume vol-reverted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hiddenReads);
        http.Clear();
        sourceState = "attached";
        newState.clear();
        int hidden = c.hiddenReads;
        const Handler visible = actions["DescribeVolumes"];
        actions["DescribeVolumes"] = [&](const HttpRequest& q) {
            if (ParamOf(q.url, "VolumeId.1") == "vol-reverted" && hidden > 0) {
                --hidden;
                return VolumeNotFound();
            }
            return visible(q);
        };
        RestoreDevices d(1);
        d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-0", "vol-source");
        EXPECT_EQ(zrso_revertSnaps(d.data(), d.count(), &util), c.result) << d[0].AllLogText();
        EXPECT_EQ(Calls(), c.calls);
        if (c.message.empty()) {
            EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_REVERTED);
        } else {
            ASSERT_EQ(d[0].errors.size(), 1u) << d[0].AllLogText();
            EXPECT_EQ(d[0].errors[0].message, c.message);
            EXPECT_EQ(sourceState, "attached");
        }
        actions["DescribeVolumes"] = visible;
    }
}

// A failure at any step of the replacement removes the new volume and leaves the source
// attached under its name (attached again when it had been detached); the source is never
// deleted.
TEST_F(RevertSnapsTest, FailureHalfWayLeavesTheSourceAttachedAndRemovesTheNewVolume) {
    struct Case {
        const char* fail;
        const char* failAfter;
        std::string message;  // the whole error
        std::vector<std::string> calls;
    };
    const std::string reattached =
        " The source volume [vol-source] is attached again under [/dev/sdf].";
    const Case cases[] = {
        {"CreateVolume",
         "",
         "RevertAmazonDeviceSnapshot failed - Err[Could not create Amazon EBS volume. "
         "Error:[InsufficientVolumeCapacity happened]]",
         {"CreateVolume "}},
        {"DescribeVolumes vol-reverted",
         "",
         "RevertAmazonDeviceSnapshot failed - Err[Given EBS volume cannot be snapped "
         "[vol-reverted] [UnauthorizedOperation happened]]",
         {"CreateVolume ", "DeleteVolume vol-reverted"}},
        {"DetachVolume vol-source",
         "",
         "DetachVolume failed - Err[Could not detach Amazon EBS volume [vol-source] ec2instance "
         "[i-proxy] error[UnauthorizedOperation happened]]",
         {"CreateVolume ", "DetachVolume vol-source", "DeleteVolume vol-reverted"}},
        {"AttachVolume vol-reverted",
         "",
         "AttachVolume failed - Err[Could not attach Amazon EBS volume [vol-reverted] "
         "ec2instance [i-proxy] Error[InvalidParameterValue happened]]" +
             reattached,
         {"CreateVolume ", "DetachVolume vol-source", "AttachVolume vol-reverted",
          "DetachVolume vol-reverted", "DeleteVolume vol-reverted", "AttachVolume vol-source"}},
        // The new volume's attach answers "attaching", then the volume is available again:
        // nothing is at /dev/sdf, so the source must not be deleted.
        {"undone vol-reverted",
         "",
         "Volume [vol-reverted] did not attach under [/dev/sdf]: volume [available], attachment "
         "[none]." +
             reattached,
         {"CreateVolume ", "DetachVolume vol-source", "AttachVolume vol-reverted",
          "DetachVolume vol-reverted", "DeleteVolume vol-reverted", "AttachVolume vol-source"}},
        {"DescribeVolumes vol-reverted",
         "AttachVolume",
         "Error in calling ListAndVerifyAmazonDevices with inputs region[us-east-1], "
         "vol[vol-source]" +
             reattached,
         {"CreateVolume ", "DetachVolume vol-source", "AttachVolume vol-reverted",
          "DetachVolume vol-reverted", "DeleteVolume vol-reverted", "AttachVolume vol-source"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fail) + " after " + c.failAfter);
        http.Clear();
        sourceState = "attached";
        newState.clear();
        fail = c.fail;
        failAfter = c.failAfter;
        RestoreDevices d(1);
        d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-0", "vol-source");
        EXPECT_EQ(zrso_revertSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
        ASSERT_EQ(d[0].errors.size(), 1u) << d[0].AllLogText();
        EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_REVERT);
        EXPECT_EQ(d[0].errors[0].message, c.message);
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_REVERT_FAILED);
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_EQ(sourceState, "attached");
        EXPECT_TRUE(newState.empty() || newState == "gone") << newState;
    }
}

// The replacement is in place when the source's delete is refused for good: the device is
// reverted, and the source left detached is named in the log after 20 attempts.
TEST_F(RevertSnapsTest, SourceThatIsNeverDeletedIsLeftDetachedAfterTwentyAttempts) {
    volumeDeletes = false;
    RestoreDevices d(2);
    d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-0", "vol-source");
    d[1].textValues.clear();  // the second device fails early
    EXPECT_EQ(zrso_revertSnaps(d.data(), d.count(), &util), RESULT_PARTIAL);
    EXPECT_EQ(Sent("DeleteVolume"), 20u);
    EXPECT_EQ(Sent("CreateVolume"), 1u);
    EXPECT_TRUE(d[0].errors.empty()) << d[0].AllLogText();
    EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_REVERTED);
    EXPECT_TRUE(
        d[0].Logged("volume [vol-source], replaced by [vol-reverted] under [/dev/sdf], "
                    "is left detached"));
    EXPECT_EQ(newState, "attached");
    EXPECT_EQ(d[1].errors.back().message,
              "Unable to get Snap UUID Metadata for device[/us-east-1/xvdf] - Err[]");
}

TEST_F(RevertSnapsTest, MissingSnapshotIdEndsTheDeviceBeforeAnythingIsDeleted) {
    RestoreDevices d(1);
    d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-0", "vol-source");
    d[0].snapUUID.reset();
    EXPECT_EQ(zrso_revertSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
    EXPECT_EQ(Sent("DetachVolume"), 0u);
    EXPECT_EQ(Sent("DeleteVolume"), 0u);
    EXPECT_EQ(d[0].errors.back().message, "Unable to get snapshot UUID.");
}

// The source DB must be gone before a DB is restored under its identifier, and the restored
// DB must then be seen: a restore whose outcome cannot be verified is not reported reverted.
TEST_F(RevertSnapsTest, RdsRevertNeedsTheSourceGoneAndTheRestoreSeen) {
    auto db = [](const std::string& status) {
        return "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances><DBInstance>"
               "<DBInstanceStatus>" +
               status +
               "</DBInstanceStatus></DBInstance></DBInstances></DescribeDBInstancesResult>"
               "</DescribeDBInstancesResponse>";
    };
    const std::string notFound = RdsError("DBInstanceNotFound");
    struct Case {
        std::string before, after;  // describe answers before and after the restore
        size_t restores;
        ResultCode result;
        std::string message;  // the device's error, if any
        int hiddenReads = 0;  // NotFound answers after the restore before `after`
    };
    const Case cases[] = {
        {db("available"), "", 0, RESULT_FAILURE,
         "Error: Amazon Instance already exists. inputs Snap[snap-0], vol[proddb]"},
        {notFound, db("creating"), 1, RESULT_SUCCESS, ""},
        // AWS is eventually consistent: the restored DB may not be visible at once.
        {notFound, db("creating"), 1, RESULT_SUCCESS, "", 3},
        {notFound, notFound, 1, RESULT_FAILURE,
         "The restore of DB instance [proddb] from snapshot [snap-0] could not be verified: "
         "not found [180] seconds after the restore"},
        {notFound, RdsError("AccessDenied"), 1, RESULT_FAILURE,
         "The restore of DB instance [proddb] from snapshot [snap-0] could not be verified: "
         "Amazon RDS instance[proddb] Error [AccessDenied happened]"},
        {notFound, db("incompatible-restore"), 1, RESULT_FAILURE,
         "The restore of DB instance [proddb] from snapshot [snap-0] could not be verified: "
         "state [incompatible-restore]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        http.Clear();
        int hidden = c.hiddenReads;
        actions["DescribeDBInstances"] = [&](const HttpRequest&) {
            if (!Sent("RestoreDBInstanceFromDBSnapshot")) return c.before;
            return hidden-- > 0 ? notFound : c.after;
        };
        actions["DescribeDBSnapshots"] = [](const HttpRequest&) {
            return std::string(
                "<DescribeDBSnapshotsResponse><DescribeDBSnapshotsResult><DBSnapshots>"
                "<DBSnapshot><Status>available</Status></DBSnapshot></DBSnapshots>"
                "</DescribeDBSnapshotsResult></DescribeDBSnapshotsResponse>");
        };
        actions["RestoreDBInstanceFromDBSnapshot"] = [](const HttpRequest&) {
            return std::string(
                "<RestoreDBInstanceFromDBSnapshotResponse><RestoreDBInstanceFromDBSnapshotResult>"
                "<DBInstance><DBInstanceStatus>creating</DBInstanceStatus></DBInstance>"
                "</RestoreDBInstanceFromDBSnapshotResult>"
                "</RestoreDBInstanceFromDBSnapshotResponse>");
        };
        // Other engine bits do not matter: the RDS bit decides.
        RestoreDevices d(1, SNAP_FLAG_RDS | SNAP_FLAG_REDSHIFT);
        d[0].sourceDevice = "/us-east-1/proddb";
        d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-db", "proddb");
        EXPECT_EQ(zrso_revertSnaps(d.data(), d.count(), &util), c.result) << d[0].AllLogText();
        auto restore = http.RequestsTo("Action=RestoreDBInstanceFromDBSnapshot");
        ASSERT_EQ(restore.size(), c.restores);
        if (c.restores) {
            EXPECT_EQ(ParamOf(restore[0].url, "DBInstanceIdentifier"), "proddb");
        }
        if (c.message.empty()) {
            EXPECT_TRUE(d[0].errors.empty());
            EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_REVERTED);
        } else {
            ASSERT_EQ(d[0].errors.size(), 1u);
            EXPECT_EQ(d[0].errors[0].message, c.message);
            EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_REVERT_FAILED);
        }
    }
}

// The source device names the snapped disk only by its whole name: the user's volume at a
// name that the source's name begins with (sdb for xvdba, the root xvda for xvdaa) is never
// touched.
TEST_F(RevertSnapsTest, SourceAtAPrefixTwinOfAnotherDiskIsTheOneReplaced) {
    struct Case {
        const char* source;
        std::map<std::string, std::string> attached;
    };
    const Case cases[] = {
        {"/us-east-1/xvdba", {{"/dev/sdb", "vol-user"}, {"/dev/xvdba", "vol-source"}}},
        {"/us-east-1/xvdaa", {{"/dev/xvda", "vol-user"}, {"/dev/xvdaa", "vol-source"}}},
        {"/us-east-1/xvdf", {{"/dev/sdf1", "vol-user"}, {"/dev/sdf", "vol-source"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        http.Clear();
        sourceState = "attached";
        newState.clear();
        actions["DescribeInstances"] = [&c](const HttpRequest&) { return Instance(c.attached); };
        RestoreDevices d(1);
        d[0].sourceDevice = c.source;
        d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-0", "vol-source");
        EXPECT_EQ(zrso_revertSnaps(d.data(), d.count(), &util), RESULT_SUCCESS)
            << d[0].AllLogText();
        EXPECT_EQ(Calls(), (std::vector<std::string>{"CreateVolume ", "DetachVolume vol-source",
                                                     "AttachVolume vol-reverted",
                                                     "DeleteVolume vol-source"}));
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_REVERTED);
    }
}

// The volume at the source device is checked against the snapshot's metadata before anything
// is done: another machine's or another disk's volume fails the device untouched, while a
// volume that an earlier revert put in the source's place is replaced again.
TEST_F(RevertSnapsTest, VolumeThatIsNotTheSnapshotsSourceIsLeftAlone) {
    struct Case {
        const char* name;
        const char* instance;  // the instance the snapshot was taken on
        const char* origin;    // the snapshot the volume at the device was made from
        const char* originOf;  // the volume that snapshot was taken of
        std::string error;     // empty: reverted
    };
    const Case cases[] = {
        {"taken on another instance", "i-other", "", "",
         "The volume [vol-here] at [/us-east-1/xvdf] is not the source of snapshot [snap-0]: the "
         "snapshot was taken on instance [i-other], this is [i-proxy]. Nothing was changed."},
        {"another disk", "i-proxy", "", "",
         "The volume [vol-here] at [/us-east-1/xvdf] is not the source of snapshot [snap-0]: the "
         "snapshot was taken of volume [vol-source]. Nothing was changed."},
        {"made from a snapshot of another disk", "i-proxy", "snap-9", "vol-else",
         "The volume [vol-here] at [/us-east-1/xvdf] is not the source of snapshot [snap-0]: the "
         "snapshot was taken of volume [vol-source]. Nothing was changed."},
        {"an earlier revert from this snapshot", "i-proxy", "snap-0", "vol-source", ""},
        {"an earlier revert from another snapshot of the source", "i-proxy", "snap-7", "vol-source",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http.Clear();
        sourceState = "attached";
        newState.clear();
        actions["DescribeInstances"] = [](const HttpRequest&) {
            return Instance({{"/dev/xvda", "vol-root"}, {"/dev/sdf", "vol-here"}});
        };
        actions["DescribeVolumes"] = [this, &c](const HttpRequest& q) {
            const std::string id = ParamOf(q.url, "VolumeId.1");
            const std::string& state = id == "vol-reverted" ? newState : sourceState;
            if (state == "gone" || state.empty()) return VolumeNotFound();
            const std::string origin = id == "vol-reverted" ? "snap-0" : c.origin;
            return state == "attached" ? Volume("in-use", "attached", origin)
                                       : Volume("available", "", origin);
        };
        actions["DescribeSnapshots"] = [&c](const HttpRequest& q) {
            const std::string id = ParamOf(q.url, "SnapshotId");
            return "<DescribeSnapshotsResponse><snapshotSet><item><snapshotId>" + id +
                   "</snapshotId><volumeId>" + (id == "snap-0" ? "vol-source" : c.originOf) +
                   "</volumeId><status>completed</status></item></snapshotSet>"
                   "</DescribeSnapshotsResponse>";
        };
        RestoreDevices d(1);
        d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata(
            "snap-0", "vol-source", [&c](auto& m) { m.sourceEC2Instance = c.instance; });
        const ResultCode result = zrso_revertSnaps(d.data(), d.count(), &util);
        if (c.error.empty()) {
            EXPECT_EQ(result, RESULT_SUCCESS) << d[0].AllLogText();
            EXPECT_TRUE(d[0].errors.empty());
            EXPECT_EQ(Calls(), (std::vector<std::string>{"CreateVolume ", "DetachVolume vol-here",
                                                         "AttachVolume vol-reverted",
                                                         "DeleteVolume vol-here"}));
            EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_REVERTED);
            continue;
        }
        EXPECT_EQ(result, RESULT_FAILURE);
        ASSERT_EQ(d[0].errors.size(), 1u) << d[0].AllLogText();
        EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_REVERT);
        EXPECT_EQ(d[0].errors[0].message, c.error);
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_REVERT_FAILED);
        EXPECT_TRUE(Calls().empty()) << Calls().front();
        EXPECT_EQ(sourceState, "attached");
    }
}
