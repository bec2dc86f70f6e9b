#pragma once
// The plug-in as a host loads it: dlopen, then every export through a function pointer.

#include <memory>
#include <string>

#include "entry/zrso_exports.h"

namespace zrsohost {

class PluginLibrary {
  public:
    // Null with `error` set when the library cannot be loaded or lacks an export.
    static std::unique_ptr<PluginLibrary> Load(const std::string& path, std::string& error);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    zrso_version_fn Version() const { return version_; }
    zrso_isSupported_fn IsSupported() const { return isSupported_; }
    // The device operation exported as `name`; null when it is not one.
    zrso_operation_fn Operation(const std::string& name) const;

  private:
    explicit PluginLibrary(void* handle) : handle_(handle) {}

    void* handle_;
    zrso_version_fn version_ = nullptr;
    zrso_isSupported_fn isSupported_ = nullptr;
};

// The plug-in file beside the running program.
std::string DefaultPluginPath();

}  // namespace zrsohost
