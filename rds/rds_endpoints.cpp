// Construction of the RDS client and its table of regional endpoints.
#include "common/regions.h"
#include "rds/amazon_api_rds.h"

AmazonAPIRDS::AmazonAPIRDS() {
    InitRDS();
}

AmazonAPIRDS::AmazonAPIRDS(ZRSO::SnapInfo* logger) : AmazonAPIDatabase(logger) {
    InitRDS();
}

AmazonAPIRDS::~AmazonAPIRDS() {
    Cleanup();
}

void AmazonAPIRDS::InitRDS() {
    serviceType = AMAZON_SERVICE_RDS;
    PopulateServiceRegionURLMap();
}

void AmazonAPIRDS::Cleanup() {
    CleanupBase();
}

// Every region of the common table, each on its partition's RDS host.
CNuError AmazonAPIRDS::PopulateServiceRegionURLMap() {
    serviceRegionURLMap = AmazonRegions::ServiceEndpoints("rds");
    return CNuError();
}
