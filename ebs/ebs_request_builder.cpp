// Endpoint and query string of every EC2 request. Parameters are written in byte order of
// their names, as the signature needs; numbered lists are built one text per entry and the
// texts sorted as byte strings (so entry 10 comes before entry 2, as AWS orders them too).
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "api/idempotent_create.h"
#include "common/ownership_tags.h"
#include "ebs/amazon_api_ebs.h"
#include "host/fx_string.h"
#include "host/snap_constants.h"
#include "host/snap_info.h"

namespace {

using AmazonEngineDefines::AmazonOp;
constexpr const char* kVolumeDescriptionFormat = "Volume_created_by_Quorvanta_for_job_%d";
constexpr const char* kAwsReservedTagPrefix = "aws:";
constexpr const char* kImageNamePrefix = "AMI_FOR_";
constexpr const char* kProvisionedIopsMarker = "io";

// Every value goes out percent-encoded (RFC 3986): ids, zones and device names as well as
// descriptions, names and tags. A "+", "&", "=" or "%" sent raw would be read differently by
// AWS than it was signed; plain values are unchanged by the encoding.
std::string Pure(std::string text) {
    AmazonAPIBase::URLEncode3986Pure(text);
    return text;
}

std::string SortedJoin(std::vector<std::string> entries) {
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (const auto& entry : entries) joined += entry;
    return joined;
}

// One entry per tag in key order, "aws:" keys skipped (AWS reserves them), numbered from 1.
std::string TagEntries(const std::map<std::string, std::string>& tags, const std::string& prefix) {
    std::vector<std::string> entries;
    int n = 0;
    for (const auto& tag : tags) {
        if (tag.first.compare(0, 4, kAwsReservedTagPrefix) == 0) continue;
        const std::string number = std::to_string(++n);
        entries.push_back("&" + prefix + number + ".Key=" + Pure(tag.first) + "&" + prefix +
                          number + ".Value=" + Pure(tag.second));
    }
    return SortedJoin(entries);
}

// The ownership tags (job, operation, source) of what `owner`'s run makes, as tag entries
// numbered on from `after`; with at most three, numbers stay below 10 and in name order.
std::string OwnershipEntries(ZRSO::SnapInfo* owner, const char* operation,
                             const std::string& prefix, int after) {
    std::string entries;
    for (const auto& [key, value] : OwnershipTags::For(owner, operation)) {
        const std::string number = std::to_string(++after);
        entries += "&" + prefix + number + ".Key=" + Pure(key) + "&" + prefix + number +
                   ".Value=" + Pure(value);
    }
    return entries;
}

// What a request makes belongs to the request's device, else to the device the client logs for.
ZRSO::SnapInfo* OwnerOf(const ObjectRequestInfo& r, ZRSO::SnapInfo* logger) {
    return r.device != nullptr ? r.device : logger;
}

// The TagSpecification parameters of a snapshot copy.
std::string CopyTagSpecification(const ObjectRequestInfo& r, ZRSO::SnapInfo* owner) {
    return std::string("&TagSpecification.1.ResourceType=snapshot") +
           "&TagSpecification.1.Tag.1.Key=Description" +
           "&TagSpecification.1.Tag.1.Value=" + Pure(r.transMeta.description) +
           "&TagSpecification.1.Tag.2.Key=Name" +
           "&TagSpecification.1.Tag.2.Value=" + Pure(r.transMeta.nameTag) +
           "&TagSpecification.1.Tag.3.Key=" + OwnershipTags::MARKER +
           "&TagSpecification.1.Tag.3.Value=" +
           OwnershipEntries(owner, OwnershipTags::Operation::COPY, "TagSpecification.1.Tag.", 3);
}

// The marker and the ownership tags of a resource that has no other tags on create.
std::string MarkerSpecification(int index, const char* resourceType, ZRSO::SnapInfo* owner,
                                const char* operation) {
    const std::string spec = "&TagSpecification." + std::to_string(index) + ".";
    return spec + "ResourceType=" + resourceType + spec + "Tag.1.Key=" + OwnershipTags::MARKER +
           spec + "Tag.1.Value=" + OwnershipEntries(owner, operation, spec.substr(1) + "Tag.", 1);
}

}  // namespace

CNuError AmazonAPIEBS::BuildCreateVolume(ObjectRequestInfo& r, AmazonOp op, std::string& query) {
    const AmazonSnapTransMetaInfo& meta = r.transMeta;
    query = "Action=CreateVolume&AvailabilityZone=" + Pure(r.availabilityZone);
    // One token per logical create: a repeat after a lost answer gets the first try's volume.
    query += "&ClientToken=" + IdempotentCreate::NewClientToken();
    if (meta.encrypt == 1) query += "&Encrypted=true";
    if (meta.volumeType.find(kProvisionedIopsMarker) != std::string::npos) {
        query += "&Iops=" + std::to_string(meta.iops);
    }
    if (meta.encrypt == 1 && !meta.targetEncryptionKey.empty()) {
        query += "&KmsKeyId=" + Pure(meta.targetEncryptionKey);
    }
    // A revert creates the volume beside the original, never on an Outpost.
    if (op != AmazonEngineDefines::AMAZON_OP_REVERT && !meta.outpostsARN.empty()) {
        query += "&OutpostArn=" + Pure(meta.outpostsARN);
    }
    query += "&SnapshotId=" + Pure(r.snapshotId);

    std::string description = meta.description;
    if (description.empty()) {
        int jobId = 0;
        if (logger == nullptr || logger->GetValueInt(ZRSO::GET_VALUE_MOUNT_JOB_ID, &jobId) != 0 ||
            jobId <= 0) {
            LogLine(__PRETTY_FUNCTION__, 1,
                    "Failed to fetch the mountJobId from ZRSO SnapInfo [%d]", jobId);
        }
        description = FXString::Format(kVolumeDescriptionFormat, jobId);
    }
    query += "&TagSpecification.1.ResourceType=volume";
    query += "&TagSpecification.1.Tag.1.Key=Description";
    query += "&TagSpecification.1.Tag.1.Value=" + Pure(description);
    query += std::string("&TagSpecification.1.Tag.2.Key=") + OwnershipTags::MARKER;
    query += "&TagSpecification.1.Tag.2.Value=";
    if (!r.restoreTestId.empty()) {
        // A restore test's scratch volume: named and tagged for the run, so it is told apart.
        query += "&TagSpecification.1.Tag.3.Key=Name";
        query += "&TagSpecification.1.Tag.3.Value=" +
                 Pure(std::string(RESTORE_TEST_NAME_PREFIX) + r.restoreTestId + "-" + r.sourceId);
        query += std::string("&TagSpecification.1.Tag.4.Key=") + RESTORE_TEST_TAG;
        query += "&TagSpecification.1.Tag.4.Value=" + Pure(r.restoreTestId);
    }
    const char* operation = !r.restoreTestId.empty() ? OwnershipTags::Operation::RESTORE_TEST
                            : op == AmazonEngineDefines::AMAZON_OP_REVERT
                                ? OwnershipTags::Operation::REVERT
                                : OwnershipTags::Operation::MOUNT;
    query += OwnershipEntries(OwnerOf(r, logger), operation, "TagSpecification.1.Tag.",
                              r.restoreTestId.empty() ? 2 : 4);
    query += std::string("&Version=") + EC2_API_VERSION;
    if (!meta.volumeType.empty()) query += "&VolumeType=" + Pure(meta.volumeType);
    return CNuError();
}

CNuError AmazonAPIEBS::FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp) {
    auto found = serviceRegionURLMap.find(GetServiceRegion());
    r.endpointURL = found == serviceRegionURLMap.end() ? std::string() : found->second;
    if (r.endpointURL.empty()) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Region currently not supported for Amazon EBS");
    }

    const std::string V = EC2_API_VERSION;
    const AmazonSnapTransMetaInfo& meta = r.transMeta;
    ZRSO::SnapInfo* const owner = OwnerOf(r, logger);
    std::string q;
    CNuError result;
    switch (op) {
        case AmazonEngineDefines::AMAZON_OP_DESCRIBE_DEVICE:
        case AmazonEngineDefines::AMAZON_OP_LIST_DEVICES:
            q = "Action=DescribeVolumes&Version=" + V + "&VolumeId.1=" + Pure(r.targetId);
            break;
        case AmazonEngineDefines::AMAZON_OP_SNAP:
            if (!meta.description.empty()) {
                q = "Action=CreateSnapshot&Description=" + Pure(meta.description) +
                    "&TagSpecification.1.ResourceType=snapshot"
                    "&TagSpecification.1.Tag.1.Key=Description"
                    "&TagSpecification.1.Tag.1.Value=" +
                    Pure(meta.description) +
                    "&TagSpecification.1.Tag.2.Key=Name"
                    "&TagSpecification.1.Tag.2.Value=" +
                    Pure(meta.nameTag) + "&TagSpecification.1.Tag.3.Key=" + OwnershipTags::MARKER +
                    "&TagSpecification.1.Tag.3.Value=" +
                    OwnershipEntries(owner, OwnershipTags::Operation::SNAP,
                                     "TagSpecification.1.Tag.", 3) +
                    "&Version=" + V + "&VolumeId=" + Pure(r.sourceId);
            } else {
                // No description to tag, but the marker all the same: the snapshot is ours.
                q = "Action=CreateSnapshot" +
                    MarkerSpecification(1, "snapshot", owner, OwnershipTags::Operation::SNAP) +
                    "&Version=" + V + "&VolumeId=" + Pure(r.sourceId);
            }
            break;
        case AmazonEngineDefines::AMAZON_OP_MAP:
        case AmazonEngineDefines::AMAZON_OP_RESTORE:
        case AmazonEngineDefines::AMAZON_OP_REVERT:
            result = BuildCreateVolume(r, op, q);
            break;
        case AmazonEngineDefines::AMAZON_OP_UNMAP:
            q = "Action=DeleteVolume&Version=" + V + "&VolumeId=" + Pure(r.targetId);
            break;
        case AmazonEngineDefines::AMAZON_OP_DELETE_SNAP:
            q = "Action=DeleteSnapshot&SnapshotId.1=" + Pure(r.snapshotId) + "&Version=" + V;
            break;
        case AmazonEngineDefines::AMAZON_OP_DESCRIBE_SNAP:
        case AmazonEngineDefines::AMAZON_OP_VERIFY_SNAP:
            q = "Action=DescribeSnapshots&SnapshotId=" + Pure(r.snapshotId) + "&Version=" + V;
            break;
        case AmazonEngineDefines::AMAZON_OP_LIST_SNAP_BY_NAME_TAG:
            q = "Action=DescribeSnapshots&Filter.1.Name=" + Pure("tag:Description") +
                "&Filter.1.Value.1=" + Pure(meta.description) + "&Version=" + V;
            break;
        case AmazonEngineDefines::AMAZON_OP_ATTACH_VOLUME:
            q = "Action=AttachVolume&Device=" + Pure(r.attachDevice) +
                "&InstanceId=" + Pure(r.instanceId) + "&Version=" + V +
                "&VolumeId=" + Pure(r.targetId);
            break;
        case AmazonEngineDefines::AMAZON_OP_DETACH_VOLUME:
            q = "Action=DetachVolume&Version=" + V + "&VolumeId=" + Pure(r.targetId);
            break;
        case AmazonEngineDefines::AMAZON_OP_DISCOVER_VOLUMES:
            q = "Action=DescribeInstances&InstanceId.1=" + Pure(r.instanceId) + "&Version=" + V;
            break;
        case AmazonEngineDefines::AMAZON_OP_CREATE_TAG: {
            const std::string& resource =
                subOp == AmazonEngineDefines::AMAZON_OP_MAP ? r.targetId : r.snapshotId;
            q = "Action=CreateTags&ResourceId.1=" + Pure(resource) +
                "&Tag.1.Key=Description&Tag.1.Value=" + Pure(meta.description) +
                "&Tag.2.Key=Name&Tag.2.Value=" + Pure(meta.nameTag) +
                "&Tag.3.Key=" + OwnershipTags::MARKER + "&Tag.3.Value=&Version=" + V;
            break;
        }
        case AmazonEngineDefines::AMAZON_OP_REMOTE_COPY:
            q = "Action=CopySnapshot";
            if (!meta.description.empty()) q += "&Description=" + Pure(meta.description);
            if (meta.encrypt != 0) {
                q += "&Encrypted=true";
                if (!r.targetKey.aliasArn.empty()) q += "&KmsKeyId=" + Pure(r.targetKey.aliasArn);
                // Encoded once already, as a whole, when it was made.
                q += "&PresignedUrl=" + r.preSignedUrl;
            }
            q += "&SourceRegion=" + Pure(r.sourceRegion) +
                 "&SourceSnapshotId=" + Pure(r.snapshotId) + CopyTagSpecification(r, owner) +
                 "&Version=" + V;
            break;
        case AmazonEngineDefines::AMAZON_OP_REMOTE_COPY_PRESIGN: {
            // Signed for the source region, where AWS will run it on the copy's behalf.
            auto source = serviceRegionURLMap.find(r.sourceRegion);
            if (source == serviceRegionURLMap.end()) {
                r.endpointURL.clear();
                return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                               "Region currently not supported for Amazon EBS");
            }
            r.endpointURL = source->second;
            // The credential's slashes stay: the whole query is encoded once it is signed.
            q = "Action=CopySnapshot&DestinationRegion=" + Pure(r.targetRegion) +
                "&SourceRegion=" + Pure(r.sourceRegion) +
                "&SourceSnapshotId=" + Pure(r.snapshotId) + CopyTagSpecification(r, owner) +
                "&Version=" + V +
                "&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + Pure(GetAccessKey()) + "/" +
                r.dateStamp + "/" + Pure(r.sourceRegion) +
                "/ec2/aws4_request&X-Amz-Date=" + r.amzDate + "&X-Amz-Expires=3600";
            if (!sessionToken.empty()) q += "&X-Amz-Security-Token=" + Pure(sessionToken);
            q += "&X-Amz-SignedHeaders=host";
            break;
        }
        case AmazonEngineDefines::AMAZON_OP_CREATE_IMAGE: {
            std::vector<std::string> entries;
            std::set<std::string> kept;
            int n = 0;
            auto range = instanceDeviceMap.equal_range(r.sourceInstanceId);
            for (auto it = range.first; it != range.second; ++it) {
                kept.insert(it->second);
                const std::string num = std::to_string(++n);
                entries.push_back("&BlockDeviceMapping." + num + ".DeviceName=" + Pure(it->second) +
                                  "&BlockDeviceMapping." + num + ".Ebs.DeleteOnTermination=false");
            }
            // Every other attached volume except the root is left out of the image.
            for (const auto& attached : deviceVolumeMap) {
                if (kept.count(attached.first) ||
                    rootDeviceName.find(attached.first) != std::string::npos) {
                    continue;
                }
                const std::string num = std::to_string(++n);
                entries.push_back("&BlockDeviceMapping." + num +
                                  ".DeviceName=" + Pure(attached.first) + "&BlockDeviceMapping." +
                                  num + ".NoDevice=");
            }
            q = "Action=CreateImage" + SortedJoin(entries) + "&Description=" + kImageNamePrefix +
                Pure(meta.description) + "&InstanceId=" + Pure(r.sourceInstanceId) +
                "&Name=" + kImageNamePrefix + Pure(meta.nameTag) + "&NoReboot=true" +
                // The image and the snapshots it makes are ours from the start.
                MarkerSpecification(1, "image", owner, OwnershipTags::Operation::SNAP) +
                MarkerSpecification(2, "snapshot", owner, OwnershipTags::Operation::SNAP) +
                "&Version=" + V;
            break;
        }
        case AmazonEngineDefines::AMAZON_OP_DEREGISTER_IMAGE:
            q = "Action=DeregisterImage&ImageId=" + Pure(r.imageId) + "&Version=" + V;
            break;
        case AmazonEngineDefines::AMAZON_OP_DESCRIBE_IMAGE:
            q = "Action=DescribeImages&ImageId.1=" + Pure(r.imageId) + "&Version=" + V;
            break;
        case AmazonEngineDefines::AMAZON_OP_GET_TAGS: {
            r.tags.clear();
            const std::string& resource =
                subOp == AmazonEngineDefines::AMAZON_OP_SNAP ? r.sourceId : r.snapshotId;
            q = "Action=DescribeTags&Filter.1.Name=resource-id&Filter.1.Value.1=" + Pure(resource) +
                "&Version=" + V;
            break;
        }
        case AmazonEngineDefines::AMAZON_OP_APPLY_TAGS: {
            // The tags carried over from another resource (a copy's source) keep their owner's
            // job, source and operation to themselves: the resource keeps the ones its own
            // create gave it, or `orphans` would take it for the other job's.
            std::map<std::string, std::string> carried = r.tags;
            for (const char* own :
                 {OwnershipTags::JOB, OwnershipTags::SOURCE, OwnershipTags::OPERATION}) {
                carried.erase(own);
            }
            if (carried.empty()) {
                r.queryString.clear();
                return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty Key Value map");
            }
            const std::string& resource =
                subOp == AmazonEngineDefines::AMAZON_OP_MAP ? r.targetId : r.snapshotId;
            q = "Action=CreateTags&ResourceId.1=" + Pure(resource) + TagEntries(carried, "Tag.") +
                "&Version=" + V;
            break;
        }
        case AmazonEngineDefines::AMAZON_OP_SHARE_SNAP:
            q = "Action=ModifySnapshotAttribute&CreateVolumePermission.Add.1.UserId=" +
                Pure(r.copyOptions.targetAccountId) + "&SnapshotId=" + Pure(r.snapshotId) +
                "&Version=" + V;
            break;
        case AmazonEngineDefines::AMAZON_OP_UNSHARE_SNAP:
            q = "Action=ModifySnapshotAttribute&CreateVolumePermission.Remove.1.UserId=" +
                Pure(r.copyOptions.targetAccountId) + "&SnapshotId=" + Pure(r.snapshotId) +
                "&Version=" + V;
            break;
        case AmazonEngineDefines::AMAZON_OP_DESCRIBE_SHARES:
            q = "Action=DescribeSnapshotAttribute&Attribute=createVolumePermission&SnapshotId=" +
                Pure(r.snapshotId) + "&Version=" + V;
            break;
        case AmazonEngineDefines::AMAZON_OP_DESCRIBE_IMAGE_BY_NAME:
            // The name CreateImage gives the AMI, so a duplicate left by an earlier attempt is
            // found and can be removed.
            q = std::string("Action=DescribeImages&Filter.1.Name=name&Filter.1.Value.1=") +
                kImageNamePrefix + Pure(meta.nameTag) + "&Version=" + V;
            break;
        case AmazonEngineDefines::AMAZON_OP_CREATE_SNAPSHOTS:
            q = "Action=CreateSnapshots&CopyTagsFromSource=volume&Description=" +
                Pure(meta.description) +
                "&InstanceSpecification.InstanceId=" + Pure(r.sourceInstanceId);
            if (!r.tags.empty()) {
                q += "&TagSpecification.1.ResourceType=snapshot" +
                     TagEntries(r.tags, "TagSpecification.1.Tag.");
            }
            q += "&Version=" + V;
            break;
        default:
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", EBS_NOT_SUPPORTED);
    }
    r.queryString = q;
    FormCanonicalRequest(r, true);
    return result;
}
