// What is attached to an instance: the proxy's own volumes (asked from inside it), the next
// free device name of an instance, and an instance's root volume.
#include <cctype>
#include <utility>
#include <vector>

#include "api/imds_client.h"
#include "common/ebs_device_names.h"
#include "ebs/amazon_api_ebs.h"
#include "ebs/ebs_text_scan.h"

namespace {

using EbsTextScan::NextElementText;

using AmazonEngineDefines::AMAZON_OP_DISCOVER_VOLUMES;
using AmazonEngineDefines::AMAZON_OP_NONE;

// (device name, volume id) of every block device mapping of a DescribeInstances answer.
std::vector<std::pair<std::string, std::string>> AttachedVolumes(const std::string& xml) {
    std::vector<std::pair<std::string, std::string>> found;
    size_t at = 0;
    std::string device, volume;
    while (NextElementText(xml, "deviceName", at, device) &&
           NextElementText(xml, "volumeId", at, volume)) {
        found.emplace_back(device, volume);
    }
    return found;
}

// "/dev/xvdf1" -> "xvdf", "/dev/sda1" -> "sda": the disk's name without partition digit.
std::string DiskName(const std::string& device) {
    size_t slash = device.rfind('/');
    std::string name = slash == std::string::npos ? device : device.substr(slash + 1);
    bool hasDigit = false;
    for (unsigned char c : name) hasDigit = hasDigit || std::isdigit(c);
    if (hasDigit && !name.empty()) name.pop_back();
    return name;
}

}  // namespace

CNuError AmazonAPIEBS::DiscoverVolumes(ObjectRequestInfo& r, std::string& instanceId,
                                       DeviceVolumeId& volumes, std::string& zone,
                                       std::string& region) {
    const char* fn = __PRETTY_FUNCTION__;
    FillCurrentServiceTime(r);

    // The instance's identity does not change while it runs: read once per process.
    std::shared_ptr<ImdsClient> metadata = ImdsClient::Shared();
    const char* paths[] = {METADATA_PATH_INSTANCE_ID, METADATA_PATH_AVAILABILITY_ZONE};
    std::string answers[2];
    for (int i = 0; i < 2; ++i) {
        CNuError err = metadata->GetStatic(paths[i], answers[i]);
        LogLine(fn, 2, "url=[%s] response=[%s]", metadata->UrlFor(paths[i]).c_str(),
                answers[i].c_str());
        if (err.IsError()) return Logged(err, fn);
        if (answers[i].empty()) {
            return Logged(FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty REST response. [%d]", i), fn);
        }
    }
    instanceId = answers[0];
    zone = answers[1];
    region = zone.substr(0, zone.size() - 1);  // us-east-1a -> us-east-1
    r.instanceId = instanceId;
    r.sourceRegion = region;
    r.targetRegion = region;
    SetServiceRegion(region);

    std::string url;
    CNuError err = SendOnly(r, AMAZON_OP_DISCOVER_VOLUMES, AMAZON_OP_NONE, Send::RETRY, url);
    if (err.IsError()) return Logged(err, fn);
    for (const auto& attached : AttachedVolumes(r.response)) {
        volumes.insert(attached);
        LogLine(fn, 1, "Insert Device[%s] VolumeId[%s]", attached.first.c_str(),
                attached.second.c_str());
    }
    if (volumes.empty()) {
        return Logged(FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty device-VolumeId list"), fn);
    }
    return CNuError();
}

CNuError AmazonAPIEBS::DiscoverEmptyVolume(ObjectRequestInfo& r, std::string& device) {
    return DiscoverEmptyVolumeExcept(r, {}, device);
}

CNuError AmazonAPIEBS::DiscoverEmptyVolumeExcept(ObjectRequestInfo& r,
                                                 const std::set<std::string>& reserved,
                                                 std::string& device) {
    const char* fn = "AmazonAPIEBS::DiscoverEmptyVolume";
    std::string url;
    CNuError err = SendOnly(r, AMAZON_OP_DISCOVER_VOLUMES, AMAZON_OP_NONE, Send::RETRY, url);
    LogLine(fn, 2, "url=[%s] response=[%s]", url.c_str(), r.response.c_str());
    if (err.IsError()) return Logged(err, fn);
    if (r.response.empty()) {
        return Logged(
            FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty response during DiscoverEmptyVolume."), fn);
    }
    DeviceVolumeId used;
    std::vector<std::string> usedNames;
    for (const auto& attached : AttachedVolumes(r.response)) {
        std::string name = DiskName(attached.first);
        used.emplace(name, attached.second);
        usedNames.push_back(name);
        LogLine(fn, 1, "Used Device[%s] VolumeId[%s]", name.c_str(), attached.second.c_str());
    }
    if (used.empty()) {
        return Logged(FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty device-VolumeId list"), fn);
    }
    // The lowest documented name free under both spellings, not the greatest one plus one:
    // names freed below the greatest are used again, and the two-letter names count too.
    device = AmazonCommonUtils::FirstFreeDeviceName(usedNames, reserved);
    if (device.empty()) {
        return Logged(FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                              "No Free device on the target ec2 instance where "
                                              "the volume can be attached. Volume used [%s]",
                                              used.rbegin()->first.c_str()),
                      fn);
    }
    LogLine(fn, 1, "Target Device[%s]", device.c_str());
    return CNuError();
}

CNuError AmazonAPIEBS::FilterVolumes(ObjectRequestInfo& r, DeviceVolumeId& volumes) {
    const char* fn = __PRETTY_FUNCTION__;
    std::string url;
    CNuError err = SendOnly(r, AMAZON_OP_DISCOVER_VOLUMES, AMAZON_OP_NONE, Send::RETRY, url);
    LogLine(fn, 0, "url=[%s] response=[%s]", url.c_str(), r.response.c_str());
    if (err.IsError()) return Logged(err, fn);

    deviceVolumeMap.clear();
    volumes.clear();
    rootDeviceName.clear();
    size_t at = 0;
    NextElementText(r.response, "rootDeviceName", at, rootDeviceName);
    // An image registered with root /dev/sda1 may list its root mapping as /dev/sda.
    const bool sda1Root = rootDeviceName.find("/sda1") != std::string::npos;
    const std::string rootDisk = rootDeviceName.empty()
                                     ? std::string()
                                     : rootDeviceName.substr(0, rootDeviceName.size() - 1);
    for (const auto& attached : AttachedVolumes(r.response)) {
        deviceVolumeMap.insert(attached);
        if (attached.first == rootDeviceName || (sda1Root && attached.first == rootDisk)) {
            volumes.insert(attached);
        }
    }
    if (deviceVolumeMap.empty()) {
        return Logged(FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty device-VolumeId list"), fn);
    }
    if (volumes.empty()) {
        return Logged(
            FXErrorUtil::ErrorErrNo(FXLOC, -1, "Could not discover root device for instance [%s]",
                                    r.sourceInstanceId.c_str()),
            fn);
    }
    return CNuError();
}
