// A snapshot job of EBS volumes through the exports against the emulator: prepare, snapshot
// creation and post-snapshot processing of two of a proxy's three data volumes, through the
// EC2 bridge and the metadata fixture of tests/support. Results are checked with boto3.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/snap_metadata.h"
#include "entry/zrso_exports.h"
#include "host/nu_sleep.h"
#include "host/platform_info.h"
#include "host/snap_constants.h"
#include "tests/support/moto_env.h"
#include "tests/support/python_server.h"
#include "tests/support/recording_snap_info.h"

extern char** environ;

using moto::Boto;
using namespace ZRSO;

namespace {

// Both the proxy instance and its volumes are placed in this zone so that attach_volume can join
// them, and the metadata fixture reports the same zone as the one the plug-in runs in.
constexpr const char* kZone = "us-east-1a";
constexpr int kAppFileSystem = 33;

// Account properties built from the emulator's access and secret keys. The same secret is given to
// the RDS proxy as --secret, so each record carries the credentials both endpoints work with.
std::string AccountRecord() {
    return ArrayPropertiesText(moto::kAccessKey, moto::kSecretKey);
}

}  // namespace

// Only /dev/sdf and /dev/sdg get records. Snapping them should leave one cleanup list naming the
// volumes the job does not cover, the root and sdh. Post-snapshot processing given that list must
// end with just the job's two snapshots among the instance's volumes.
TEST(SnapshotJobsMoto, TwoOfThreeVolumesArePreparedSnappedAndTheRestCleanedUp) {
    ZRSO_REQUIRE_MOTO();
    // A proxy instance with its root volume and three data volumes.
    const std::string instance = Boto(
        "ec2 = client('ec2')\n"
        "i = ec2.run_instances(ImageId='ami-12c6146b', MinCount=1, MaxCount=1,\n"
        "    Placement={'AvailabilityZone': '" +
        std::string(kZone) +
        "'})['Instances'][0]\n"
        "for dev in ('/dev/sdf', '/dev/sdg', '/dev/sdh'):\n"
        "    v = ec2.create_volume(AvailabilityZone='" +
        kZone +
        "', Size=1)\n"
        "    ec2.attach_volume(VolumeId=v['VolumeId'], InstanceId=i['InstanceId'], Device=dev)\n"
        "print(i['InstanceId'])");
    // Instance ids begin with "i-". Any other output, such as Python error text, stops the test
    // here, before the fixtures are started with a bad id.
    ASSERT_EQ(instance.rfind("i-", 0), 0u) << instance;
    // The fixture answers instance-metadata requests with this instance and zone, so the plug-in
    // takes itself to be running on the proxy that holds the three volumes.
    PythonServer metadata("metadata_fixture.py", {"--instance-id", instance, "--zone", kZone});
    PythonServer bridge("ec2_moto_bridge.py", {"--moto", moto::Endpoint()});
    // An empty port means the server did not come up.
    ASSERT_FALSE(metadata.Port().empty());
    ASSERT_FALSE(bridge.Port().empty());
    setenv("AWS_ENDPOINT_URL_EC2", bridge.Url().c_str(), 1);
    setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata.Url().c_str(), 1);
    // A no-op sleeper lets every wait in the plug-in's polling return at once. The previous
    // sleeper is put back at the end of the test.
    Sleeper previous = SetSleeper([](unsigned int) {});
    // Cleared after the metadata endpoint is set, so platform data cached by an earlier test is
    // not reused and is read again from this fixture.
    ZRPlatformInfo::Instance().Reset();

    // The exports take an array of raw SnapInfo pointers, while `owned` keeps the records alive
    // for the whole test. Both records start with the same host UUID.
    std::vector<std::unique_ptr<RecordingSnapInfo>> owned;
    std::vector<SnapInfo*> devices;
    for (const char* local : {"/dev/sdf", "/dev/sdg"}) {
        auto d = std::make_unique<RecordingSnapInfo>();
        d->sourceDevice = local;
        d->intValues[GET_VALUE_APP_TYPE] = kAppFileSystem;
        d->snapUUID = "SP_7_4242_1_1700000000";
        d->arrayProperties = AccountRecord();
        devices.push_back(d.get());
        owned.push_back(std::move(d));
    }
    ZROSUtil util;
    const int16_t count = static_cast<int16_t>(devices.size());

    // Prepare must run before snap on the same array and util; failures print the first record's
    // log.
    EXPECT_EQ(zrso_prepareDevices(devices.data(), count, &util), RESULT_SUCCESS)
        << owned[0]->AllLogText();
    EXPECT_EQ(zrso_snapDevices(devices.data(), count, &util), RESULT_SUCCESS)
        << owned[0]->AllLogText();

    const std::string volumes = Boto(
        "m = client('ec2').describe_instances(InstanceIds=['" + instance +
        "'])['Reservations'][0]['Instances'][0]['BlockDeviceMappings']\n"
        "print(' '.join(b['Ebs']['VolumeId'] for b in sorted(m, key=lambda b: b['DeviceName'])))");
    // Root (/dev/sda1), then sdf, sdg, sdh.
    std::vector<std::string> ids;
    // Splits on single spaces. For "vol-a vol-b": at=0 finds next=5 and takes "vol-a"; at=6 finds
    // none, so next=11 and it takes "vol-b"; at=12 ends the loop. Empty output yields no ids,
    // which the size check below rejects.
    for (size_t at = 0, next; at < volumes.size(); at = next + 1) {
        next = volumes.find(' ', at);
        if (next == std::string::npos) next = volumes.size();
        ids.push_back(volumes.substr(at, next - at));
    }
    ASSERT_EQ(ids.size(), 4u) << volumes;
    // Record i is /dev/sdf or /dev/sdg, so its volume is ids[i+1]. After the snap, its snapUUID
    // holds the EC2 snapshot id, which is checked against both the metadata and the emulator.
    for (size_t i = 0; i < 2; ++i) {
        RecordingSnapInfo& d = *owned[i];
        const std::string& snapshot = *d.snapUUID;
        AmazonSnapMetaInfo meta;
        ASSERT_TRUE(
            AmazonCommonUtils::ParseSnapMetaData(d.textValues[GET_VALUE_SNAP_METADATA], meta));
        EXPECT_EQ(meta.snapUUID, snapshot);
        EXPECT_EQ(meta.sourceInstance, ids[i + 1]);
        EXPECT_EQ(meta.sourceEC2Instance, instance);
        EXPECT_EQ(Boto("print(client('ec2').describe_snapshots(SnapshotIds=['" + snapshot +
                       "'])['Snapshots'][0]['VolumeId'])"),
                  ids[i + 1]);
    }
    // The cleanup list comes back through the first record's single put value. The trailing ";" in
    // each search keeps an id such as vol-1 from matching inside vol-12.
    ASSERT_EQ(owned[0]->putValues.size(), 1u);
    const std::string cleanup = owned[0]->putValues[0].second;
    EXPECT_NE(cleanup.find("sourceInstance:" + ids[3] + ";"), std::string::npos) << cleanup;
    EXPECT_NE(cleanup.find("sourceInstance:" + ids[0] + ";"), std::string::npos) << cleanup;

    // The host hands the cleanup list back to post-snapshot processing.
    owned[0]->textValues[GET_VALUE_CLEANUP_METADATA] = cleanup;
    // The host puts the list back into the record as cleanup metadata before this call.
    EXPECT_EQ(zrso_postSnapDevices(devices.data(), count, &util), RESULT_SUCCESS)
        << owned[0]->AllLogText();
    for (auto& d : owned) EXPECT_EQ(d->statuses.back(), SNAP_STATUS_SNAPPED);
    // Only the two wanted snapshots of the job remain for the instance's volumes.
    EXPECT_EQ(Boto("ec2 = client('ec2')\n"
                   "vols = ['" +
                   ids[0] + "', '" + ids[1] + "', '" + ids[2] + "', '" + ids[3] +
                   "']\n"
                   "s = ec2.describe_snapshots(Filters=[{'Name': 'volume-id', 'Values': vols}])\n"
                   "print(' '.join(sorted(x['SnapshotId'] for x in s['Snapshots'])))"),
              std::min(*owned[0]->snapUUID, *owned[1]->snapUUID) + " " +
                  std::max(*owned[0]->snapUUID, *owned[1]->snapUUID));

    // Restores the sleeper and drops the endpoints so that later tests do not reach this bridge or
    // fixture, which end with this scope.
    SetSleeper(previous);
    unsetenv("AWS_ENDPOINT_URL_EC2");
    unsetenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
}

// An RDS DB instance and an Aurora DB cluster snapped and awaited (opType 2), through the RDS
// proxy of tests/support.
TEST(SnapshotJobsMoto, RdsInstanceAndAuroraClusterAreSnappedAndAwaited) {
    ZRSO_REQUIRE_MOTO();
    Boto(
        "rds = client('rds')\n"
        "rds.create_db_instance(DBInstanceIdentifier='jobdb1', DBInstanceClass='db.t3.micro',\n"
        "    Engine='postgres', MasterUsername='u', MasterUserPassword='password1',\n"
        "    AllocatedStorage=20)\n"
        "rds.create_db_cluster(DBClusterIdentifier='jobaurora1', Engine='aurora-postgresql',\n"
        "    MasterUsername='u', MasterUserPassword='password1')\n"
        "print('ok')");
    // Log directory for the proxy, removed at the end of the test.
    char dir[] = "/tmp/zrso-snapjob-rds-XXXXXX";
    const std::string logDir = mkdtemp(dir);
    PythonServer proxy("rds_moto_proxy.py", {"--upstream", moto::Endpoint(), "--log",
                                             logDir + "/proxy.log", "--secret", moto::kSecretKey});
    ASSERT_FALSE(proxy.Port().empty());
    setenv("AWS_ENDPOINT_URL_RDS", proxy.Url().c_str(), 1);
    Sleeper previous = SetSleeper([](unsigned int) {});
    ZRPlatformInfo::Instance().Reset();

    // Each source is "/region/name". The transient metadata gives the snapshot name to use and
    // opType 2; the Aurora entry also carries instanceType:1 and its cluster name.
    const std::pair<const char*, const char*> jobs[] = {
        {"/us-east-1/jobdb1", "snapUUID:jobdb1-snap-7;opType:2;"},
        {"/us-east-1/jobaurora1",
         "snapUUID:jobaurora1-snap-7;opType:2;instanceType:1;dbClusterName:jobaurora1;"},
    };
    std::vector<std::unique_ptr<RecordingSnapInfo>> owned;
    std::vector<SnapInfo*> devices;
    for (const auto& [source, transient] : jobs) {
        auto d = std::make_unique<RecordingSnapInfo>();
        d->sourceDevice = source;
        d->flags = SNAP_FLAG_RDS;
        d->intValues[GET_VALUE_APP_TYPE] = kAppFileSystem;
        d->snapUUID = "SP_7_4242_1_1700000000";
        d->textValues[GET_VALUE_TRANSIENT_METADATA] = transient;
        d->arrayProperties = AccountRecord();
        devices.push_back(d.get());
        owned.push_back(std::move(d));
    }
    ZROSUtil util;
    const int16_t count = static_cast<int16_t>(devices.size());
    EXPECT_EQ(zrso_prepareDevices(devices.data(), count, &util), RESULT_SUCCESS)
        << owned[0]->AllLogText();
    EXPECT_EQ(zrso_snapDevices(devices.data(), count, &util), RESULT_SUCCESS)
        << owned[0]->AllLogText() << owned[1]->AllLogText();
    // The snapshot names from the transient metadata replace the host UUID that both records
    // started with.
    EXPECT_EQ(*owned[0]->snapUUID, "jobdb1-snap-7");
    EXPECT_EQ(*owned[1]->snapUUID, "jobaurora1-snap-7");
    for (auto& d : owned) EXPECT_EQ(d->statuses.back(), SNAP_STATUS_SNAPPED);
    // The instance must have a DB snapshot and the cluster a DB cluster snapshot, each under the
    // name that was asked for.
    EXPECT_EQ(Boto("rds = client('rds')\n"
                   "a = rds.describe_db_snapshots(DBSnapshotIdentifier='jobdb1-snap-7')"
                   "['DBSnapshots'][0]['DBInstanceIdentifier']\n"
                   "b = rds.describe_db_cluster_snapshots(DBClusterSnapshotIdentifier="
                   "'jobaurora1-snap-7')['DBClusterSnapshots'][0]['DBClusterIdentifier']\n"
                   "print(a, b)"),
              "jobdb1 jobaurora1");
    // The default description carries the job id from the host's UUID.
    AmazonSnapMetaInfo meta;
    ASSERT_TRUE(
        AmazonCommonUtils::ParseSnapMetaData(owned[0]->textValues[GET_VALUE_SNAP_METADATA], meta));
    // The 4242 in the expected text is the third underscore-separated field of the UUID set on the
    // records.
    EXPECT_EQ(meta.description,
              "Snapshot_created_by_Quorvanta_for_job_4242._Source_RDSInstance_jobdb1");
    // The opType from the transient metadata is kept in the stored snapshot metadata.
    EXPECT_EQ(meta.opType, 2);

    SetSleeper(previous);
    unsetenv("AWS_ENDPOINT_URL_RDS");
    std::remove((logDir + "/proxy.log").c_str());
    rmdir(logDir.c_str());
}
