#include "host/nu_error.h"

#include <cstdarg>

#include "host/fx_string.h"

CNuError::CNuError(const FXCodeLocation& where, int code, std::string message)
    : error_(true), code_(code), message_(std::move(message)), locations_{where} {}

std::string CNuError::AsString() const {
    std::string text = message_;
    for (const auto& more : pushed_) {
        if (!text.empty()) text += " : ";
        text += more;
    }
    return text;
}

CNuError& CNuError::Push(const FXCodeLocation& where) {
    locations_.push_back(where);
    return *this;
}

CNuError& CNuError::Push(const FXCodeLocation& where, const char* format, ...) {
    va_list args;
    va_start(args, format);
    pushed_.push_back(FXString::FormatV(format, args));
    va_end(args);
    locations_.push_back(where);
    return *this;
}

namespace FXErrorUtil {

CNuError ErrorErrNo(const FXCodeLocation& where, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    return CNuError(where, code, std::move(text));
}

CNuError ErrorWin32(const FXCodeLocation& where, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    return CNuError(where, code, std::move(text));
}

}  // namespace FXErrorUtil
