// Construction of the Redshift client and its endpoints.
#include "redshift/amazon_api_redshift.h"

AmazonAPIRedshift::AmazonAPIRedshift() {
    serviceType = AMAZON_SERVICE_REDSHIFT;
    PopulateServiceRegionURLMap();
}

AmazonAPIRedshift::AmazonAPIRedshift(ZRSO::SnapInfo* logger) : AmazonAPICluster(logger) {
    serviceType = AMAZON_SERVICE_REDSHIFT;
    PopulateServiceRegionURLMap();
}

AmazonAPIRedshift::~AmazonAPIRedshift() = default;

CNuError AmazonAPIRedshift::PopulateServiceRegionURLMap() {
    PopulateClusterEndpoints("redshift");
    return CNuError();
}
