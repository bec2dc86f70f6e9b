#include "common/regions.h"
#include "ebs/amazon_api_ebs.h"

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

// Every region of the common table, each on its partition's EC2 host.
CNuError AmazonAPIEBS::PopulateServiceRegionURLMap() {
    serviceRegionURLMap = AmazonRegions::ServiceEndpoints("ec2");
    return CNuError();
}
