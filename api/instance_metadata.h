#pragma once
// Client of the EC2 instance metadata service of the machine the plug-in runs on.
//
// Asks for an IMDSv2 session token first (PUT /latest/api/token with its TTL header) and sends
// it with every GET; falls back to plain GETs only when the token call is refused (403, 404,
// 405) or gets no answer. The service address is AWS_EC2_METADATA_SERVICE_ENDPOINT when set,
// otherwise http://169.254.169.254. Requests never go through the HTTP proxy.
//
// Thread-safety: an InstanceMetadataClient serves one caller at a time; the free function
// makes a client of its own per call.

#include <string>

#include "host/nu_error.h"

// Paths below the service address.
constexpr const char* METADATA_PATH_TOKEN = "/latest/api/token";
constexpr const char* METADATA_PATH_INSTANCE_ID = "/latest/meta-data/instance-id";
constexpr const char* METADATA_PATH_AVAILABILITY_ZONE =
    "/latest/meta-data/placement/availability-zone";
constexpr const char* METADATA_PATH_ROLE_CREDENTIALS =
    "/latest/meta-data/iam/security-credentials/";

class InstanceMetadataClient {
  public:
    InstanceMetadataClient();

    // The text at `path` (for example METADATA_PATH_INSTANCE_ID). An answer other than 200,
    // or no answer, is an error; an empty 200 answer gives an empty value.
    CNuError Get(const std::string& path, std::string& value);

    // "http://host[:port]" the requests go to.
    const std::string& Endpoint() const { return endpoint_; }
    // The URL `path` is fetched from.
    std::string UrlFor(const std::string& path) const { return endpoint_ + path; }

  private:
    CNuError EnsureToken();

    std::string endpoint_;
    std::string token_;
    bool tokenTried_ = false;
};

// One value from the metadata service (a client per call).
CNuError GetInstanceMetadata(const std::string& path, std::string& value);
