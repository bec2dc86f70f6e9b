// DocumentDB devices through the exports against the emulator. moto rejects the engine
// "docdb", so the clusters here are Aurora PostgreSQL clusters of moto's RDS, and the restore
// and its instances name that engine through the transient options; the requests are the
// DocumentDB ones. Answers pass through tests/cluster/cluster_moto_bridge.py, which bridges
// the creation answers where moto differs from AWS. Results are checked with boto3.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "entry/zrso_exports.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "tests/support/moto_env.h"
#include "tests/support/python_server.h"
#include "tests/support/recording_snap_info.h"

extern char** environ;

using moto::Boto;

namespace {

TEST(DocumentDBMotoTest, SnapshotRestoreWithInstancesAndDelete) {
    ZRSO_REQUIRE_MOTO();
    PythonServer bridge(ZRSO_CLUSTER_BRIDGE, {"--moto", moto::Endpoint()});
    setenv("AWS_ENDPOINT_URL_RDS", bridge.Url().c_str(), 1);
    Sleeper previous = SetSleeper([](unsigned) {});
    ZRSO::ZROSUtil util;

    const std::string suffix = std::to_string(getpid());
    const std::string source = "doc-src-" + suffix, target = "doc-new-" + suffix;
    const std::string snapshot = "doc-snap-" + suffix;
    Boto("client('rds').create_db_cluster(DBClusterIdentifier='" + source +
         "', Engine='aurora-postgresql', MasterUsername='admin', MasterUserPassword='Passw0rd1')");

    RecordingSnapInfo d;
    d.arrayProperties = ArrayPropertiesText(moto::kAccessKey, moto::kSecretKey);
    d.sourceDevice = "/us-east-1/" + source;
    d.flags = ZRSO::SNAP_FLAG_DOCUMENTDB;
    d.snapUUID = "SP_5_42_100_1";
    d.textValues[ZRSO::GET_VALUE_TRANSIENT_METADATA] = "snapUUID:" + snapshot + ";opType:2;";
    ZRSO::SnapInfo* array[] = {&d};
    EXPECT_EQ(zrso_prepareDevices(array, 1, &util), ZRSO::RESULT_SUCCESS) << d.AllLogText();
    EXPECT_EQ(zrso_snapDevices(array, 1, &util), ZRSO::RESULT_SUCCESS) << d.AllLogText();
    EXPECT_EQ(
        Boto("print(client('rds').describe_db_cluster_snapshots(DBClusterSnapshotIdentifier='" +
             snapshot + "')['DBClusterSnapshots'][0]['DBClusterIdentifier'])"),
        source);

    RecordingSnapInfo m = d;
    m.statuses.clear();
    m.snapUUID = snapshot;
    m.textValues[ZRSO::GET_VALUE_TRANSIENT_METADATA] =
        "targetInstance:" + target +
        ";opType:2;numberOfNodes:2;targetEngine:aurora-postgresql;targetDBInstanceClass:db.r5."
        "large;";
    ZRSO::SnapInfo* mapArray[] = {&m};
    EXPECT_EQ(zrso_mapSnaps(mapArray, 1, &util), ZRSO::RESULT_SUCCESS) << m.AllLogText();
    EXPECT_EQ(m.snapDevice, std::optional<std::string>("/us-east-1/" + target));
    EXPECT_EQ(Boto("c = client('rds')\n"
                   "print(sorted(i['DBInstanceIdentifier'] for i in c.describe_db_instances()"
                   "['DBInstances'] if i.get('DBClusterIdentifier') == '" +
                   target + "'))"),
              "['" + target + "-1', '" + target + "-2']");

    EXPECT_EQ(zrso_deleteSnaps(array, 1, &util), ZRSO::RESULT_SUCCESS) << d.AllLogText();
    EXPECT_EQ(Boto("c = client('rds')\n"
                   "print([s['DBClusterSnapshotIdentifier'] for s in "
                   "c.describe_db_cluster_snapshots(DBClusterIdentifier='" +
                   source + "')['DBClusterSnapshots'] if s['DBClusterSnapshotIdentifier'] == '" +
                   snapshot + "'])"),
              "[]");

    SetSleeper(previous);
    unsetenv("AWS_ENDPOINT_URL_RDS");
}

}  // namespace
