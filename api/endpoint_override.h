#pragma once
// Where requests really go. The region tables hold the real AWS host names; on top of them the
// standard SDK variables redirect requests: AWS_ENDPOINT_URL_<SERVICE> (EC2, RDS, REDSHIFT,
// STS, IAM, KMS; DocumentDB goes to the RDS host and so follows RDS), then AWS_ENDPOINT_URL for
// every service, and AWS_EC2_METADATA_SERVICE_ENDPOINT for the instance metadata service.

#include <string>

namespace AmazonEndpoints {

// The endpoint to use instead of `endpointURL` ("https://<service>.<region>.amazonaws.com"),
// "scheme://host[:port]" without a trailing "/"; `endpointURL` itself when no override applies
// or when it does not name an AWS host (so applying it twice changes nothing).
std::string ApplyOverride(const std::string& endpointURL);

// "host[:port]" of a URL, whatever its scheme: what the signed host header carries.
std::string HostOf(const std::string& url);

// "http://169.254.169.254" or the override, without a trailing "/".
std::string MetadataServiceEndpoint();

}  // namespace AmazonEndpoints
