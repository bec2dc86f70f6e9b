// Construction of the RDS client and its table of regional endpoints.
#include "rds/amazon_api_rds.h"

namespace {

struct RDSRegionEndpoint {
    const char* region;
    const char* host;
};

// The regions the client serves, in the order they were added. China regions live in
// their own partition's domain.
const RDSRegionEndpoint kRDSEndpoints[] = {
    {"us-east-1", "rds.us-east-1.amazonaws.com"},
    {"us-west-1", "rds.us-west-1.amazonaws.com"},
    {"us-west-2", "rds.us-west-2.amazonaws.com"},
    {"eu-west-1", "rds.eu-west-1.amazonaws.com"},
    {"eu-central-1", "rds.eu-central-1.amazonaws.com"},
    {"ap-northeast-1", "rds.ap-northeast-1.amazonaws.com"},
    {"ap-southeast-1", "rds.ap-southeast-1.amazonaws.com"},
    {"ap-southeast-2", "rds.ap-southeast-2.amazonaws.com"},
    {"sa-east-1", "rds.sa-east-1.amazonaws.com"},
    {"cn-north-1", "rds.cn-north-1.amazonaws.com.cn"},
    {"us-gov-west-1", "rds.us-gov-west-1.amazonaws.com"},
    {"us-east-2", "rds.us-east-2.amazonaws.com"},
    {"ap-south-1", "rds.ap-south-1.amazonaws.com"},
    {"ap-northeast-2", "rds.ap-northeast-2.amazonaws.com"},
    {"ca-central-1", "rds.ca-central-1.amazonaws.com"},
    {"eu-west-2", "rds.eu-west-2.amazonaws.com"},
    {"ap-northeast-3", "rds.ap-northeast-3.amazonaws.com"},
    {"cn-northwest-1", "rds.cn-northwest-1.amazonaws.com.cn"},
    {"eu-west-3", "rds.eu-west-3.amazonaws.com"},
    {"ap-east-1", "rds.ap-east-1.amazonaws.com"},
    {"eu-north-1", "rds.eu-north-1.amazonaws.com"},
    {"us-gov-east-1", "rds.us-gov-east-1.amazonaws.com"},
    {"me-south-1", "rds.me-south-1.amazonaws.com"},
    {"af-south-1", "rds.af-south-1.amazonaws.com"},
    {"eu-south-1", "rds.eu-south-1.amazonaws.com"},
};

}  // namespace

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

CNuError AmazonAPIRDS::PopulateServiceRegionURLMap() {
    serviceRegionURLMap.clear();
    for (const RDSRegionEndpoint& entry : kRDSEndpoints) {
        serviceRegionURLMap.emplace(entry.region, std::string("https://") + entry.host);
    }
    return CNuError();
}
