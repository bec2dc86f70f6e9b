// zrso_unmapSnaps through the export against a scripted AWS: detach and delete of the proxy's
// volume, resources that are already gone or kept by the user, and the five delete attempts.

#include <gtest/gtest.h>

#include "entry/zrso_exports.h"
#include "tests/entry/restore_fixture.h"

using namespace ZRSO;

namespace {

// Scripts a proxy instance with a root disk at /dev/xvda and the mounted volume at /dev/sdg. The
// `detached` flag ties DetachVolume to what DescribeVolumes reports next, so the unmap sees its
// volume go from in-use to available.
class UnmapSnapsTest : public RestoreTest {
  protected:
    // The base SetUp runs before these scripts are installed, so they replace anything it set
    // under the same action names; individual tests replace them again before calling the export.
    void SetUp() override {
        RestoreTest::SetUp();
        // The instance lists the mount at /dev/sdg while the devices record /dev/xvdg, yet the
        // tests expect vol-mounted to be found, so the two device names are matched by the code
        // under test.
        actions["DescribeInstances"] = [](const HttpRequest&) {
            return Instance({{"/dev/xvda", "vol-root"}, {"/dev/sdg", "vol-mounted"}});
        };
        // Captures `this` so each call reads the current flag: in-use and attached before
        // DetachVolume, available after it.
        actions["DescribeVolumes"] = [this](const HttpRequest&) {
            return detached ? Volume("available") : Volume("in-use", "attached");
        };
        // Only this action sets the flag and only AttachVolume clears it, so a reattach makes the
        // volume read in-use again.
        actions["DetachVolume"] = [this](const HttpRequest&) {
            detached = true;
            return std::string(
                "<DetachVolumeResponse><status>detaching</status>"
                "</DetachVolumeResponse>");
        };
        // The default delete always succeeds; the five-attempts test swaps in a refusal.
        actions["DeleteVolume"] = [](const HttpRequest&) {
            return std::string(
                "<DeleteVolumeResponse><return>true</return></DeleteVolumeResponse>");
        };
    }
    // Marks device i as mounted at /dev/xvdg with metadata naming snapshot snap-0 and source
    // vol-src; tests change snapDevice afterwards when a case needs another name or none.
    void Mounted(RestoreDevices& d, int i) {
        d[i].snapDevice = "/dev/xvdg";
        d[i].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-0", "vol-src");
    }
    // Shared by the DetachVolume, AttachVolume and DescribeVolumes scripts; gtest builds a fresh
    // fixture per test, so it starts false, and the looping tests reset it per case.
    bool detached = false;
};

}  // namespace

TEST_F(UnmapSnapsTest, ProxyVolumeIsDetachedAndDeleted) {
    RestoreDevices d(1);
    Mounted(d, 0);
    // Prints the device's whole log when the export does not succeed.
    ASSERT_EQ(zrso_unmapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << d[0].AllLogText();
    auto detach = http.RequestsTo("Action=DetachVolume");
    ASSERT_EQ(detach.size(), 1u);
    EXPECT_EQ(ParamOf(detach[0].url, "VolumeId"), "vol-mounted");
    auto del = http.RequestsTo("Action=DeleteVolume");
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(ParamOf(del[0].url, "VolumeId"), "vol-mounted");
    // The device carries UNMAP_FAILED until the unmap completes, so a run that stops partway
    // leaves it marked failed.
    EXPECT_EQ(d[0].statuses, (std::vector<int>{SNAP_STATUS_UNMAP_FAILED, SNAP_STATUS_UNMAPPED}));
    EXPECT_TRUE(d[0].Logged("Volume [vol-mounted] deleted."));
    EXPECT_TRUE(d[0].Logged("End Unmap success"));
}

// Two cases: a device with no snapDevice sends no request at all, and a volume lookup that answers
// not found still ends in success with no detach or delete.
TEST_F(UnmapSnapsTest, NothingMountedOrAlreadyGoneCountsAsUnmounted) {
    RestoreDevices empty(1);
    ASSERT_EQ(zrso_unmapSnaps(empty.data(), empty.count(), &util), RESULT_SUCCESS);
    EXPECT_TRUE(http.Requests().empty());

    // Replaced only after the first case, so it affects just the second one.
    actions["DescribeVolumes"] = [](const HttpRequest&) { return VolumeNotFound(); };
    RestoreDevices gone(1);
    Mounted(gone, 0);
    ASSERT_EQ(zrso_unmapSnaps(gone.data(), gone.count(), &util), RESULT_SUCCESS);
    // The log text is checked exactly as the code writes it, spelling included.
    EXPECT_TRUE(gone[0].Logged("Amazon Instance doesnt exist. inputs Snap[snap-0]"));
    EXPECT_EQ(Sent("DetachVolume"), 0u);
    EXPECT_EQ(Sent("DeleteVolume"), 0u);
}

// The volume is attached again afterwards: detached, it could no longer be found by the
// mount's device name, and the unmount could not be run again.
TEST_F(UnmapSnapsTest, DeleteThatNeverFinishesFailsAfterFiveAttemptsAndFiveSleeps) {
    // The volume stays in use: every delete is refused.
    actions["DeleteVolume"] = [](const HttpRequest&) { return AwsError("VolumeInUse"); };
    // Clears the flag so the reattached volume reads in-use again.
    actions["AttachVolume"] = [this](const HttpRequest&) {
        detached = false;
        return std::string(
            "<AttachVolumeResponse><status>attaching</status></AttachVolumeResponse>");
    };
    // Device 0 fails and device 1 has nothing to unmount and succeeds; that mix is what makes the
    // overall result RESULT_PARTIAL rather than RESULT_FAILURE.
    RestoreDevices d(2);
    Mounted(d, 0);
    Mounted(d, 1);
    d[1].snapDevice = "";  // the second device has nothing mounted
    EXPECT_EQ(zrso_unmapSnaps(d.data(), d.count(), &util), RESULT_PARTIAL);
    // Every refused delete is retried until five have been sent, and each attempt is followed by a
    // recorded sleep of the length passed to Slept.
    EXPECT_EQ(Sent("DeleteVolume"), 5u);
    EXPECT_EQ(Slept(3000), 5u);
    ASSERT_EQ(d[0].errors.size(), 1u);
    EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_UNMAP);
    const std::string& message = d[0].errors[0].message;
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(message.rfind("Failed to delete instance. - Err[", 0), 0u);
    const std::string reattached = " The volume [vol-mounted] is attached again under [/dev/sdg].";
    // std::min keeps the start position from wrapping below zero when the message is shorter than
    // the suffix; without it substr would throw std::out_of_range instead of the comparison
    // failing.
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), reattached.size())),
              reattached);
    auto attach = http.RequestsTo("Action=AttachVolume");
    ASSERT_EQ(attach.size(), 1u);
    // The reattach targets the proxy instance at the name the instance reported, /dev/sdg, not the
    // mount's /dev/xvdg.
    EXPECT_EQ(ParamOf(attach[0].url, "InstanceId"), "i-proxy");
    EXPECT_EQ(ParamOf(attach[0].url, "Device"), "/dev/sdg");
    EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_UNMAP_FAILED);
    EXPECT_EQ(d[1].statuses.back(), SNAP_STATUS_UNMAPPED);
    EXPECT_TRUE(d[0].Logged("End Unmap with partial errors"));
}

// For each case the restore's resource is kept: the export succeeds, sends no AWS request and
// still marks the device unmapped.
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
        // Cleared so the empty-request check sees only this case's calls.
        http.Clear();
        RestoreDevices d(1, c.flags);
        d[0].intValues[GET_VALUE_APP_TYPE] = c.appType;
        d[0].snapDevice = "/us-east-1/kept";
        d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-0", "vol-src");
        d[0].textValues[GET_VALUE_TRANSIENT_METADATA] = c.transient;
        // The transient text identifies the failing case in the output.
        EXPECT_EQ(zrso_unmapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << c.transient;
        EXPECT_TRUE(http.Requests().empty()) << c.transient;
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_UNMAPPED);
    }
}

// The metadata names the same cluster as the snap device; with the cluster available, one instance
// delete and one cluster delete are expected.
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
    // The callback sets instanceType and the cluster name on the metadata for this snapshot.
    d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-c", "srccluster", [](auto& m) {
        m.instanceType = 1;
        m.dbClusterName = "restored-cluster";
    });
    ASSERT_EQ(zrso_unmapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << d[0].AllLogText();
    EXPECT_EQ(Sent("DeleteDBInstance"), 1u);
    EXPECT_EQ(Sent("DeleteDBCluster"), 1u);
    EXPECT_TRUE(d[0].Logged("cluster [restored-cluster] deleted."));
}

// The restored cluster and its member are named in the snap device; the source cluster of
// the metadata has since been deleted (a common reason to restore). The restored cluster is
// looked at, waited for while it backs up, and deleted with its member.
TEST_F(UnmapSnapsTest, AuroraRestoreIsFoundByItsOwnNameWithTheSourceGone) {
    // Records each described identifier in order; any name other than restored-cluster, such as
    // the source srccluster, is answered as not found and would also show up in the recorded list.
    std::vector<std::string> described;
    actions["DescribeDBClusters"] = [&](const HttpRequest& q) {
        const std::string id = ParamOf(q.url, "DBClusterIdentifier");
        described.push_back(id);
        if (id != "restored-cluster") return RdsError("DBClusterNotFoundFault");
        // The status follows the count: after the first and second calls the size is 1 and 2,
        // giving backing-up; the third call gives 3 and available.
        return "<DescribeDBClustersResponse><DescribeDBClustersResult><DBClusters><DBCluster>"
               "<Status>" +
               std::string(described.size() < 3 ? "backing-up" : "available") +
               "</Status></DBCluster></DBClusters></DescribeDBClustersResult>"
               "</DescribeDBClustersResponse>";
    };
    // Records deletes in order, so the expected list also checks that the member instance goes
    // before its cluster.
    std::vector<std::string> deleted;
    actions["DeleteDBInstance"] = [&](const HttpRequest& q) {
        deleted.push_back("instance " + ParamOf(q.url, "DBInstanceIdentifier"));
        return std::string(
            "<DeleteDBInstanceResponse><DeleteDBInstanceResult><DBInstance><DBInstanceStatus>"
            "deleting</DBInstanceStatus></DBInstance></DeleteDBInstanceResult>"
            "</DeleteDBInstanceResponse>");
    };
    actions["DeleteDBCluster"] = [&](const HttpRequest& q) {
        deleted.push_back("cluster " + ParamOf(q.url, "DBClusterIdentifier"));
        return std::string(
            "<DeleteDBClusterResponse><DeleteDBClusterResult><DBCluster><Status>deleting</Status>"
            "</DBCluster></DeleteDBClusterResult></DeleteDBClusterResponse>");
    };
    RestoreDevices d(1, SNAP_FLAG_RDS);
    d[0].snapDevice = "/us-east-1/restored-cluster";
    d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-c", "srccluster", [](auto& m) {
        m.instanceType = 1;
        m.dbClusterName = "srccluster";
    });
    ASSERT_EQ(zrso_unmapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << d[0].AllLogText();
    // Exactly three describes, all by the restored name: two while backing up and one that finds
    // it available.
    EXPECT_EQ(described, (std::vector<std::string>{"restored-cluster", "restored-cluster",
                                                   "restored-cluster"}));
    EXPECT_EQ(deleted,
              (std::vector<std::string>{"instance restored-cluster", "cluster restored-cluster"}));
    EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_UNMAPPED);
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
        // The member instance delete succeeds, but the cluster delete is refused.
        return RdsError("InvalidDBClusterStateFault");
    };
    RestoreDevices d(1, SNAP_FLAG_RDS);
    d[0].snapDevice = "/us-east-1/restored-cluster";
    d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-c", "srccluster", [](auto& m) {
        m.instanceType = 1;
        m.dbClusterName = "restored-cluster";
    });
    // With the only device failed, the overall result is RESULT_FAILURE, not partial.
    EXPECT_EQ(zrso_unmapSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
    ASSERT_EQ(d[0].errors.size(), 1u) << d[0].AllLogText();
    EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_UNMAP);
    // The RDS fault is nested inside the Err[...] of the unmap error.
    EXPECT_EQ(d[0].errors[0].message,
              "Failed to delete RDS cluster instance. - Err[Could not delete amazon RDS instance "
              "[restored-cluster] Error [InvalidDBClusterStateFault happened]]");
    EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_UNMAP_FAILED);
}

// A DB instance still being created reads like one that is gone; it is waited for and then
// deleted, never reported unmounted while it runs.
TEST_F(UnmapSnapsTest, DbStillCreatingIsNotTakenAsGone) {
    // Statuses answered in turn, and `asked` counts the describes made.
    std::vector<std::string> states = {"creating", "creating", "available"};
    size_t asked = 0;
    actions["DescribeDBInstances"] = [&](const HttpRequest&) {
        // Post-increment indexes the calls as 0, 1 and 2, giving creating, creating, available;
        // std::min repeats the last status for any later call.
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
    // Two describes while creating and a third that finds it available, then a single delete.
    EXPECT_EQ(asked, 3u);
    EXPECT_EQ(Sent("DeleteDBInstance"), 1u);
    EXPECT_FALSE(d[0].Logged("Amazon Instance doesnt exist"));
    EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_UNMAPPED);
}

// The mount's device names its volume by its whole name: the user's volume at the name the
// mount's name begins with (sdb for xvdba, the root xvda for xvdaa, sdf for xvdf1's twin) is
// never detached or deleted.
TEST_F(UnmapSnapsTest, MountAtAPrefixTwinOfTheUsersDiskRemovesOnlyTheMount) {
    // Each case has a user disk whose name is a prefix of the mount's name, or has the mount's
    // name as a prefix, so only a whole-name match after the xvd/sd mapping finds vol-mounted.
    struct Case {
        const char* snapDevice;
        std::map<std::string, std::string> attached;
    };
    const Case cases[] = {
        {"/dev/xvdba", {{"/dev/sdb", "vol-user"}, {"/dev/xvdba", "vol-mounted"}}},
        {"/dev/xvdaa", {{"/dev/xvda", "vol-user"}, {"/dev/xvdaa", "vol-mounted"}}},
        {"/dev/xvdg", {{"/dev/sdg1", "vol-user"}, {"/dev/sdg", "vol-mounted"}}},
    };
    for (const Case& c : cases) {
        // Labels any failure with the mount name of the case.
        SCOPED_TRACE(c.snapDevice);
        http.Clear();
        // Each case starts with the volume in use.
        detached = false;
        // Captures c by reference; it lives in the cases array for the whole loop, and the script
        // is replaced on every iteration.
        actions["DescribeInstances"] = [&c](const HttpRequest&) { return Instance(c.attached); };
        actions["DescribeVolumes"] = [this](const HttpRequest& q) {
            // Only vol-mounted turns available after a detach and reports snap-0 as its origin;
            // the user's volume stays in use and reports snap-user, so the origin check would
            // refuse it too.
            const bool mine = ParamOf(q.url, "VolumeId.1") == "vol-mounted";
            return Volume(mine && detached ? "available" : "in-use",
                          mine && detached ? "" : "attached", mine ? "snap-0" : "snap-user");
        };
        RestoreDevices d(1);
        Mounted(d, 0);
        d[0].snapDevice = c.snapDevice;
        EXPECT_EQ(zrso_unmapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << d[0].AllLogText();
        // Exactly one detach and one delete, both naming vol-mounted.
        for (const char* action : {"Action=DetachVolume", "Action=DeleteVolume"}) {
            auto sent = http.RequestsTo(action);
            ASSERT_EQ(sent.size(), 1u) << action;
            EXPECT_EQ(ParamOf(sent[0].url, "VolumeId"), "vol-mounted") << action;
        }
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_UNMAPPED);
    }
}

// A volume at the mount's device that this snapshot did not make (the mount's volume is gone
// and a disk of the user's took the name, or it is the snapshot's own source) fails the device
// and is left in place.
TEST_F(UnmapSnapsTest, VolumeNotMadeFromTheSnapshotIsLeftInPlace) {
    // The third case is the snapshot's own source volume: its origin matches snap-0, yet it must
    // still be refused.
    struct Case {
        const char* volume;  // at /dev/sdg
        const char* origin;  // the snapshot it was made from
        std::string error;
    };
    const Case cases[] = {
        {"vol-user", "snap-user",
         "The volume [vol-user] at [/dev/xvdg] was not made from snapshot [snap-0] (it comes "
         "from [snap-user]): it is left in place."},
        {"vol-user", "",
         "The volume [vol-user] at [/dev/xvdg] was not made from snapshot [snap-0] (it comes "
         "from []): it is left in place."},
        {"vol-src", "snap-0",
         "The volume [vol-src] at [/dev/xvdg] was not made from snapshot [snap-0] (it comes "
         "from [snap-0]): it is left in place."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume + std::string(" from ") + c.origin);
        http.Clear();
        actions["DescribeInstances"] = [&c](const HttpRequest&) {
            return Instance({{"/dev/xvda", "vol-root"}, {"/dev/sdg", c.volume}});
        };
        // Whatever volume is described reports the case's origin.
        actions["DescribeVolumes"] = [&c](const HttpRequest&) {
            return Volume("in-use", "attached", c.origin);
        };
        RestoreDevices d(1);
        Mounted(d, 0);
        // The refusal fails the device and the whole call, and neither detach nor delete is sent.
        EXPECT_EQ(zrso_unmapSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
        ASSERT_EQ(d[0].errors.size(), 1u) << d[0].AllLogText();
        EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_UNMAP);
        EXPECT_EQ(d[0].errors[0].message, c.error);
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_UNMAP_FAILED);
        EXPECT_EQ(Sent("DetachVolume"), 0u);
        EXPECT_EQ(Sent("DeleteVolume"), 0u);
    }
}
