#pragma once
// The host's debug log, for code that has no device record to log through.
// Lines go to the file named by ZRSO_DEBUG_LOG (appended), or nowhere; tests and the
// command-line host may install a sink of their own. Thread-safe.

#include <functional>
#include <string>

#include "host/export.h"

namespace EvDebug {

using Sink = std::function<void(const char* function, int level, const std::string& text)>;

ZRSO_HOST_API void DebugLvl(const char* function, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Replaces the destination of every later line; an empty sink restores the default.
ZRSO_HOST_API void SetSink(Sink sink);

}  // namespace EvDebug
