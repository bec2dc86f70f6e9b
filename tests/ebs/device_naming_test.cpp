// Device names on a fake proxy: a temporary /dev and /sys built per test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/device_naming.h"
#include "host/disk_devices.h"
#include "host/ev_debug.h"
#include "host/snap_constants.h"
#include "tests/support/recording_snap_info.h"

namespace fs = std::filesystem;
using namespace AmazonCommonUtils;

namespace {

class FakeDeviceTree : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zrso-devtree-XXXXXX";
        root_ = mkdtemp(pattern);
        fs::create_directories(root_ / "dev/disk/by-id");
        fs::create_directories(root_ / "sys/class/nvme");
        previous_ = ZrDiskDeviceRoot::Set(root_.string());
        EvDebug::SetSink(
            [this](const char*, int, const std::string& text) { debugLog_ += text + "\n"; });
    }
    void TearDown() override {
        EvDebug::SetSink(nullptr);
        ZrDiskDeviceRoot::Set(previous_);
        fs::remove_all(root_);
    }
    void Node(const std::string& name) { std::ofstream(root_ / "dev" / name) << ""; }
    // An EBS NVMe controller with one namespace, as sysfs shows it.
    void NvmeDisk(int controller, const std::string& serial, bool devNode = true) {
        const std::string ctrl = "nvme" + std::to_string(controller);
        fs::create_directories(root_ / "sys/class/nvme" / ctrl / (ctrl + "n1"));
        std::ofstream(root_ / "sys/class/nvme" / ctrl / "serial") << serial << "    \n";
        if (devNode) Node(ctrl + "n1");
    }
    fs::path root_;
    std::string previous_;
    std::string debugLog_;
};

TEST_F(FakeDeviceTree, XenAndAttachmentNamesMapLetterForLetter) {
    EXPECT_EQ(GetEBSDeviceName("/dev/xvdf"), "/dev/sdf");
    EXPECT_EQ(GetEBSDeviceName("/dev/xvdf1"), "/dev/sdf1");
    EXPECT_EQ(GetEBSDeviceName("/dev/xvdaa"), "/dev/sdaa");
    // Names without an xvd form are their own attachment names.
    EXPECT_EQ(GetEBSDeviceName("/dev/sdg"), "/dev/sdg");
    EXPECT_EQ(GetEBSDeviceName("/dev/nvme1n1"), "/dev/nvme1n1");
    EXPECT_EQ(GetXenDeviceName("/dev/sdf"), "xvdf");
    EXPECT_EQ(GetXenDeviceName("/dev/xvdh"), "xvdh");

    for (const char* bad : {"", "xvdf", "/dev/xvd", "/dev/xvd1", "/dev/disk/by-id/x", "/dev/x y"}) {
        EXPECT_EQ(GetEBSDeviceName(bad), "") << bad;
    }
    EXPECT_NE(debugLog_.find("ZrVDDiskDevice::convertXVDtoSD failedError - "), std::string::npos)
        << debugLog_;
    EXPECT_EQ(GetXenDeviceName("/dev/nvme0n1"), "");
    EXPECT_NE(debugLog_.find("ZrVDDiskDevice::convertSDtoXVD failed"), std::string::npos);
}

TEST_F(FakeDeviceTree, FreeDeviceIsTheHighestLetterNeitherPresentNorAttached) {
    Node("xvda");
    Node("xvdb");
    EXPECT_EQ(GetFreeEBSDevice({}), "/dev/sdz");

    Node("xvdz");
    EXPECT_EQ(GetFreeEBSDevice({{"/dev/sdy", "vol-1"}}), "/dev/sdx");
    // EC2 may report an attachment in its xvd form; it holds the same slot.
    EXPECT_EQ(GetFreeEBSDevice({{"/dev/sdy", "vol-1"}, {"/dev/xvdx", "vol-2"}}), "/dev/sdw");
}

TEST_F(FakeDeviceTree, NodeThatCannotBeCheckedIsNotOffered) {
    // A symlink loop: stat fails with ELOOP, which proves nothing about the slot.
    fs::create_symlink("xvdz", root_ / "dev/xvdz");
    EXPECT_EQ(GetFreeEBSDevice({}), "/dev/sdy");
    EXPECT_NE(debugLog_.find("Stat failed on [/dev/xvdz].Errno [" + std::to_string(ELOOP) + "]"),
              std::string::npos)
        << debugLog_;
}

TEST_F(FakeDeviceTree, NoFreeLetterGivesNothingAndANeverComes) {
    DeviceVolumeId attached;
    for (char c = 'b'; c <= 'z'; ++c) {
        if (c % 2) {
            Node(std::string("xvd") + c);
        } else {
            attached[std::string("/dev/sd") + c] = "vol-x";
        }
    }
    EXPECT_EQ(GetFreeEBSDevice(attached), "");
}

TEST_F(FakeDeviceTree, NvmeDiskNamesItsVolume) {
    NvmeDisk(1, "vol0123456789abcdef0");
    EXPECT_EQ(GetNvmeToAWSVolumeName("/dev/nvme1n1"), "vol-0123456789abcdef0");
    EXPECT_EQ(GetNvmeToAWSVolumeName("/dev/nvme1n1p2"), "vol-0123456789abcdef0");
    EXPECT_EQ(ZrNVMEDiskDevice::convertAWSVoltoNVME("vol0123456789abcdef0", nullptr),
              "/dev/nvme1n1");

    // Instance-store disks are NVMe as well, but name no volume.
    NvmeDisk(2, "AWS1234567890ABCDEF");
    CNuError err;
    EXPECT_EQ(ZrNVMEDiskDevice::convertNVMEtoAWSVol("/dev/nvme2n1", &err), "");
    EXPECT_NE(err.Message().find("not an EBS volume"), std::string::npos);
    EXPECT_EQ(GetNvmeToAWSVolumeName("/dev/nvme7n1"), "");
    EXPECT_EQ(GetNvmeToAWSVolumeName("/dev/xvdf"), "");
}

TEST_F(FakeDeviceTree, ByIdLinksServeWhenSysfsIsSilent) {
    Node("nvme3n1");
    fs::create_symlink("../../nvme3n1",
                       root_ / "dev/disk/by-id/nvme-Amazon_Elastic_Block_Store_vol0abc");
    EXPECT_EQ(GetNvmeToAWSVolumeName("/dev/nvme3n1"), "vol-0abc");
    EXPECT_EQ(GetNVMEDeviceName("vol-0abc", "/dev/xvdf"), "/dev/nvme3n1");
}

TEST_F(FakeDeviceTree, NvmePartitionSuffixFollowsTheSourceDevice) {
    NvmeDisk(4, "vol0abc");
    EXPECT_EQ(GetNVMEDeviceName("vol-0abc", "/dev/nvme0n1p1"), "/dev/nvme4n1p1");
    EXPECT_EQ(GetNVMEDeviceName("vol-0abc", "/dev/xvdf"), "/dev/nvme4n1");
    EXPECT_EQ(GetNVMEDeviceName("vol-0abc", "/dev/nvme0n1"), "/dev/nvme4n1");
    // Known to sysfs but without a device node: not present.
    NvmeDisk(5, "vol0def", false);
    EXPECT_EQ(GetNVMEDeviceName("vol-0def", "/dev/xvdf"), "");
    EXPECT_NE(debugLog_.find("ZrNVMEDiskDevice::convertAWSVoltoNVME failed"), std::string::npos);
}

TEST(SourceDeviceName, SplitsRegionAndDevice) {
    struct Case {
        std::string source, region, device;
    };
    for (const Case& c : {Case{"/us-east-1/vol-0abc", "us-east-1", "vol-0abc"},
                          Case{"/eu-west-1/mydb", "eu-west-1", "mydb"}}) {
        RecordingSnapInfo record;
        record.sourceDevice = c.source;
        std::string device, region;
        ASSERT_TRUE(GetSourceDeviceNameAndRegion(&record, device, region, "op").Success());
        EXPECT_EQ(region, c.region);
        EXPECT_EQ(device, c.device);
        EXPECT_TRUE(record.Logged("Retrieved Source Device as [" + c.source + "]"));
    }
    RecordingSnapInfo none;
    std::string device, region;
    CNuError err = GetSourceDeviceNameAndRegion(&none, device, region, "op");
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.Message(), "Unable to get source device name");
    ASSERT_EQ(none.errors.size(), 1u);
    EXPECT_EQ(none.errors[0].code, ZRSO::SNAP_ERR_SOURCE_DEVICE);
}

TEST_F(FakeDeviceTree, LocalDeviceResolvesToItsAttachedVolume) {
    NvmeDisk(1, "vol0ddd");
    const DeviceVolumeId attached = {{"/dev/sda1", "vol-root"},
                                     {"/dev/sdf", "vol-f"},
                                     {"/dev/sdg1", "vol-g"},
                                     {"/dev/sdh", "vol-0ddd"}};
    struct Case {
        const char* local;
        AttachedVolumeMatch match;
        const char* volume;
        const char* attach;
    };
    for (const Case& c : {
             Case{"/dev/xvdf1", AttachedVolumeMatch::CONTAINED, "vol-f", "/dev/sdf"},
             Case{"/dev/xvda", AttachedVolumeMatch::PREFIX, "vol-root", "/dev/sda1"},
             Case{"/dev/xvdg", AttachedVolumeMatch::PREFIX, "vol-g", "/dev/sdg1"},
             Case{"/dev/nvme1n1", AttachedVolumeMatch::NVME, "vol-0ddd", "/dev/sdh"},
         }) {
        SCOPED_TRACE(c.local);
        RecordingSnapInfo log;
        AttachedVolume found;
        ASSERT_TRUE(ResolveAttachedVolume(c.local, attached, found, &log, "t").Success());
        EXPECT_EQ(found.match, c.match);
        EXPECT_EQ(found.volumeId, c.volume);
        EXPECT_EQ(found.attachDevice, c.attach);
    }

    RecordingSnapInfo log;
    AttachedVolume found;
    CNuError err = ResolveAttachedVolume("/dev/xvdq", attached, found, &log, "t");
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.Message(), "Failed to get device info for [/dev/xvdq]");
    EXPECT_EQ(found.sdDevice, "/dev/sdq");
    err = ResolveAttachedVolume("xvdq", attached, found, &log, "t");
    EXPECT_EQ(err.Message(), "Failed to get sd device name for [xvdq]");

    // An NVMe disk not in the map is attached under its local name.
    NvmeDisk(2, "vol0eee");
    ASSERT_TRUE(ResolveAttachedVolume("/dev/nvme2n1", attached, found, &log, "t").Success());
    EXPECT_EQ(found.attachDevice, "/dev/nvme2n1");
    EXPECT_TRUE(log.Logged("NVME Source device[/dev/nvme2n1] volume id [vol-0eee]."));
}

}  // namespace
