// Construction of the Redshift client and its table of regional endpoints.
#include "redshift/amazon_api_redshift.h"

namespace {

struct RedshiftRegionEndpoint {
    const char* region;
    const char* host;
};

// The regions the client serves, in the order they were added. China regions live in their
// own partition's domain.
const RedshiftRegionEndpoint kRedshiftEndpoints[] = {
    {"us-east-1", "redshift.us-east-1.amazonaws.com"},
    {"us-west-1", "redshift.us-west-1.amazonaws.com"},
    {"us-west-2", "redshift.us-west-2.amazonaws.com"},
    {"eu-west-1", "redshift.eu-west-1.amazonaws.com"},
    {"eu-central-1", "redshift.eu-central-1.amazonaws.com"},
    {"ap-northeast-1", "redshift.ap-northeast-1.amazonaws.com"},
    {"ap-southeast-1", "redshift.ap-southeast-1.amazonaws.com"},
    {"ap-southeast-2", "redshift.ap-southeast-2.amazonaws.com"},
    {"sa-east-1", "redshift.sa-east-1.amazonaws.com"},
    {"cn-north-1", "redshift.cn-north-1.amazonaws.com.cn"},
    {"us-gov-west-1", "redshift.us-gov-west-1.amazonaws.com"},
    {"us-east-2", "redshift.us-east-2.amazonaws.com"},
    {"ap-south-1", "redshift.ap-south-1.amazonaws.com"},
    {"ap-northeast-2", "redshift.ap-northeast-2.amazonaws.com"},
    {"ca-central-1", "redshift.ca-central-1.amazonaws.com"},
    {"eu-west-2", "redshift.eu-west-2.amazonaws.com"},
    {"ap-northeast-3", "redshift.ap-northeast-3.amazonaws.com"},
    {"cn-northwest-1", "redshift.cn-northwest-1.amazonaws.com.cn"},
    {"eu-west-3", "redshift.eu-west-3.amazonaws.com"},
    {"ap-east-1", "redshift.ap-east-1.amazonaws.com"},
    {"eu-north-1", "redshift.eu-north-1.amazonaws.com"},
    {"us-gov-east-1", "redshift.us-gov-east-1.amazonaws.com"},
    {"me-south-1", "redshift.me-south-1.amazonaws.com"},
};

}  // namespace

AmazonAPIRedshift::AmazonAPIRedshift() {
    InitRedshift();
}

AmazonAPIRedshift::AmazonAPIRedshift(ZRSO::SnapInfo* logger) : AmazonAPIBase(logger) {
    InitRedshift();
}

AmazonAPIRedshift::~AmazonAPIRedshift() {
    Cleanup();
}

void AmazonAPIRedshift::InitRedshift() {
    serviceType = AMAZON_SERVICE_REDSHIFT;
    PopulateServiceRegionURLMap();
}

void AmazonAPIRedshift::Cleanup() {
    CleanupBase();
}

CNuError AmazonAPIRedshift::PopulateServiceRegionURLMap() {
    serviceRegionURLMap.clear();
    for (const RedshiftRegionEndpoint& entry : kRedshiftEndpoints) {
        serviceRegionURLMap.emplace(entry.region, std::string("https://") + entry.host);
    }
    return CNuError();
}
