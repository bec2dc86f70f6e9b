#pragma once
// The skeleton shared by the Redshift and DocumentDB whole-array flows: the flow's log lines,
// one client per device, waits that poll until AWS leaves the in-progress state, the default
// snapshot tags and the summaries.

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "common/op_type.h"
#include "common/records.h"
#include "host/nu_error.h"
#include "host/snap_info.h"

namespace AmazonClusterFlows {

// Pause after most single requests, and after a snapshot request of a waiting job.
constexpr unsigned int SHORT_PAUSE_MS = 100;
constexpr unsigned int SNAP_SETTLE_MS = 10000;
// A wait logs its first in-progress poll and every this many after it.
constexpr int WAIT_LOG_EVERY = 30;
constexpr int FLOW_LOG_LEVEL = 1;

// Every line of a flow goes to the first device at level 1 under the flow's tag.
class FlowLog {
  public:
    FlowLog(ZRSO::SnapInfo* first, std::string tag) : first_(first), tag_(std::move(tag)) {}
    void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    const std::string& Tag() const { return tag_; }

  private:
    ZRSO::SnapInfo* first_;
    std::string tag_;
};

// Seconds between two polls ("sAmazonRequestPollTimeInSec"; below 1 means 3).
int PollIntervalSeconds();

// Polls until the state read is no longer "in progress". `onWaiting` (may be empty) runs on
// the first in-progress poll and on every 30th after it; the interval is slept after each
// in-progress poll. A failing poll ends the wait with its error and state 0. A spent wait
// budget ("nAmazonMaxWaitInSec") ends it with an error (WAIT_BUDGET_SPENT_CODE) whose message
// names `what`, the state it stayed in and the time waited; the state is left as last read.
CNuError WaitWhileInProgress(ObjectRequestInfo& r,
                             const std::function<CNuError(ObjectRequestInfo&)>& poll,
                             int intervalSeconds, const std::function<void()>& onWaiting,
                             const std::string& what = "resource");

// WaitWhileInProgress for a resource this run has just made. AWS is eventually consistent: its
// describe may answer that the resource does not exist for a while after the create, so such
// an answer counts as "in progress" until the resource has stayed unseen for
// VISIBILITY_SECONDS; after that the wait ends as for a resource that is gone.
CNuError WaitForNew(ObjectRequestInfo& r, const std::function<CNuError(ObjectRequestInfo&)>& poll,
                    int intervalSeconds, const std::function<void()>& onWaiting,
                    const std::string& what = "resource");

// A client for one device: region, keys, the first device as logger, debug on. Null when
// it cannot be allocated.
template <class Client>
std::unique_ptr<Client> NewClient(ZRSO::SnapInfo* first, const std::string& region,
                                  const std::string& accessKey, const std::string& secretKey) {
    std::unique_ptr<Client> client(new (std::nothrow) Client(first));
    if (!client) return client;
    client->SetServiceRegion(region);
    client->SetAccessKey(accessKey);
    client->SetSecretAccessKey(secretKey);
    client->SetLogger(first);
    client->SetDebug(true);
    return client;
}

// The flow's answer when a client cannot be created.
CNuError ClientUnavailable(const FXCodeLocation& where);

// A fresh request for `device` with a copy of the array settings.
ObjectRequestInfo NewRequest(const AmazonArrayInfo& settings, ZRSO::SnapInfo* device);

// When the job gave no description: the host's snapshot UUID names the snapshot and its third
// "_"-separated part (the job id) goes into the description
// "Snapshot_created_by_Quorvanta_for_job_<job><sourceMarker><cluster>". A UUID of fewer than
// four parts leaves both tags alone.
void SetDefaultTags(const FlowLog& log, const std::string& hostUUID, const std::string& cluster,
                    const char* sourceMarker, AmazonSnapTransMetaInfo& options);

// Summary of snapshot creation, mount and deletion from the number of devices completed.
struct SummaryTexts {
    const char* noneLog;
    const char* noneError;
    const char* someLog;  // printf format taking (completed, count)
    const char* someError;
    const char* allLog;
};
CNuError Summarize(const FlowLog& log, int completed, int count, const SummaryTexts& texts);

// Reconciliation: success when nothing vanished, otherwise 774 naming how many did.
CNuError SummarizeReconcile(const FlowLog& log, int marked);

}  // namespace AmazonClusterFlows
