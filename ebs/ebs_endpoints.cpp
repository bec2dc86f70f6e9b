#include "ebs/amazon_api_ebs.h"

namespace {

// The regional EC2 hosts, in the order the region ids were assigned. The China regions live
// in their own partition with its own domain.
const char* const kEc2Regions[] = {
    "us-east-1",      "us-west-1",      "us-west-2",      "eu-west-1",      "eu-central-1",
    "ap-northeast-1", "ap-southeast-1", "ap-southeast-2", "sa-east-1",      "cn-north-1",
    "us-gov-west-1",  "us-east-2",      "ap-south-1",     "ap-northeast-2", "ca-central-1",
    "eu-west-2",      "ap-northeast-3", "cn-northwest-1", "eu-west-3",      "ap-east-1",
    "eu-north-1",     "us-gov-east-1",  "me-south-1",     "af-south-1",     "eu-south-1",
};
constexpr const char* kChinaRegionPrefix = "cn-";
constexpr const char* kAwsDomain = ".amazonaws.com";
constexpr const char* kChinaDomain = ".amazonaws.com.cn";

}  // namespace

AmazonAPIEBS::AmazonAPIEBS() {
    Initialize();
}

AmazonAPIEBS::AmazonAPIEBS(ZRSO::SnapInfo* logger) : AmazonAPIBase(logger) {
    Initialize();
}

AmazonAPIEBS::~AmazonAPIEBS() {
    Cleanup();
}

void AmazonAPIEBS::Initialize() {
    serviceType = AMAZON_SERVICE_EBS;
    PopulateServiceRegionURLMap();
}

void AmazonAPIEBS::Cleanup() {
    CleanupBase();
}

CNuError AmazonAPIEBS::PopulateServiceRegionURLMap() {
    serviceRegionURLMap.clear();
    for (const char* region : kEc2Regions) {
        const std::string name = region;
        const bool china = name.compare(0, 3, kChinaRegionPrefix) == 0;
        serviceRegionURLMap[name] = "https://ec2." + name + (china ? kChinaDomain : kAwsDomain);
    }
    return CNuError();
}
