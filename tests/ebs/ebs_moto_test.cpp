// The EBS client against the emulator, through the EC2 bridge of tests/support (it bridges
// the places where moto answers differently from AWS) and the metadata fixture serving the id
// of an instance created in moto. Every result is checked with boto3.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ebs/amazon_api_ebs.h"
#include "host/nu_sleep.h"
#include "tests/support/emulator_audit.h"
#include "tests/support/moto_env.h"
#include "tests/support/python_server.h"
#include "tests/support/recording_snap_info.h"

extern char** environ;

using moto::Boto;
using namespace AmazonEngineDefines;

namespace {

// The single zone of the suite: the instance is placed there, the metadata fixture is told to
// serve it, and Discover expects it back.
constexpr const char* kZone = "us-east-1a";

// One moto instance and two Python servers are shared by every test of the suite. Each test gets
// its own ObjectRequestInfo and an AmazonAPIEBS built on its own RecordingSnapInfo.
class EBSMotoTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // With no emulator endpoint nothing is started: instance_ stays empty and both server
        // pointers stay null. SetUp must therefore reject the test through ZRSO_REQUIRE_MOTO
        // before it dereferences bridge_ or metadata_.
        if (moto::Endpoint().empty()) return;
        // A proxy instance with its root volume and two more attached.
        instance_ = Boto(
            "ec2 = client('ec2')\n"
            "i = ec2.run_instances(ImageId='ami-12c6146b', MinCount=1, MaxCount=1,\n"
            "    Placement={'AvailabilityZone': '" +
            std::string(kZone) +
            "'})['Instances'][0]\n"
            "for dev in ('/dev/sdf', '/dev/sdg'):\n"
            "    v = ec2.create_volume(AvailabilityZone='" +
            kZone +
            "', Size=1)\n"
            "    ec2.attach_volume(VolumeId=v['VolumeId'], InstanceId=i['InstanceId'], "
            "Device=dev)\n"
            "print(i['InstanceId'])");
        // Started only after the boto3 script has printed the instance id, because that id is
        // passed on the fixture's command line.
        metadata_ =
            new PythonServer("metadata_fixture.py", {"--instance-id", instance_, "--zone", kZone});
        // The bridge sits in front of moto and receives every EC2 call the client makes. SetUp
        // points AWS_ENDPOINT_URL_EC2 at the bridge, not at moto.
        bridge_ = new PythonServer("ec2_moto_bridge.py", {"--moto", moto::Endpoint()});
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also holds when SetUpTestSuite returned
        // early.
        delete metadata_;
        delete bridge_;
        // Reset to null so a later SetUpTestSuite in the same process starts from no servers.
        metadata_ = bridge_ = nullptr;
    }
    void SetUp() override {
        // Must come first: the assertions below dereference bridge_ and metadata_, which are null
        // when no emulator is configured.
        ZRSO_REQUIRE_MOTO();
        ASSERT_FALSE(instance_.empty());
        ASSERT_FALSE(bridge_->Port().empty());
        ASSERT_FALSE(metadata_->Port().empty());
        // The last argument 1 overwrites any value already in the environment, so the client
        // always reaches the bridge and the fixture.
        setenv("AWS_ENDPOINT_URL_EC2", bridge_->Url().c_str(), 1);
        setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata_->Url().c_str(), 1);
        // A no-op sleeper makes the client's retry and wait loops run without delay. The previous
        // sleeper is kept so TearDown can put it back.
        previousSleeper_ = SetSleeper([](unsigned int) {});
        ebs.SetAccessKey(moto::kAccessKey);
        ebs.SetSecretAccessKey(moto::kSecretKey);
        ebs.SetServiceRegion("us-east-1");
    }
    void TearDown() override {
        SetSleeper(previousSleeper_);
        // Removed so tests outside this suite do not reach the bridge or the fixture after this
        // one ends.
        unsetenv("AWS_ENDPOINT_URL_EC2");
        unsetenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    }
    // Runs volume discovery through the metadata fixture. It checks that the instance, zone and
    // region match what the suite created, then returns the device-to-volume map.
    DeviceVolumeId Discover() {
        std::string id, zone, region;
        DeviceVolumeId volumes;
        CNuError err = ebs.DiscoverVolumes(r, id, volumes, zone, region);
        EXPECT_TRUE(err.Success()) << err.AsString();
        EXPECT_EQ(id, instance_);
        EXPECT_EQ(zone, kZone);
        EXPECT_EQ(region, "us-east-1");
        return volumes;
    }
    // A snapshot of one of the instance's volumes, made with boto3.
    std::string SeedSnapshot() {
        // Picks the volume of the second block device mapping the instance reports and prints the
        // id of a fresh snapshot of it.
        return Boto(
            "ec2 = client('ec2')\n"
            "v = ec2.describe_instances(InstanceIds=['" +
            instance_ +
            "'])['Reservations'][0]['Instances'][0]['BlockDeviceMappings'][1]['Ebs']"
            "['VolumeId']\n"
            "print(ec2.create_snapshot(VolumeId=v)['SnapshotId'])");
    }

    static std::string instance_;
    static PythonServer* metadata_;
    static PythonServer* bridge_;
    // Declared before ebs because ebs is constructed with its address, and members are initialised
    // in declaration order.
    RecordingSnapInfo device;
    AmazonAPIEBS ebs{&device};
    ObjectRequestInfo r;
    Sleeper previousSleeper_;
};

std::string EBSMotoTest::instance_;
PythonServer* EBSMotoTest::metadata_ = nullptr;
PythonServer* EBSMotoTest::bridge_ = nullptr;

TEST_F(EBSMotoTest, DiscoverVolumesFindsTheThreeVolumesOfTheProxy) {
    DeviceVolumeId volumes = Discover();
    // boto3 builds "device=volume" pairs, sorted and joined with ';'. The comparison holds only if
    // volumes iterates in that same device-name order.
    std::string expected =
        Boto("m = client('ec2').describe_instances(InstanceIds=['" + instance_ +
             "'])['Reservations'][0]['Instances'][0]['BlockDeviceMappings']\n"
             "print(';'.join(sorted(b['DeviceName'] + '=' + b['Ebs']['VolumeId'] for b in m)))");
    std::string got;
    // A ';' is placed before every entry but the first, so two volumes give "a=x;b=y".
    for (const auto& v : volumes) got += (got.empty() ? "" : ";") + v.first + "=" + v.second;
    EXPECT_EQ(volumes.size(), 3u);
    EXPECT_EQ(got, expected);
}

TEST_F(EBSMotoTest, ConcurrentSnapshotsCoverEveryVolumeWithTheMarker) {
    DeviceVolumeId volumes = Discover();
    r.sourceInstanceId = instance_;
    r.transMeta.description = "Snapshot_created_by_Quorvanta_for_job_7";
    r.tags = {{"Name", "proxy disks"}};
    AmazonSnapMetaMap snaps;
    CNuError err = ebs.CreateConcurrentSnapshots(r, snaps);
    ASSERT_TRUE(err.Success()) << err.AsString();
    // One snapshot per volume: the root volume and the two attached in SetUpTestSuite.
    ASSERT_EQ(snaps.size(), 3u);
    for (const auto& s : snaps) emulator_audit::Keep(s.second.snapUUID);
    for (const auto& v : volumes) {
        SCOPED_TRACE(v.second);
        // The result map is keyed by source volume id, so every discovered volume must own exactly
        // one entry.
        ASSERT_EQ(snaps.count(v.second), 1u);
        const AmazonSnapMetaInfo& meta = snaps[v.second];
        EXPECT_EQ(meta.sourceRegion, "us-east-1");
        // The expected line has two blanks between the description and "proxy disks". The
        // _RQ_BACKUP_ tag is present with an empty value, so it prints as nothing.
        EXPECT_EQ(Boto("s = client('ec2').describe_snapshots(SnapshotIds=['" + meta.snapUUID +
                       "'])['Snapshots'][0]\n"
                       "t = {x['Key']: x['Value'] for x in s.get('Tags', [])}\n"
                       "print(s['VolumeId'], s['Description'], t.get('_RQ_BACKUP_'), t['Name'])"),
                  v.second + " Snapshot_created_by_Quorvanta_for_job_7  proxy disks");
    }
}

TEST_F(EBSMotoTest, VolumeIsCreatedAttachedDetachedAndDeleted) {
    r.snapshotId = SeedSnapshot();
    r.availabilityZone = kZone;
    r.transMeta.description = "Volume_created_by_Quorvanta_for_job_5";
    // Creates a volume from the seeded snapshot in kZone and records the new volume id in
    // r.targetId.
    ASSERT_TRUE(ebs.MapAmazonDeviceSnapshot(r).Success());
    const std::string volume = r.targetId;
    // rfind with start 0 matches only at the beginning, so this checks the "vol-" prefix.
    ASSERT_EQ(volume.rfind("vol-", 0), 0u);
    EXPECT_EQ(Boto("v = client('ec2').describe_volumes(VolumeIds=['" + volume +
                   "'])['Volumes'][0]\n"
                   "t = {x['Key']: x['Value'] for x in v.get('Tags', [])}\n"
                   "print(v['SnapshotId'], v['AvailabilityZone'], t['Description'], "
                   "'_RQ_BACKUP_' in t)"),
              r.snapshotId + " " + kZone + " Volume_created_by_Quorvanta_for_job_5 True");

    r.instanceId = instance_;
    r.attachDevice = "/dev/sdk";
    ASSERT_TRUE(ebs.AttachVolume(r).Success());
    EXPECT_EQ(Boto("a = client('ec2').describe_volumes(VolumeIds=['" + volume +
                   "'])['Volumes'][0]['Attachments'][0]\nprint(a['InstanceId'], a['Device'])"),
              instance_ + " /dev/sdk");

    // Still attached: the delete is refused and reported as "in use".
    ASSERT_TRUE(ebs.UnMapAmazonDeviceSnapshot(r).Success());
    EXPECT_EQ(r.resultState, 1);

    ASSERT_TRUE(ebs.DetachVolume(r).Success());
    EXPECT_EQ(Boto("print(client('ec2').describe_volumes(VolumeIds=['" + volume +
                   "'])['Volumes'][0]['State'])"),
              "available");
    // The first describes of the new volume may not find it yet, or show it "creating".
    ASSERT_TRUE(moto::AwaitReady([&] { return ebs.IsAmazonDeviceMapped(r); }, r.resultState)
                    .Success());
    // A resultState of 1 here means the volume exists after the detach.
    EXPECT_EQ(r.resultState, 1);

    // EC2 keeps the volume in use for a while after the detach (the bridge plays that slow
    // detach): the delete answers "in use" until it takes, as the callers expect.
    for (int tries = 0; tries < 5; ++tries) {
        ASSERT_TRUE(ebs.UnMapAmazonDeviceSnapshot(r).Success());
        if (r.resultState != 1) break;
    }
    EXPECT_EQ(r.resultState, 0);
    EXPECT_EQ(r.responseOK, 1);
    EXPECT_EQ(Boto("ec2 = client('ec2')\n"
                   "print([v['VolumeId'] for v in ec2.describe_volumes()['Volumes']"
                   " if v['VolumeId'] == '" +
                   volume + "'])"),
              "[]");
    // A volume that is gone is a state, not an error.
    ASSERT_TRUE(ebs.ListAndVerifyAmazonDevices(r).Success());
    EXPECT_EQ(r.resultState, 0);
}

TEST_F(EBSMotoTest, ImageIsCreatedDescribedMappedAndDeregistered) {
    r.sourceInstanceId = instance_;
    r.sourceRegion = r.targetRegion = "us-east-1";
    r.transMeta.description = "job9";
    r.transMeta.nameTag = "proxy-image";
    // Only /dev/sdf of the instance is chosen. The root mapping the call reports back must still
    // contain /dev/sda1.
    EC2InstanceEBSVolumeMap chosen{{instance_, "/dev/sdf"}};
    DeviceVolumeId root;
    CNuError err = ebs.CallAMICreateWithDeleteAndRetry(r, chosen, root);
    ASSERT_TRUE(err.Success()) << err.AsString();
    EXPECT_EQ(root.count("/dev/sda1"), 1u);
    const std::string image = r.imageId;
    // Both Name and Description carry the "AMI_FOR_" prefix, before the name tag and the
    // description respectively.
    EXPECT_EQ(Boto("i = client('ec2').describe_images(ImageIds=['" + image +
                   "'])['Images'][0]\nprint(i['Name'], i['Description'])"),
              "AMI_FOR_proxy-image AMI_FOR_job9");

    // The new image is not visible at once, then "pending" for a while.
    ASSERT_TRUE(moto::AwaitReady([&] { return ebs.DescribeAMI(r); }, r.resultState).Success());
    EXPECT_EQ(r.resultState, 1);
    // Cleared so DescribeAMIWithName has to find the image by its name alone.
    r.imageId.clear();
    ASSERT_TRUE(ebs.DescribeAMIWithName(r).Success());
    EXPECT_EQ(r.imageId, image);

    AmazonSnapMetaMap snaps;
    err = ebs.DescribeAMIAndMapSnapsToVolumes(r, snaps);
    ASSERT_TRUE(err.Success()) << err.AsString();
    ASSERT_FALSE(snaps.empty());
    for (const auto& s : snaps) {
        emulator_audit::Keep(s.second.snapUUID);
        // Each snapshot key is the id of the volume it came from, checked against what EC2 reports
        // for that snapshot.
        EXPECT_EQ(Boto("print(client('ec2').describe_snapshots(SnapshotIds=['" + s.second.snapUUID +
                       "'])['Snapshots'][0]['VolumeId'])"),
                  s.first);
        EXPECT_EQ(s.second.sourceEC2Instance, instance_);
    }

    ASSERT_TRUE(ebs.DeregisterImage(r).Success());
    // Describing by id after deregistering lists no images, so len prints 0.
    EXPECT_EQ(
        Boto("print(len(client('ec2').describe_images(ImageIds=['" + image + "'])['Images']))"),
        "0");
}

TEST_F(EBSMotoTest, TagsAreWrittenAndReadBack) {
    DeviceVolumeId volumes = Discover();
    r.targetId = r.sourceId = volumes.at("/dev/sdg");
    // Only two of these three tags come back from describe_tags below: the "aws:" key is left out,
    // while the key with a colon inside is kept.
    r.tags = {{"Owner", "team a"}, {"aws:reserved", "x"}, {"Cost:Center", "42"}};
    ASSERT_TRUE(ebs.ApplyTags(r, AMAZON_OP_MAP).Success());
    EXPECT_EQ(Boto("t = client('ec2').describe_tags(Filters=[{'Name': 'resource-id', "
                   "'Values': ['" +
                   r.targetId +
                   "']}])['Tags']\n"
                   "print(sorted((x['Key'], x['Value']) for x in t))"),
              "[('Cost:Center', '42'), ('Owner', 'team a')]");

    ASSERT_TRUE(ebs.GetTags(r, AMAZON_OP_SNAP).Success());
    // GetTags yields the _RQ_BACKUP_ key with an empty value besides the two written tags, though
    // describe_tags above lists only those two.
    EXPECT_EQ(r.tags, (std::map<std::string, std::string>{
                          {"Cost:Center", "42"}, {"Owner", "team a"}, {"_RQ_BACKUP_", ""}}));
}

TEST_F(EBSMotoTest, SnapshotIsCopiedToAnotherRegionSharedAndDeleted) {
    const std::string source = SeedSnapshot();
    // The same source snapshot is copied twice, once unencrypted and once encrypted, and each copy
    // is shared, unshared and deleted in turn.
    for (int encrypt : {0, 1}) {
        SCOPED_TRACE(encrypt);
        ObjectRequestInfo copy;
        copy.snapshotId = source;
        copy.sourceRegion = "us-east-1";
        copy.targetRegion = "us-west-2";
        copy.transMeta.description = "CopyOf_job";
        copy.transMeta.nameTag = "CopyOf_name";
        copy.transMeta.encrypt = encrypt;
        CNuError err = ebs.CreateRemoteSnap(copy);
        ASSERT_TRUE(err.Success()) << err.AsString();
        // CreateRemoteSnap overwrites snapshotId with the id of the copy in the target region.
        ASSERT_NE(copy.snapshotId, source);
        EXPECT_EQ(copy.targetRegion, "us-west-2");
        EXPECT_EQ(Boto("s = client('ec2', 'us-west-2').describe_snapshots(SnapshotIds=['" +
                       copy.snapshotId +
                       "'])['Snapshots'][0]\n"
                       "t = {x['Key']: x['Value'] for x in s.get('Tags', [])}\n"
                       "print(t['Description'], t['Name'], '_RQ_BACKUP_' in t)"),
                  "CopyOf_job CopyOf_name True");

        copy.copyOptions.targetAccountId = "111122223333";
        ASSERT_TRUE(ebs.ShareSnapshot(copy).Success());
        EXPECT_EQ(Boto("a = client('ec2', 'us-west-2').describe_snapshot_attribute(SnapshotId='" +
                       copy.snapshotId +
                       "', Attribute='createVolumePermission')\n"
                       "print([p.get('UserId') for p in a['CreateVolumePermissions']])"),
                  "['111122223333']");
        ASSERT_TRUE(ebs.UnShareSnapshot(copy).Success());

        ASSERT_TRUE(ebs.DeleteAmazonDeviceSnapshot(copy).Success());
        // A resultState of 1 from the delete; the verify then reports 0 because the copy no longer
        // exists.
        EXPECT_EQ(copy.resultState, 1);
        ASSERT_TRUE(ebs.VerifyAmazonSnapShot(copy).Success());
        EXPECT_EQ(copy.resultState, 0);  // gone
        EXPECT_EQ(copy.responseOK, 1);
    }
}

// A customer in one of the newer regions: a volume there is snapshotted, the snapshot copied
// to another newer region and deleted there; a description with "+", "=" and "&" arrives as
// written (sent raw, "+" would read as a blank and "&" would cut the value).
TEST_F(EBSMotoTest, NewerRegionsSnapshotCopyAndDeleteLikeAnyOther) {
    const std::string volume = Boto(
        "print(client('ec2', 'il-central-1').create_volume(AvailabilityZone='il-central-1a', "
        "Size=1)['VolumeId'])");
    const std::string description = "job 7 a+b=c&d";
    // The service region must be set before the snapshot, since the volume exists only in
    // il-central-1.
    ebs.SetServiceRegion("il-central-1");
    r.sourceId = volume;
    r.transMeta.description = description;
    r.transMeta.nameTag = "n+1";
    CNuError err = ebs.SnapAmazonDevice(r);
    ASSERT_TRUE(err.Success()) << err.AsString();
    ASSERT_FALSE(r.snapshotId.empty());
    // The '|' keeps the description and the name tag apart, so a "+" turned into a blank in either
    // would show.
    EXPECT_EQ(
        Boto("s = client('ec2', 'il-central-1').describe_snapshots(SnapshotIds=['" + r.snapshotId +
             "'])['Snapshots'][0]\n"
             "t = {x['Key']: x['Value'] for x in s.get('Tags', [])}\n"
             "print(s['VolumeId'], s['Description'], '|', t['Name'])"),
        volume + " " + description + " | n+1");

    ObjectRequestInfo copy;
    copy.snapshotId = r.snapshotId;
    copy.sourceRegion = "il-central-1";
    copy.targetRegion = "mx-central-1";
    // The copy's description keeps the "+", "=" and "&" characters, so the encoding is checked on
    // CopySnapshot as well.
    copy.transMeta.description = "CopyOf_" + description;
    copy.transMeta.nameTag = "CopyOf_n+1";
    err = ebs.CreateRemoteSnap(copy);
    ASSERT_TRUE(err.Success()) << err.AsString();
    EXPECT_EQ(Boto("s = client('ec2', 'mx-central-1').describe_snapshots(SnapshotIds=['" +
                   copy.snapshotId + "'])['Snapshots'][0]\nprint(s['Description'])"),
              "CopyOf_" + description);
    ASSERT_TRUE(ebs.DeleteAmazonDeviceSnapshot(copy).Success());
    // A filter on snapshot-id lists nothing once the copy is deleted, so the count printed is 0.
    EXPECT_EQ(Boto("s = client('ec2', 'mx-central-1').describe_snapshots(Filters=[{'Name': "
                   "'snapshot-id', 'Values': ['" +
                   copy.snapshotId + "']}])['Snapshots']\nprint(len(s))"),
              "0");
}

}  // namespace
