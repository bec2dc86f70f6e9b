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
    CONTAINED = 1,  // an attachment name occurs inside the device name
    PREFIX = 2,     // an attachment name begins with the device name
    NVME = 3,       // the volume id read from the NVMe disk
};

struct AttachedVolume {
    std::string sdDevice;  // the local path's sd form
    std::string volumeId;
    std::string attachDevice;  // the attachment name (for NVMe: the local path or its map key)
    AttachedVolumeMatch match = AttachedVolumeMatch::NONE;
};

struct AttachedVolumeOptions {
    // The prepare and snapshot exports also match the attachment names against the local
    // path as the host gave it, not only against its sd form.
    bool matchLocalPath = false;
    // Log line of a first-try match (local path, attachment name, volume), e.g.
    // "Source device[%s] name [%s] volume id [%s].". Null: not logged.
    const char* firstTryFormat = nullptr;
};

// Resolves `localPath` to the volume attached to the proxy under `attached` (the in-use map of
// DiscoverVolumes): an attachment name inside its sd form, then one beginning with it, then
// the NVMe identity of the disk. Errors: "Failed to get sd device name for [%s]" (no sd form;
// `out.sdDevice` empty) and "Failed to get device info for [%s]" (no try matched). Progress is
// logged through `logger` (level 1) under `tag` when a logger is given.
CNuError ResolveAttachedVolume(const std::string& localPath, const DeviceVolumeId& attached,
                               AttachedVolume& out, ZRSO::SnapInfo* logger, const std::string& tag,
                               const AttachedVolumeOptions& options = AttachedVolumeOptions());

}  // namespace AmazonCommonUtils
