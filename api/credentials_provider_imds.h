#pragma once
// Credentials of the instance role of the machine the plug-in runs on, from the instance
// metadata service: the role list (its first line names the role), then that role's
// temporary credentials with their expiry. Every fetch asks the service; keep them with the
// caching wrapper.
//
// Thread-safety: as the ImdsClient and RequestLog it is given.

#include "api/credentials_provider.h"
#include "api/imds_client.h"
#include "api/request_log.h"

class InstanceRoleCredentialsProvider : public CredentialsProvider {
  public:
    // Both must outlive the provider.
    InstanceRoleCredentialsProvider(ImdsClient& imds, RequestLog& log) : imds_(imds), log_(log) {}
    CNuError GetCredentials(int64_t now, AwsCredentials& out) override;

  private:
    CNuError Failed(CNuError err, AwsCredentials& out);

    ImdsClient& imds_;
    RequestLog& log_;
};
