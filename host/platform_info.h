#pragma once
// The host's settings store ("registry") and global parameters.
//
// Values come from a plain settings file whose path ZRSO_SETTINGS_FILE names, read on first
// use, in INI form:
//     [MediaAgent]               text values
//     sAmazonRequestPollTimeInSec=5
//     [~MediaAgent]              integer values
//     nAmazonParallelVolMap=4
//     [VirtualServer]            lists, items separated by ";"
//     bInduceFailureForInstances=describe:i-0abc
//     [GlobalParam]              the framework's global parameters
//     SENDLOGS_USE_HTTP_PROXY=1
// Values set in-process (tests, the command-line host) take precedence over the file.
// Thread-safe.

#include <string>
#include <vector>

#include "host/export.h"

class ZRSO_HOST_API ZRPlatformInfo {
public:
    static ZRPlatformInfo& Instance();

    bool getString(const std::string& section, const std::string& key, std::string& value);
    // False when the key is missing or its value is not a whole decimal integer.
    bool getRegInt(const std::string& section, const std::string& key, int& value);
    // The value split at ";" (empty items dropped); false when the key is missing.
    bool getStringList(const std::string& section, const std::string& key,
                       std::vector<std::string>& values);

    void Set(const std::string& section, const std::string& key, const std::string& value);
    void Remove(const std::string& section, const std::string& key);
    // Forgets every in-process value and re-reads the settings file on next use.
    void Reset();
};

// The framework's global parameters (proxy switches and credentials, among others).
namespace ZRGlobalParam {
constexpr const char* SECTION = "GlobalParam";
ZRSO_HOST_API bool Get(const std::string& name, std::string& value);
ZRSO_HOST_API bool GetInt(const std::string& name, int& value);
ZRSO_HOST_API void Set(const std::string& name, const std::string& value);
}  // namespace ZRGlobalParam
