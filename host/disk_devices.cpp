#include "host/disk_devices.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

namespace fs = std::filesystem;

namespace {

constexpr const char* kDevPrefix = "/dev/";
constexpr const char* kXvdPrefix = "xvd";
constexpr const char* kSdPrefix = "sd";
constexpr const char* kVolumePrefix = "vol";
// The by-id link udev makes for an EBS NVMe disk: this prefix, then the serial.
constexpr const char* kEbsByIdPrefix = "nvme-Amazon_Elastic_Block_Store_";

std::mutex rootMutex;
std::string rootDir;  // empty: "/"

void Fail(CNuError* error, const FXCodeLocation& where, const char* format, const std::string& a,
          const std::string& b = std::string()) {
    if (error) *error = FXErrorUtil::ErrorErrNo(where, -1, format, a.c_str(), b.c_str());
}

// A kernel block device name: lower-case letters and digits only.
bool IsPlainDeviceName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::islower(c) || std::isdigit(c);
    });
}

// "xvd" or "sd" followed by at least one letter, then letters and digits.
bool HasLetterAfter(const std::string& name, size_t prefixLength) {
    return name.size() > prefixLength &&
           std::islower(static_cast<unsigned char>(name[prefixLength]));
}

std::string ReadFirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::string();
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    line.erase(line.begin(), std::find_if(line.begin(), line.end(), notSpace));
    line.erase(std::find_if(line.rbegin(), line.rend(), notSpace).base(), line.end());
    return line;
}

bool IsVolumeSerial(const std::string& serial) {
    if (serial.size() <= 3 || serial.compare(0, 3, kVolumePrefix) != 0) return false;
    return std::all_of(serial.begin() + 3, serial.end(),
                       [](unsigned char c) { return std::isxdigit(c); });
}

bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Names in `dir` (empty when it cannot be listed), sorted so lookups are deterministic.
std::vector<std::string> ListDir(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Basename of the target of the link `link` ("../../nvme1n1" -> "nvme1n1").
std::string LinkTargetName(const fs::path& link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

}  // namespace

namespace ZrDiskDeviceRoot {

std::string Get() {
    std::lock_guard<std::mutex> lock(rootMutex);
    return rootDir.empty() ? std::string("/") : rootDir;
}

std::string Set(const std::string& root) {
    std::lock_guard<std::mutex> lock(rootMutex);
    std::string previous = rootDir.empty() ? std::string("/") : rootDir;
    rootDir = root == "/" ? std::string() : root;
    return previous;
}

std::string Resolve(const std::string& path) {
    std::string root = Get();
    if (root == "/") return path;
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + (path.empty() || path[0] != '/' ? "/" : "") + path;
}

}  // namespace ZrDiskDeviceRoot

std::string ZrVDDiskDevice::convertXVDtoSD(const std::string& device, CNuError* error) {
    const std::string prefix = kDevPrefix;
    std::string name = device.compare(0, prefix.size(), prefix) == 0 ? device.substr(prefix.size())
                                                                     : std::string();
    if (!IsPlainDeviceName(name)) {
        Fail(error, FXLOC, "Not a block device path [%s]", device);
        return std::string();
    }
    if (name.compare(0, 3, kXvdPrefix) == 0) {
        if (!HasLetterAfter(name, 3)) {
            Fail(error, FXLOC, "Not a xvd device name [%s]", device);
            return std::string();
        }
        return prefix + kSdPrefix + name.substr(3);
    }
    // sd names and NVMe disks have no xvd form: the name is the attachment name already.
    return device;
}

std::string ZrVDDiskDevice::convertSDtoXVD(const std::string& device, CNuError* error) {
    const std::string prefix = kDevPrefix;
    std::string name =
        device.compare(0, prefix.size(), prefix) == 0 ? device.substr(prefix.size()) : device;
    if (IsPlainDeviceName(name)) {
        if (name.compare(0, 2, kSdPrefix) == 0 && HasLetterAfter(name, 2)) {
            return kXvdPrefix + name.substr(2);
        }
        if (name.compare(0, 3, kXvdPrefix) == 0 && HasLetterAfter(name, 3)) return name;
    }
    Fail(error, FXLOC, "Not a sd or xvd device name [%s]", device);
    return std::string();
}

std::string ZrNVMEDiskDevice::convertNVMEtoAWSVol(const std::string& device, CNuError* error) {
    static const std::regex nvmePath("^/dev/(nvme([0-9]+))n([0-9]+)(p[0-9]+)?$");
    std::smatch m;
    if (!std::regex_match(device, m, nvmePath)) {
        Fail(error, FXLOC, "Not a NVMe device path [%s]", device);
        return std::string();
    }
    const std::string controller = m[1].str();
    const std::string disk = controller + "n" + m[3].str();

    // sysfs: the namespace's controller, or the controller class entry.
    for (const std::string& file :
         {"/sys/block/" + disk + "/device/serial", "/sys/class/nvme/" + controller + "/serial"}) {
        std::string serial = ReadFirstLine(ZrDiskDeviceRoot::Resolve(file));
        if (serial.empty()) continue;
        if (IsVolumeSerial(serial)) return serial;
        // Instance-store disks are NVMe too, with a serial that names no volume.
        Fail(error, FXLOC, "NVMe device [%s] is not an EBS volume. Serial [%s]", device, serial);
        return std::string();
    }

    // udev's by-id links, when sysfs is not readable.
    const std::string byIdPrefix = kEbsByIdPrefix;
    const fs::path byId = ZrDiskDeviceRoot::Resolve("/dev/disk/by-id");
    for (const std::string& name : ListDir(byId)) {
        if (name.compare(0, byIdPrefix.size(), byIdPrefix) != 0) continue;
        std::string serial = name.substr(byIdPrefix.size());
        if (IsVolumeSerial(serial) && LinkTargetName(byId / name) == disk) return serial;
    }
    Fail(error, FXLOC, "No EBS volume id found for NVMe device [%s]", device);
    return std::string();
}

std::string ZrNVMEDiskDevice::convertAWSVoltoNVME(const std::string& volume, CNuError* error) {
    if (!IsVolumeSerial(volume)) {
        Fail(error, FXLOC, "Not an EBS volume id without dash [%s]", volume);
        return std::string();
    }
    static const std::regex controllerName("^nvme[0-9]+$");
    static const std::regex namespaceName("^nvme[0-9]+n[0-9]+$");
    const fs::path classDir = ZrDiskDeviceRoot::Resolve("/sys/class/nvme");
    for (const std::string& controller : ListDir(classDir)) {
        if (!std::regex_match(controller, controllerName)) continue;
        if (ReadFirstLine(classDir / controller / "serial") != volume) continue;
        // The controller's namespaces are entries of its directory; EBS exposes one.
        std::string disk = controller + "n1";
        for (const std::string& entry : ListDir(classDir / controller)) {
            if (std::regex_match(entry, namespaceName) &&
                entry.compare(0, controller.size() + 1, controller + "n") == 0) {
                disk = entry;
                break;
            }
        }
        if (Exists(ZrDiskDeviceRoot::Resolve(kDevPrefix + disk))) return kDevPrefix + disk;
    }

    const fs::path link = fs::path(ZrDiskDeviceRoot::Resolve("/dev/disk/by-id")) /
                          (std::string(kEbsByIdPrefix) + volume);
    std::string disk = LinkTargetName(link);
    if (!disk.empty() && Exists(ZrDiskDeviceRoot::Resolve(kDevPrefix + disk))) {
        return kDevPrefix + disk;
    }
    Fail(error, FXLOC, "No NVMe disk found for volume [%s]", volume);
    return std::string();
}
