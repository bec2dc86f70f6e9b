#pragma once
// Stand-ins for the host's client lookup and its HTTP proxy settings service.
//
// Standalone, the client id of this machine is the global parameter "CLIENT_ID" (no id: the
// lookup fails), and the proxy settings service answers from the settings store section
// "HTTPProxySettings" (keys host, port, enabled, useAuthentication, user, password,
// exclusionList; a key "error" makes the service fail with its text). Tests may replace both
// in-process. Thread-safe.

#include <functional>
#include <string>

#include "host/export.h"

// What the proxy settings service holds for one client.
struct HTTPProxySettingsRecord {
    bool hasProxyHost = false;  // the record carries a proxy host
    bool enabled = false;
    std::string host;
    int port = 0;
    bool useAuthentication = false;
    std::string user;
    std::string passwordStored;  // encrypted, see ZRPassword
    std::string exclusionList;   // comma-separated hosts that bypass the proxy
};

namespace ZRClient {
using Lookup = std::function<bool(const std::string& machineName, unsigned long& clientId)>;
// The host name of the physical machine the plug-in runs on.
ZRSO_HOST_API std::string PhysicalMachineName();
// False when the machine has no client entity.
ZRSO_HOST_API bool LookupClientId(const std::string& machineName, unsigned long& clientId);
// Replaces the lookup; an empty one restores the default. Returns the previous one.
ZRSO_HOST_API Lookup SetLookupForTesting(Lookup lookup);
}  // namespace ZRClient

namespace HTTPProxySettingsHelper {
using Service = std::function<bool(unsigned long clientId, HTTPProxySettingsRecord& settings,
                                   std::string& errorText)>;
// False (with `errorText`) when the settings cannot be read.
ZRSO_HOST_API bool GetHTTPProxySettings(unsigned long clientId, HTTPProxySettingsRecord& settings,
                                        std::string& errorText);
// Replaces the service; an empty one restores the default. Returns the previous one.
ZRSO_HOST_API Service SetServiceForTesting(Service service);
}  // namespace HTTPProxySettingsHelper
