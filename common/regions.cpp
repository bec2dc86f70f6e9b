#include "common/regions.h"

namespace {

struct RegionEntry {
    int id;
    const char* code;
};

// Every region the plug-in serves, with its stored id. Ids 1 to 25 are the original table;
// later regions follow in the order they opened. A new region is one more line here, with
// the next id: every service's endpoint and every lookup follow from it.
// clang-format off
constexpr RegionEntry kRegions[] = {
    {1, "us-east-1"},
    {2, "us-west-2"},
    {3, "us-west-1"},
    {4, "eu-west-1"},
    {5, "eu-central-1"},
    {6, "ap-southeast-1"},
    {7, "ap-southeast-2"},
    {8, "ap-northeast-1"},
    {9, "sa-east-1"},
    {10, "ap-northeast-2"},
    {11, "ap-south-1"},
    {12, "us-east-2"},
    {13, "us-gov-west-1"},
    {14, "ca-central-1"},
    {15, "eu-west-2"},
    {16, "eu-west-3"},
    {17, "ap-northeast-3"},
    {18, "cn-north-1"},
    {19, "cn-northwest-1"},
    {20, "ap-east-1"},
    {21, "eu-north-1"},
    {22, "us-gov-east-1"},
    {23, "me-south-1"},
    {24, "af-south-1"},
    {25, "eu-south-1"},
    {26, "ap-southeast-3"},
    {27, "me-central-1"},
    {28, "eu-central-2"},
    {29, "eu-south-2"},
    {30, "ap-south-2"},
    {31, "ap-southeast-4"},
    {32, "il-central-1"},
    {33, "ca-west-1"},
    {34, "ap-southeast-5"},
    {35, "ap-southeast-7"},
    {36, "mx-central-1"},
    {37, "ap-east-2"},
    {38, "ap-southeast-6"},
};
// clang-format on

constexpr const char* kChinaPrefix = "cn-";
constexpr const char* kGovCloudPrefix = "us-gov-";
constexpr const char* kPartition = "aws";
constexpr const char* kChinaPartition = "aws-cn";
constexpr const char* kGovCloudPartition = "aws-us-gov";
constexpr const char* kDomain = ".amazonaws.com";
constexpr const char* kChinaDomain = ".amazonaws.com.cn";
constexpr const char* kGlobalRegion = "us-east-1";
constexpr const char* kChinaGlobalRegion = "cn-north-1";
constexpr const char* kGovCloudGlobalRegion = "us-gov-west-1";
constexpr const char* kIamGlobal = "https://iam.amazonaws.com";
constexpr const char* kIamChina = "https://iam.cn-north-1.amazonaws.com.cn";
constexpr const char* kIamGovCloud = "https://iam.us-gov.amazonaws.com";

bool StartsWith(const std::string& text, const char* head) {
    return text.rfind(head, 0) == 0;
}

}  // namespace

// A scan of a few dozen entries: no map to build, nothing cached between calls.
int GetAmazonRegionId(const std::string& region) {
    for (const auto& e : kRegions) {
        if (region == e.code) return e.id;
    }
    return 0;
}

std::string GetAmazonRegionName(int id) {
    for (const auto& e : kRegions) {
        if (id == e.id) return e.code;
    }
    return {};
}

namespace AmazonRegions {

std::vector<std::string> AllRegions() {
    std::vector<std::string> codes;
    codes.reserve(sizeof kRegions / sizeof kRegions[0]);
    for (const auto& e : kRegions) codes.emplace_back(e.code);
    return codes;
}

std::string PartitionOf(const std::string& region) {
    if (StartsWith(region, kChinaPrefix)) return kChinaPartition;
    if (StartsWith(region, kGovCloudPrefix)) return kGovCloudPartition;
    return kPartition;
}

std::string DomainOf(const std::string& region) {
    return StartsWith(region, kChinaPrefix) ? kChinaDomain : kDomain;
}

std::string GlobalRegionOf(const std::string& region) {
    if (StartsWith(region, kChinaPrefix)) return kChinaGlobalRegion;
    if (StartsWith(region, kGovCloudPrefix)) return kGovCloudGlobalRegion;
    return kGlobalRegion;
}

std::string IamEndpointOf(const std::string& region) {
    if (StartsWith(region, kChinaPrefix)) return kIamChina;
    if (StartsWith(region, kGovCloudPrefix)) return kIamGovCloud;
    return kIamGlobal;
}

std::string ServiceEndpoint(const std::string& service, const std::string& region) {
    return "https://" + service + "." + region + DomainOf(region);
}

std::map<std::string, std::string> ServiceEndpoints(const std::string& service) {
    std::map<std::string, std::string> table;
    for (const auto& e : kRegions) table.emplace(e.code, ServiceEndpoint(service, e.code));
    return table;
}

}  // namespace AmazonRegions
