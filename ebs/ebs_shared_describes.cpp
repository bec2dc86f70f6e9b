// How the EC2 client asks for many volumes, snapshots or instances at once: their ids as a
// numbered list, which EC2 answers with one item per resource (or with an error when any id
// does not exist, in which case every request asks for itself).
#include "ebs/amazon_api_ebs.h"

namespace {

// Most items one answer of these describes lists (their MaxResults ranges).
constexpr size_t kVolumesPageSize = 500;
constexpr size_t kSnapshotsPageSize = 1000;
constexpr size_t kInstancesPageSize = 1000;
constexpr size_t kImagesPageSize = 1000;

}  // namespace

bool AmazonAPIEBS::SharedFormOf(AmazonOp op, const ObjectRequestInfo& r, SharedDescribeForm& form,
                                std::string& id) const {
    switch (op) {
        case AmazonEngineDefines::AMAZON_OP_LIST_DEVICES:
            form.fixed = {{"Action", "DescribeVolumes"}, {"Version", EC2_API_VERSION}};
            form.idParameter = "VolumeId.%d";
            form.pageSize = kVolumesPageSize;
            form.itemsPath = "./DescribeVolumesResponse/volumeSet/item";
            form.idElement = "volumeId";
            id = r.targetId;
            return true;
        case AmazonEngineDefines::AMAZON_OP_VERIFY_SNAP:
            form.fixed = {{"Action", "DescribeSnapshots"}, {"Version", EC2_API_VERSION}};
            form.idParameter = "SnapshotId.%d";
            form.pageSize = kSnapshotsPageSize;
            form.itemsPath = "./DescribeSnapshotsResponse/snapshotSet/item";
            form.idElement = "snapshotId";
            id = r.snapshotId;
            return true;
        case AmazonEngineDefines::AMAZON_OP_DISCOVER_VOLUMES:
            form.fixed = {{"Action", "DescribeInstances"}, {"Version", EC2_API_VERSION}};
            form.idParameter = "InstanceId.%d";
            form.pageSize = kInstancesPageSize;
            form.itemsPath = "./DescribeInstancesResponse/reservationSet/item/instancesSet/item";
            form.idElement = "instanceId";
            id = r.instanceId;
            return true;
        case AmazonEngineDefines::AMAZON_OP_DESCRIBE_IMAGE:
            form.fixed = {{"Action", "DescribeImages"}, {"Version", EC2_API_VERSION}};
            form.idParameter = "ImageId.%d";
            form.pageSize = kImagesPageSize;
            form.itemsPath = "./DescribeImagesResponse/imagesSet/item";
            form.idElement = "imageId";
            id = r.imageId;
            return true;
        default:
            return false;
    }
}
