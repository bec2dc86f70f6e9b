#include "cluster/amazon_api_cluster.h"

#include "common/regions.h"

using namespace AmazonEngineDefines;

AmazonAPICluster::~AmazonAPICluster() {
    CleanupBase();
}

// Every region of the common table. Where a region does not offer the service, AWS's own
// answer says so; a table of ours would lag behind the regions AWS adds.
void AmazonAPICluster::PopulateClusterEndpoints(const char* hostPrefix) {
    serviceRegionURLMap = AmazonRegions::ServiceEndpoints(hostPrefix);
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

CNuError AmazonAPICluster::CreateRemoteSnap(ObjectRequestInfo&) {
    return CNuError();
}
CNuError AmazonAPICluster::ShareSnapshot(ObjectRequestInfo&) {
    return CNuError();
}
