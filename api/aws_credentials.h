#pragma once
// Credentials to sign with, as a value: an access key id, its secret, the session token of
// temporary credentials and their expiry. The secret and token are wiped when the value goes.

#include <cstdint>
#include <string>

struct AwsCredentials {
    AwsCredentials() = default;
    AwsCredentials(std::string accessKeyId, std::string secretAccessKey,
                   std::string sessionToken = std::string(), int64_t expiration = 0);
    AwsCredentials(const AwsCredentials&) = default;
    AwsCredentials(AwsCredentials&&) = default;
    AwsCredentials& operator=(const AwsCredentials&) = default;
    AwsCredentials& operator=(AwsCredentials&&) = default;
    ~AwsCredentials();

    // Both keys present.
    bool Usable() const { return !accessKeyId.empty() && !secretAccessKey.empty(); }
    // Empties every field, overwriting the secrets first.
    void Wipe();

    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;  // empty for long-term keys
    int64_t expiration = 0;    // seconds since the epoch (UTC); 0: does not expire
};

// "2026-12-05T09:10:00Z" (fractions of a second allowed) as seconds since the epoch; 0 when
// the text is not such a time.
int64_t ParseIso8601Utc(const std::string& text);
// Seconds since the epoch as "2026-12-05T09:10:00Z".
std::string FormatIso8601Utc(int64_t seconds);
