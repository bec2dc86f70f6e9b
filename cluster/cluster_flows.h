#pragma once
// The whole-array flows shared by Redshift and DocumentDB: one skeleton per flow, driven by
// a small description of the service (its texts, its flag, its client and the few steps in
// which the two services differ). Each device is one cluster named "/<region>/<cluster>";
// one client per device; host-record failures end the flow, AWS failures mark the device
// (except in prepare and at the snapshot request).

#include <cstdint>
#include <memory>
#include <string>

#include "api/amazon_api_base.h"
#include "cluster/cluster_flow_support.h"

namespace AmazonClusterFlows {

// What a snapshot or mount hook works on, for one device.
struct ClusterService;
struct DeviceStep {
    const ClusterService& service;
    const FlowLog& log;
    ZRSO::SnapInfo* device;
    AmazonAPIBase& client;
    ObjectRequestInfo& r;
    const std::string& cluster;  // the source cluster
    const std::string& region;   // the source region
    int interval;
};

struct ClusterService {
    const char* flowNamespace;  // tag prefix: "<flowNamespace>::<flow>"
    const char* kind;           // names the service in wait errors ("<kind> snapshot [..]")
    int64_t flag;               // devices of this service in deletion and reconciliation
    const char* notOfType;      // logged for other devices there
    std::unique_ptr<AmazonAPIBase> (*newClient)(ZRSO::SnapInfo* first, const std::string& region,
                                                const std::string& key, const std::string& secret);
    // Names the cluster a request is about.
    void (*nameCluster)(ObjectRequestInfo& r, const std::string& cluster);

    struct {
        const char* failed;  // "...[%s]": the error, or "cluster <c> not found at region <r>"
        const char* ready;   // (cluster, region)
    } prepare;

    struct {
        const char* sourceMarker;  // in the default description
        bool logIndex;
        // A refused snapshot request ends the flow (the devices after it fail as not
        // attempted); otherwise the next device is tried.
        bool stopAtRefusal;
        // True when every snapshot is awaited at its creation; otherwise post-snapshot waits
        // for those of jobs that did not wait.
        bool awaitsEverySnapshot;
        // After the snapshot request was accepted (and settled): waits, stores the metadata
        // and reports; true when the device is snapped.
        bool (*finish)(DeviceStep& step);
        const char* verifyFailed;  // (snapshot, cluster)
        const char* missing;       // (snapshot, cluster)
        SummaryTexts summary;
    } snap;

    struct {
        // Completes the restore request after the common fields (may be null).
        void (*completeRequest)(ObjectRequestInfo& r, const AmazonSnapMetaInfo& snapMeta);
        const char* checkExists;      // (new cluster)
        const char* listFailed;       // (new cluster, snapshot, error)
        const char* alreadyExists;    // (snapshot, new cluster)
        const char* doesNotExist;     // (new cluster)
        const char* snapshotWaiting;  // (snapshot); null: the wait logs nothing
        const char* describeFailed;   // (snapshot, source cluster)
        const char* snapshotMissing;  // (snapshot, source cluster)
        // Once the snapshot is ready: restores and waits; true when the device is mapped.
        bool (*restore)(DeviceStep& step, const std::string& target,
                        const std::string& targetRegion);
        SummaryTexts summary;
    } map;

    struct {
        bool logIndex;
        // True when a describe answer that reads "no such snapshot" is about a snapshot that
        // exists in a failed state, which must still be deleted (may be null).
        bool (*failedSnapshot)(const ObjectRequestInfo& r);
        const char* notFinished;  // (snapshot, cluster)
        const char* deleted;      // (snapshot)
        SummaryTexts summary;
    } remove;

    struct {
        // The snapshot is looked for in its metadata's target region (else the source
        // region), with an "Index" line.
        bool inSnapshotRegion;
        const char* failed;  // (snapshot, cluster)
    } reconcile;
};

// The error text of a device, set with `code` under the flow's tag.
void Fail(ZRSO::SnapInfo* device, int code, const FlowLog& log, const std::string& message);

// Waits for the snapshot of `step.r` ("Waiting for snapshot [%s] to be created" on the first
// in-progress poll and every 30th); once ready, records and logs its size.
CNuError AwaitSnapshot(DeviceStep& step, bool& ready);
// Reports the wait's outcome on the device; true (status snapped) when the snapshot is ready.
bool ReportSnapshot(DeviceStep& step, const CNuError& waited, bool ready);
// The snapshot metadata both services store: regions, cluster, snapshot, description, name
// tag and the job's content, region, operation and subclient.
AmazonSnapMetaInfo BaseSnapMeta(const DeviceStep& step);
// Statuses mapped and map-complete, and the snap device name.
void MarkMapped(ZRSO::SnapInfo* device, const std::string& name);

CNuError PrepareDevices(const ClusterService& service, ZRSO::SnapInfo** devices, int16_t count,
                        ZRSO::ZROSUtil* util);
CNuError SnapDevices(const ClusterService& service, ZRSO::SnapInfo** devices, int16_t count,
                     ZRSO::ZROSUtil* util);
// Waits for each snapshot that snapshot creation did not await; a device whose snapshot did
// not complete fails, and that snapshot is deleted.
CNuError PostSnapDevices(const ClusterService& service, ZRSO::SnapInfo** devices, int16_t count,
                         ZRSO::ZROSUtil* util);
CNuError MapSnaps(const ClusterService& service, ZRSO::SnapInfo** devices, int16_t count,
                  ZRSO::ZROSUtil* util);
CNuError UnMapSnaps(const ClusterService& service, ZRSO::SnapInfo** devices, int16_t count);
CNuError DeleteSnaps(const ClusterService& service, ZRSO::SnapInfo** devices, int16_t count,
                     ZRSO::ZROSUtil* util, int& completed);
CNuError ReconcileSnaps(const ClusterService& service, ZRSO::SnapInfo** devices, int16_t count,
                        ZRSO::ZROSUtil* util, int& completed);

// The six flows of one service, bound to its description `Service::Description()`; a
// service's flows are `struct <Service> : BoundFlows<<Service>>`.
template <typename Service>
struct BoundFlows {
    static CNuError PrepareDevices(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util) {
        return AmazonClusterFlows::PrepareDevices(Service::Description(), devices, count, util);
    }
    static CNuError SnapDevices(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util) {
        return AmazonClusterFlows::SnapDevices(Service::Description(), devices, count, util);
    }
    static CNuError PostSnapDevices(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util) {
        return AmazonClusterFlows::PostSnapDevices(Service::Description(), devices, count, util);
    }
    static CNuError MapSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util) {
        return AmazonClusterFlows::MapSnaps(Service::Description(), devices, count, util);
    }
    static CNuError UnMapSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil*) {
        return AmazonClusterFlows::UnMapSnaps(Service::Description(), devices, count);
    }
    // `completed` receives the number of snapshots deleted.
    static CNuError DeleteSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util,
                                int& completed) {
        return AmazonClusterFlows::DeleteSnaps(Service::Description(), devices, count, util,
                                               completed);
    }
    // `completed` receives the number of snapshots marked externally deleted.
    static CNuError ReconcileSnaps(ZRSO::SnapInfo** devices, int16_t count, ZRSO::ZROSUtil* util,
                                   int& completed) {
        return AmazonClusterFlows::ReconcileSnaps(Service::Description(), devices, count, util,
                                                  completed);
    }
};

}  // namespace AmazonClusterFlows
