#include "cluster/amazon_api_cluster.h"

#include "cluster/cluster_service_support.h"
#include "common/regions.h"

using namespace AmazonEngineDefines;
using namespace AmazonClusterSupport;
using AmazonClusterApi::AnswerForm;
using AmazonClusterApi::FieldOf;
using AmazonClusterApi::Request;

AmazonAPICluster::AmazonAPICluster(const AmazonClusterApi::ServiceApi& api, ZRSO::SnapInfo* logger)
    : AmazonAPIBase(logger), api_(api) {
    serviceType = api.serviceType;
    operations = api.operations;
    PopulateServiceRegionURLMap();
}

AmazonAPICluster::~AmazonAPICluster() {
    CleanupBase();
}

// Every region of the common table. Where a region does not offer the service, AWS's own
// answer says so; a table of ours would lag behind the regions AWS adds.
CNuError AmazonAPICluster::PopulateServiceRegionURLMap() {
    serviceRegionURLMap = AmazonRegions::ServiceEndpoints(api_.hostPrefix);
    return CNuError();
}

CNuError AmazonAPICluster::NotSupported() const {
    return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Operation not supported for %s", api_.name);
}

CNuError AmazonAPICluster::FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp op,
                                                    AmazonOp /*subOp*/) {
    const std::string region = GetServiceRegion();
    auto endpoint = serviceRegionURLMap.find(region);
    if (endpoint == serviceRegionURLMap.end()) {
        return FXErrorUtil::ErrorWin32(FXLOC, PARTIAL_SUCCESS_CODE,
                                       "Cannot find the service region : [%s]", region.c_str());
    }
    r.endpointURL = endpoint->second;
    const Request* request = api_.Find(op);
    if (request == nullptr) return NotSupported().Push(FXLOC);
    r.queryString = AmazonClusterApi::BuildQuery(request->query, r, api_.apiVersion);
    return CNuError();
}

CNuError AmazonAPICluster::VerifyRESTResponse(ObjectRequestInfo& r, AmazonOp op) {
    if (IsEmptyResponse(r.response)) return EmptyResponseError(r);
    const Request* request = api_.Find(op);
    if (request == nullptr) {
        r.responseOK = 0;
        return NotSupported();
    }
    CNuError err = Judge(r, request->answer);
    if (err.IsError()) return err.Push(FXLOC);
    return CNuError();
}

CNuError AmazonAPICluster::Judge(ObjectRequestInfo& r, const AnswerForm& answer) {
    if (answer.zonePath != nullptr) {
        r.availabilityZone = Value(r.response, answer.zonePath);
        // A zone is its region followed by one letter.
        r.targetRegion = r.availabilityZone.empty()
                             ? std::string()
                             : r.availabilityZone.substr(0, r.availabilityZone.size() - 1);
    }
    const std::string status = Value(r.response, answer.statusPath);
    for (const AmazonClusterApi::StatusWord& w : answer.words) {
        if (!Same(status, w.word)) continue;
        if (w.state == RESULT_STATE_READY && answer.sizePath != nullptr) {
            r.transMeta.snapshotSize =
                SizeInBytes(Value(r.response, answer.sizePath), answer.sizeUnit);
        }
        SetState(r, w.state, 1);
        return CNuError();
    }
    const std::string& subject = FieldOf(r, answer.subject);
    if (answer.otherStatus != nullptr && !status.empty()) {
        LogLine(__PRETTY_FUNCTION__, 1, answer.otherStatus, subject.c_str(), status.c_str());
        SetState(r, RESULT_STATE_IN_PROGRESS, 1);
        return CNuError();
    }
    // Only the service's "no such resource" says it is gone; a refused request
    // (InvalidParameterValue and the like) says nothing about it.
    if (answer.goneCode != nullptr && Same(Value(r.response, ERROR_CODE_PATH), answer.goneCode)) {
        SetState(r, RESULT_STATE_NONE, 1);
        return CNuError();
    }
    SetState(r, RESULT_STATE_NONE, 0);
    const std::string reason = answer.wholeBody ? r.response : MessageOrBody(r.response);
    return FXErrorUtil::ErrorErrNo(FXLOC, -1, answer.failure, subject.c_str(), reason.c_str());
}

CNuError AmazonAPICluster::ProcessAmazonOperation(ObjectRequestInfo& r, AmazonOp op) {
    // A step that fails before the response check must not leave the state of an earlier
    // answer behind: a poller still reading "in progress" would never stop.
    r.resultState = RESULT_STATE_NONE;
    r.responseOK = 0;

    CNuError err = FillCurrentServiceTime(r);
    if (err.IsError()) return err.Push(FXLOC);
    err = FormAmazonRESTURLRequest(r, op, AMAZON_OP_NONE);
    if (err.IsError()) return err.Push(FXLOC);
    std::string url;
    err = SignAndSend(r, url);
    if (err.IsError()) return err.Push(FXLOC);
    LogLine(__PRETTY_FUNCTION__, 0, "url=[%s] response=[%s]", url.c_str(), r.response.c_str());

    err = VerifyRESTResponse(r, op);
    if (err.IsError()) return err.Push(FXLOC);
    return CNuError();
}

CNuError AmazonAPICluster::SendOperation(ObjectRequestInfo& r, AmazonOp op, const char*) {
    return ProcessAmazonOperation(r, op);
}

CNuError AmazonAPICluster::CreateRemoteSnap(ObjectRequestInfo&) {
    return CNuError();
}
