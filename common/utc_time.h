#pragma once
// Seconds since the epoch written as UTC text: signing stamps, expiry times, report columns.

#include <cstdint>
#include <string>

namespace AmazonCommonUtils {

// `seconds` as UTC in the strftime `format` (whose text is shorter than 64 characters).
std::string FormatUtc(int64_t seconds, const char* format);

}  // namespace AmazonCommonUtils
