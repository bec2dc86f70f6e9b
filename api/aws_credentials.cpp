#include "api/aws_credentials.h"

#include <ctime>

#include "common/secure_wipe.h"
#include "common/utc_time.h"

AwsCredentials::AwsCredentials(std::string accessKeyId, std::string secretAccessKey,
                               std::string sessionToken, int64_t expiration)
    : accessKeyId(std::move(accessKeyId)),
      secretAccessKey(std::move(secretAccessKey)),
      sessionToken(std::move(sessionToken)),
      expiration(expiration) {}

AwsCredentials::~AwsCredentials() {
    Wipe();
}

void AwsCredentials::Wipe() {
    accessKeyId.clear();
    AmazonCommonUtils::SecureWipe(secretAccessKey);
    AmazonCommonUtils::SecureWipe(sessionToken);
    expiration = 0;
}

int64_t ParseIso8601Utc(const std::string& text) {
    std::tm tm{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!rest) return 0;
    // AWS writes the time with or without fractions of a second.
    if (*rest == '.') {
        ++rest;
        while (*rest >= '0' && *rest <= '9') ++rest;
    }
    if (rest[0] != 'Z' || rest[1] != '\0') return 0;
    const int64_t value = static_cast<int64_t>(timegm(&tm));
    return value > 0 ? value : 0;
}

std::string FormatIso8601Utc(int64_t seconds) {
    return AmazonCommonUtils::FormatUtc(seconds, "%Y-%m-%dT%H:%M:%SZ");
}
