#pragma once
// Raised inside an export after the device record concerned has received its error, and
// caught once at the end of that export; never crosses the C boundary.

#include <string>

class ZrException {
public:
    ZrException(std::string function, std::string message, std::string file, int line,
                int code = -1)
        : function_(std::move(function)),
          message_(std::move(message)),
          file_(std::move(file)),
          line_(line),
          code_(code) {}

    const std::string& getMessage() const { return message_; }
    const std::string& getFileName() const { return file_; }
    int getLineNum() const { return line_; }
    const std::string& getFunction() const { return function_; }
    int getCode() const { return code_; }

private:
    std::string function_;
    std::string message_;
    std::string file_;
    int line_;
    int code_;
};

// Raise a ZrException carrying the current function, file and line.
#define ZR_THROW(message) throw ZrException(__PRETTY_FUNCTION__, (message), __FILE__, __LINE__, -1)
