// A mount of many EBS snapshots through the export against the emulator, on a proxy that
// already holds twelve data volumes (sdf to sdq): every snapshot gets a volume attached to
// the proxy under a name of its own, past the single letters when they run out. Checked with
// boto3.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/ebs_device_names.h"
#include "common/snap_metadata.h"
#include "entry/zrso_exports.h"
#include "host/nu_sleep.h"
#include "host/platform_info.h"
#include "host/snap_constants.h"
#include "tests/support/moto_env.h"
#include "tests/support/python_server.h"
#include "tests/support/recording_snap_info.h"

using moto::Boto;
using namespace ZRSO;

namespace {

constexpr const char* kZone = "us-east-1a";
constexpr int kAppFileSystem = 33;
constexpr int kProxyVolumes = 12;
constexpr int kSnapshots = 12;

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

TEST(MountMoto, TwelveSnapshotsOnAProxyWithTwelveDataVolumesAllGetANameOfTheirOwn) {
    ZRSO_REQUIRE_MOTO();
    // The proxy: root plus sdf..sdq. The snapshots: of volumes attached nowhere.
    const std::vector<std::string> seeded = Words(Boto(
        "ec2 = client('ec2')\n"
        "i = ec2.run_instances(ImageId='ami-12c6146b', MinCount=1, MaxCount=1,\n"
        "    Placement={'AvailabilityZone': '" +
        std::string(kZone) +
        "'})['Instances'][0]['InstanceId']\n"
        "for n in range(" +
        std::to_string(kProxyVolumes) +
        "):\n"
        "    v = ec2.create_volume(AvailabilityZone='" +
        kZone +
        "', Size=1)['VolumeId']\n"
        "    ec2.attach_volume(VolumeId=v, InstanceId=i, Device='/dev/sd' + chr(ord('f') + n))\n"
        "out = [i]\n"
        "for n in range(" +
        std::to_string(kSnapshots) +
        "):\n"
        "    v = ec2.create_volume(AvailabilityZone='" +
        kZone +
        "', Size=1)['VolumeId']\n"
        "    out += [v, ec2.create_snapshot(VolumeId=v)['SnapshotId']]\n"
        "print(' '.join(out))"));
    ASSERT_EQ(seeded.size(), 1u + 2 * kSnapshots);
    const std::string instance = seeded[0];
    PythonServer metadata("metadata_fixture.py", {"--instance-id", instance, "--zone", kZone});
    PythonServer bridge("ec2_moto_bridge.py", {"--moto", moto::Endpoint()});
    ASSERT_FALSE(metadata.Port().empty());
    ASSERT_FALSE(bridge.Port().empty());
    setenv("AWS_ENDPOINT_URL_EC2", bridge.Url().c_str(), 1);
    setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata.Url().c_str(), 1);
    Sleeper previous = SetSleeper([](unsigned int) {});
    ZRPlatformInfo::Instance().Reset();
    ZRPlatformInfo::Instance().Set("~MediaAgent", "nAmazonParallelVolMap", "6");

    std::vector<std::unique_ptr<RecordingSnapInfo>> owned;
    std::vector<SnapInfo*> devices;
    for (int n = 0; n < kSnapshots; ++n) {
        const std::string& volume = seeded[1 + 2 * n];
        const std::string& snapshot = seeded[2 + 2 * n];
        AmazonSnapMetaInfo meta;
        meta.sourceRegion = meta.targetRegion = "us-east-1";
        meta.sourceInstance = volume;
        meta.snapUUID = snapshot;
        meta.targetAvailibilityZone = kZone;
        std::string text;
        AmazonCommonUtils::FormatSnapMetaData(meta, text);
        auto d = std::make_unique<RecordingSnapInfo>();
        d->sourceDevice = "/us-east-1/" + volume;
        d->intValues[GET_VALUE_APP_TYPE] = kAppFileSystem;
        d->snapUUID = snapshot;
        d->textValues[GET_VALUE_SNAP_METADATA] = text;
        d->arrayProperties = ArrayPropertiesText(moto::kAccessKey, moto::kSecretKey);
        devices.push_back(d.get());
        owned.push_back(std::move(d));
    }
    ZROSUtil util;
    EXPECT_EQ(zrso_mapSnaps(devices.data(), static_cast<int16_t>(devices.size()), &util),
              RESULT_SUCCESS)
        << owned.back()->AllLogText();
    for (auto& d : owned) {
        EXPECT_EQ(d->statuses.back(), SNAP_STATUS_MAP_COMPLETE) << d->AllLogText();
        EXPECT_FALSE(d->snapDevice.value_or("").empty());
    }

    // Every new volume is attached to the proxy, each under a slot no other volume holds.
    const std::vector<std::string> attachments =
        Words(Boto("m = client('ec2').describe_instances(InstanceIds=['" + instance +
                   "'])['Reservations'][0]['Instances'][0]['BlockDeviceMappings']\n"
                   "print(' '.join(b['DeviceName'] for b in m))"));
    EXPECT_EQ(attachments.size(), 1u + kProxyVolumes + kSnapshots);
    std::set<std::string> slots;
    for (const std::string& name : attachments) slots.insert(AmazonCommonUtils::DeviceSlot(name));
    EXPECT_EQ(slots.size(), attachments.size());
    // sdr..sdz, then the two-letter names.
    for (const char* slot : {"r", "z", "aa", "ac"}) EXPECT_EQ(slots.count(slot), 1u) << slot;
    EXPECT_EQ(Boto("ec2 = client('ec2')\n"
                   "v = ec2.describe_volumes(Filters=[{'Name': 'attachment.instance-id', "
                   "'Values': ['" +
                   instance +
                   "']}])['Volumes']\n"
                   "print(sum(1 for x in v if x.get('SnapshotId')))"),
              std::to_string(kSnapshots));

    SetSleeper(previous);
    unsetenv("AWS_ENDPOINT_URL_EC2");
    unsetenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
}
