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
        actions["DetachVolume"] = [this](const HttpRequest&) {
            sourceState = "detached";
            return std::string(
                "<DetachVolumeResponse><status>detaching</status>"
                "</DetachVolumeResponse>");
        };
        actions["DeleteVolume"] = [this](const HttpRequest&) {
            if (!volumeDeletes) return AwsError("VolumeInUse");
            sourceState = "gone";
            return std::string(
                "<DeleteVolumeResponse><return>true</return></DeleteVolumeResponse>");
        };
        actions["CreateVolume"] = [](const HttpRequest&) {
            return std::string(
                "<CreateVolumeResponse><volumeId>vol-reverted</volumeId>"
                "<status>creating</status></CreateVolumeResponse>");
        };
        actions["AttachVolume"] = [this](const HttpRequest&) {
            newAttached = true;
            return std::string(
                "<AttachVolumeResponse><status>attaching</status>"
                "</AttachVolumeResponse>");
        };
        actions["DescribeVolumes"] = [this](const HttpRequest& q) {
            if (ParamOf(q.url, "VolumeId.1") == "vol-reverted") {
                return newAttached ? Volume("in-use", "attached") : Volume("available");
            }
            if (sourceState == "gone") return VolumeNotFound();
            return sourceState == "detached" ? Volume("available") : Volume("in-use", "attached");
        };
    }
    std::string sourceState = "attached";
    bool volumeDeletes = true;
    bool newAttached = false;
};

}  // namespace

TEST_F(RevertSnapsTest, EbsVolumeIsReplacedInPlace) {
    RestoreDevices d(1);
    d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-0", "vol-source");
    ASSERT_EQ(zrso_revertSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << d[0].AllLogText();
    EXPECT_EQ(ParamOf(http.RequestsTo("Action=DetachVolume").at(0).url, "VolumeId"), "vol-source");
    EXPECT_EQ(ParamOf(http.RequestsTo("Action=DeleteVolume").at(0).url, "VolumeId"), "vol-source");
    auto create = http.RequestsTo("Action=CreateVolume");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(ParamOf(create[0].url, "AvailabilityZone"), "us-east-1b");
    EXPECT_EQ(ParamOf(create[0].url, "SnapshotId"), "snap-0");
    auto attach = http.RequestsTo("Action=AttachVolume");
    ASSERT_EQ(attach.size(), 1u);
    EXPECT_EQ(ParamOf(attach[0].url, "VolumeId"), "vol-reverted");
    EXPECT_EQ(ParamOf(attach[0].url, "InstanceId"), "i-proxy");
    EXPECT_EQ(ParamOf(attach[0].url, "Device"), "/dev/sdf");
    EXPECT_EQ(d[0].statuses, (std::vector<int>{SNAP_STATUS_REVERT_FAILED, SNAP_STATUS_REVERTED}));
    EXPECT_TRUE(d[0].Logged("End Revert success"));
}

TEST_F(RevertSnapsTest, VolumeThatIsNeverDeletedFailsAfterTwentyAttempts) {
    volumeDeletes = false;
    RestoreDevices d(2);
    d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-0", "vol-source");
    d[1].textValues.clear();  // the second device fails early
    EXPECT_EQ(zrso_revertSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
    EXPECT_EQ(Sent("DeleteVolume"), 20u);
    EXPECT_EQ(Sent("CreateVolume"), 0u);
    ASSERT_FALSE(d[0].errors.empty());
    EXPECT_EQ(d[0].errors.back().code, SNAP_ERR_REVERT);
    EXPECT_EQ(d[0].errors.back().message.rfind("UnMapAmazonDeviceSnapshot failed - Err[", 0), 0u);
    EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_REVERT_FAILED);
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

TEST_F(RevertSnapsTest, RdsRevertNeedsTheSourceGone) {
    // (source describe answer, restores sent, result)
    const std::tuple<std::string, size_t, ResultCode> cases[] = {
        {"<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances><DBInstance>"
         "<DBInstanceStatus>available</DBInstanceStatus></DBInstance></DBInstances>"
         "</DescribeDBInstancesResult></DescribeDBInstancesResponse>",
         0, RESULT_FAILURE},
        {RdsError("DBInstanceNotFound"), 1, RESULT_SUCCESS},
    };
    for (const auto& [answer, restores, result] : cases) {
        http.Clear();
        actions["DescribeDBInstances"] = [&](const HttpRequest&) { return answer; };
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
        EXPECT_EQ(zrso_revertSnaps(d.data(), d.count(), &util), result) << d[0].AllLogText();
        auto restore = http.RequestsTo("Action=RestoreDBInstanceFromDBSnapshot");
        ASSERT_EQ(restore.size(), restores);
        if (restores) {
            EXPECT_EQ(ParamOf(restore[0].url, "DBInstanceIdentifier"), "proddb");
        } else {
            EXPECT_EQ(d[0].errors.back().message,
                      "Error: Amazon Instance already exists. inputs Snap[snap-0], vol[proddb]");
        }
    }
}
