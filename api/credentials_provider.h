#pragma once
// Where credentials come from: one small interface, credentials for a time "now", with a
// provider per source (the array's keys here; the instance role, an assumed role and the
// caching wrapper in their own files).

#include <cstdint>

#include "api/aws_credentials.h"
#include "host/nu_error.h"

class CredentialsProvider {
  public:
    virtual ~CredentialsProvider() = default;
    // Credentials to sign with at `now` (seconds since the epoch); an error when none can be
    // had, and then `out` is left empty.
    virtual CNuError GetCredentials(int64_t now, AwsCredentials& out) = 0;
};

// Long-term keys as configured: nothing is fetched, they do not expire.
class StaticCredentialsProvider : public CredentialsProvider {
  public:
    explicit StaticCredentialsProvider(AwsCredentials keys) : keys_(std::move(keys)) {}
    CNuError GetCredentials(int64_t now, AwsCredentials& out) override;

  private:
    AwsCredentials keys_;
};
