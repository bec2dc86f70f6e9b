#pragma once
// The one status value inside the system: success, or an error with a code, a message and
// the code locations it passed through. Cheap to copy when successful.

#include <string>
#include <vector>

#include "host/export.h"

struct ZRSO_HOST_API FXCodeLocation {
    FXCodeLocation() = default;
    FXCodeLocation(const char* file, const char* function, int line)
        : file(file ? file : ""), function(function ? function : ""), line(line) {}
    std::string file;
    std::string function;
    int line = 0;
};

// The location of the line that uses it, with the full function signature.
#define FXLOC FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

class ZRSO_HOST_API CNuError {
public:
    CNuError() = default;
    CNuError(const FXCodeLocation& where, int code, std::string message);

    bool Success() const { return !error_; }
    bool IsError() const { return error_; }
    // True unless this is an error carrying exactly `code`.
    bool IsNot(int code) const { return !error_ || code_ != code; }
    int Code() const { return code_; }
    const std::string& Message() const { return message_; }
    // The message, then every message pushed on the way up, separated by " : ".
    std::string AsString() const;
    const std::vector<FXCodeLocation>& Locations() const { return locations_; }

    CNuError& Push(const FXCodeLocation& where);
    CNuError& Push(const FXCodeLocation& where, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

private:
    bool error_ = false;
    int code_ = 0;
    std::string message_;
    std::vector<std::string> pushed_;
    std::vector<FXCodeLocation> locations_;
};

namespace FXErrorUtil {
// An error with code -1 (a failed service or library call).
ZRSO_HOST_API CNuError ErrorErrNo(const FXCodeLocation& where, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// An error with a code of the caller's choice (774 partial success, 14 allocation).
ZRSO_HOST_API CNuError ErrorWin32(const FXCodeLocation& where, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
}  // namespace FXErrorUtil

// Error code of the Redshift and DocumentDB flows when some but not all devices succeeded.
constexpr int PARTIAL_SUCCESS_CODE = 774;
// Error code of a failed allocation.
constexpr int OUT_OF_MEMORY_CODE = 14;
