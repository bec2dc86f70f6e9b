#pragma once
// Credentials of an IAM role assumed through STS AssumeRole, signed with the credentials of a
// source provider (the array's keys, or the instance role when there are none). Every fetch
// asks STS; keep them with the caching wrapper, keyed by role, external id and source.
//
// Thread-safety: as the transport, source and log it is given (one caller at a time).

#include <string>

#include "api/aws_transport.h"
#include "api/clock.h"
#include "api/credentials_provider.h"
#include "api/request_log.h"
#include "api/sigv4.h"

struct AssumeRoleParams {
    std::string roleArn;
    std::string externalId;  // empty: none sent
    std::string region;      // of the STS endpoint and the signature
};

class AssumeRoleCredentialsProvider : public CredentialsProvider {
  public:
    // Every reference must outlive the provider.
    AssumeRoleCredentialsProvider(AssumeRoleParams params, CredentialsProvider& source,
                                  AwsTransport& transport, RequestLog& log, AmazonClock clock);
    CNuError GetCredentials(int64_t now, AwsCredentials& out) override;

    // "https://sts.<region>.amazonaws.com" (".amazonaws.com.cn" in China), overrides applied.
    static std::string EndpointFor(const std::string& region);
    // The AssumeRole query, every value percent-encoded.
    std::string Query() const;

  private:
    CNuError Failed(CNuError err, AwsCredentials& out);

    AssumeRoleParams params_;
    CredentialsProvider& source_;
    AwsTransport& transport_;
    RequestLog& log_;
    AmazonClock clock_;
    SigV4Signer signer_;
};
