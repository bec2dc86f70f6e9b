#pragma once
// Waits for many AWS resources at once, in passes: one pause per pass for the whole table of
// waits (not one per wait), and in each pass one describe per kind of resource and region
// for all the waits still open (PrefetchDescribes), which each wait then judges on its own
// part exactly as a describe of its own. Requests per pass stay constant as the table grows.
//
// Runs on the caller's thread; the clients serve one caller at a time.

#include <functional>
#include <string>
#include <vector>

#include "api/amazon_api_base.h"
#include "host/nu_error.h"

namespace AmazonPolling {

// Points a client at the region of a request (and whatever else the caller's flow sets).
using PointClient = std::function<void(AmazonAPIBase& client, const ObjectRequestInfo& r)>;

// Shares the describes `op` of `requests` on `client`, one region at a time: `point` is
// called with the first request of each region before its shared describe.
void ShareDescribes(AmazonAPIBase& client, AmazonEngineDefines::AmazonOp op,
                    const std::vector<ObjectRequestInfo*>& requests,
                    const std::function<std::string(const ObjectRequestInfo&)>& regionOf,
                    const PointClient& point);

// One snapshot to wait for: `request->snapshotId` in `request->targetRegion`, asked through
// `client`. `result` is what a wait of its own would have returned: the describe's error, or
// success with `request->resultState` no longer 2, or the error of its spent wait budget
// (WAIT_BUDGET_SPENT_CODE, "nAmazonMaxWaitInSec").
struct SnapshotWait {
    ObjectRequestInfo* request = nullptr;
    AmazonAPIBase* client = nullptr;
    CNuError result;
};

// Waits until every snapshot of `waits` is no longer being created. The snapshots are ones the
// job made: one not found is taken as not visible yet (AWS's eventual consistency) and asked
// for again for up to VISIBILITY_SECONDS, then ends as not found. The first pass asks at
// once; `pollSeconds` are slept once between passes. `point` (may be empty) is called before
// every describe of a request, with the client that asks.
void AwaitSnapshots(std::vector<SnapshotWait>& waits, int pollSeconds, const PointClient& point);

}  // namespace AmazonPolling
