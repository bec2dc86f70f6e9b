// The operations that are one signed request each, the ones that forward to another, and the
// request helpers the multi-step operations share.
#include "ebs/amazon_api_ebs.h"

using namespace AmazonEngineDefines;

CNuError AmazonAPIEBS::SendOnly(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp, Send send,
                                std::string& url) {
    FillCurrentServiceTime(r);
    CNuError built = FormAmazonRESTURLRequest(r, op, subOp);
    if (built.IsError()) return built;
    if (TakePrefetched(r, r.response)) {
        // A polling pass asked for this resource together with others.
        url = r.endpointURL + "/?" + r.queryString;
        DebugLine(__PRETTY_FUNCTION__, 4, "url=[%s] answered by a shared describe", url.c_str());
        return CNuError();
    }
    if (send == Send::RETRY) return SignAndSend(r, url);
    FormCanonicalRequest(r, true);
    GenerateAmazonV4Signature(r, "");
    url = r.endpointURL + "/?" + r.queryString;
    std::string response;
    CNuError result = SendGetRequest(url, response, &r);
    r.response = response;
    return result;
}

// The one-request wrapper of the base, with one difference: the answers of the often-polled
// describe calls go to the debug log rather than the job's log. Like the base's, it sends
// nothing when the builder refuses (unknown region, no tags).
CNuError AmazonAPIEBS::SendEBSRequest(ObjectRequestInfo& r, AmazonOp op, AmazonOp subOp,
                                      const char* function) {
    std::string url;
    CNuError result = SendOnly(r, op, subOp, Send::RETRY, url);
    if (result.IsError()) return Logged(result, function);
    if (op == AMAZON_OP_VERIFY_SNAP || op == AMAZON_OP_LIST_DEVICES) {
        // Polled often: the line goes to the debug log, not the job's log.
        DebugLine(function, 4, "url=[%s] response=[%s]", url.c_str(), r.response.c_str());
    } else {
        LogLine(function, 2, "url=[%s] response=[%s]", url.c_str(), r.response.c_str());
    }
    result = VerifyRESTResponse(r, op);
    if (result.IsError()) Logged(result, function);
    return result;
}

CNuError AmazonAPIEBS::SendOperation(ObjectRequestInfo& r, AmazonOp op, const char* function) {
    return SendEBSRequest(r, op, AMAZON_OP_NONE, function);
}

CNuError AmazonAPIEBS::Logged(const CNuError& err, const char* function) {
    LogLine(function, 2, "%s", err.AsString().c_str());
    return err;
}

CNuError AmazonAPIEBS::DescribeSnapshotShares(ObjectRequestInfo& r) {
    return SendEBSRequest(r, AMAZON_OP_DESCRIBE_SHARES, AMAZON_OP_NONE, __PRETTY_FUNCTION__);
}

// Tag requests: `subOp` says what the tags are for.
CNuError AmazonAPIEBS::CreateTag(ObjectRequestInfo& r, AmazonOp subOp) {
    return SendEBSRequest(r, AMAZON_OP_CREATE_TAG, subOp, __PRETTY_FUNCTION__);
}

CNuError AmazonAPIEBS::ApplyTags(ObjectRequestInfo& r, AmazonOp subOp) {
    return SendEBSRequest(r, AMAZON_OP_APPLY_TAGS, subOp, __PRETTY_FUNCTION__);
}
