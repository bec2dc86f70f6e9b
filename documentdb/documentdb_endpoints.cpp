// Construction of the DocumentDB client and its endpoints: DocumentDB is reached on the RDS
// hosts.
#include "documentdb/amazon_api_documentdb.h"

AmazonAPIDocumentDB::AmazonAPIDocumentDB() {
    serviceType = AMAZON_SERVICE_DOCUMENTDB;
    PopulateServiceRegionURLMap();
}

AmazonAPIDocumentDB::AmazonAPIDocumentDB(ZRSO::SnapInfo* logger) : AmazonAPICluster(logger) {
    serviceType = AMAZON_SERVICE_DOCUMENTDB;
    PopulateServiceRegionURLMap();
}

AmazonAPIDocumentDB::~AmazonAPIDocumentDB() = default;

CNuError AmazonAPIDocumentDB::PopulateServiceRegionURLMap() {
    PopulateClusterEndpoints("rds");
    return CNuError();
}
