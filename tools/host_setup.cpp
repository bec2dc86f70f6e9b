#include "tools/host_setup.h"

#include "host/copy_region_map.h"
#include "host/cross_account_entities.h"
#include "host/platform_info.h"

namespace zrsohost {

void ConfigureHost(const Job& job) {
    ZRPlatformInfo& settings = ZRPlatformInfo::Instance();
    for (const auto& section : job.settings) {
        for (const auto& key : section.second) settings.Set(section.first, key.first, key.second);
    }
    for (const auto& p : job.host.globalParams) ZRGlobalParam::Set(p.first, p.second);
    ArMgrClientAPI::SetCopyAppRegionMap(job.host.copyRegionMap);
    HostEntities::Set(job.host.subclients, job.host.clients);
    // TODO(lead): hand job.host.httpProxy to the HTTP proxy settings service once it exists
    // in host/; until then the section is read and checked but configures nothing.
}

}  // namespace zrsohost
