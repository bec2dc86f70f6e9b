// Redshift devices through the exports against the emulator: a cluster prepared, snapped,
// restored into a new cluster, released, its snapshot deleted, and a snapshot deleted
// outside the system reconciled. Every result is checked with boto3. Requests go through
// tests/cluster/cluster_moto_bridge.py, which bridges the one answer where moto differs from AWS.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/device_utils.h"
#include "entry/zrso_exports.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "tests/support/moto_env.h"
#include "tests/support/python_server.h"
#include "tests/support/recording_snap_info.h"

extern char** environ;

using moto::Boto;

namespace {

class RedshiftMotoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (moto::Endpoint().empty()) return;
        bridge_.reset(new PythonServer(ZRSO_REDSHIFT_BRIDGE, {"--moto", moto::Endpoint()}));
        setenv("AWS_ENDPOINT_URL_REDSHIFT", bridge_->Url().c_str(), 1);
        // The restored cluster's tag names its account, which STS tells.
        setenv("AWS_ENDPOINT_URL_STS", moto::Endpoint().c_str(), 1);
        previous_ = SetSleeper([](unsigned) {});
    }
    void TearDown() override {
        if (!bridge_) return;
        SetSleeper(previous_);
        unsetenv("AWS_ENDPOINT_URL_REDSHIFT");
        unsetenv("AWS_ENDPOINT_URL_STS");
        bridge_.reset();
    }
    static void Device(RecordingSnapInfo& d, const std::string& cluster) {
        d.arrayProperties = ArrayPropertiesText(moto::kAccessKey, moto::kSecretKey);
        d.sourceDevice = "/us-east-1/" + cluster;
        d.flags = ZRSO::SNAP_FLAG_REDSHIFT;
    }

    std::unique_ptr<PythonServer> bridge_;
    Sleeper previous_;
    ZRSO::ZROSUtil util_;
};

TEST_F(RedshiftMotoTest, SnapshotRestoreReleaseDeleteAndReconcile) {
    ZRSO_REQUIRE_MOTO();
    const std::string suffix = std::to_string(getpid());
    const std::string source = "rs-src-" + suffix, target = "rs-new-" + suffix;
    const std::string snapshot = "rs-snap-" + suffix, gone = "rs-gone-" + suffix;
    Boto(
        "c = client('redshift')\n"
        "c.create_cluster(ClusterIdentifier='" +
        source +
        "', NodeType='dc2.large',"
        " MasterUsername='admin', MasterUserPassword='Passw0rd1', ClusterType='single-node')\n");

    RecordingSnapInfo d;
    Device(d, source);
    d.snapUUID = "SP_5_42_100_1";
    d.textValues[ZRSO::GET_VALUE_TRANSIENT_METADATA] = "snapUUID:" + snapshot + ";opType:2;";
    ZRSO::SnapInfo* array[] = {&d};
    ASSERT_EQ(zrso_prepareDevices(array, 1, &util_), ZRSO::RESULT_SUCCESS) << d.AllLogText();
    ASSERT_EQ(zrso_snapDevices(array, 1, &util_), ZRSO::RESULT_SUCCESS) << d.AllLogText();
    EXPECT_EQ(*d.snapUUID, snapshot);
    EXPECT_EQ(
        Boto("s = client('redshift').describe_cluster_snapshots(SnapshotIdentifier='" + snapshot +
             "')['Snapshots'][0]\n"
             "print(s['ClusterIdentifier'], sorted((t['Key'], t['Value']) for t in s['Tags']))"),
        source + " [('Description', 'Snapshot_created_by_Quorvanta_for_job_42_Source_Redshift_" +
            source + "'), ('Name', 'SP_5_42_100_1'), ('_RQ_BACKUP_', '')]");

    // Mount: a new record as the host hands it over, with the stored metadata.
    RecordingSnapInfo m;
    Device(m, source);
    m.snapUUID = snapshot;
    m.textValues[ZRSO::GET_VALUE_SNAP_METADATA] = d.textValues[ZRSO::GET_VALUE_SNAP_METADATA];
    m.textValues[ZRSO::GET_VALUE_TRANSIENT_METADATA] = "targetInstance:" + target + ";opType:2;";
    m.intValues[ZRSO::GET_VALUE_MOUNT_JOB_ID] = 77;
    ZRSO::SnapInfo* mapArray[] = {&m};
    ASSERT_EQ(zrso_mapSnaps(mapArray, 1, &util_), ZRSO::RESULT_SUCCESS) << m.AllLogText();
    // The snap device as unmount reads it names the restored cluster.
    ASSERT_TRUE(m.snapDevice.has_value()) << m.AllLogText();
    std::string region, restored;
    AmazonCommonUtils::SplitSourceDeviceName(*m.snapDevice, region, restored);
    EXPECT_EQ(region, "us-east-1") << *m.snapDevice;
    EXPECT_EQ(restored, target) << *m.snapDevice;
    // The restore takes no tags: the marker and the mount's ownership are added once it
    // exists. (moto also copies the snapshot's tags onto the restored cluster; only the
    // plug-in's keys are compared.)
    EXPECT_EQ(Boto("c = client('redshift').describe_clusters(ClusterIdentifier='" + restored +
                   "')['Clusters'][0]\n"
                   "print(c['ClusterStatus'], sorted((t['Key'], t['Value']) for t in c['Tags']"
                   " if t['Key'].startswith('_RQ_')))"),
              "available [('_RQ_BACKUP_', ''), ('_RQ_JOB_', '77'), ('_RQ_OPERATION_', 'mount'), "
              "('_RQ_SOURCE_', '/us-east-1/" + source + "')]")
        << m.AllLogText();

    // Release keeps the restored cluster.
    ASSERT_EQ(zrso_unmapSnaps(mapArray, 1, &util_), ZRSO::RESULT_SUCCESS);
    EXPECT_EQ(m.statuses.back(), ZRSO::SNAP_STATUS_UNMAPPED);
    EXPECT_EQ(Boto("print(len(client('redshift').describe_clusters(ClusterIdentifier='" + target +
                   "')['Clusters']))"),
              "1");

    ASSERT_EQ(zrso_deleteSnaps(array, 1, &util_), ZRSO::RESULT_SUCCESS) << d.AllLogText();
    EXPECT_EQ(d.statuses.back(), ZRSO::SNAP_STATUS_DELETED);
    EXPECT_EQ(Boto("c = client('redshift')\n"
                   "try:\n"
                   "    c.describe_cluster_snapshots(SnapshotIdentifier='" +
                   snapshot +
                   "')\n"
                   "    print('present')\n"
                   "except c.exceptions.ClusterSnapshotNotFoundFault:\n"
                   "    print('gone')"),
              "gone");

    // A snapshot deleted behind the system's back is marked so by reconciliation; one that
    // still exists is left alone.
    Boto(
        "c = client('redshift')\n"
        "c.create_cluster_snapshot(SnapshotIdentifier='" +
        gone + "', ClusterIdentifier='" + source +
        "')\n"
        "c.create_cluster_snapshot(SnapshotIdentifier='" +
        gone + "-kept', ClusterIdentifier='" + source +
        "')\n"
        "c.delete_cluster_snapshot(SnapshotIdentifier='" +
        gone + "')\n");
    RecordingSnapInfo r1, r2;
    for (RecordingSnapInfo* r : {&r1, &r2}) {
        Device(*r, source);
        r->snapUUID = r == &r1 ? gone : gone + "-kept";
        r->textValues[ZRSO::GET_VALUE_SNAP_METADATA] =
            "sourceRegion:us-east-1;targetRegion:us-east-1;snapUUID:" + *r->snapUUID + ";";
    }
    ZRSO::SnapInfo* reconcileArray[] = {&r1, &r2};
    zrso_reconcileSnaps(reconcileArray, 2, &util_);
    EXPECT_EQ(r1.statuses, std::vector<int>{ZRSO::SNAP_STATUS_EXTERNALLY_DELETED});
    EXPECT_TRUE(r2.statuses.empty());
    EXPECT_TRUE(r1.Logged("Marked 1 snapshots as externally deleted")) << r1.AllLogText();
}

}  // namespace
