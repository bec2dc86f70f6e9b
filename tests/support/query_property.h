#pragma once
// A property of every query builder: whatever text a free field holds (every printable ASCII
// character, UTF-8, nothing), the request that goes out is fully percent-encoded, its
// parameters are the API's own, and what was signed is what botocore's SigV4Auth signs for the
// same parameters (canonical request and signature).
//
// Values come from a seed, so a failure reproduces: the seed is printed with every failure and
// ZRSO_PROPERTY_SEED=<n> runs another one.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/zr_lib_curl.h"

namespace query_property {

// Rounds per builder: round 0 gives every free field all 95 printable ASCII characters,
// round 1 the empty text, round 2 a fixed UTF-8 text; the others draw from the seed.
constexpr int kRounds = 40;

uint32_t Seed();

class Values {
  public:
    Values(uint32_t seed, int round);
    // The value for the next free field.
    std::string Next();

  private:
    int round_;
    std::mt19937 random_;
};

// One request as the plug-in made it.
struct Built {
    std::string label;      // what was built, for the failure message
    std::string url;        // endpoint URL (scheme://host[:port]) + "/?" + query, as sent
    std::string amzDate;    // its X-Amz-Date
    std::string canonical;  // the canonical request it signed; empty when not at hand
    std::string signature;  // its signature
    std::string accessKey, secretKey, region, service;
    bool presigned = false;  // signs only the host; the signature is its last parameter
};

// A request the scripted transport recorded: date and signature from its headers.
Built Sent(const HttpRequest& request, const std::string& label, const std::string& secretKey,
           const std::string& region, const std::string& service);
// A presigned URL (as it travels, decoded once): date and signature from its parameters.
Built Presigned(const std::string& url, const std::string& label, const std::string& secretKey,
                const std::string& region, const std::string& service);

// Checks every request against the property; skips the test when botocore is missing.
void ExpectLikeBotocore(const std::vector<Built>& built);

}  // namespace query_property
