#pragma once
// printf-style formatting into std::string.

#include <cstdarg>
#include <string>

#include "host/export.h"

namespace FXString {
ZRSO_HOST_API std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
ZRSO_HOST_API std::string FormatV(const char* format, va_list args);
}  // namespace FXString
