// The unit tests are run in a zone other than UTC (see tests/CMakeLists.txt) so that a time
// read as local time shows; a zone the machine does not know would silently be UTC.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

TEST(TimeZone, TheZoneOfTheRunIsInEffect) {
    const char* zone = std::getenv("TZ");
    if (zone == nullptr || *zone == '\0') GTEST_SKIP() << "run outside ctest: no zone set";
    tzset();
    // 2024-01-15 12:00 UTC.
    const std::time_t noon = 1705320000;
    std::tm local{};
    localtime_r(&noon, &local);
    if (std::string(zone) == "UTC" || std::string(zone) == "UTC0") {
        EXPECT_EQ(local.tm_gmtoff, 0);
    } else {
        EXPECT_NE(local.tm_gmtoff, 0) << "TZ=" << zone << " is not known to this machine";
    }
}

}  // namespace
