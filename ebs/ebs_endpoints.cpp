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

namespace {

using namespace AmazonEngineDefines;

// In the order of the table's fields. DB clusters are not an EBS matter: their operations
// send nothing; a snapshot is looked for by its name tag in ebs_snapshots.cpp.
// clang-format off
constexpr ClientOperations kEbsOperations{
    AMAZON_OP_SNAP, AMAZON_OP_RESTORE, AMAZON_OP_REVERT, AMAZON_OP_LIST_DEVICES,
    AMAZON_OP_VERIFY_SNAP, AMAZON_OP_DELETE_SNAP, AMAZON_OP_UNMAP,
    AMAZON_OP_NONE, AMAZON_OP_NONE, AMAZON_OP_NONE, AMAZON_OP_NONE,
    AMAZON_OP_ATTACH_VOLUME, AMAZON_OP_DETACH_VOLUME,
    AMAZON_OP_DEREGISTER_IMAGE, AMAZON_OP_DESCRIBE_IMAGE, AMAZON_OP_DESCRIBE_IMAGE_BY_NAME,
    AMAZON_OP_SHARE_SNAP, AMAZON_OP_UNSHARE_SNAP};
// clang-format on

}  // namespace

void AmazonAPIEBS::Initialize() {
    serviceType = AMAZON_SERVICE_EBS;
    operations = kEbsOperations;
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
