// zrso_unmapSnaps through the export against a scripted AWS: detach and delete of the proxy's
// volume, resources that are already gone or kept by the user, and the five delete attempts.

#include <gtest/gtest.h>

#include "entry/zrso_exports.h"
#include "tests/entry/restore_fixture.h"

using namespace ZRSO;

namespace {

class UnmapSnapsTest : public RestoreTest {
  protected:
    void SetUp() override {
        RestoreTest::SetUp();
        actions["DescribeInstances"] = [](const HttpRequest&) {
            return Instance({{"/dev/xvda", "vol-root"}, {"/dev/sdg", "vol-mounted"}});
        };
        actions["DescribeVolumes"] = [this](const HttpRequest&) {
            return detached ? Volume("available") : Volume("in-use", "attached");
        };
        actions["DetachVolume"] = [this](const HttpRequest&) {
            detached = true;
            return std::string(
                "<DetachVolumeResponse><status>detaching</status>"
                "</DetachVolumeResponse>");
        };
        actions["DeleteVolume"] = [](const HttpRequest&) {
            return std::string(
                "<DeleteVolumeResponse><return>true</return></DeleteVolumeResponse>");
        };
    }
    void Mounted(RestoreDevices& d, int i) {
        d[i].snapDevice = "/dev/xvdg";
        d[i].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-0", "vol-src");
    }
    bool detached = false;
};

}  // namespace

TEST_F(UnmapSnapsTest, ProxyVolumeIsDetachedAndDeleted) {
    RestoreDevices d(1);
    Mounted(d, 0);
    ASSERT_EQ(zrso_unmapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << d[0].AllLogText();
    auto detach = http.RequestsTo("Action=DetachVolume");
    ASSERT_EQ(detach.size(), 1u);
    EXPECT_EQ(ParamOf(detach[0].url, "VolumeId"), "vol-mounted");
    auto del = http.RequestsTo("Action=DeleteVolume");
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(ParamOf(del[0].url, "VolumeId"), "vol-mounted");
    EXPECT_EQ(d[0].statuses, (std::vector<int>{SNAP_STATUS_UNMAP_FAILED, SNAP_STATUS_UNMAPPED}));
    EXPECT_TRUE(d[0].Logged("Volume [vol-mounted] deleted."));
    EXPECT_TRUE(d[0].Logged("End Unmap success"));
}

TEST_F(UnmapSnapsTest, NothingMountedOrAlreadyGoneCountsAsUnmounted) {
    RestoreDevices empty(1);
    ASSERT_EQ(zrso_unmapSnaps(empty.data(), empty.count(), &util), RESULT_SUCCESS);
    EXPECT_TRUE(http.Requests().empty());

    actions["DescribeVolumes"] = [](const HttpRequest&) { return VolumeNotFound(); };
    RestoreDevices gone(1);
    Mounted(gone, 0);
    ASSERT_EQ(zrso_unmapSnaps(gone.data(), gone.count(), &util), RESULT_SUCCESS);
    EXPECT_TRUE(gone[0].Logged("Amazon Instance doesnt exist. inputs Snap[snap-0]"));
    EXPECT_EQ(Sent("DetachVolume"), 0u);
    EXPECT_EQ(Sent("DeleteVolume"), 0u);
}

// The volume is attached again afterwards: detached, it could no longer be found by the
// mount's device name, and the unmount could not be run again.
TEST_F(UnmapSnapsTest, DeleteThatNeverFinishesFailsAfterFiveAttemptsAndFiveSleeps) {
    // The volume stays in use: every delete is refused.
    actions["DeleteVolume"] = [](const HttpRequest&) { return AwsError("VolumeInUse"); };
    actions["AttachVolume"] = [this](const HttpRequest&) {
        detached = false;
        return std::string("<AttachVolumeResponse><status>attaching</status></AttachVolumeResponse>");
    };
    RestoreDevices d(2);
    Mounted(d, 0);
    Mounted(d, 1);
    d[1].snapDevice = "";  // the second device has nothing mounted
    EXPECT_EQ(zrso_unmapSnaps(d.data(), d.count(), &util), RESULT_PARTIAL);
    EXPECT_EQ(Sent("DeleteVolume"), 5u);
    EXPECT_EQ(Slept(3000), 5u);
    ASSERT_EQ(d[0].errors.size(), 1u);
    EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_UNMAP);
    const std::string& message = d[0].errors[0].message;
    EXPECT_EQ(message.rfind("Failed to delete instance. - Err[", 0), 0u);
    const std::string reattached = " The volume [vol-mounted] is attached again under [/dev/sdg].";
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), reattached.size())),
              reattached);
    auto attach = http.RequestsTo("Action=AttachVolume");
    ASSERT_EQ(attach.size(), 1u);
    EXPECT_EQ(ParamOf(attach[0].url, "InstanceId"), "i-proxy");
    EXPECT_EQ(ParamOf(attach[0].url, "Device"), "/dev/sdg");
    EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_UNMAP_FAILED);
    EXPECT_EQ(d[1].statuses.back(), SNAP_STATUS_UNMAPPED);
    EXPECT_TRUE(d[0].Logged("End Unmap with partial errors"));
}

TEST_F(UnmapSnapsTest, ResourcesTheRestoreKeepsAreLeftAlone) {
    // (flags, application type, transient text)
    struct Case {
        int64_t flags;
        int appType;
        std::string transient;
    };
    const Case cases[] = {
        {SNAP_FLAG_RDS, 33, "targetInstance:kept-db;"},
        {SNAP_FLAG_EBS, APP_TYPE_VIRTUAL_SERVER, "opType:1;targetAccessKey:AKIDX;"},
    };
    for (const Case& c : cases) {
        http.Clear();
        RestoreDevices d(1, c.flags);
        d[0].intValues[GET_VALUE_APP_TYPE] = c.appType;
        d[0].snapDevice = "/us-east-1/kept";
        d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-0", "vol-src");
        d[0].textValues[GET_VALUE_TRANSIENT_METADATA] = c.transient;
        EXPECT_EQ(zrso_unmapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << c.transient;
        EXPECT_TRUE(http.Requests().empty()) << c.transient;
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_UNMAPPED);
    }
}

TEST_F(UnmapSnapsTest, RdsClusterRestoreIsDeletedWithItsCluster) {
    actions["DescribeDBClusters"] = [](const HttpRequest&) {
        return std::string(
            "<DescribeDBClustersResponse><DescribeDBClustersResult><DBClusters><DBCluster>"
            "<Status>available</Status></DBCluster></DBClusters></DescribeDBClustersResult>"
            "</DescribeDBClustersResponse>");
    };
    actions["DeleteDBInstance"] = [](const HttpRequest&) {
        return std::string(
            "<DeleteDBInstanceResponse><DeleteDBInstanceResult><DBInstance><DBInstanceStatus>"
            "deleting</DBInstanceStatus></DBInstance></DeleteDBInstanceResult>"
            "</DeleteDBInstanceResponse>");
    };
    actions["DeleteDBCluster"] = [](const HttpRequest&) {
        return std::string(
            "<DeleteDBClusterResponse><DeleteDBClusterResult><DBCluster><Status>deleting</Status>"
            "</DBCluster></DeleteDBClusterResult></DeleteDBClusterResponse>");
    };
    RestoreDevices d(1, SNAP_FLAG_RDS);
    d[0].snapDevice = "/us-east-1/restored-cluster";
    d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-c", "srccluster", [](auto& m) {
        m.instanceType = 1;
        m.dbClusterName = "restored-cluster";
    });
    ASSERT_EQ(zrso_unmapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << d[0].AllLogText();
    EXPECT_EQ(Sent("DeleteDBInstance"), 1u);
    EXPECT_EQ(Sent("DeleteDBCluster"), 1u);
    EXPECT_TRUE(d[0].Logged("cluster [restored-cluster] deleted."));
}

// The Aurora restore is unmounted only when its cluster is deleted too: a refused cluster
// delete leaves the cluster running, and the device says so.
TEST_F(UnmapSnapsTest, RefusedClusterDeleteFailsTheDevice) {
    actions["DescribeDBClusters"] = [](const HttpRequest&) {
        return std::string(
            "<DescribeDBClustersResponse><DescribeDBClustersResult><DBClusters><DBCluster>"
            "<Status>available</Status></DBCluster></DBClusters></DescribeDBClustersResult>"
            "</DescribeDBClustersResponse>");
    };
    actions["DeleteDBInstance"] = [](const HttpRequest&) {
        return std::string(
            "<DeleteDBInstanceResponse><DeleteDBInstanceResult><DBInstance><DBInstanceStatus>"
            "deleting</DBInstanceStatus></DBInstance></DeleteDBInstanceResult>"
            "</DeleteDBInstanceResponse>");
    };
    actions["DeleteDBCluster"] = [](const HttpRequest&) {
        return RdsError("InvalidDBClusterStateFault");
    };
    RestoreDevices d(1, SNAP_FLAG_RDS);
    d[0].snapDevice = "/us-east-1/restored-cluster";
    d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-c", "srccluster", [](auto& m) {
        m.instanceType = 1;
        m.dbClusterName = "restored-cluster";
    });
    EXPECT_EQ(zrso_unmapSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
    ASSERT_EQ(d[0].errors.size(), 1u) << d[0].AllLogText();
    EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_UNMAP);
    EXPECT_EQ(d[0].errors[0].message,
              "Failed to delete RDS cluster instance. - Err[Could not delete amazon RDS instance "
              "[restored-cluster] Error [InvalidDBClusterStateFault happened]]");
    EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_UNMAP_FAILED);
}

// A DB instance still being created reads like one that is gone; it is waited for and then
// deleted, never reported unmounted while it runs.
TEST_F(UnmapSnapsTest, DbStillCreatingIsNotTakenAsGone) {
    std::vector<std::string> states = {"creating", "creating", "available"};
    size_t asked = 0;
    actions["DescribeDBInstances"] = [&](const HttpRequest&) {
        const std::string status = states[std::min(asked++, states.size() - 1)];
        return "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances>"
               "<DBInstance><DBInstanceStatus>" +
               status +
               "</DBInstanceStatus></DBInstance></DBInstances></DescribeDBInstancesResult>"
               "</DescribeDBInstancesResponse>";
    };
    actions["DeleteDBInstance"] = [](const HttpRequest&) {
        return std::string(
            "<DeleteDBInstanceResponse><DeleteDBInstanceResult><DBInstance><DBInstanceStatus>"
            "deleting</DBInstanceStatus></DBInstance></DeleteDBInstanceResult>"
            "</DeleteDBInstanceResponse>");
    };
    RestoreDevices d(1, SNAP_FLAG_RDS);
    d[0].snapDevice = "/us-east-1/restored-db";
    d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-db", "sourcedb");
    ASSERT_EQ(zrso_unmapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << d[0].AllLogText();
    EXPECT_EQ(asked, 3u);
    EXPECT_EQ(Sent("DeleteDBInstance"), 1u);
    EXPECT_FALSE(d[0].Logged("Amazon Instance doesnt exist"));
    EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_UNMAPPED);
}
