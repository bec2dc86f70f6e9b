#include "common/utc_time.h"

#include <ctime>

namespace AmazonCommonUtils {

std::string FormatUtc(int64_t seconds, const char* format) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

}  // namespace AmazonCommonUtils
