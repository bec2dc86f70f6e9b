// Identity calls of the client: the caller's user ARN (IAM GetUser, STS GetCallerIdentity)
// and the account id.

#include <strings.h>

#include <cctype>
#include <cstring>

#include "api/amazon_api_base.h"
#include "api/api_versions.h"
#include "common/regions.h"
#include "common/snap_metadata.h"

namespace {

// Asks AWS who the signed-in caller is and which account it belongs to. Each request puts its
// query and an IAM or STS endpoint into r and goes out through SendSignedQuery. That method signs
// the request and treats a transport error or an empty body as a failure. GetUser and
// GetCallerIdentity take the caller's ARN from the answer with ArnOf. GetAmazonAccount first tries
// the Account field of GetCallerIdentity; only when that is not all digits does it read the id
// from the first IAM ARN in GetAccountAuthorizationDetails. Each call that switches the service
// region puts the saved region back right after sending, so a failed request leaves the client's
// region as it was.
const std::string kGetUserQuery = std::string("Action=GetUser&Version=") + IAM_API_VERSION;
const std::string kGetCallerIdentityQuery =
    std::string("Action=GetCallerIdentity&Version=") + STS_API_VERSION;
const std::string kAccountDetailsQuery =
    std::string("Action=GetAccountAuthorizationDetails&Version=") + IAM_API_VERSION;

constexpr const char* kErrorMessagePath = "./ErrorResponse/Error/Message";

constexpr const char* kArnTag = "<Arn>";

// Case-insensitive substring test, so "<arn>" counts as well as "<Arn>".
bool ContainsIgnoringCase(const std::string& text, const char* part) {
    return strcasestr(text.c_str(), part) != nullptr;
}

// True only for a non-empty string of decimal digits: "111122223333" passes, while "" and
// "1111-2222" fail. The unsigned char keeps isdigit defined for bytes above 127.
bool AllDigits(const std::string& text) {
    for (unsigned char c : text) {
        if (!std::isdigit(c)) return false;
    }
    return !text.empty();
}

// The ARN at `path` of an identity answer; an error with the answer's message when it has none.
CNuError ArnOf(const std::string& response, const char* path, std::string& arn) {
    // Cleared first, so that on failure the caller gets an empty ARN rather than one left over
    // from before.
    arn.clear();
    AmazonCommonUtils::FindFirstValueFromXML(response, path, arn);
    if (!arn.empty()) return CNuError();
    std::string message;
    // Only an answer in the ErrorResponse shape yields a message; any other answer shows empty
    // brackets in the error.
    AmazonCommonUtils::FindFirstValueFromXML(response, kErrorMessagePath, message);
    return FXErrorUtil::ErrorErrNo(FXLOC, -1, "User arn cannot be fetched. [%s]", message.c_str());
}

}  // namespace

std::string AmazonAPIBase::AwsDomainFor(const std::string& region) {
    return AmazonRegions::DomainOf(region);
}

std::string AmazonAPIBase::IamEndpointFor(const std::string& sourceRegion) {
    return AmazonRegions::IamEndpointOf(sourceRegion);
}

CNuError AmazonAPIBase::SendSignedQuery(ObjectRequestInfo& r, const std::string& service,
                                        std::string& response, const char* function) {
    // The canonical request must exist before the signature is computed from it. The URL is then
    // built from r.queryString as it stands after signing.
    FormCanonicalRequest(r, true);
    GenerateAmazonV4Signature(r, service);
    const std::string url = r.endpointURL + "/?" + r.queryString;
    CNuError err = SendGetRequestRetry(url, response, &r);
    DebugLine(function, 3, "URL[%s] Response [%s]", url.c_str(), response.c_str());
    if (err.IsError()) {
        LogLine(function, 2, "%s", err.AsString().c_str());
        return err;
    }
    // A transport success with an empty body still counts as a failure. A non-empty error
    // document, however, passes as success, so each caller checks the body's content itself.
    if (response.empty()) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty REST response.");
        LogLine(function, 2, "%s", err.AsString().c_str());
        return err;
    }
    return CNuError();
}

CNuError AmazonAPIBase::GetUser(ObjectRequestInfo& r, std::string& userArn) {
    FillCurrentServiceTime(r);
    // signingService is saved here and put back after sending, whatever the signing step leaves in
    // it.
    const std::string previousService = signingService;
    // IAM only accepts signatures scoped to its partition's own region.
    const std::string previousRegion = GetServiceRegion();
    r.queryString = kGetUserQuery;
    r.endpointURL = IamEndpointFor(r.sourceRegion);
    SetServiceRegion(AmazonRegions::GlobalRegionOf(r.sourceRegion));
    std::string response;
    CNuError err = SendSignedQuery(r, "iam", response, __PRETTY_FUNCTION__);
    // Restored before the error check, so a failed request also leaves the client's region and
    // signing service as they were.
    SetServiceRegion(previousRegion);
    signingService = previousService;
    if (err.IsError()) return err;
    err = ArnOf(response, "./GetUserResponse/GetUserResult/User/Arn", userArn);
    if (err.IsError()) {
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    LogLine(__PRETTY_FUNCTION__, 1, "user arn=[%s]", userArn.c_str());
    return CNuError();
}

CNuError AmazonAPIBase::GetCallerIdentity(ObjectRequestInfo& r, std::string& userArn) {
    FillCurrentServiceTime(r);
    const std::string previousService = signingService;
    // Unlike GetUser, the STS call keeps the client's current service region for both the endpoint
    // and the signature.
    const std::string region = GetServiceRegion();
    r.queryString = kGetCallerIdentityQuery;
    r.endpointURL = AmazonRegions::ServiceEndpoint("sts", region);
    std::string response;
    CNuError err = SendSignedQuery(r, "sts", response, __PRETTY_FUNCTION__);
    signingService = previousService;
    if (err.IsError()) return err;
    err = ArnOf(response, "./GetCallerIdentityResponse/GetCallerIdentityResult/Arn", userArn);
    if (err.IsError()) {
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    LogLine(__PRETTY_FUNCTION__, 1, "user arn=[%s]", userArn.c_str());
    return CNuError();
}

bool AmazonAPIBase::AccountFromCallerIdentity(ObjectRequestInfo& r, std::string& accountId) {
    const char* fn = __PRETTY_FUNCTION__;
    FillCurrentServiceTime(r);
    const std::string previousService = signingService;
    const std::string previousRegion = GetServiceRegion();
    // The client's region, unless the source region lies in another partition.
    std::string region = previousRegion;
    // Example: an empty client region switches to the source region's global region, and so does a
    // client region whose partition differs from the source region's. A client region in the same
    // partition is kept, and so is a set client region when sourceRegion is empty.
    if (region.empty() ||
        (!r.sourceRegion.empty() &&
         AmazonRegions::PartitionOf(region) != AmazonRegions::PartitionOf(r.sourceRegion))) {
        region = AmazonRegions::GlobalRegionOf(r.sourceRegion);
    }
    r.queryString = kGetCallerIdentityQuery;
    r.endpointURL = AmazonRegions::ServiceEndpoint("sts", region);
    SetServiceRegion(region);
    std::string response;
    CNuError err = SendSignedQuery(r, "sts", response, fn);
    SetServiceRegion(previousRegion);
    signingService = previousService;
    // Cleared so that every path that does not find a valid id returns with an empty one.
    accountId.clear();
    if (err.Success()) {
        AmazonCommonUtils::FindFirstValueFromXML(
            response, "./GetCallerIdentityResponse/GetCallerIdentityResult/Account", accountId);
    }
    // A failed request, a missing Account or a non-numeric Account all fall through to false, and
    // the caller then asks IAM.
    if (AllDigits(accountId)) return true;
    DebugLine(fn, 1, "No account id from GetCallerIdentity [%s]; asking IAM.",
              err.IsError() ? err.AsString().c_str() : response.c_str());
    accountId.clear();
    return false;
}

CNuError AmazonAPIBase::GetAmazonAccount(ObjectRequestInfo& r) {
    std::string fromSts;
    // STS comes first; the IAM request below runs only when STS gave no all-digit id.
    if (AccountFromCallerIdentity(r, fromSts)) {
        r.accountId = fromSts;
        LogLine(__PRETTY_FUNCTION__, 1, "awsAccountId=[%s]", fromSts.c_str());
        return CNuError();
    }
    FillCurrentServiceTime(r);
    const std::string previousRegion = GetServiceRegion();
    r.queryString = kAccountDetailsQuery;
    r.endpointURL = IamEndpointFor(r.sourceRegion);
    SetServiceRegion(AmazonRegions::GlobalRegionOf(r.sourceRegion));
    std::string response;
    CNuError err = SendSignedQuery(r, "iam", response, __PRETTY_FUNCTION__);
    SetServiceRegion(previousRegion);
    if (err.IsError()) return err;
    if (!ContainsIgnoringCase(response, kArnTag)) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to get aws AccountId");
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    // Example: if PartitionOf gives "aws" and the answer holds
    // "<Arn>arn:aws:iam::111122223333:user/x", the prefix ends just before "111122223333". The
    // next ":" ends the id, so "111122223333" is taken. Only the first ARN that matches the prefix
    // is read, and the find is case-sensitive, unlike the tag check above.
    const std::string prefix =
        std::string(kArnTag) + "arn:" + AmazonRegions::PartitionOf(r.sourceRegion) + ":iam::";
    std::string accountId;
    size_t at = response.find(prefix);
    if (at != std::string::npos) {
        size_t begin = at + prefix.size();
        // Without the ":" that ends the id the answer was cut off: the digits that arrived are
        // not an account id.
        size_t end = response.find(':', begin);
        if (end != std::string::npos) accountId = response.substr(begin, end - begin);
    }
    if (accountId.empty()) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Empty awsAccountId");
        LogLine(__PRETTY_FUNCTION__, 2, "%s", err.AsString().c_str());
        return err;
    }
    r.accountId = accountId;
    LogLine(__PRETTY_FUNCTION__, 1, "awsAccountId=[%s]", accountId.c_str());
    return CNuError();
}
