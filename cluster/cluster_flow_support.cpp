/*
 * Implements the helpers the cluster flows share. A printf-style log is formatted here and
 * forwarded to the first device. A poll loop waits out AWS's in-progress state under a wait
 * budget. The remaining helpers set up a client and a request, set the default snapshot tags and
 * summarize a flow. WaitForNew wraps WaitWhileInProgress: while a VisibilityWait says a new
 * resource may still be hidden, it rewrites a not-found answer as in progress.
 */
#include "cluster/cluster_flow_support.h"

#include <cstdarg>
#include <vector>

#include "cluster/cluster_service_support.h"
#include "common/array_settings.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "host/fx_string.h"

namespace AmazonClusterFlows {

namespace {
// The host UUID must split on '_' into at least four parts, and the part at index 2 is the job id.
// For example, "a_b_42_c" gives a, b, 42 and c, so the job id is 42.
constexpr size_t kMinimumUUIDParts = 4;
constexpr size_t kJobIdPart = 2;
}  // namespace

void FlowLog::operator()(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    // The text is already formatted, so it is passed through "%s" to keep any '%' in it from being
    // read as a format.
    first_->Log(FLOW_LOG_LEVEL, tag_.c_str(), "%s", text.c_str());
}

int PollIntervalSeconds() {
    return AmazonCommonUtils::GetPollTimeInSec();
}

CNuError WaitWhileInProgress(ObjectRequestInfo& r,
                             const std::function<CNuError(ObjectRequestInfo&)>& poll,
                             int intervalSeconds, const std::function<void()>& onWaiting,
                             const std::string& what) {
    const AmazonCommonUtils::WaitBudget budget;
    // inProgress counts in-progress polls, so with WAIT_LOG_EVERY of 30, onWaiting fires on polls
    // 0, 30, 60 and so on.
    for (int inProgress = 0;; ++inProgress) {
        CNuError err = poll(r);
        if (err.IsError()) {
            r.resultState = RESULT_STATE_NONE;
            return err.Push(FXLOC);
        }
        // Any other state, ready or none, ends the wait without error, and the caller judges which
        // one it got.
        if (r.resultState != RESULT_STATE_IN_PROGRESS) return CNuError();
        // The budget is checked only after a poll, so at least one poll is always made, even with
        // a spent budget.
        if (budget.Spent()) return budget.Error(FXLOC, what, AmazonCommonUtils::WaitStateOf(r));
        if (onWaiting && inProgress % WAIT_LOG_EVERY == 0) onWaiting();
        budget.SleepSeconds(intervalSeconds);
    }
}

CNuError WaitForNew(ObjectRequestInfo& r, const std::function<CNuError(ObjectRequestInfo&)>& poll,
                    int intervalSeconds, const std::function<void()>& onWaiting,
                    const std::string& what) {
    AmazonCommonUtils::VisibilityWait unseen;
    return WaitWhileInProgress(
        r,
        [&](ObjectRequestInfo& q) {
            // The lambda captures unseen by reference, so the visibility clock runs across every
            // poll of this one wait.
            CNuError err = poll(q);
            if (err.IsError()) return err;
            // A failed state also reads as "none", but without the service's error code.
            const bool notFound =
                q.resultState == RESULT_STATE_NONE &&
                !AmazonClusterSupport::Value(q.response, AmazonClusterSupport::ERROR_CODE_PATH)
                     .empty();
            // Any answer other than not-found, a failed state included, marks the resource as
            // seen; after that, a not-found answer is final.
            if (!notFound) {
                unseen.Seen();
            } else if (unseen.StillHidden()) {
                // Rewriting the state to in progress makes the outer loop sleep and poll again
                // instead of returning as for a gone resource.
                q.resultState = RESULT_STATE_IN_PROGRESS;
            }
            return err;
        },
        intervalSeconds, onWaiting, what);
}

CNuError ClientUnavailable(const FXCodeLocation& where) {
    return FXErrorUtil::ErrorWin32(where, OUT_OF_MEMORY_CODE, "Unable to get amazon API object.");
}

ObjectRequestInfo NewRequest(const AmazonArrayInfo& settings, ZRSO::SnapInfo* device) {
    ObjectRequestInfo r;
    r.arrayInfo = settings;
    r.device = device;
    return r;
}

void SetDefaultTags(const FlowLog& log, const std::string& hostUUID, const std::string& cluster,
                    const char* sourceMarker, AmazonSnapTransMetaInfo& options) {
    log("Name Tag : [%s]", hostUUID.c_str());
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        size_t end = hostUUID.find('_', begin);
        // For the last part, end is npos, and substr(begin, npos) takes the rest of the string.
        parts.push_back(hostUUID.substr(begin, end == std::string::npos ? end : end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    if (parts.size() < kMinimumUUIDParts) {
        log("Could not set default tags.");
        return;
    }
    const std::string& jobId = parts[kJobIdPart];
    log("JobID : [%s].", jobId.c_str());
    options.nameTag = hostUUID;
    options.description =
        AmazonCommonUtils::JOB_SNAPSHOT_DESCRIPTION_PREFIX + jobId + sourceMarker + cluster;
}

CNuError Summarize(const FlowLog& log, int completed, int count, const SummaryTexts& texts) {
    // A count of zero or less is total failure (errno -1), and some but not all is
    // PARTIAL_SUCCESS_CODE. For example, 2 of 3 logs someLog with (2, 3) and returns the partial
    // code.
    if (completed <= 0) {
        log("%s", texts.noneLog);
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "%s", texts.noneError);
    }
    if (completed < count) {
        log(texts.someLog, completed, count);
        return FXErrorUtil::ErrorWin32(FXLOC, PARTIAL_SUCCESS_CODE, "%s", texts.someError);
    }
    log("%s", texts.allLog);
    return CNuError();
}

CNuError SummarizeReconcile(const FlowLog& log, int marked) {
    // marked counts snapshots found gone from the account, and any such snapshot makes the run
    // partial.
    if (marked == 0) {
        log("End Reconcile success");
        return CNuError();
    }
    log("End Reconcile with partial errors. Marked %d snapshots as externally deleted", marked);
    return FXErrorUtil::ErrorWin32(
        FXLOC, PARTIAL_SUCCESS_CODE,
        "Ending Reconcile Snaps with partial errors. Marked %d snapshots as externally deleted",
        marked);
}

}  // namespace AmazonClusterFlows
