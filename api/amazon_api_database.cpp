#include "api/amazon_api_database.h"

CNuError AmazonAPIDatabase::DiscoverVolumes(ObjectRequestInfo&, std::string&, DeviceVolumeId&,
                                            std::string&, std::string&) {
    return CNuError();
}
CNuError AmazonAPIDatabase::DiscoverEmptyVolume(ObjectRequestInfo&, std::string&) {
    return CNuError();
}
CNuError AmazonAPIDatabase::CreateTag(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPIDatabase::CreateImage(ObjectRequestInfo&, EC2InstanceEBSVolumeMap&,
                                        DeviceVolumeId&) {
    return CNuError();
}
CNuError AmazonAPIDatabase::DescribeAMIAndMapSnapsToVolumes(ObjectRequestInfo&,
                                                            AmazonSnapMetaMap&) {
    return CNuError();
}
CNuError AmazonAPIDatabase::FilterVolumes(ObjectRequestInfo&, DeviceVolumeId&) {
    return CNuError();
}
CNuError AmazonAPIDatabase::GetTags(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPIDatabase::ApplyTags(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPIDatabase::CallAMICreateWithDeleteAndRetry(ObjectRequestInfo&,
                                                            EC2InstanceEBSVolumeMap&,
                                                            DeviceVolumeId&) {
    return CNuError();
}
