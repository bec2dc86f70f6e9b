#include "common/device_naming.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "common/device_utils.h"
#include "host/disk_devices.h"
#include "host/ev_debug.h"
#include "host/snap_constants.h"

namespace AmazonCommonUtils {

namespace {

constexpr const char* kXvdPathPrefix = "/dev/xvd";
constexpr const char* kNvmePathPrefix = "/dev/nvme";
constexpr const char* kNvmePartitionMarker = "n1p";
constexpr const char* kVolumePrefix = "vol";
constexpr int kProgressLevel = 1;

// The converter's result, or empty after logging "<converter> failed[Error - <text>]".
std::string Converted(std::string result, const CNuError& err, const char* converter,
                      const char* function) {
    if (!result.empty()) return result;
    std::string message = std::string(converter) + " failed";
    if (!err.Message().empty()) message += "Error - " + err.Message();
    EvDebug::DebugLvl(function, 2, "%s", message.c_str());
    return std::string();
}

}  // namespace

std::string GetEBSDeviceName(const std::string& xvdDevice) {
    CNuError err;
    std::string sd = ZrVDDiskDevice::convertXVDtoSD(xvdDevice, &err);
    return Converted(sd, err, "ZrVDDiskDevice::convertXVDtoSD", "::GetEBSDeviceName");
}

std::string GetXenDeviceName(const std::string& sdDevice) {
    CNuError err;
    std::string xvd = ZrVDDiskDevice::convertSDtoXVD(sdDevice, &err);
    return Converted(xvd, err, "ZrVDDiskDevice::convertSDtoXVD", "::GetXenDeviceName");
}

std::string GetFreeEBSDevice(const DeviceVolumeId& inUse) {
    // "a" is never offered: it is the root disk's letter on every EC2 image.
    for (char letter = 'z'; letter >= 'b'; --letter) {
        const std::string candidate = std::string(kXvdPathPrefix) + letter;
        struct stat info {};
        if (stat(ZrDiskDeviceRoot::Resolve(candidate).c_str(), &info) == 0) continue;
        const int error = errno;
        EvDebug::DebugLvl("::GetFreeEBSDevice", 2, "Stat failed on [%s].Errno [%d]",
                          candidate.c_str(), error);
        // Only a node that surely does not exist is free; any other failure proves nothing.
        if (error != ENOENT) continue;
        CNuError err;
        std::string sd = ZrVDDiskDevice::convertXVDtoSD(candidate, &err);
        if (sd.empty()) {
            if (!err.Message().empty()) {
                EvDebug::DebugLvl("::GetFreeEBSDevice", 2, "GetFreeEBSDevice failed. %s",
                                  err.Message().c_str());
            }
            continue;
        }
        // EC2 reports an attachment under the name it was attached with, sd or xvd form;
        // both name the same slot.
        if (inUse.count(sd) || inUse.count(candidate)) continue;
        return sd;
    }
    return std::string();
}

std::string GetNvmeToAWSVolumeName(const std::string& nvmeDevice) {
    CNuError err;
    std::string volume =
        Converted(ZrNVMEDiskDevice::convertNVMEtoAWSVol(nvmeDevice, &err), err,
                  "ZrNVMEDiskDevice::convertNVMEtoAWSVol", "::GetNvmeToAWSVolumeName");
    if (volume.find(kVolumePrefix) == 0) volume.insert(3, "-");
    return volume;
}

std::string GetNVMEDeviceName(const std::string& volumeId, const std::string& sourceDevice) {
    std::string bare = volumeId;
    bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
    CNuError err;
    std::string disk = Converted(ZrNVMEDiskDevice::convertAWSVoltoNVME(bare, &err), err,
                                 "ZrNVMEDiskDevice::convertAWSVoltoNVME", "::GetNVMEDeviceName");
    if (disk.empty()) return disk;
    if (sourceDevice.find(kNvmePathPrefix) != std::string::npos &&
        sourceDevice.find(kNvmePartitionMarker) != std::string::npos) {
        // The partition suffix starts at the first "p" after "/dev/nvme".
        disk += sourceDevice.substr(sourceDevice.find('p', sourceDevice.find(kNvmePathPrefix)));
    }
    return disk;
}

CNuError GetSourceDeviceNameAndRegion(ZRSO::SnapInfo* device, std::string& deviceName,
                                      std::string& region, const std::string& operation) {
    std::string source;
    if (device == nullptr || !device->GetSourceDeviceString(source) || source.empty()) {
        const char* message = "Unable to get source device name";
        SetError(device, ZRSO::SNAP_ERR_SOURCE_DEVICE, operation.c_str(), message);
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", message);
    }
    device->Log(kProgressLevel, operation.c_str(), "Retrieved Source Device as [%s]",
                source.c_str());
    SplitSourceDeviceName(source, region, deviceName);
    return CNuError();
}

namespace {

// The sd spelling of an attachment or local name, "/dev/" included: "/dev/xvdba", "xvdba" and
// "/dev/sdba" are all "/dev/sdba"; the partition number stays. Other names (NVMe disks) are
// returned as given.
std::string SdSpelling(const std::string& name) {
    const std::string dev = "/dev/";
    std::string bare = name.compare(0, dev.size(), dev) == 0 ? name.substr(dev.size()) : name;
    if (bare.compare(0, 3, "xvd") == 0) bare = "sd" + bare.substr(3);
    if (bare.compare(0, 2, "sd") != 0 || bare.size() < 3 ||
        !std::islower(static_cast<unsigned char>(bare[2]))) {
        return name;
    }
    return dev + bare;
}

// "/dev/sdf12" -> "/dev/sdf"; a name without a partition number comes back unchanged.
std::string WithoutPartition(const std::string& name) {
    size_t end = name.size();
    while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
    return name.substr(0, end);
}

bool IsDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

CNuError ResolveAttachedVolume(const std::string& localPath, const DeviceVolumeId& attached,
                               AttachedVolume& out, ZRSO::SnapInfo* logger, const std::string& tag,
                               const AttachedVolumeOptions& options) {
    out = AttachedVolume();
    out.sdDevice = GetEBSDeviceName(localPath);
    if (out.sdDevice.empty()) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to get sd device name for [%s]",
                                       localPath.c_str());
    }
    if (logger) logger->Log(kProgressLevel, tag.c_str(), "SD device [%s]", out.sdDevice.c_str());

    // Whole names only: "/dev/sdb" is no part of "/dev/sdba", nor "/dev/xvda" of "/dev/xvdaa".
    // A name matches in either spelling; a partition of an attached disk ("/dev/xvdf1" of
    // "/dev/sdf") is that disk; a disk whose attachment names a partition ("/dev/xvda" of the
    // root's "/dev/sda1") is that attachment when only one does. Two candidates of one kind are
    // never guessed between.
    const std::string wanted = SdSpelling(out.sdDevice);
    const std::string disk = WithoutPartition(wanted);
    std::vector<const std::pair<const std::string, std::string>*> exact, whole, part;
    if (wanted.compare(0, 7, "/dev/sd") == 0) {
        for (const auto& entry : attached) {
            const std::string name = SdSpelling(entry.first);
            if (name == wanted) {
                exact.push_back(&entry);
            } else if (disk != wanted && name == disk) {
                whole.push_back(&entry);
            } else if (disk == wanted && name.compare(0, wanted.size(), wanted) == 0 &&
                       IsDigits(name.substr(wanted.size()))) {
                part.push_back(&entry);
            }
        }
    }
    auto take = [&](const std::pair<const std::string, std::string>& entry,
                    AttachedVolumeMatch match) {
        out.attachDevice = entry.first;
        out.volumeId = entry.second;
        out.match = match;
    };
    for (const auto* candidates : {&exact, &whole}) {
        if (candidates->size() != 1) continue;
        const auto& entry = *candidates->front();
        take(entry,
             candidates == &exact ? AttachedVolumeMatch::EXACT : AttachedVolumeMatch::PARTITION);
        if (logger && options.firstTryFormat) {
            logger->Log(kProgressLevel, tag.c_str(), options.firstTryFormat, localPath.c_str(),
                        entry.first.c_str(), entry.second.c_str());
        }
        return CNuError();
    }
    if (exact.empty() && whole.empty() && part.size() == 1) {
        const auto& entry = *part.front();
        take(entry, AttachedVolumeMatch::DISK);
        if (logger) {
            logger->Log(kProgressLevel, tag.c_str(),
                        "Second Try!!! Source device[%s] name [%s] volume id [%s].",
                        localPath.c_str(), entry.first.c_str(), entry.second.c_str());
        }
        return CNuError();
    }
    if (exact.size() > 1 || whole.size() > 1 || part.size() > 1) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to get device info for [%s]",
                                       localPath.c_str());
    }

    std::string volume = GetNvmeToAWSVolumeName(localPath);
    if (volume.empty()) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to get device info for [%s]",
                                       localPath.c_str());
    }
    if (logger) {
        logger->Log(kProgressLevel, tag.c_str(), "NVME Source device[%s] volume id [%s].",
                    localPath.c_str(), volume.c_str());
    }
    out.volumeId = volume;
    out.attachDevice = localPath;
    out.match = AttachedVolumeMatch::NVME;
    // The attachment name EC2 knows for this volume, when it is in the map.
    for (const auto& entry : attached) {
        if (entry.second == volume) out.attachDevice = entry.first;
    }
    return CNuError();
}

}  // namespace AmazonCommonUtils
