// Construction of the RDS client: its operations table and its table of regional endpoints.
#include "common/regions.h"
#include "rds/amazon_api_rds.h"

AmazonAPIRDS::AmazonAPIRDS() {
    InitRDS();
}

AmazonAPIRDS::AmazonAPIRDS(ZRSO::SnapInfo* logger) : AmazonAPIBase(logger) {
    InitRDS();
}

AmazonAPIRDS::~AmazonAPIRDS() {
    Cleanup();
}

namespace {

using namespace AmazonEngineDefines;

// In the order of the table's fields. Every one-request operation sends its own request (the
// DB instance or the DB cluster form); the EC2 volume and image operations send nothing.
// clang-format off
constexpr ClientOperations kRdsOperations{
    AMAZON_OP_SNAP, AMAZON_OP_RESTORE, AMAZON_OP_REVERT, AMAZON_OP_LIST_DEVICES,
    AMAZON_OP_VERIFY_SNAP, AMAZON_OP_DELETE_SNAP, AMAZON_OP_UNMAP,
    AMAZON_OP_FIND_DB_CLUSTER, AMAZON_OP_CREATE_DB_CLUSTER, AMAZON_OP_DELETE_DB_CLUSTER,
    AMAZON_OP_LIST_SNAP_BY_NAME_TAG,
    AMAZON_OP_NONE, AMAZON_OP_NONE,
    AMAZON_OP_NONE, AMAZON_OP_NONE, AMAZON_OP_NONE,
    AMAZON_OP_SHARE_SNAP, AMAZON_OP_UNSHARE_SNAP};
// clang-format on

}  // namespace

void AmazonAPIRDS::InitRDS() {
    serviceType = AMAZON_SERVICE_RDS;
    operations = kRdsOperations;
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
