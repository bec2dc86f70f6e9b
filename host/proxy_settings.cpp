/*
 * Provides the client-id lookup and the HTTP proxy settings service, each a replaceable
 * std::function held in a function-local static under one shared mutex. Callers copy the installed
 * function under the lock and call it unlocked, falling back to a default when it is empty. The
 * defaults read the CLIENT_ID global parameter and the HTTPProxySettings section of
 * ZRPlatformInfo.
 */
#include "host/proxy_settings.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "host/platform_info.h"

namespace {

constexpr const char* kClientIdParam = "CLIENT_ID";
constexpr const char* kProxySection = "HTTPProxySettings";

std::mutex& Lock() {
    static std::mutex m;
    return m;
}
ZRClient::Lookup& InstalledLookup() {
    static ZRClient::Lookup lookup;
    return lookup;
}
HTTPProxySettingsHelper::Service& InstalledService() {
    static HTTPProxySettingsHelper::Service service;
    return service;
}

bool DefaultLookup(const std::string&, unsigned long& clientId) {
    int id = 0;
    // Only a positive integer counts as an id, so 0 or a negative value fails the lookup just as a
    // missing one does.
    if (!ZRGlobalParam::GetInt(kClientIdParam, id) || id <= 0) return false;
    clientId = static_cast<unsigned long>(id);
    return true;
}

// Only the exact texts "1" and "true" turn a flag on; "TRUE" or "yes" leave it off.
bool Flag(const std::string& key) {
    std::string value;
    return ZRPlatformInfo::Instance().getString(kProxySection, key, value) &&
           (value == "1" || value == "true");
}

bool DefaultService(unsigned long, HTTPProxySettingsRecord& settings, std::string& errorText) {
    ZRPlatformInfo& store = ZRPlatformInfo::Instance();
    // A stored "error" key makes the service fail with that text before any setting is read; the
    // client id is never used.
    if (store.getString(kProxySection, "error", errorText)) return false;
    // The record is reset so that fields missing from the store get their defaults instead of
    // keeping the caller's earlier contents.
    settings = HTTPProxySettingsRecord();
    settings.hasProxyHost = store.getString(kProxySection, "host", settings.host);
    settings.enabled = Flag("enabled");
    std::string port;
    // atoi turns a non-numeric port into 0.
    if (store.getString(kProxySection, "port", port)) settings.port = std::atoi(port.c_str());
    settings.useAuthentication = Flag("useAuthentication");
    store.getString(kProxySection, "user", settings.user);
    store.getString(kProxySection, "password", settings.passwordStored);
    store.getString(kProxySection, "exclusionList", settings.exclusionList);
    return true;
}

}  // namespace

namespace ZRClient {

std::string PhysicalMachineName() {
    char name[256] = {0};
    // The buffer starts zeroed and gethostname is given one byte less than its size, so the last
    // byte stays NUL; on failure the name is empty.
    if (gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
}

bool LookupClientId(const std::string& machineName, unsigned long& clientId) {
    Lookup lookup;
    {
        std::lock_guard<std::mutex> guard(Lock());
        lookup = InstalledLookup();
    }
    return lookup ? lookup(machineName, clientId) : DefaultLookup(machineName, clientId);
}

Lookup SetLookupForTesting(Lookup lookup) {
    std::lock_guard<std::mutex> guard(Lock());
    Lookup previous = std::move(InstalledLookup());
    InstalledLookup() = std::move(lookup);
    return previous;
}

}  // namespace ZRClient

namespace HTTPProxySettingsHelper {

bool GetHTTPProxySettings(unsigned long clientId, HTTPProxySettingsRecord& settings,
                          std::string& errorText) {
    Service service;
    {
        std::lock_guard<std::mutex> guard(Lock());
        service = InstalledService();
    }
    return service ? service(clientId, settings, errorText)
                   : DefaultService(clientId, settings, errorText);
}

Service SetServiceForTesting(Service service) {
    std::lock_guard<std::mutex> guard(Lock());
    Service previous = std::move(InstalledService());
    InstalledService() = std::move(service);
    return previous;
}

}  // namespace HTTPProxySettingsHelper
