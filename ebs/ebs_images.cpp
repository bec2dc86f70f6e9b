// AMIs of whole instances: creation (with the clean-up of a same-named leftover and retry),
// and the map from an AMI's snapshots back to the volumes they were taken of.
#include <algorithm>
#include <cctype>

#include "common/array_settings.h"
#include "common/snap_metadata.h"
#include "ebs/amazon_api_ebs.h"
#include "ebs/ebs_text_scan.h"
#include "host/nu_sleep.h"

namespace {

using EbsTextScan::NextElementText;

constexpr const char* kErrorCodePath = "./Response/Errors/Error/Code";
// The AWS code of "an AMI of this name exists already" (InvalidAMIName.Duplicate).
constexpr const char* kDuplicateImageCode = "invalidaminame";
constexpr unsigned int kPauseBetweenCallsMs = 100;
constexpr unsigned int kMillisecondsPerSecond = 1000;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

CNuError AmazonAPIEBS::CreateImage(ObjectRequestInfo& r, EC2InstanceEBSVolumeMap& instanceDevices,
                                   DeviceVolumeId& volumes) {
    const char* fn = __PRETTY_FUNCTION__;
    instanceDeviceMap = instanceDevices;
    r.instanceId = r.sourceInstanceId;
    CNuError err = FilterVolumes(r, volumes);
    if (err.IsError()) return err;

    // Sent with its create guard: an answer lost after AWS made the image is answered by the
    // image found under its name, never by a second image.
    std::string url;
    err = SendOnly(r, AmazonEngineDefines::AMAZON_OP_CREATE_IMAGE,
                   AmazonEngineDefines::AMAZON_OP_NONE, Send::RETRY, url);
    if (err.IsError()) return Logged(err, fn);
    LogLine(fn, 2, "url=[%s] response=[%s]", url.c_str(), r.response.c_str());
    err = VerifyRESTResponse(r, AmazonEngineDefines::AMAZON_OP_CREATE_IMAGE);
    if (err.IsError()) Logged(err, fn);
    return err;
}

CNuError AmazonAPIEBS::CallAMICreateWithDeleteAndRetry(ObjectRequestInfo& r,
                                                       EC2InstanceEBSVolumeMap& instanceDevices,
                                                       DeviceVolumeId& volumes) {
    const char* fn = __PRETTY_FUNCTION__;
    int attempts = 0;
    int delaySeconds = 0;
    AmazonCommonUtils::PopulateRetryValues(attempts, delaySeconds);
    CNuError result;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        result = CreateImage(r, instanceDevices, volumes);
        if (result.Success() && !r.response.empty()) return result;

        std::string code;
        AmazonCommonUtils::FindFirstValueFromXML(r.response, kErrorCodePath, code);
        code = Lower(code);
        const bool again = r.response.empty() || retryableErrorCodes.count(code) ||
                           code.find(kDuplicateImageCode) != std::string::npos;
        if (!again || attempt == attempts) return result;

        LogLine(fn, 2, "Error [%s]", result.AsString().c_str());
        NUSLEEP(delaySeconds * kMillisecondsPerSecond);
        // Only an AMI found under this name may be removed: an id left in the request from
        // earlier work belongs to some other image.
        r.imageId.clear();
        DescribeAMIWithName(r);
        if (!r.imageId.empty()) DeregisterImage(r);
        NUSLEEP(delaySeconds * kMillisecondsPerSecond);
    }
    return result;
}

CNuError AmazonAPIEBS::DescribeAMIAndMapSnapsToVolumes(ObjectRequestInfo& r,
                                                       AmazonSnapMetaMap& snaps) {
    const char* fn = __PRETTY_FUNCTION__;
    CNuError err = SendEBSRequest(r, AmazonEngineDefines::AMAZON_OP_DESCRIBE_IMAGE,
                                  AmazonEngineDefines::AMAZON_OP_NONE, fn);
    if (err.IsError()) return err;

    const std::string image = r.response;  // each snapshot check replaces r.response
    size_t at = 0;
    std::string snapshotId;
    while (NextElementText(image, "snapshotId", at, snapshotId)) {
        r.snapshotId = snapshotId;
        NUSLEEP(kPauseBetweenCallsMs);
        // Each snapshot says its own key; an unencrypted one carries none.
        r.transMeta.encryptKey.clear();
        err = VerifyAmazonSnapShot(r);
        if (err.IsError()) return Logged(err, fn);
        size_t from = 0;
        std::string volumeId;
        NextElementText(r.response, "volumeId", from, volumeId);
        // A snapshot that is gone names no volume: there is nothing to map.
        if (r.resultState == RESULT_STATE_NONE || volumeId.empty()) {
            LogLine(fn, 2, "Snapshot [%s] of image [%s] not found", snapshotId.c_str(),
                    r.imageId.c_str());
            continue;
        }

        AmazonSnapMetaInfo meta;
        meta.sourceRegion = r.sourceRegion;
        meta.sourceInstance = volumeId;
        meta.targetRegion = r.targetRegion;
        meta.targetAvailibilityZone = r.availabilityZone;
        meta.snapUUID = snapshotId;
        meta.sourceEC2Instance = r.sourceInstanceId;
        meta.encrypt = r.transMeta.encrypt;
        meta.encryptKey = r.transMeta.encryptKey;
        snaps[volumeId] = meta;
    }
    return CNuError();
}
