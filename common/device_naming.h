#pragma once
// Device names on the proxy instance: attachment (sd) names, Xen (xvd) names, NVMe disks and
// the EBS volumes behind them, the choice of a free attachment name, the split of the host's
// source-device string, and the rule that resolves a local device to its attached volume.
// Stateless; converter failures go to the debug log and give an empty string.

#include <string>

#include "common/records.h"
#include "host/nu_error.h"
#include "host/snap_info.h"

namespace AmazonCommonUtils {

// "/dev/xvdf" -> "/dev/sdf" (the attachment name EC2 reports), or empty.
std::string GetEBSDeviceName(const std::string& xvdDevice);
// "/dev/sdf" -> "xvdf" (callers add "/dev/"), or empty.
std::string GetXenDeviceName(const std::string& sdDevice);
// The sd form of the highest /dev/xvd letter from z down to b that has no local node and is
// not attached to the instance; empty when none is left.
std::string GetFreeEBSDevice(const DeviceVolumeId& inUse);
// "/dev/nvme1n1" -> "vol-0123...", or empty.
std::string GetNvmeToAWSVolumeName(const std::string& nvmeDevice);
// The local NVMe disk of `volumeId`, with the partition suffix of `sourceDevice` when that
// names an NVMe partition ("/dev/nvme0n1p1" -> "p1"); empty when the disk is not present.
std::string GetNVMEDeviceName(const std::string& volumeId, const std::string& sourceDevice);
// Reads the record's "/region/device" source string; 62001 into the record when it has none.
CNuError GetSourceDeviceNameAndRegion(ZRSO::SnapInfo* device, std::string& deviceName,
                                      std::string& region, const std::string& operation);

// How a local device was matched to an attached volume.
enum class AttachedVolumeMatch {
    NONE = 0,
    EXACT = 1,      // the attachment name is the device's, in the sd or the xvd spelling
    PARTITION = 2,  // the device is a partition of the attached disk ("/dev/xvdf1" of "/dev/sdf")
    DISK = 3,       // the attachment names a partition of the device ("/dev/xvda" of "/dev/sda1")
    NVME = 4,       // the volume id read from the NVMe disk
};

struct AttachedVolume {
    std::string sdDevice;  // the local path's sd form
    std::string volumeId;
    std::string attachDevice;  // the attachment name (for NVMe: the local path or its map key)
    AttachedVolumeMatch match = AttachedVolumeMatch::NONE;
};

struct AttachedVolumeOptions {
    // Log line of an exact or partition match (local path, attachment name, volume), e.g.
    // "Source device[%s] name [%s] volume id [%s].". Null: not logged.
    const char* firstTryFormat = nullptr;
};

// Resolves `localPath` to the volume attached to the proxy under `attached` (the in-use map of
// DiscoverVolumes), by whole names only: the same name in either spelling, the disk of a
// partition, the one partition-named attachment of a disk, then the NVMe identity of the disk.
// A name never matches another that merely begins with it ("/dev/xvdba" is not "/dev/sdb"),
// and two candidates of one kind are not guessed between. Errors: "Failed to get sd device
// name for [%s]" (no sd form; `out.sdDevice` empty) and "Failed to get device info for [%s]"
// (nothing, or nothing unique, matched). Progress is logged through `logger` (level 1) under
// `tag` when a logger is given.
CNuError ResolveAttachedVolume(const std::string& localPath, const DeviceVolumeId& attached,
                               AttachedVolume& out, ZRSO::SnapInfo* logger, const std::string& tag,
                               const AttachedVolumeOptions& options = AttachedVolumeOptions());

}  // namespace AmazonCommonUtils
