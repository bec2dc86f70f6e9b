/*
 * Polls in batches. ShareDescribes issues one prefetching describe per region of one client's
 * requests. AwaitSnapshots loops in passes over the open snapshot waits: it prefetches for all of
 * them, lets each wait verify its own snapshot, and keeps only those still open. Prefetched
 * answers are dropped at the end of each pass, so the next pass asks again.
 */
#include "api/poll_passes.h"

#include <map>

#include "common/wait_budget.h"

namespace AmazonPolling {

void ShareDescribes(AmazonAPIBase& client, AmazonEngineDefines::AmazonOp op,
                    const std::vector<ObjectRequestInfo*>& requests,
                    const std::function<std::string(const ObjectRequestInfo&)>& regionOf,
                    const PointClient& point) {
    // Groups by region; order keeps the first-seen sequence, since the map alone would visit
    // regions sorted by name. For example, regions b, a, b give b:[1,3] and then a:[2].
    std::map<std::string, std::vector<ObjectRequestInfo*>> byRegion;
    std::vector<std::string> order;
    for (ObjectRequestInfo* r : requests) {
        const std::string region = regionOf(*r);
        auto& group = byRegion[region];
        if (group.empty()) order.push_back(region);
        group.push_back(r);
    }
    for (const std::string& region : order) {
        const std::vector<ObjectRequestInfo*>& group = byRegion[region];
        // The group's first request stands for the whole region when the client is pointed before
        // the shared describe.
        if (point) point(client, *group.front());
        client.PrefetchDescribes(op, group);
    }
}

void AwaitSnapshots(std::vector<SnapshotWait>& waits, int pollSeconds, const PointClient& point) {
    struct Open {
        SnapshotWait* wait;
        AmazonCommonUtils::WaitBudget budget;
        AmazonCommonUtils::VisibilityWait unseen;
    };
    std::vector<Open> open;
    // Each wait's budget starts here, before the first pass, and goes with the wait when it is
    // copied into still.
    for (SnapshotWait& w : waits) open.push_back(Open{&w, AmazonCommonUtils::WaitBudget(), {}});
    const auto regionOf = [](const ObjectRequestInfo& r) { return r.targetRegion; };
    for (bool first = true; !open.empty(); first = false) {
        if (!first) AmazonCommonUtils::PollSleepSeconds(pollSeconds);
        // The pass's shared describes, one client at a time.
        std::map<AmazonAPIBase*, std::vector<ObjectRequestInfo*>> byClient;
        // Waits that share a client are batched into that client's describes; clients are visited
        // in pointer order.
        for (const Open& o : open) byClient[o.wait->client].push_back(o.wait->request);
        for (auto& [client, requests] : byClient) {
            ShareDescribes(*client, AmazonEngineDefines::AMAZON_OP_VERIFY_SNAP, requests, regionOf,
                           point);
        }
        std::vector<Open> still;
        for (Open& o : open) {
            ObjectRequestInfo& r = *o.wait->request;
            if (point) point(*o.wait->client, r);
            // Cleared first, so a describe that finds nothing leaves NONE and counts as not found,
            // not as last pass's state.
            r.resultState = RESULT_STATE_NONE;
            CNuError err = o.wait->client->VerifyAmazonSnapShot(r);
            // Not found: not visible yet, for a while (the waits are for snapshots this job
            // made); after that the caller reports it gone.
            const bool notFound = err.Success() && r.resultState == RESULT_STATE_NONE;
            if (!notFound) o.unseen.Seen();
            // A snapshot that is not found stays open while its visibility wait allows; after that
            // it ends as success with state NONE. A found snapshot that is in progress stays open
            // while its budget lasts; any other state or an error ends the wait.
            if (notFound && o.unseen.StillHidden()) {
                still.push_back(o);
            } else if (err.IsError() || r.resultState != RESULT_STATE_IN_PROGRESS) {
                o.wait->result = err;
            } else if (o.budget.Spent()) {
                o.wait->result = o.budget.Error(FXLOC, "snapshot [" + r.snapshotId + "]",
                                                AmazonCommonUtils::WaitStateOf(r));
            } else {
                still.push_back(o);
            }
        }
        // Forgets this pass's prefetched describes so the next pass reads fresh states.
        for (auto& entry : byClient) entry.first->DropPrefetched();
        open.swap(still);
    }
}

}  // namespace AmazonPolling
