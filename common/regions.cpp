#include "common/regions.h"

namespace {

struct RegionEntry {
    int id;
    const char* code;
};

constexpr RegionEntry kRegions[] = {
    {1, "us-east-1"},       {2, "us-west-2"},      {3, "us-west-1"},       {4, "eu-west-1"},
    {5, "eu-central-1"},    {6, "ap-southeast-1"}, {7, "ap-southeast-2"},  {8, "ap-northeast-1"},
    {9, "sa-east-1"},       {10, "ap-northeast-2"}, {11, "ap-south-1"},    {12, "us-east-2"},
    {13, "us-gov-west-1"},  {14, "ca-central-1"},  {15, "eu-west-2"},      {16, "eu-west-3"},
    {17, "ap-northeast-3"}, {18, "cn-north-1"},    {19, "cn-northwest-1"}, {20, "ap-east-1"},
    {21, "eu-north-1"},     {22, "us-gov-east-1"}, {23, "me-south-1"},     {24, "af-south-1"},
    {25, "eu-south-1"},
};

}  // namespace

// A scan of the 25 entries: no map to build, nothing cached between calls.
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

std::string GlobalRegionOf(const std::string& region) {
    if (region.rfind("cn-", 0) == 0) return "cn-north-1";
    if (region.rfind("us-gov-", 0) == 0) return "us-gov-west-1";
    return "us-east-1";
}
