#include "tools/host_setup.h"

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
        ZRGlobalParam::Set(kClientIdParam, std::to_string(*job.host.proxyClientId));
    }
    for (const auto& key : job.host.httpProxy) {
        settings.Set(kProxySettingsSection, key.first, key.second);
    }
}

}  // namespace zrsohost
