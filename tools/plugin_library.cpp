/*
 * Opens the plug-in with dlopen and, before handing it out, checks that it exports the version and
 * support functions and every device operation in the operations table. Only the first two are
 * kept as pointers, while Operation looks a device export up again on each call. The destructor
 * closes the handle, so no pointer taken from it may be used afterwards.
 */
#include "tools/plugin_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "tools/operations.h"

namespace zrsohost {
namespace {

constexpr const char* kPluginFile = "libZRSOSnapAmazon.so";

}  // namespace

// RTLD_NOW makes unresolved symbols fail the load at once. `lib` owns the handle before any
// lookup, so every early return closes it. `error` must come in empty: resolve records only the
// first missing export, and any text already in `error` makes Load return null.
std::unique_ptr<PluginLibrary> PluginLibrary::Load(const std::string& path, std::string& error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = "cannot load the plug-in " + path + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    std::unique_ptr<PluginLibrary> lib(new PluginLibrary(handle));
    auto resolve = [&](const char* name) -> void* {
        void* symbol = dlsym(handle, name);
        if (!symbol && error.empty()) error = "the plug-in " + path + " does not export " + name;
        return symbol;
    };
    lib->version_ = reinterpret_cast<zrso_version_fn>(resolve("zrso_version"));
    lib->isSupported_ = reinterpret_cast<zrso_isSupported_fn>(resolve("zrso_isSupported"));
    for (const auto& op : Operations()) {
        if (op.kind == OperationKind::Devices) resolve(op.exportName);
    }
    if (!error.empty()) return nullptr;
    return lib;
}

PluginLibrary::~PluginLibrary() {
    dlclose(handle_);
}

zrso_operation_fn PluginLibrary::Operation(const std::string& name) const {
    return reinterpret_cast<zrso_operation_fn>(dlsym(handle_, name.c_str()));
}

std::string DefaultPluginPath() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return kPluginFile;
    std::string dir(self, static_cast<size_t>(n));
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    return dir + "/" + kPluginFile;
}

}  // namespace zrsohost
