#include "cluster/amazon_api_cluster.h"

using namespace AmazonEngineDefines;

namespace {

// The regions both cluster services are served in, in the order they were added.
const char* const kClusterRegions[] = {
    "us-east-1",      "us-west-1",      "us-west-2",      "eu-west-1",      "eu-central-1",
    "ap-northeast-1", "ap-southeast-1", "ap-southeast-2", "sa-east-1",      "cn-north-1",
    "us-gov-west-1",  "us-east-2",      "ap-south-1",     "ap-northeast-2", "ca-central-1",
    "eu-west-2",      "ap-northeast-3", "cn-northwest-1", "eu-west-3",      "ap-east-1",
    "eu-north-1",     "us-gov-east-1",  "me-south-1",
};

// China regions live in their own partition's domain.
std::string DomainOf(const std::string& region) {
    return region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com";
}

}  // namespace

AmazonAPICluster::~AmazonAPICluster() {
    CleanupBase();
}

void AmazonAPICluster::PopulateClusterEndpoints(const char* hostPrefix) {
    serviceRegionURLMap.clear();
    for (const char* region : kClusterRegions) {
        serviceRegionURLMap.emplace(
            region, std::string("https://") + hostPrefix + "." + region + DomainOf(region));
    }
}

CNuError AmazonAPICluster::SelectEndpoint(ObjectRequestInfo& r) const {
    const std::string region = GetServiceRegion();
    auto endpoint = serviceRegionURLMap.find(region);
    if (endpoint == serviceRegionURLMap.end()) {
        return FXErrorUtil::ErrorWin32(FXLOC, PARTIAL_SUCCESS_CODE,
                                       "Cannot find the service region : [%s]", region.c_str());
    }
    r.endpointURL = endpoint->second;
    return CNuError();
}

CNuError AmazonAPICluster::RunOperation(ObjectRequestInfo& r, AmazonOp op, const char* function) {
    // A step that fails before the response check must not leave the state of an earlier
    // answer behind: a poller still reading "in progress" would never stop.
    r.resultState = RESULT_STATE_NONE;
    r.responseOK = 0;

    CNuError err = FillCurrentServiceTime(r);
    if (err.IsError()) return err.Push(FXLOC);
    err = FormAmazonRESTURLRequest(r, op, AMAZON_OP_NONE);
    if (err.IsError()) return err.Push(FXLOC);
    err = FormCanonicalRequest(r, true);
    if (err.IsError()) return err.Push(FXLOC);
    err = GenerateAmazonV4Signature(r, "");
    if (err.IsError()) return err.Push(FXLOC);

    // The canonical request has settled the endpoint (overrides included).
    const std::string url = r.endpointURL + "/?" + r.queryString;
    std::string response;
    err = SendGetRequestRetry(url, response, &r);
    r.response = response;
    if (err.IsError()) return err.Push(FXLOC);
    LogLine(function, 0, "url=[%s] response=[%s]", url.c_str(), response.c_str());

    err = VerifyRESTResponse(r, op);
    if (err.IsError()) return err.Push(FXLOC);
    return CNuError();
}

CNuError AmazonAPICluster::AttachVolume(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPICluster::DetachVolume(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPICluster::DiscoverVolumes(ObjectRequestInfo&, std::string&, DeviceVolumeId&,
                                           std::string&, std::string&) {
    return CNuError();
}
CNuError AmazonAPICluster::DiscoverEmptyVolume(ObjectRequestInfo&, std::string&) {
    return CNuError();
}
CNuError AmazonAPICluster::CreateTag(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPICluster::CreateRemoteSnap(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPICluster::CreateImage(ObjectRequestInfo&, EC2InstanceEBSVolumeMap&,
                                       DeviceVolumeId&) {
    return CNuError();
}
CNuError AmazonAPICluster::DeregisterImage(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPICluster::DescribeAMIAndMapSnapsToVolumes(ObjectRequestInfo&, AmazonSnapMetaMap&) {
    return CNuError();
}
CNuError AmazonAPICluster::DescribeAMI(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPICluster::FilterVolumes(ObjectRequestInfo&, DeviceVolumeId&) {
    return CNuError();
}
CNuError AmazonAPICluster::GetTags(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPICluster::ApplyTags(ObjectRequestInfo&, AmazonOp) {
    return CNuError();
}
CNuError AmazonAPICluster::ShareSnapshot(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPICluster::CallAMICreateWithDeleteAndRetry(ObjectRequestInfo&,
                                                           EC2InstanceEBSVolumeMap&,
                                                           DeviceVolumeId&) {
    return CNuError();
}
CNuError AmazonAPICluster::DescribeAMIWithName(ObjectRequestInfo&) {
    return CNuError();
}
