#include "api/request_log.h"

#include <cstdarg>

#include "api/log_redaction.h"
#include "host/ev_debug.h"
#include "host/fx_string.h"

void RequestLog::Logf(const char* function, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    Log(function, level, text);
}

void RequestLog::Debugf(const char* function, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    Debug(function, level, text);
}

void DebugOnlyRequestLog::Debug(const char* function, int level, const std::string& text) {
    EvDebug::DebugLvl(function, level, "%s", AmazonLogRedaction::Redact(text).c_str());
}
