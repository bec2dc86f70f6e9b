// Device names on a fake proxy: a temporary /dev and /sys built per test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/device_naming.h"
#include "common/ebs_device_names.h"
#include "host/disk_devices.h"
#include "host/ev_debug.h"
#include "host/snap_constants.h"
#include "tests/support/recording_snap_info.h"

namespace fs = std::filesystem;
using namespace AmazonCommonUtils;

namespace {

// Each test gets an empty root with dev/disk/by-id and sys/class/nvme, set as the disk device root
// so lookups read it rather than the real /dev and /sys. Debug output is collected in debugLog_ so
// that failure messages can be checked.
class FakeDeviceTree : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zrso-devtree-XXXXXX";
        root_ = mkdtemp(pattern);
        fs::create_directories(root_ / "dev/disk/by-id");
        fs::create_directories(root_ / "sys/class/nvme");
        // The old root is kept and set again in TearDown, so later tests do not look inside a
        // deleted directory.
        previous_ = ZrDiskDeviceRoot::Set(root_.string());
        EvDebug::SetSink(
            [this](const char*, int, const std::string& text) { debugLog_ += text + "\n"; });
    }
    void TearDown() override {
        // The sink is cleared before the fixture goes, since its lambda captures this.
        EvDebug::SetSink(nullptr);
        ZrDiskDeviceRoot::Set(previous_);
        fs::remove_all(root_);
    }
    // An empty file is enough: the lookups here only test whether the node is present.
    void Node(const std::string& name) { std::ofstream(root_ / "dev" / name) << ""; }
    // An EBS NVMe controller with one namespace, as sysfs shows it.
    void NvmeDisk(int controller, const std::string& serial, bool devNode = true) {
        const std::string ctrl = "nvme" + std::to_string(controller);
        fs::create_directories(root_ / "sys/class/nvme" / ctrl / (ctrl + "n1"));
        // The serial is written without the hyphen of a volume id and padded with spaces and a
        // newline. The lookups must still return the "vol-" form.
        std::ofstream(root_ / "sys/class/nvme" / ctrl / "serial") << serial << "    \n";
        // Passing false gives a controller known to sysfs with no /dev node for its namespace.
        if (devNode) Node(ctrl + "n1");
    }
    fs::path root_;
    std::string previous_;
    std::string debugLog_;
};

TEST_F(FakeDeviceTree, XenAndAttachmentNamesMapLetterForLetter) {
    // The letters and any partition digit are kept, and two-letter slots work too.
    EXPECT_EQ(GetEBSDeviceName("/dev/xvdf"), "/dev/sdf");
    EXPECT_EQ(GetEBSDeviceName("/dev/xvdf1"), "/dev/sdf1");
    EXPECT_EQ(GetEBSDeviceName("/dev/xvdaa"), "/dev/sdaa");
    // Names without an xvd form are their own attachment names.
    EXPECT_EQ(GetEBSDeviceName("/dev/sdg"), "/dev/sdg");
    EXPECT_EQ(GetEBSDeviceName("/dev/nvme1n1"), "/dev/nvme1n1");
    // The Xen form comes back without "/dev/".
    EXPECT_EQ(GetXenDeviceName("/dev/sdf"), "xvdf");
    EXPECT_EQ(GetXenDeviceName("/dev/xvdh"), "xvdh");

    // In order: empty, no /dev/ prefix, no letter, a digit only, a by-id path, and a space. Each
    // gives an empty name.
    for (const char* bad : {"", "xvdf", "/dev/xvd", "/dev/xvd1", "/dev/disk/by-id/x", "/dev/x y"}) {
        EXPECT_EQ(GetEBSDeviceName(bad), "") << bad;
    }
    EXPECT_NE(debugLog_.find("ZrVDDiskDevice::convertXVDtoSD failedError - "), std::string::npos)
        << debugLog_;
    EXPECT_EQ(GetXenDeviceName("/dev/nvme0n1"), "");
    EXPECT_NE(debugLog_.find("ZrVDDiskDevice::convertSDtoXVD failed"), std::string::npos);
}

// Slots are taken from z downward. Nodes xvda and xvdb leave z free; adding node xvdz and an
// attachment at sdy gives sdx; an attachment reported as xvdx also excludes x, giving sdw.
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
    // Even character codes ('b' is 98) are marked attached and odd ones ('c' is 99) get a node, so
    // every letter from b to z is taken. The answer is empty, since 'a' is never offered.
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
    // A partition of the disk names the same volume, and the reverse lookup works from the
    // hyphen-less serial with no error object.
    EXPECT_EQ(GetNvmeToAWSVolumeName("/dev/nvme1n1"), "vol-0123456789abcdef0");
    EXPECT_EQ(GetNvmeToAWSVolumeName("/dev/nvme1n1p2"), "vol-0123456789abcdef0");
    EXPECT_EQ(ZrNVMEDiskDevice::convertAWSVoltoNVME("vol0123456789abcdef0", nullptr),
              "/dev/nvme1n1");

    // Instance-store disks are NVMe as well, but name no volume.
    NvmeDisk(2, "AWS1234567890ABCDEF");
    CNuError err;
    // Its serial does not name a volume, so the lookup gives an empty result and an error. A
    // controller that does not exist, or an xvd name, also gives an empty result.
    EXPECT_EQ(ZrNVMEDiskDevice::convertNVMEtoAWSVol("/dev/nvme2n1", &err), "");
    EXPECT_NE(err.Message().find("not an EBS volume"), std::string::npos);
    EXPECT_EQ(GetNvmeToAWSVolumeName("/dev/nvme7n1"), "");
    EXPECT_EQ(GetNvmeToAWSVolumeName("/dev/xvdf"), "");
}

TEST_F(FakeDeviceTree, ByIdLinksServeWhenSysfsIsSilent) {
    Node("nvme3n1");
    // There is no sysfs entry for controller 3. The link's name carries the volume id and resolves
    // to root/dev/nvme3n1, which serves the lookup in both directions.
    fs::create_symlink("../../nvme3n1",
                       root_ / "dev/disk/by-id/nvme-Amazon_Elastic_Block_Store_vol0abc");
    EXPECT_EQ(GetNvmeToAWSVolumeName("/dev/nvme3n1"), "vol-0abc");
    EXPECT_EQ(GetNVMEDeviceName("vol-0abc", "/dev/xvdf"), "/dev/nvme3n1");
}

TEST_F(FakeDeviceTree, NvmePartitionSuffixFollowsTheSourceDevice) {
    NvmeDisk(4, "vol0abc");
    // A p1 source gives the p1 partition of the target disk. A whole-disk source, NVMe or xvd,
    // gives the disk alone.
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
        // "op" is only the caller label, and each split is logged with the full source.
        ASSERT_TRUE(GetSourceDeviceNameAndRegion(&record, device, region, "op").Success());
        EXPECT_EQ(region, c.region);
        EXPECT_EQ(device, c.device);
        EXPECT_TRUE(record.Logged("Retrieved Source Device as [" + c.source + "]"));
    }
    // With no source device set, the call fails with one error record carrying the source-device
    // error code.
    RecordingSnapInfo none;
    std::string device, region;
    CNuError err = GetSourceDeviceNameAndRegion(&none, device, region, "op");
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.Message(), "Unable to get source device name");
    ASSERT_EQ(none.errors.size(), 1u);
    EXPECT_EQ(none.errors[0].code, ZRSO::SNAP_ERR_SOURCE_DEVICE);
}

// Every name the plug-in hands out, seen locally in its xvd spelling, resolves to its own
// volume on an instance that also holds the names it is a prefix of, or that are a prefix of
// it (sdb beside xvdba, the root xvda beside xvdaa, sdf beside sdf1 and xvdfa), in either
// spelling.
TEST_F(FakeDeviceTree, EveryHandedOutNameResolvesAgainstItsPrefixTwins) {
    // The slot is the text after "sd" or "xvd", and the device is always looked up as /dev/xvd
    // plus slot. The map holds the target beside the root xvda and twins that share a prefix with
    // it.
    for (const std::string& name : EbsDataVolumeNames()) {
        const bool sd = name.compare(0, 2, "sd") == 0;
        const std::string slot = sd ? name.substr(2) : name.substr(3);
        const std::string local = "/dev/xvd" + slot;
        DeviceVolumeId attached = {{"/dev/" + name, "vol-target"}, {"/dev/xvda", "vol-root"}};
        if (sd) {
            attached["/dev/sd" + slot + "1"] = "vol-partition-twin";
            attached["/dev/xvd" + slot + "a"] = "vol-longer-twin";
            attached["/dev/sd" + slot + "b"] = "vol-longer-twin-sd";
        } else {
            // The shorter name, in one spelling or the other.
            const std::string shorter = slot.substr(0, 1);
            // The shorter twin's spelling changes with the second letter's parity: slot "ba" ('a'
            // is 97) gives /dev/sdb, while "bb" (98) gives /dev/xvdb.
            attached[(slot[1] % 2 ? "/dev/sd" : "/dev/xvd") + shorter] = "vol-shorter-twin";
            attached["/dev/sd" + slot + "1"] = "vol-partition-twin";
        }
        SCOPED_TRACE(local + " attached as /dev/" + name);
        AttachedVolume found;
        // A null log is accepted. The twins must not be picked over the target.
        ASSERT_TRUE(ResolveAttachedVolume(local, attached, found, nullptr, "t").Success());
        EXPECT_EQ(found.volumeId, "vol-target");
        EXPECT_EQ(found.attachDevice, "/dev/" + name);
        EXPECT_EQ(found.match, AttachedVolumeMatch::EXACT);
    }
}

TEST_F(FakeDeviceTree, LocalDeviceResolvesToItsAttachedVolume) {
    // Controllers 1 and 11 share a prefix; their serials name volumes attached under sdh and sdn.
    NvmeDisk(1, "vol0ddd");
    NvmeDisk(11, "vol0e11e");
    const DeviceVolumeId attached = {
        {"/dev/sda1", "vol-root"}, {"/dev/sdaa", "vol-aa"}, {"/dev/sdf", "vol-f"},
        {"/dev/xvdfa", "vol-fa"},  {"/dev/sdg1", "vol-g"},  {"/dev/sdh", "vol-0ddd"},
        {"/dev/sdi", "vol-i"},     {"/dev/sdi1", "vol-i1"}, {"/dev/sdba", "vol-ba"},
        {"/dev/sdk1", "vol-k1"},   {"/dev/sdk2", "vol-k2"}, {"/dev/sdn", "vol-0e11e"}};
    struct Case {
        const char* local;
        AttachedVolumeMatch match;  // NONE: no volume may be chosen
        const char* volume;
        const char* attach;
    };
    // An exact name in either spelling wins. Next, a partition name falls back to its attached
    // disk (xvdf1 to sdf, PARTITION). Then a disk with a single partition-named attachment takes
    // that attachment (xvdg to sdg1, DISK). NVMe disks go through their sysfs serial.
    for (const Case& c : {
             Case{"/dev/xvdf", AttachedVolumeMatch::EXACT, "vol-f", "/dev/sdf"},
             Case{"/dev/sdf", AttachedVolumeMatch::EXACT, "vol-f", "/dev/sdf"},
             Case{"/dev/xvdfa", AttachedVolumeMatch::EXACT, "vol-fa", "/dev/xvdfa"},
             Case{"/dev/xvdaa", AttachedVolumeMatch::EXACT, "vol-aa", "/dev/sdaa"},
             Case{"/dev/xvdf1", AttachedVolumeMatch::PARTITION, "vol-f", "/dev/sdf"},
             Case{"/dev/xvdi", AttachedVolumeMatch::EXACT, "vol-i", "/dev/sdi"},
             Case{"/dev/xvdi1", AttachedVolumeMatch::EXACT, "vol-i1", "/dev/sdi1"},
             Case{"/dev/xvda", AttachedVolumeMatch::DISK, "vol-root", "/dev/sda1"},
             Case{"/dev/xvdg", AttachedVolumeMatch::DISK, "vol-g", "/dev/sdg1"},
             Case{"/dev/nvme1n1", AttachedVolumeMatch::NVME, "vol-0ddd", "/dev/sdh"},
             Case{"/dev/nvme11n1", AttachedVolumeMatch::NVME, "vol-0e11e", "/dev/sdn"},
             // Only a longer name is attached: nothing of this device's.
             Case{"/dev/xvdb", AttachedVolumeMatch::NONE, "", ""},
             // Two partition-named attachments: neither is guessed.
             Case{"/dev/xvdk", AttachedVolumeMatch::NONE, "", ""},
             Case{"/dev/xvdq", AttachedVolumeMatch::NONE, "", ""},
         }) {
        SCOPED_TRACE(c.local);
        RecordingSnapInfo log;
        AttachedVolume found;
        CNuError err = ResolveAttachedVolume(c.local, attached, found, &log, "t");
        if (c.match == AttachedVolumeMatch::NONE) {
            ASSERT_TRUE(err.IsError());
            // Every refused case fails with the same message and leaves no volume id.
            EXPECT_EQ(err.Message(),
                      std::string("Failed to get device info for [") + c.local + "]");
            EXPECT_EQ(found.volumeId, "");
            continue;
        }
        ASSERT_TRUE(err.Success()) << err.Message();
        EXPECT_EQ(found.match, c.match);
        EXPECT_EQ(found.volumeId, c.volume);
        EXPECT_EQ(found.attachDevice, c.attach);
    }

    RecordingSnapInfo log;
    AttachedVolume found;
    CNuError err = ResolveAttachedVolume("/dev/xvdq", attached, found, &log, "t");
    // Even on failure the sd spelling is filled in. A bare "xvdq" without /dev/ fails earlier,
    // with its own message.
    EXPECT_EQ(found.sdDevice, "/dev/sdq");
    err = ResolveAttachedVolume("xvdq", attached, found, &log, "t");
    EXPECT_EQ(err.Message(), "Failed to get sd device name for [xvdq]");

    // An NVMe disk not in the map is attached under its local name.
    NvmeDisk(2, "vol0eee");
    // An NVMe disk whose volume is missing from the map still resolves: its local name is used as
    // the attach device, and the volume id is logged.
    ASSERT_TRUE(ResolveAttachedVolume("/dev/nvme2n1", attached, found, &log, "t").Success());
    EXPECT_EQ(found.attachDevice, "/dev/nvme2n1");
    EXPECT_TRUE(log.Logged("NVME Source device[/dev/nvme2n1] volume id [vol-0eee]."));
}

}  // namespace
