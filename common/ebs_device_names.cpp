#include "common/ebs_device_names.h"

#include <cctype>

namespace AmazonCommonUtils {

namespace {

constexpr const char* kSdPrefix = "sd";
constexpr const char* kXvdPrefix = "xvd";

std::vector<std::string> AllNames() {
    std::vector<std::string> names;
    for (char c = 'f'; c <= 'z'; ++c) names.push_back(std::string(kSdPrefix) + c);
    for (char first = 'a'; first <= 'd'; ++first) {
        for (char second = 'a'; second <= 'z'; ++second) {
            names.push_back(std::string(kXvdPrefix) + first + second);
        }
    }
    return names;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

const std::vector<std::string>& EbsDataVolumeNames() {
    static const std::vector<std::string> names = AllNames();
    return names;
}

std::string DeviceSlot(const std::string& name) {
    const size_t slash = name.rfind('/');
    std::string disk = slash == std::string::npos ? name : name.substr(slash + 1);
    while (!disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back()))) disk.pop_back();
    std::string slot;
    if (StartsWith(disk, kXvdPrefix)) {
        slot = disk.substr(3);
    } else if (StartsWith(disk, kSdPrefix)) {
        slot = disk.substr(2);
    } else {
        return std::string();
    }
    for (unsigned char c : slot) {
        if (!std::islower(c)) return std::string();
    }
    return slot;
}

std::string FirstFreeDeviceName(const std::vector<std::string>& used,
                                const std::set<std::string>& reserved) {
    std::set<std::string> taken;
    for (const std::string& name : used) taken.insert(DeviceSlot(name));
    for (const std::string& name : reserved) taken.insert(DeviceSlot(name));
    for (const std::string& name : EbsDataVolumeNames()) {
        if (taken.count(DeviceSlot(name)) == 0) return name;
    }
    return std::string();
}

}  // namespace AmazonCommonUtils
