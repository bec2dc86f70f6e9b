/*
 * Pushes a parsed job into the process-wide host state and reports settings keys that nothing
 * reads. ConfigureHost must run before the plug-in is called. It writes the settings sections,
 * global parameters, region map and cross-account entities, then the HTTP proxy record.
 */
#include "tools/host_setup.h"

#include "common/array_settings.h"
#include "host/copy_region_map.h"
#include "host/cross_account_entities.h"
#include "host/platform_info.h"

namespace zrsohost {
namespace {

// Where the host's client lookup and proxy settings service read their answers.
constexpr const char* kClientIdParam = "CLIENT_ID";
constexpr const char* kProxySettingsSection = "HTTPProxySettings";

}  // namespace

void ConfigureHost(const Job& job) {
    ZRPlatformInfo& settings = ZRPlatformInfo::Instance();
    for (const auto& section : job.settings) {
        for (const auto& key : section.second) settings.Set(section.first, key.first, key.second);
    }
    for (const auto& p : job.host.globalParams) ZRGlobalParam::Set(p.first, p.second);
    ArMgrClientAPI::SetCopyAppRegionMap(job.host.copyRegionMap);
    HostEntities::Set(job.host.subclients, job.host.clients);
    // The proxy settings service answers for this machine's client from its own section.
    if (job.host.proxyClientId) {
        // Set after the job's global parameters, so when both give CLIENT_ID, this value is
        // written last.
        ZRGlobalParam::Set(kClientIdParam, std::to_string(*job.host.proxyClientId));
    }
    for (const auto& key : job.host.httpProxy) {
        settings.Set(kProxySettingsSection, key.first, key.second);
    }
}

std::vector<std::string> UnreadSettings(const Job& job) {
    std::vector<std::string> warnings;
    for (const auto& [section, keys] : job.settings) {
        for (const auto& entry : keys) {
            const std::string& key = entry.first;
            bool read = false;
            std::string readFrom;
            // A key counts as read only when both its name and its section match a known setting.
            // readFrom keeps the section of the last known entry with that name. So a MediaAgent
            // key known only under VirtualServer warns that the plug-in reads it from
            // "VirtualServer".
            for (const auto& known : AmazonCommonUtils::KnownSettings()) {
                if (key != known.key) continue;
                if (section == known.section) read = true;
                readFrom = known.section;
            }
            if (read) continue;
            std::string warning = "settings." + section + "." + key + " is read by nothing";
            if (!readFrom.empty()) warning += ": the plug-in reads it from \"" + readFrom + "\"";
            warnings.push_back(warning);
        }
    }
    return warnings;
}

}  // namespace zrsohost
