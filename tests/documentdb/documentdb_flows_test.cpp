// The DocumentDB flows over the recording host record and the scripted transport, above all
// the mount: cluster restore, then instances in batches of five.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/device_utils.h"
#include "documentdb/documentdb_flows.h"
#include "tests/cluster/cluster_test_support.h"

using namespace cluster_test;

namespace {

// Builds the scripted RDS answers, a device set up as a DocumentDB cluster, and a fixture that
// runs the DocumentDB flows against them, then checks what the flows did through the recorded
// requests, device statuses, errors, logs and sleeps. Each test installs an ActionScript on the
// scripted transport and queues answers per action; successive requests for an action receive
// those answers in order. The mount tests trace the cluster restore and the instance creates, and
// the waits on both, as well as the cleanup after a refused create. Other tests cover prepare,
// snapshot, post-snapshot, delete and reconcile, and finally table-driven failure cases across the
// snapshot, map and reconcile flows.
std::string Cluster(const std::string& status) {
    return RdsAnswer("DescribeDBClusters", "<DBClusters><DBCluster><Status>" + status +
                                               "</Status></DBCluster></DBClusters>");
}
// The allocated storage is in GiB and defaults to "0". The snapshot test reads it back as a byte
// size, for example 10 GiB becoming 10737418240.
std::string Snapshot(const std::string& status, const std::string& gib = "0") {
    return RdsAnswer("DescribeDBClusterSnapshots",
                     "<DBClusterSnapshots><DBClusterSnapshot><Status>" + status +
                         "</Status><AllocatedStorage>" + gib +
                         "</AllocatedStorage></DBClusterSnapshot></DBClusterSnapshots>");
}
// Only a DescribeDBInstances answer wraps the instance in a DBInstances list. Create and delete
// answers carry a bare DBInstance element.
std::string Instance(const std::string& action, const std::string& status) {
    const std::string inner =
        "<DBInstance><DBInstanceStatus>" + status + "</DBInstanceStatus></DBInstance>";
    return RdsAnswer(action, action == "DescribeDBInstances"
                                 ? "<DBInstances>" + inner + "</DBInstances>"
                                 : inner);
}
// A restore that has only just been accepted, so the cluster still reports creating. Every mount
// test queues it as the answer to RestoreDBClusterFromSnapshot.
const std::string kRestoring =
    RdsAnswer("RestoreDBClusterFromSnapshot", "<DBCluster><Status>creating</Status></DBCluster>");
// Snap metadata shared by every mapped device: same source and target region, the snapshot UUID
// the restore must name, and the instance class each create must send.
const std::string kSnapMeta =
    "sourceRegion:us-east-1;targetRegion:us-east-1;snapUUID:doc-snap-1;dbInstanceClass:db.r5."
    "large;";

// The snap device, read back by unmount's parser, names `region` and `cluster`.
void ExpectSnapDevice(const RecordingSnapInfo& d, const std::string& region,
                      const std::string& cluster) {
    // ASSERT_TRUE returns from this void helper on failure, so the dereference below never reads
    // an empty optional.
    ASSERT_TRUE(d.snapDevice.has_value());
    std::string readRegion, readCluster;
    // The region and cluster are read back from the device name through the same splitter that
    // unmount uses, so the test checks the format as well as the values.
    AmazonCommonUtils::SplitSourceDeviceName(*d.snapDevice, readRegion, readCluster);
    EXPECT_EQ(readRegion, region) << *d.snapDevice;
    EXPECT_EQ(readCluster, cluster) << *d.snapDevice;
}

class DocumentDBFlowsTest : public ClusterTest {
  protected:
    // Sets up the fixture's device as a DocumentDB source in us-east-1 on cluster doc-1. The
    // per-test transient options drive the flow, and the snap metadata is fixed. Call it after any
    // reset of `device`, since assigning a fresh RecordingSnapInfo drops all of this.
    RecordingSnapInfo& Device(const std::string& transient) {
        SetUpDevice(device, ZRSO::SNAP_FLAG_DOCUMENTDB, "us-east-1", "doc-1");
        device.textValues[ZRSO::GET_VALUE_TRANSIENT_METADATA] = transient;
        device.textValues[ZRSO::GET_VALUE_SNAP_METADATA] = kSnapMeta;
        device.snapUUID = "doc-snap-1";
        return device;
    }
    // Maps the fixture's single device as a one-element array.
    CNuError Map() {
        ZRSO::SnapInfo* array[] = {&device};
        return AmazonDocumentDB::MapSnaps(array, 1, &util);
    }
    // Instance names of the requests of `action`, in order.
    std::vector<std::string> InstancesOf(const std::string& action) const {
        std::vector<std::string> out;
        for (const HttpRequest& r : http.Requests()) {
            if (ActionOf(r.url) == action) out.push_back(ParamOf(r.url, "DBInstanceIdentifier"));
        }
        return out;
    }
    // Queues a successful restore. The first DescribeDBClusters answers not found, so the target
    // name is free. The next two answers show the restored cluster going from creating to
    // available. One CreateDBInstance answer is queued, yet the seven-node row expects seven
    // creates to pass, so later creates keep getting that answer.
    void ScriptRestore() {
        script.Add("DescribeDBClusters", ErrorAnswer("DBClusterNotFoundFault"));
        script.Add("DescribeDBClusters", Cluster("creating"));
        script.Add("DescribeDBClusters", Cluster("available"));
        script.Add("DescribeDBClusterSnapshots", Snapshot("available"));
        script.Add("RestoreDBClusterFromSnapshot", kRestoring);
        script.Add("CreateDBInstance", Instance("CreateDBInstance", "creating"));
    }

    RecordingSnapInfo device;
    ZRSO::ZROSUtil util;
};

// The mount restores the cluster, then creates its instances five at a time: a job that waits
// (opType 2) awaits each batch before the next; any other job counts an instance once AWS
// accepted it. Every instance is marked and carries the mount's ownership tags.
TEST_F(DocumentDBFlowsTest, MountCreatesItsInstancesInBatches) {
    using Self = std::remove_reference_t<decltype(*this)>;
    // One table row per mount shape. `check` holds extra assertions for the row, or is null.
    struct Row {
        const char* name;
        const char* transient;
        std::vector<std::string> instanceOrder;  // "+" created, "?" described
        std::function<void(Self&)> check;
    };
    const Row rows[] = {
        {"seven instances in two awaited batches",
         "targetInstance:doc-new;opType:2;numberOfNodes:7;targetEngine:docdb;",
         // 1-5 created, then awaited (the first one answers "creating" once), then 6 and 7.
         {"+doc-new-1", "+doc-new-2", "+doc-new-3", "+doc-new-4", "+doc-new-5", "?doc-new-1",
          "?doc-new-1", "?doc-new-2", "?doc-new-3", "?doc-new-4", "?doc-new-5", "+doc-new-6",
          "+doc-new-7", "?doc-new-6", "?doc-new-7"},
         [](Self& t) {
             // Only the first create is inspected. The class comes from kSnapMeta's
             // dbInstanceClass and the engine from targetEngine in the transient options.
             const HttpRequest create = t.http.RequestsTo("Action=CreateDBInstance")[0];
             EXPECT_EQ(ParamOf(create.url, "DBClusterIdentifier"), "doc-new");
             EXPECT_EQ(ParamOf(create.url, "DBInstanceClass"), "db.r5.large");  // the snapshot's
             EXPECT_EQ(ParamOf(create.url, "Engine"), "docdb");
             const HttpRequest restore =
                 t.http.RequestsTo("Action=RestoreDBClusterFromSnapshot")[0];
             EXPECT_EQ(ParamOf(restore.url, "SnapshotIdentifier"), "doc-snap-1");
             ExpectSnapDevice(t.device, "us-east-1", "doc-new");
             // The seven-node row expects exactly seven sleeps of 100.
             EXPECT_EQ(t.SleepsOf(100), 7u);
             EXPECT_TRUE(
                 t.device.Logged("Instance is still on creating state : [doc-new-1] [us-east-1]"));
             EXPECT_TRUE(t.device.Logged(
                 "DocumentDB is in creating state. Waiting for DocumentDB cluster [doc-new]"));
         }},
        {"no instances", "targetInstance:doc-new;opType:2;numberOfNodes:0;", {}, nullptr},
        {"any other job counts the accepted instances",
         "targetInstance:doc-new;opType:1;numberOfNodes:2;",
         {"+doc-new-1", "+doc-new-2"},
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh device, request log, sleep record and script, so answers
        // and records from one row never leak into the next.
        device = RecordingSnapInfo();
        http.Clear();
        sleeps.clear();
        script = ActionScript();
        script.Install(http);
        // Runs after the reset above, because the reset wiped the device's setup.
        Device(row.transient);
        // Job 77 is what the mount must write into the _RQ_JOB_ tag checked below.
        device.intValues[ZRSO::GET_VALUE_MOUNT_JOB_ID] = 77;
        ScriptRestore();
        // Only the first describe of an instance sees creating. That is why doc-new-1 is described
        // twice in the seven-node row, while every later instance is described once.
        script.Add("DescribeDBInstances", Instance("DescribeDBInstances", "creating"));
        script.Add("DescribeDBInstances", Instance("DescribeDBInstances", "available"));

        CNuError err = Map();
        ASSERT_TRUE(err.Success()) << err.AsString();
        std::vector<std::string> order;
        for (const HttpRequest& r : http.Requests()) {
            const std::string action = ActionOf(r.url);
            if (action == "CreateDBInstance" || action == "DescribeDBInstances") {
                // Builds the create-and-describe trace compared against `instanceOrder`. For
                // example, a create of doc-new-6 becomes "+doc-new-6".
                order.push_back((action == "CreateDBInstance" ? "+" : "?") +
                                ParamOf(r.url, "DBInstanceIdentifier"));
            }
            // The cluster and each instance are marked and name the mount job that made them.
            if (action == "CreateDBInstance" || action == "RestoreDBClusterFromSnapshot") {
                EXPECT_EQ(ParamOf(r.url, "Tags.Tag.1.Key"), "_RQ_BACKUP_") << r.url;
                EXPECT_EQ(ParamOf(r.url, "Tags.Tag.2.Key"), "_RQ_JOB_") << r.url;
                EXPECT_EQ(ParamOf(r.url, "Tags.Tag.2.Value"), "77") << r.url;
                EXPECT_EQ(ParamOf(r.url, "Tags.Tag.3.Value"), "mount") << r.url;
            }
        }
        EXPECT_EQ(order, row.instanceOrder);
        // Every row, including the one with zero instances, expects the same three statuses in
        // this order.
        EXPECT_EQ(device.statuses, (std::vector<int>{11, 9, 12}));
        if (row.check) row.check(*this);
    }
}

// A mount that fails removes what it made: its instances (waited for until AWS no longer
// knows them), then the cluster, so that a retry can restore again. What cannot be removed
// is named in the device's error.
// AWS may not show a cluster or an instance it has just made: "not found" right after the
// restore or the create is waited through, and the instance is counted once available.
TEST_F(DocumentDBFlowsTest, AwaitedMountWaitsForWhatItMadeToBeSeen) {
    Device("targetInstance:doc-new;opType:2;numberOfNodes:1;");
    // Two not-found answers. The first is the check that the target is free, and the second comes
    // after the restore, before AWS shows the new cluster. That makes three DescribeDBClusters
    // requests in all, once the available answer arrives.
    script.Add("DescribeDBClusters", ErrorAnswer("DBClusterNotFoundFault"), 2);
    script.Add("DescribeDBClusters", Cluster("available"));
    script.Add("DescribeDBClusterSnapshots", Snapshot("available"));
    script.Add("RestoreDBClusterFromSnapshot", kRestoring);
    script.Add("CreateDBInstance", Instance("CreateDBInstance", "creating"));
    // The first describe after the create answers not found. The instance is counted only on the
    // second, available answer, so doc-new-1 is described twice.
    script.Add("DescribeDBInstances", ErrorAnswer("DBInstanceNotFound"));
    script.Add("DescribeDBInstances", Instance("DescribeDBInstances", "available"));

    EXPECT_TRUE(Map().Success()) << device.AllLogText();
    EXPECT_EQ(http.RequestsTo("Action=DescribeDBClusters").size(), 3u);
    EXPECT_EQ(InstancesOf("DescribeDBInstances"),
              (std::vector<std::string>{"doc-new-1", "doc-new-1"}));
    EXPECT_TRUE(device.Logged(" DocumentDB cluster [doc-new] [us-east-1] is ready"));
    EXPECT_TRUE(device.Logged(" DocumentDB Instance [doc-new-1] [us-east-1] is mapped."));
    // No cluster delete, so neither not-found answer was taken as a failed mount.
    EXPECT_TRUE(http.RequestsTo("Action=DeleteDBCluster").empty());
    ExpectSnapDevice(device, "us-east-1", "doc-new");
}

TEST_F(DocumentDBFlowsTest, MountWithARefusedInstanceRemovesWhatItMade) {
    // The cleanup runs twice: once when the cluster delete is accepted, and once when AWS refuses
    // it as busy.
    for (const bool removable : {true, false}) {
        SCOPED_TRACE(removable);
        device = RecordingSnapInfo();
        http.Clear();
        script = ActionScript();
        script.Install(http);
        Device("targetInstance:doc-new;opType:1;numberOfNodes:2;");
        ScriptRestore();
        // This is queued after ScriptRestore's accepted create. So doc-new-1 is accepted and
        // doc-new-2 is refused, and only doc-new-1 has to be deleted.
        script.Add("CreateDBInstance", ErrorAnswer("InstanceQuotaExceeded", "quota"));
        script.Add("DeleteDBInstance", Instance("DeleteDBInstance", "deleting"));
        // The deleted instance first answers deleting, then not found. The mount waits through
        // both before it touches the cluster.
        script.Add("DescribeDBInstances", Instance("DescribeDBInstances", "deleting"));
        script.Add("DescribeDBInstances", ErrorAnswer("DBInstanceNotFound"));
        script.Add("DeleteDBCluster",
                   removable ? RdsAnswer("DeleteDBCluster",
                                         "<DBCluster><Status>deleting</Status></DBCluster>")
                             : ErrorAnswer("InvalidDBClusterStateFault", "busy"));
        CNuError err = Map();
        EXPECT_EQ(err.Message(), "Could not map any DocumentDB Cluster Snapshots");
        // A single status, with no snap device: the failed mount never reaches the later statuses
        // seen in a successful one.
        EXPECT_EQ(device.statuses, (std::vector<int>{11}));
        EXPECT_FALSE(device.snapDevice.has_value());
        EXPECT_EQ(InstancesOf("DeleteDBInstance"), std::vector<std::string>{"doc-new-1"});
        EXPECT_EQ(InstancesOf("DescribeDBInstances"),
                  (std::vector<std::string>{"doc-new-1", "doc-new-1"}));
        const std::vector<std::string> actions = Actions();
        ASSERT_FALSE(actions.empty());
        // The cluster delete is the last request, made only after the instance is gone, and it
        // names the restored cluster.
        EXPECT_EQ(actions.back(), "DeleteDBCluster");
        EXPECT_EQ(ParamOf(http.Requests().back().url, "DBClusterIdentifier"), "doc-new");
        // A refused cluster delete adds a second error after the create failure. That error names
        // the cluster that is left behind.
        ASSERT_EQ(device.errors.size(), removable ? 1u : 2u);
        EXPECT_EQ(device.errors[0].code, ZRSO::SNAP_ERR_MAP);
        EXPECT_NE(device.errors[0].message.find(
                      "DocumentDB Cluster Instance Creation failed - Error : ["),
                  std::string::npos);
        if (!removable) {
            EXPECT_NE(device.errors[1].message.find("cluster [doc-new]"), std::string::npos)
                << device.errors[1].message;
        }
    }
}

TEST_F(DocumentDBFlowsTest, MountRefusesAnAvailableTargetBeforeAnyRestore) {
    Device("targetInstance:doc-taken;opType:2;");
    // The first describe finds the target cluster already available. The flow must stop right
    // there, so no snapshot describe, restore or create is sent.
    script.Add("DescribeDBClusters", Cluster("available"));
    EXPECT_TRUE(Map().IsError());
    EXPECT_EQ(Actions(), std::vector<std::string>{"DescribeDBClusters"});
    EXPECT_EQ(ParamOf(http.Requests()[0].url, "DBClusterIdentifier"), "doc-taken");
    EXPECT_EQ(device.errors.at(0).code, ZRSO::SNAP_ERR_MAP);
    EXPECT_EQ(device.errors.at(0).message,
              "Error: Amazon DocumentDB cluster already exists. Input Snapshot : [doc-snap-1] "
              "DocumentDB Cluster [doc-taken]");
}

// An existing cluster that is busy is no missing cluster; one that is going or failed is
// refused with what AWS said.
TEST_F(DocumentDBFlowsTest, PrepareTellsABusyClusterFromAMissingOne) {
    struct Case {
        std::string answer;
        // An empty error means the device must be prepared: two statuses and no recorded error. A
        // failing case stops after the first status with one prepare error.
        std::string error;  // empty: prepared
    } cases[] = {
        {Cluster("backing-up"), ""},
        {Cluster("modifying"), ""},
        {Cluster("maintenance"), ""},
        {Cluster("deleting"),
         "Pre-snapshot discover documentdb cluster failed. Error : [cluster doc-1 at region "
         "us-east-1 is in a state that cannot be snapped]"},
        {ErrorAnswer("DBClusterNotFoundFault"),
         "Pre-snapshot discover documentdb cluster failed. Error : [cluster doc-1 not found at "
         "region us-east-1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        device = RecordingSnapInfo();
        // The device is reset and set up before the transport and script are replaced, so the
        // single describe below is the only answer this case sees.
        Device("");
        http.Clear();
        script = ActionScript();
        script.Install(http);
        script.Add("DescribeDBClusters", c.answer);
        ZRSO::SnapInfo* array[] = {&device};
        CNuError err = AmazonDocumentDB::PrepareDevices(array, 1, &util);
        if (c.error.empty()) {
            EXPECT_TRUE(err.Success()) << err.AsString();
            EXPECT_EQ(device.statuses, (std::vector<int>{2, 1}));
            EXPECT_TRUE(device.errors.empty());
        } else {
            EXPECT_TRUE(err.IsError());
            EXPECT_EQ(device.statuses, (std::vector<int>{2}));
            ASSERT_EQ(device.errors.size(), 1u);
            EXPECT_EQ(device.errors[0].code, ZRSO::SNAP_ERR_PREPARE);
            EXPECT_EQ(device.errors[0].message, c.error);
        }
    }
}

// Every DocumentDB snapshot was awaited at creation: post-snapshot asks AWS nothing.
TEST_F(DocumentDBFlowsTest, PostSnapshotHasNothingLeftToAwait) {
    Device("snapUUID:doc-snap-1;opType:0;");
    ZRSO::SnapInfo* array[] = {&device};
    // The device's transient options name a snapshot and opType 0. Success with no request at all
    // shows nothing is polled here.
    EXPECT_TRUE(AmazonDocumentDB::PostSnapDevices(array, 1, &util).Success());
    EXPECT_TRUE(http.Requests().empty());
    EXPECT_TRUE(device.errors.empty());
}

TEST_F(DocumentDBFlowsTest, SnapshotIsAlwaysAwaitedAndItsSizeStored) {
    // opType 0 still waits for the snapshot. iops:300 is expected back in the snap metadata as
    // volumeIops:300.
    Device("snapUUID:doc-snap-1;opType:0;iops:300;");
    // The UUID's second underscore field is 42, the same job number the tag value below must
    // carry.
    device.snapUUID = "SP_5_42_100_1";
    script.Add("CreateDBClusterSnapshot",
               RdsAnswer("CreateDBClusterSnapshot",
                         "<DBClusterSnapshot><Status>creating</Status></DBClusterSnapshot>"));
    script.Add("DescribeDBClusterSnapshots", Snapshot("creating"));
    // A 10 GiB allocation is stored as 10 * 1024^3 = 10737418240 bytes, both in snapSize and as
    // snapshotSize in the metadata.
    script.Add("DescribeDBClusterSnapshots", Snapshot("available", "10"));
    ZRSO::SnapInfo* array[] = {&device};
    ASSERT_TRUE(AmazonDocumentDB::SnapDevices(array, 1, &util).Success());
    // Two statuses for a snapshot that answered creating once and then available.
    EXPECT_EQ(device.statuses, (std::vector<int>{6, 5}));
    EXPECT_EQ(device.snapSize, std::optional<uint64_t>(10737418240ull));
    const std::string meta = device.textValues[ZRSO::GET_VALUE_SNAP_METADATA];
    EXPECT_NE(meta.find("snapshotSize:10737418240;"), std::string::npos) << meta;
    EXPECT_NE(meta.find("volumeIops:300;"), std::string::npos) << meta;
    // doc-1 is the cluster name that Device() gave through SetUpDevice.
    EXPECT_NE(meta.find("dbClusterName:doc-1;"), std::string::npos) << meta;
    const std::string create = http.Requests()[0].url;
    EXPECT_EQ(ParamOf(create, "DBClusterIdentifier"), "doc-1");
    EXPECT_EQ(ParamOf(create, "Tags.Tag.2.Value"),
              "Snapshot_created_by_Quorvanta_for_job_42_Source_DocumentDB_doc-1");
    // The single creating answer causes one 3000 sleep, and the 10000 interval is never used.
    EXPECT_EQ(SleepsOf(10000), 0u);
    EXPECT_EQ(SleepsOf(3000), 1u);  // the default poll interval
}

TEST_F(DocumentDBFlowsTest, DeletionAndReconcileUseTheSourceRegion) {
    Device("");
    RecordingSnapInfo redshift;
    // A Redshift device in the same array must be skipped by both flows and left with no status,
    // which makes the result a partial success.
    SetUpDevice(redshift, ZRSO::SNAP_FLAG_REDSHIFT, "us-east-1", "rs-1");
    script.Add("DescribeDBClusterSnapshots", Snapshot("available"));
    script.Add("DeleteDBClusterSnapshot",
               RdsAnswer("DeleteDBClusterSnapshot",
                         "<DBClusterSnapshot><Status>available</Status></DBClusterSnapshot>"));
    ZRSO::SnapInfo* array[] = {&device, &redshift};
    int deleted = 0;
    // `deleted` counts only the DocumentDB snapshot, so one delete out of two devices gives
    // PARTIAL_SUCCESS_CODE.
    CNuError err = AmazonDocumentDB::DeleteSnaps(array, 2, &util, deleted);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(err.Code(), PARTIAL_SUCCESS_CODE);
    EXPECT_EQ(device.statuses, (std::vector<int>{21, 20}));
    EXPECT_TRUE(device.Logged("DocumentDB cluster Snapshot [doc-snap-1] deleted successfully"));
    EXPECT_TRUE(device.Logged("Device is not of type Amazon DocumentDB. Skipping it"));
    EXPECT_TRUE(redshift.statuses.empty());

    http.Clear();
    script = ActionScript();
    script.Install(http);
    // Not found on the describe is what marks the snapshot as deleted outside the host, and it
    // counts toward `marked`.
    script.Add("DescribeDBClusterSnapshots", ErrorAnswer("DBClusterSnapshotNotFoundFault"));
    int marked = 0;
    err = AmazonDocumentDB::ReconcileSnaps(array, 2, &util, marked);
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(err.Code(), PARTIAL_SUCCESS_CODE);
    EXPECT_EQ(device.statuses.back(), ZRSO::SNAP_STATUS_EXTERNALLY_DELETED);
    // The first reconcile request must reach the RDS endpoint of the source region, us-east-1.
    EXPECT_NE(http.Requests()[0].url.find("rds.us-east-1.amazonaws.com"), std::string::npos);
}

}  // namespace

// Failure paths, one case per fault.
TEST_F(DocumentDBFlowsTest, FailurePathsReportWhatReallyHappened) {
    const std::string accepted =
        RdsAnswer("CreateDBClusterSnapshot",
                  "<DBClusterSnapshot><Status>creating</Status></DBClusterSnapshot>");
    enum class Flow { Snap, Map, Reconcile };
    struct Case {
        const char* fault;
        Flow flow;
        // Devices are named doc-1, doc-2 and so on in the order of these transient strings.
        std::vector<std::string> transients;  // one device each: doc-1, doc-2, ...
        std::function<void(ActionScript&)> arrange;
        // The last status of each device, with 0 for a device that got no status.
        std::vector<int> lastStatuses;
        // Gets the case, the owned devices in array order, and the transport, so it can inspect
        // both requests and device records.
        std::function<void(const Case&, std::vector<std::unique_ptr<RecordingSnapInfo>>&,
                           const ScriptedTransport&)>
            check;
    };
    const Case cases[] = {
        {"one device's refused snapshot ends the flow for the others",
         Flow::Snap,
         {"snapUUID:snap-a;opType:2;", "snapUUID:snap-b;opType:2;"},
         [&](ActionScript& s) {
             // The first CreateDBClusterSnapshot is refused and the second is accepted. So the
             // expected last statuses are a failed snap for doc-1 and a snapped doc-2.
             s.Add("CreateDBClusterSnapshot", ErrorAnswer("InvalidDBClusterStateFault"));
             s.Add("CreateDBClusterSnapshot", accepted);
             s.Add("DescribeDBClusterSnapshots", Snapshot("available", "1"));
         },
         {ZRSO::SNAP_STATUS_SNAP_FAILED, ZRSO::SNAP_STATUS_SNAPPED},
         nullptr},
        {"an empty transient snapshot name overwrites the host's UUID",
         Flow::Snap,
         {"opType:2;"},
         nullptr,
         {ZRSO::SNAP_STATUS_SNAP_FAILED},
         [](const Case&, auto& d, const ScriptedTransport& http) {
             // With no snapUUID in the transient options, the device keeps the UUID set below. No
             // request is sent, and a snap error is recorded.
             EXPECT_EQ(*d[0]->snapUUID, "SP_5_42_100_1");
             EXPECT_TRUE(http.Requests().empty());
             EXPECT_EQ(d[0]->errors.at(0).code, ZRSO::SNAP_ERR_SNAP);
         }},
        {"a restore without an engine in the options sends an empty one",
         Flow::Map,
         {"targetInstance:doc-new;opType:2;numberOfNodes:1;"},
         [](ActionScript& s) {
             // The minimal one-node restore: target free, cluster available at once, one create,
             // and the instance available on its first describe.
             s.Add("DescribeDBClusters", ErrorAnswer("DBClusterNotFoundFault"));
             s.Add("DescribeDBClusters", Cluster("available"));
             s.Add("DescribeDBClusterSnapshots", Snapshot("available"));
             s.Add("RestoreDBClusterFromSnapshot", kRestoring);
             s.Add("CreateDBInstance", Instance("CreateDBInstance", "creating"));
             s.Add("DescribeDBInstances", Instance("DescribeDBInstances", "available"));
         },
         {ZRSO::SNAP_STATUS_MAP_COMPLETE},
         [](const Case&, auto&, const ScriptedTransport& http) {
             for (const HttpRequest& r : http.Requests()) {
                 const std::string action = ActionOf(r.url);
                 if (action == "RestoreDBClusterFromSnapshot" || action == "CreateDBInstance") {
                     // With no targetEngine in the options, the check still expects Engine to be
                     // docdb on both the restore and the create.
                     EXPECT_EQ(ParamOf(r.url, "Engine"), "docdb") << action;
                 }
             }
         }},
        // A refused describe says nothing about the snapshot: the host must not forget it.
        {"a refused describe read as a snapshot deleted outside",
         Flow::Reconcile,
         {""},
         [](ActionScript& s) {
             // This error is neither not found nor a snapshot answer. The case expects an error
             // result, zero marked devices and no status on the device.
             s.Add("DescribeDBClusterSnapshots", ErrorAnswer("InvalidParameterValue"));
         },
         {0},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        http.Clear();
        script = ActionScript();
        script.Install(http);
        if (c.arrange) c.arrange(script);
        // Devices are owned here and passed as raw SnapInfo pointers, as the flow entry points
        // take them. The unique_ptrs keep each device at a stable address while the vector grows.
        std::vector<std::unique_ptr<RecordingSnapInfo>> owned;
        std::vector<ZRSO::SnapInfo*> array;
        for (const std::string& t : c.transients) {
            owned.push_back(std::make_unique<RecordingSnapInfo>());
            RecordingSnapInfo& d = *owned.back();
            SetUpDevice(d, ZRSO::SNAP_FLAG_DOCUMENTDB, "us-east-1",
                        "doc-" + std::to_string(owned.size()));
            d.textValues[ZRSO::GET_VALUE_TRANSIENT_METADATA] = t;
            d.textValues[ZRSO::GET_VALUE_SNAP_METADATA] = kSnapMeta;
            // The snapshot flow gets the SP_ form of UUID, which it replaces or uses to name the
            // job. The map and reconcile flows get the snapshot name that kSnapMeta also carries.
            d.snapUUID = c.flow == Flow::Snap ? "SP_5_42_100_1" : "doc-snap-1";
            array.push_back(&d);
        }
        // The flow entry points take the device count as an int16_t.
        const int16_t n = static_cast<int16_t>(array.size());
        int marked = 0;
        // The results of the snapshot and map flows are not checked. Each case judges them by the
        // devices' last statuses and its own check.
        if (c.flow == Flow::Snap) AmazonDocumentDB::SnapDevices(array.data(), n, &util);
        if (c.flow == Flow::Map) AmazonDocumentDB::MapSnaps(array.data(), n, &util);
        if (c.flow == Flow::Reconcile) {
            CNuError err = AmazonDocumentDB::ReconcileSnaps(array.data(), n, &util, marked);
            EXPECT_TRUE(err.IsError());
            EXPECT_EQ(marked, 0);
        }
        std::vector<int> last;
        // A device with no recorded status contributes 0, which is how the reconcile case expects
        // that nothing was set.
        for (auto& d : owned) last.push_back(d->statuses.empty() ? 0 : d->statuses.back());
        EXPECT_EQ(last, c.lastStatuses);
        if (c.check) c.check(c, owned, http);
    }
}
