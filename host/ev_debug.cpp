#include "host/ev_debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "host/fx_string.h"

namespace EvDebug {
namespace {

std::mutex& Lock() {
    static std::mutex m;
    return m;
}

Sink& CurrentSink() {
    static Sink sink;
    return sink;
}

void WriteToFile(const char* function, int level, const std::string& text) {
    const char* path = std::getenv("ZRSO_DEBUG_LOG");
    if (!path || !*path) return;
    FILE* f = std::fopen(path, "a");
    if (!f) return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::fprintf(f, "%s [%d] %s: %s\n", stamp, level, function ? function : "", text.c_str());
    std::fclose(f);
}

}  // namespace

void DebugLvl(const char* function, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(Lock());
    if (CurrentSink()) {
        CurrentSink()(function ? function : "", level, text);
    } else {
        WriteToFile(function, level, text);
    }
}

void SetSink(Sink sink) {
    std::lock_guard<std::mutex> guard(Lock());
    CurrentSink() = std::move(sink);
}

}  // namespace EvDebug
