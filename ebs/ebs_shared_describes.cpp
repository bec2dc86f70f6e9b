// How the EC2 client asks for many volumes, snapshots or instances at once: their ids as a
// numbered list, which EC2 answers with one item per resource (or with an error when any id
// does not exist, in which case every request asks for itself).
#include "ebs/amazon_api_ebs.h"

using namespace AmazonEngineDefines;

namespace {

// One describe that can ask for many resources, as data.
struct SharedDescribe {
    AmazonOp op;
    const char* action;
    const char* idParameter;
    size_t pageSize;  // most items one answer lists (the describe's MaxResults range)
    const char* itemsPath;
    const char* idElement;
    std::string ObjectRequestInfo::*id;  // the resource one request asks for
};

const SharedDescribe kSharedDescribes[] = {
    {AMAZON_OP_LIST_DEVICES, "DescribeVolumes", "VolumeId.%d", 500,
     "./DescribeVolumesResponse/volumeSet/item", "volumeId", &ObjectRequestInfo::targetId},
    {AMAZON_OP_VERIFY_SNAP, "DescribeSnapshots", "SnapshotId.%d", 1000,
     "./DescribeSnapshotsResponse/snapshotSet/item", "snapshotId", &ObjectRequestInfo::snapshotId},
    {AMAZON_OP_DISCOVER_VOLUMES, "DescribeInstances", "InstanceId.%d", 1000,
     "./DescribeInstancesResponse/reservationSet/item/instancesSet/item", "instanceId",
     &ObjectRequestInfo::instanceId},
    {AMAZON_OP_DESCRIBE_IMAGE, "DescribeImages", "ImageId.%d", 1000,
     "./DescribeImagesResponse/imagesSet/item", "imageId", &ObjectRequestInfo::imageId},
};

}  // namespace

bool AmazonAPIEBS::SharedFormOf(AmazonOp op, const ObjectRequestInfo& r, SharedDescribeForm& form,
                                std::string& id) const {
    for (const SharedDescribe& d : kSharedDescribes) {
        if (d.op != op) continue;
        form.fixed = {{"Action", d.action}, {"Version", EC2_API_VERSION}};
        form.idParameter = d.idParameter;
        form.pageSize = d.pageSize;
        form.itemsPath = d.itemsPath;
        form.idElement = d.idElement;
        id = r.*d.id;
        return true;
    }
    return false;
}
