// zrso_mapSnaps through the real export against a scripted AWS: the window of started
// devices, already mapped devices, snapshot waits, the proxy's free device, volume types, RDS
// restores awaited or not, the result code, and the intermediate-copy cleanup.

#include <gtest/gtest.h>

#include "common/wait_budget.h"
#include "ebs/amazon_api_ebs.h"
#include "entry/export_frame.h"
#include "entry/restore_operations.h"
#include "entry/zrso_exports.h"
#include "tests/entry/restore_fixture.h"

using namespace ZRSO;

namespace {

class MapSnapsTest : public RestoreTest {
  protected:
    void SetUp() override {
        RestoreTest::SetUp();
        Script();
    }
    // A proxy with only its root volume and an AWS where every call succeeds.
    void Script() {
        created = 0;
        attached.clear();
        deleted.clear();
        fail.clear();
        looks.clear();
        attachNames.clear();
        volumeState = nullptr;
        attachAnswer = nullptr;
        inUseAfterDetach = 0;
        inUseLeft.clear();
        actions["DescribeInstances"] = [](const HttpRequest&) {
            return Instance({{"/dev/xvda", "vol-root"}});
        };
        // Every snapshot asked for is completed.
        actions["DescribeSnapshots"] = [](const HttpRequest& q) {
            std::string items;
            for (const std::string& id : IdsOf(q.url, "SnapshotId")) {
                items +=
                    "<item><snapshotId>" + id + "</snapshotId><status>completed</status></item>";
            }
            return "<DescribeSnapshotsResponse><snapshotSet>" + items +
                   "</snapshotSet></DescribeSnapshotsResponse>";
        };
        actions["CreateVolume"] = [this](const HttpRequest&) {
            return "<CreateVolumeResponse><volumeId>vol-new" + std::to_string(++created) +
                   "</volumeId><status>creating</status></CreateVolumeResponse>";
        };
        // A new volume is available at once (unless `volumeState` says otherwise), then in use
        // once attached; every volume asked for is answered.
        actions["DescribeVolumes"] = [this](const HttpRequest& q) {
            std::string items;
            for (const std::string& id : IdsOf(q.url, "VolumeId")) {
                const int look = ++looks[id];
                std::pair<std::string, std::string> state = {"available", ""};
                if (attached.count(id)) state = {"in-use", "attached"};
                if (volumeState) volumeState(id, look, state);
                items += VolumeItem(id, state.first, state.second);
            }
            return Volumes(items);
        };
        actions["AttachVolume"] = [this](const HttpRequest& q) {
            attachNames.push_back(ParamOf(q.url, "Device"));
            if (fail == "AttachVolume") return AwsError("InvalidParameterValue");
            if (attachAnswer) {
                const std::string refused = attachAnswer(q);
                if (!refused.empty()) return refused;
            }
            attached.insert(ParamOf(q.url, "VolumeId"));
            return std::string(
                "<AttachVolumeResponse><status>attaching</status>"
                "</AttachVolumeResponse>");
        };
        actions["DetachVolume"] = [this](const HttpRequest& q) {
            attached.erase(ParamOf(q.url, "VolumeId"));
            inUseLeft[ParamOf(q.url, "VolumeId")] = inUseAfterDetach;
            return std::string(
                "<DetachVolumeResponse><status>detaching</status></DetachVolumeResponse>");
        };
        actions["DeleteVolume"] = [this](const HttpRequest& q) {
            if (fail == "DeleteVolume") return AwsError("UnauthorizedOperation");
            // EC2 keeps a volume in use until its detach completes.
            if (inUseLeft[ParamOf(q.url, "VolumeId")]-- > 0) return AwsError("VolumeInUse");
            deleted.insert(ParamOf(q.url, "VolumeId"));
            return std::string(
                "<DeleteVolumeResponse><return>true</return></DeleteVolumeResponse>");
        };
    }
    void GiveMetadata(RestoreDevices& d,
                      const std::function<void(AmazonSnapMetaInfo&)>& edit = nullptr) {
        for (int i = 0; i < d.count(); ++i) {
            d[i].textValues[GET_VALUE_SNAP_METADATA] =
                SnapMetadata("snap-" + std::to_string(i), "vol-src" + std::to_string(i), edit);
        }
    }
    int created = 0;
    std::set<std::string> attached;
    std::set<std::string> deleted;
    std::string fail;                      // an action that is refused
    std::map<std::string, int> looks;      // describes of each volume so far
    std::vector<std::string> attachNames;  // Device of every AttachVolume, in order
    // Changes the (status, attachment status) of a volume at its `look`-th describe.
    std::function<void(const std::string&, int, std::pair<std::string, std::string>&)> volumeState;
    // A refusal of an attach (an error answer), or empty to accept it.
    std::function<std::string(const HttpRequest&)> attachAnswer;
    // DeleteVolume tries answered VolumeInUse after a DetachVolume (a slow detach).
    int inUseAfterDetach = 0;
    std::map<std::string, int> inUseLeft;
};

std::vector<int> MappedStatuses() {
    return {SNAP_STATUS_MAP_FAILED, SNAP_STATUS_MAPPED, SNAP_STATUS_MAP_COMPLETE};
}

}  // namespace

TEST_F(MapSnapsTest, DevicesStartAWindowAtATimeBeforeTheFirstPoll) {
    // (setting, devices started before the first poll)
    const std::pair<const char*, size_t> cases[] = {{nullptr, 10}, {"0", 10}, {"3", 3}};
    for (const auto& [setting, window] : cases) {
        SCOPED_TRACE(setting ? setting : "unset");
        http.Clear();
        created = 0;
        attached.clear();
        looks.clear();
        ZRPlatformInfo::Instance().Reset();
        if (setting)
            ZRPlatformInfo::Instance().Set("~MediaAgent", "nAmazonParallelVolMap", setting);
        RestoreDevices d(12);
        GiveMetadata(d);
        ASSERT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS);
        size_t createsBeforePoll = 0;
        for (const auto& q : http.Requests()) {
            const std::string action = ParamOf(q.url, "Action");
            if (action == "DescribeVolumes") break;
            createsBeforePoll += action == "CreateVolume";
        }
        EXPECT_EQ(createsBeforePoll, window);
        EXPECT_EQ(Sent("CreateVolume"), 12u);
        EXPECT_EQ(Sent("AttachVolume"), 12u);
        // The devices of a window attach together under distinct names; the next window
        // takes them again once those attachments are complete (this proxy never lists them).
        for (int i = 0; i < d.count(); ++i) {
            EXPECT_EQ(d[i].statuses, MappedStatuses()) << i;
            EXPECT_EQ(d[i].snapDevice.value_or(""),
                      std::string("/dev/xvd") + static_cast<char>('f' + i % window))
                << i;
        }
        EXPECT_TRUE(d[0].Logged("End Map success"));
    }
}

TEST_F(MapSnapsTest, VolumeIsMadeInTheProxyZoneAndAttachedToTheProxy) {
    RestoreDevices d(1);
    GiveMetadata(d);
    ASSERT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS);
    auto create = http.RequestsTo("Action=CreateVolume");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(ParamOf(create[0].url, "AvailabilityZone"), "us-east-1b");
    EXPECT_EQ(ParamOf(create[0].url, "SnapshotId"), "snap-0");
    auto attach = http.RequestsTo("Action=AttachVolume");
    ASSERT_EQ(attach.size(), 1u);
    EXPECT_EQ(ParamOf(attach[0].url, "InstanceId"), "i-proxy");
    EXPECT_EQ(ParamOf(attach[0].url, "VolumeId"), "vol-new1");
    EXPECT_EQ(ParamOf(attach[0].url, "Device"), "sdf");
    EXPECT_EQ(d[0].snapDevice.value_or(""), "/dev/xvdf");
    EXPECT_TRUE(d[0].Logged("SnapDeviceName = [/dev/xvdf]"));
}

// However wide the window, a pass pauses once and asks once per kind: the new volumes (and
// later their attachments) in one DescribeVolumes, the proxy's names in one DescribeInstances,
// the window's snapshots in one DescribeSnapshots.
TEST_F(MapSnapsTest, EachPassPausesOnceAndAsksOncePerKindWhateverTheWindow) {
    for (int n : {3, 6}) {
        SCOPED_TRACE(n);
        http.Clear();
        sleeps.clear();
        created = 0;
        attached.clear();
        looks.clear();
        ZRPlatformInfo::Instance().Set("~MediaAgent", "nAmazonParallelVolMap",
                                       std::to_string(n).c_str());
        // Each new volume is still being created at its first two looks.
        volumeState = [](const std::string&, int look, std::pair<std::string, std::string>& s) {
            if (look <= 2) s = {"creating", ""};
        };
        RestoreDevices d(n);
        GiveMetadata(d);
        ASSERT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS);
        EXPECT_EQ(Slept(3000), 3u);  // three passes, one pause each
        EXPECT_EQ(Sent("DescribeVolumes"), 4u);
        EXPECT_EQ(Sent("DescribeSnapshots"), 1u);
        EXPECT_EQ(Sent("DescribeInstances"), 2u);  // the proxy's discovery, then its names
        EXPECT_EQ(Sent("AttachVolume"), static_cast<size_t>(n));
        auto describes = http.RequestsTo("Action=DescribeVolumes");
        EXPECT_EQ(ParamOf(describes[0].url, "VolumeId." + std::to_string(n)),
                  "vol-new" + std::to_string(n));
        for (int i = 0; i < n; ++i) EXPECT_EQ(d[i].statuses, MappedStatuses()) << i;
    }
}

// Starting a large window takes time (every create is a round trip, and AWS's bucket for
// creates paces them): the volumes already made are polled and attached at the poll cadence
// while the rest are still being started, not only after the last start. Here each create
// takes 0.35 s on the run's clock against a poll time of 1 s.
TEST_F(MapSnapsTest, AWindowSlowToStartPollsAndAttachesWhatItStartedMeanwhile) {
    ZRPlatformInfo::Instance().Set("~MediaAgent", "sAmazonRequestPollTimeInSec", "1");
    ZRPlatformInfo::Instance().Set("~MediaAgent", "nAmazonParallelVolMap", "4");
    // The run's clock, moved by the creates only (and put back whatever the test's end).
    struct FakeClock {
        double now = 1000;
        std::function<double()> previous =
            AmazonCommonUtils::SetMonotonicClockForTesting([this] { return now; });
        ~FakeClock() { AmazonCommonUtils::SetMonotonicClockForTesting(previous); }
    } clock;
    const auto create = actions["CreateVolume"];
    actions["CreateVolume"] = [create, &clock](const HttpRequest& q) {
        clock.now += 0.35;
        return create(q);
    };
    RestoreDevices d(4);
    GiveMetadata(d);
    ASSERT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS);
    size_t firstAttach = 0, lastCreate = 0;
    const auto& requests = http.Requests();
    for (size_t i = 0; i < requests.size(); ++i) {
        const std::string action = ParamOf(requests[i].url, "Action");
        if (action == "AttachVolume" && firstAttach == 0) firstAttach = i;
        if (action == "CreateVolume") lastCreate = i;
    }
    EXPECT_GT(firstAttach, 0u);
    EXPECT_LT(firstAttach, lastCreate);
    EXPECT_EQ(Sent("AttachVolume"), 4u);
    for (int i = 0; i < d.count(); ++i) EXPECT_EQ(d[i].statuses, MappedStatuses()) << i;
}

// The name an attachment under way holds is passed over by the others; a name EC2 refuses as
// in use is passed over from then on; a failed attach gives its name back.
TEST_F(MapSnapsTest, AttachNamesAreReservedWhileUnderWayAndRefusedNamesPassedOver) {
    struct Case {
        const char* name;
        std::function<void(const std::string&, int, std::pair<std::string, std::string>&)> state;
        std::function<std::string(const HttpRequest&)> attach;
        std::vector<std::string> attachNames;
        std::vector<std::string> snapDevices;  // empty: not mapped
    } cases[] = {
        {"refused as in use",
         nullptr,
         [](const HttpRequest& q) {
             if (ParamOf(q.url, "Device") != "sdf") return std::string();
             return std::string(
                 "<Response><Errors><Error><Code>InvalidParameterValue</Code><Message>Invalid "
                 "value 'sdf' for unixDevice. Attachment point sdf is already in use</Message>"
                 "</Error></Errors></Response>");
         },
         {"sdf", "sdg", "sdh"},
         {"/dev/xvdg", "/dev/xvdh"}},
        {"reserved while the first is still attaching",
         [](const std::string& id, int look, std::pair<std::string, std::string>& s) {
             // The second volume is ready a pass later; the first attachment takes two
             // more looks.
             if (id == "vol-new2" && look == 1) s = {"creating", ""};
             if (id == "vol-new1" && s.second == "attached" && look <= 3) s.second = "attaching";
         },
         nullptr,
         {"sdf", "sdg"},
         {"/dev/xvdf", "/dev/xvdg"}},
        {"given back by a failed attach",
         nullptr,
         [](const HttpRequest& q) {
             if (ParamOf(q.url, "VolumeId") != "vol-new1") return std::string();
             return std::string(
                 "<Response><Errors><Error><Code>IncorrectState</Code><Message>vol-new1 is "
                 "not available</Message></Error></Errors></Response>");
         },
         {"sdf", "sdf"},
         {"", "/dev/xvdf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http.Clear();
        created = 0;
        attached.clear();
        looks.clear();
        attachNames.clear();
        volumeState = c.state;
        attachAnswer = c.attach;
        RestoreDevices d(2);
        GiveMetadata(d);
        zrso_mapSnaps(d.data(), d.count(), &util);
        EXPECT_EQ(attachNames, c.attachNames);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(d[i].snapDevice.value_or(""), c.snapDevices[i]) << i;
        }
    }
}

TEST_F(MapSnapsTest, VolumeTypeComesFromTheMetadataElseGp2) {
    const std::pair<std::string, std::string> cases[] = {{"", "gp2"}, {"io1", "io1"}};
    for (const auto& [metaType, sent] : cases) {
        http.Clear();
        RestoreDevices d(1);
        GiveMetadata(d, [&](AmazonSnapMetaInfo& m) {
            m.volumeType = metaType;
            if (!metaType.empty()) m.volumeIops = 500;
        });
        ASSERT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS);
        auto create = http.RequestsTo("Action=CreateVolume");
        ASSERT_EQ(create.size(), 1u);
        EXPECT_EQ(ParamOf(create[0].url, "VolumeType"), sent);
    }
}

TEST_F(MapSnapsTest, DeviceWithASnapDeviceNameIsMappedWithoutAnyCall) {
    RestoreDevices d(2);
    GiveMetadata(d);
    d[0].snapDevice = "/dev/xvdq";
    ASSERT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS);
    EXPECT_EQ(d[0].statuses, MappedStatuses());
    EXPECT_TRUE(d[0].Logged("SnapDeviceName is set. Return mapped = [/dev/xvdq]"));
    EXPECT_EQ(Sent("CreateVolume"), 1u);  // only the second device
    EXPECT_EQ(d[0].snapDevice.value_or(""), "/dev/xvdq");
}

TEST_F(MapSnapsTest, PendingSnapshotIsPolledWithoutLimit) {
    int asked = 0;
    actions["DescribeSnapshots"] = [&](const HttpRequest&) {
        return Snapshot(++asked <= 40 ? "pending" : "completed");
    };
    RestoreDevices d(1);
    GiveMetadata(d);
    ASSERT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS);
    EXPECT_EQ(asked, 41);
    EXPECT_GE(Slept(3000), 40u);
    EXPECT_TRUE(d[0].Logged(" Snap [snap-0] [us-east-1] ready to map."));
}

TEST_F(MapSnapsTest, ProxyWithoutDataVolumesStillMaps) {
    int asked = 0;
    // The first answer is DiscoverVolumes': no block devices at all.
    actions["DescribeInstances"] = [&](const HttpRequest&) {
        return ++asked == 1 ? Instance({}) : Instance({{"/dev/xvda", "vol-root"}});
    };
    RestoreDevices d(1);
    GiveMetadata(d);
    EXPECT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS);
    EXPECT_TRUE(d[0].errors.empty());
    EXPECT_EQ(Sent("AttachVolume"), 1u);
}

TEST_F(MapSnapsTest, FourDevicesTwoMappedReturnPartialAndStopStarting) {
    RestoreDevices d(4);
    GiveMetadata(d);
    d[2].textValues.erase(GET_VALUE_SNAP_METADATA);
    EXPECT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_PARTIAL);
    EXPECT_EQ(d[0].statuses, MappedStatuses());
    EXPECT_EQ(d[1].statuses, MappedStatuses());
    ASSERT_EQ(d[2].errors.size(), 1u);
    EXPECT_EQ(d[2].errors[0].code, SNAP_ERR_MAP);
    EXPECT_EQ(d[2].errors[0].message, "Error:SnapUUID metadata is empty");
    EXPECT_EQ(d[2].statuses.back(), SNAP_STATUS_MAP_FAILED);
    EXPECT_TRUE(d[3].statuses.empty());  // the stop flag: never started
    EXPECT_TRUE(d[0].Logged("End Map with partial errors"));

    RestoreDevices none(2);
    EXPECT_EQ(zrso_mapSnaps(none.data(), none.count(), &util), RESULT_FAILURE);
    EXPECT_TRUE(none[0].Logged("End Map with errors"));
}

TEST_F(MapSnapsTest, MissingSnapshotFailsTheDevice) {
    actions["DescribeSnapshots"] = [](const HttpRequest&) { return SnapshotNotFound(); };
    RestoreDevices d(1);
    GiveMetadata(d);
    EXPECT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
    ASSERT_EQ(d[0].errors.size(), 1u);
    EXPECT_EQ(d[0].errors[0].message,
              "Error: Snapshot with given name doesnt exist for amazon account. Snap [snap-0], "
              "vol[vol-src0]");
    EXPECT_EQ(Sent("CreateVolume"), 0u);
}

// A mount that fails after its volume was made removes the volume (detached first once an
// attach was asked for), or names it in the device's error when it cannot.
// AWS is eventually consistent: the new volume may be unknown to the first describes. It is
// looked for again (and mapped once seen); one never seen fails the device after a bounded
// time, naming the volume, which is deleted.
TEST_F(MapSnapsTest, NewVolumeNotYetVisibleIsLookedForAgainForABoundedTime) {
    for (const int unseenLooks : {2, 100000}) {
        SCOPED_TRACE(unseenLooks);
        Script();
        http.Clear();
        actions["DescribeVolumes"] = [this, unseenLooks](const HttpRequest& q) {
            std::string items;
            for (const std::string& id : IdsOf(q.url, "VolumeId")) {
                if (++looks[id] <= unseenLooks) return VolumeNotFound();
                items += attached.count(id) ? VolumeItem(id, "in-use", "attached")
                                            : VolumeItem(id, "available", "");
            }
            return Volumes(items);
        };
        RestoreDevices d(1);
        GiveMetadata(d);
        const ResultCode result = zrso_mapSnaps(d.data(), d.count(), &util);
        if (unseenLooks == 2) {
            EXPECT_EQ(result, RESULT_SUCCESS) << d[0].AllLogText();
            EXPECT_EQ(d[0].statuses, MappedStatuses());
            EXPECT_TRUE(deleted.empty());
        } else {
            EXPECT_EQ(result, RESULT_FAILURE);
            ASSERT_EQ(d[0].errors.size(), 1u) << d[0].AllLogText();
            EXPECT_EQ(
                d[0].errors[0].message.rfind("Restored volume [vol-new1] still not found [", 0), 0u)
                << d[0].errors[0].message;
            EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_MAP_FAILED);
            EXPECT_EQ(deleted, std::set<std::string>{"vol-new1"});
            EXPECT_LT(looks["vol-new1"], 1000);
        }
    }
}

// A mount job run again after its process died: one tag-filtered DescribeVolumes for the whole
// job finds what the dead run made, and each source takes its own part of that answer: the
// volume the dead run made for the second device is adopted (attached, not made again), the
// others are made. Asking once per source instead would cost a read per device.
TEST_F(MapSnapsTest, ARerunMountAsksOnceForWhatItsDeadRunMadeAndEachSourceTakesItsOwn) {
    const std::string tagged =
        "<tagSet><item><key>_RQ_BACKUP_</key><value/></item>"
        "<item><key>_RQ_JOB_</key><value>77</value></item>"
        "<item><key>_RQ_OPERATION_</key><value>mount</value></item>"
        "<item><key>_RQ_SOURCE_</key><value>/us-east-1/vol-src1</value></item></tagSet>";
    int jobLooks = 0;
    actions["DescribeVolumes"] = [&](const HttpRequest& q) {
        if (q.url.find("tag%3A_RQ_JOB_") == std::string::npos) {
            std::string items;
            for (const std::string& id : IdsOf(q.url, "VolumeId")) {
                items += VolumeItem(id, attached.count(id) ? "in-use" : "available",
                                    attached.count(id) ? "attached" : "");
            }
            return Volumes(items);
        }
        const bool perSource = q.url.find("tag%3A_RQ_SOURCE_") != std::string::npos;
        if (!perSource) ++jobLooks;
        // The dead run's volume, from device 1's snapshot; a look for another source does
        // not show it.
        if (perSource && q.url.find("vol-src1") == std::string::npos) return Volumes("");
        return Volumes("<item><volumeId>vol-left1</volumeId><snapshotId>snap-1</snapshotId>"
                       "<status>available</status><attachmentSet/>" +
                       tagged + "</item>");
    };
    RestoreDevices d(3);
    GiveMetadata(d);
    for (int i = 0; i < d.count(); ++i) {
        d[i].sourceDevice = "/us-east-1/vol-src" + std::to_string(i);
        d[i].intValues[GET_VALUE_MOUNT_JOB_ID] = 77;
    }
    ASSERT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS);
    EXPECT_EQ(jobLooks, 1);
    EXPECT_TRUE(http.RequestsTo("tag%3A_RQ_SOURCE_").empty());
    EXPECT_EQ(Sent("CreateVolume"), 2u);
    EXPECT_EQ(attached.count("vol-left1"), 1u);
    for (int i = 0; i < d.count(); ++i) EXPECT_EQ(d[i].statuses, MappedStatuses()) << i;
}

TEST_F(MapSnapsTest, FailureAfterTheVolumeWasMadeRemovesItOrNamesIt) {
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::string message;
        std::set<std::string> deleted;
        size_t detaches;
    };
    // The describe after the attach is refused.
    const auto attachmentNotSeen = [this] {
        actions["DescribeVolumes"] = [this](const HttpRequest& q) {
            std::string items;
            for (const std::string& id : IdsOf(q.url, "VolumeId")) {
                if (attached.count(id)) return AwsError("UnauthorizedOperation");
                items += VolumeItem(id, "available", "");
            }
            return Volumes(items);
        };
    };
    const Case cases[] = {
        {"attach refused",
         [this] { fail = "AttachVolume"; },
         "Could not attach Amazon EBS volume [vol-new1] ec2instance [i-proxy] "
         "Error[InvalidParameterValue happened]",
         {"vol-new1"},
         1},
        {"attachment not seen",
         attachmentNotSeen,
         "Error encountered while describing restored instance. Region[us-east-1], "
         "vol[vol-src0]",
         {"vol-new1"},
         1},
        // The detach takes a few polls: the delete is repeated until the volume goes.
        {"attachment not seen, slow detach",
         [this, attachmentNotSeen] {
             inUseAfterDetach = 3;
             attachmentNotSeen();
         },
         "Error encountered while describing restored instance. Region[us-east-1], "
         "vol[vol-src0]",
         {"vol-new1"},
         1},
        // A detach that never completes: the volume is named in the error.
        {"attachment not seen, detach never completes",
         [this, attachmentNotSeen] {
             inUseAfterDetach = 1000;
             attachmentNotSeen();
         },
         "Error encountered while describing restored instance. Region[us-east-1], "
         "vol[vol-src0] The volume [vol-new1] made from the snapshot is left in place: "
         "Volume [vol-new1] is still in use",
         {},
         1},
        {"volume neither attached nor deleted",
         [this] {
             fail = "DeleteVolume";
             actions["AttachVolume"] = [](const HttpRequest&) {
                 return AwsError("InvalidParameterValue");
             };
         },
         "Could not attach Amazon EBS volume [vol-new1] ec2instance [i-proxy] "
         "Error[InvalidParameterValue happened] The volume [vol-new1] made from the snapshot "
         "is left in place: Could not delete Amazon EBS volume [UnauthorizedOperation happened]",
         {},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script();
        http.Clear();
        c.breakIt();
        RestoreDevices d(1);
        GiveMetadata(d);
        EXPECT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
        ASSERT_EQ(d[0].errors.size(), 1u) << d[0].AllLogText();
        EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_MAP);
        EXPECT_EQ(d[0].errors[0].message, c.message);
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_MAP_FAILED);
        EXPECT_EQ(deleted, c.deleted);
        EXPECT_EQ(Sent("DetachVolume"), c.detaches);
        EXPECT_EQ(d[0].snapDevice.value_or(""), "");
    }
}

namespace {

class MapRDSTest : public RestoreTest {
  protected:
    void SetUp() override {
        RestoreTest::SetUp();
        actions["DescribeDBSnapshots"] = [](const HttpRequest&) {
            return std::string(
                "<DescribeDBSnapshotsResponse><DescribeDBSnapshotsResult><DBSnapshots><DBSnapshot>"
                "<Status>available</Status></DBSnapshot></DBSnapshots></DescribeDBSnapshotsResult>"
                "</DescribeDBSnapshotsResponse>");
        };
        actions["RestoreDBInstanceFromDBSnapshot"] = [](const HttpRequest&) {
            return std::string(
                "<RestoreDBInstanceFromDBSnapshotResponse><RestoreDBInstanceFromDBSnapshotResult>"
                "<DBInstance><DBInstanceStatus>creating</DBInstanceStatus></DBInstance>"
                "</RestoreDBInstanceFromDBSnapshotResult></"
                "RestoreDBInstanceFromDBSnapshotResponse>");
        };
        // The first describe asks whether the target exists; later ones poll the restore.
        actions["DescribeDBInstances"] = [this](const HttpRequest&) {
            if (++described == 1) return RdsError("DBInstanceNotFound");
            const std::string status = described - 2 < static_cast<int>(states.size())
                                           ? states[described - 2]
                                           : "available";
            return "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances>"
                   "<DBInstance><DBInstanceStatus>" +
                   status +
                   "</DBInstanceStatus></DBInstance></DBInstances></DescribeDBInstancesResult>"
                   "</DescribeDBInstancesResponse>";
        };
    }
    void Prepare(RestoreDevices& d, int opType) {
        d[0].sourceDevice = "/us-east-1/sourcedb";
        d[0].textValues[GET_VALUE_SNAP_METADATA] =
            SnapMetadata("snap-db", "sourcedb", [](auto& m) { m.dbInstanceClass = "db.t3.micro"; });
        d[0].textValues[GET_VALUE_TRANSIENT_METADATA] =
            "targetInstance:restored-db;targetRegion:us-east-1;opType:" + std::to_string(opType) +
            ";";
        d[0].snapUUID = "snap-db";
    }
    int described = 0;
    std::vector<std::string> states;
};

}  // namespace

TEST_F(MapRDSTest, RestoreNotAwaitedIsMappedAtOnce) {
    RestoreDevices d(1, SNAP_FLAG_RDS);
    Prepare(d, 0);
    ASSERT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << d[0].AllLogText();
    EXPECT_EQ(d[0].snapDevice.value_or(""), "/us-east-1/restored-db");
    EXPECT_EQ(described, 1);  // only the existence check
    auto restore = http.RequestsTo("Action=RestoreDBInstanceFromDBSnapshot");
    ASSERT_EQ(restore.size(), 1u);
    EXPECT_EQ(ParamOf(restore[0].url, "DBInstanceIdentifier"), "restored-db");
    EXPECT_EQ(d[0].statuses, MappedStatuses());
}

// A restore that AWS ends in a failure state is not a mount: the device fails naming the DB
// and its state, and the DB is left for the user to look at.
TEST_F(MapRDSTest, AwaitedRestoreEndingInAFailureStateFailsAndIsLeftInPlace) {
    for (const char* ended : {"incompatible-parameters", "restore-error", "failed"}) {
        SCOPED_TRACE(ended);
        http.Clear();
        described = 0;
        states = {"creating", "modifying", ended};
        RestoreDevices d(1, SNAP_FLAG_RDS);
        Prepare(d, 2);
        EXPECT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
        EXPECT_EQ(described, 4);
        ASSERT_EQ(d[0].errors.size(), 1u) << d[0].AllLogText();
        EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_MAP);
        EXPECT_EQ(d[0].errors[0].message,
                  std::string("Restored DB instance [restored-db] ended in state [") + ended +
                      "]; it is left in place for inspection.");
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_MAP_FAILED);
        EXPECT_EQ(d[0].snapDevice.value_or(""), "");
        EXPECT_EQ(Sent("DeleteDBInstance"), 0u);
        EXPECT_TRUE(d[0].Logged("End Map with errors"));
    }
}

// An Aurora restore: the cluster, then its instance. A cluster that ends in a failure state
// fails the device before any instance is asked for; a refused instance takes the cluster
// restored for it away with it.
TEST_F(MapRDSTest, AuroraClusterFailureStateOrRefusedInstance) {
    struct Case {
        std::string clusterState;
        std::string instanceAnswer;
        std::string message;
        size_t instanceRestores, clusterDeletes;
    };
    const std::string refused = RdsError("InvalidDBClusterStateFault");
    const Case cases[] = {
        {"incompatible-restore", "",
         "Restored DB cluster [restored-db] ended in state [incompatible-restore]; it is left "
         "in place for inspection.",
         0, 0},
        {"available", refused,
         "Instance Restore failed - Err[Could not create amazon RDS instance [restored-db] "
         "Error [" +
             refused + "]]",
         1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clusterState);
        http.Clear();
        actions["DescribeDBClusters"] = [&](const HttpRequest&) {
            if (!Sent("RestoreDBClusterFromSnapshot")) return RdsError("DBClusterNotFoundFault");
            return "<DescribeDBClustersResponse><DescribeDBClustersResult><DBClusters><DBCluster>"
                   "<Status>" +
                   c.clusterState +
                   "</Status></DBCluster></DBClusters></DescribeDBClustersResult>"
                   "</DescribeDBClustersResponse>";
        };
        actions["DescribeDBClusterSnapshots"] = [](const HttpRequest&) {
            return std::string(
                "<DescribeDBClusterSnapshotsResponse><DescribeDBClusterSnapshotsResult>"
                "<DBClusterSnapshots><DBClusterSnapshot><Status>available</Status>"
                "</DBClusterSnapshot></DBClusterSnapshots></DescribeDBClusterSnapshotsResult>"
                "</DescribeDBClusterSnapshotsResponse>");
        };
        actions["RestoreDBClusterFromSnapshot"] = [](const HttpRequest&) {
            return std::string(
                "<RestoreDBClusterFromSnapshotResponse><RestoreDBClusterFromSnapshotResult>"
                "<DBCluster><Status>creating</Status></DBCluster>"
                "</RestoreDBClusterFromSnapshotResult></RestoreDBClusterFromSnapshotResponse>");
        };
        actions["CreateDBInstance"] = [&](const HttpRequest&) { return c.instanceAnswer; };
        actions["DeleteDBCluster"] = [](const HttpRequest&) {
            return std::string(
                "<DeleteDBClusterResponse><DeleteDBClusterResult><DBCluster><Status>deleting"
                "</Status></DBCluster></DeleteDBClusterResult></DeleteDBClusterResponse>");
        };
        RestoreDevices d(1, SNAP_FLAG_RDS);
        Prepare(d, 2);
        d[0].textValues[GET_VALUE_SNAP_METADATA] =
            SnapMetadata("snap-db", "sourcedb", [](AmazonSnapMetaInfo& m) {
                m.instanceType = 1;
                m.dbClusterName = "sourcedb";
                m.dbInstanceClass = "db.r5.large";
            });
        EXPECT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
        ASSERT_EQ(d[0].errors.size(), 1u) << d[0].AllLogText();
        EXPECT_EQ(d[0].errors[0].message, c.message);
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_MAP_FAILED);
        EXPECT_EQ(Sent("CreateDBInstance"), c.instanceRestores);
        EXPECT_EQ(Sent("DeleteDBCluster"), c.clusterDeletes);
    }
}

TEST_F(MapRDSTest, ExistingTargetFailsTheDevice) {
    actions["DescribeDBInstances"] = [](const HttpRequest&) {
        return std::string(
            "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances><DBInstance>"
            "<DBInstanceStatus>available</DBInstanceStatus></DBInstance></DBInstances>"
            "</DescribeDBInstancesResult></DescribeDBInstancesResponse>");
    };
    RestoreDevices d(1, SNAP_FLAG_RDS);
    Prepare(d, 2);
    EXPECT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
    ASSERT_EQ(d[0].errors.size(), 1u);
    EXPECT_EQ(d[0].errors[0].message,
              "Error: Amazon Instance already exists. inputs Snap[snap-db], vol[sourcedb]");
    EXPECT_EQ(Sent("RestoreDBInstanceFromDBSnapshot"), 0u);
}

// The cleanup of an intermediate copy: only the copy this mount made, in the account it made
// it in; at most 10 deletes, stopping at "not found".
TEST_F(RestoreTest, IntermediateCopyCleanupLimits) {
    struct Case {
        bool copyRequired;
        int copyState;
        std::string madeCopy;  // empty: the copy was found, not made
        std::string madeIn;    // the account the copy was made in
        std::string answer;
        size_t attempts;
    };
    const std::string deletedAnswer =
        "<DeleteSnapshotResponse><return>true</return></DeleteSnapshotResponse>";
    const Case cases[] = {
        {false, 2, "snap-copy", "111122223333", AwsError("InternalError"), 0},
        {true, 0, "snap-copy", "111122223333", AwsError("InternalError"), 0},
        {true, 2, "snap-copy", "111122223333", AwsError("IncorrectState"), 10},
        {true, 2, "snap-copy", "111122223333",
         AwsError("InvalidSnapshot.NotFound snapshot not found"), 1},
        {true, 2, "snap-copy", "111122223333", deletedAnswer, 1},
        // Found by name, not made: perhaps the user's own snapshot.
        {true, 2, "", "", deletedAnswer, 0},
        {true, 2, "snap-other", "111122223333", deletedAnswer, 0},
        // The client reaches another account than the one the copy was made in.
        {true, 2, "snap-copy", "999988887777", deletedAnswer, 0},
    };
    actions["GetAccountAuthorizationDetails"] = [](const HttpRequest&) {
        return std::string(
            "<GetAccountAuthorizationDetailsResponse><UserDetailList><member><Arn>"
            "arn:aws:iam::111122223333:user/bob</Arn></member></UserDetailList>"
            "</GetAccountAuthorizationDetailsResponse>");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.madeCopy + " " + c.madeIn + " " + c.answer);
        http.Clear();
        actions["DeleteSnapshot"] = [&](const HttpRequest&) { return c.answer; };
        RestoreDevices d(1);
        ExportSpec spec{"zrso_mapSnaps", SNAP_ERR_MAP, SNAP_STATUS_MAP_FAILED, "", "", ""};
        ExportFrame frame(spec, d.data(), d.count(), &util);
        AmazonAPIEBS client(d.data()[0]);
        client.SetServiceRegion("us-east-1");
        client.SetAccessKey("AKIDTEST");
        client.SetSecretAccessKey("secret");
        ObjectRequestInfo r;
        r.snapshotId = "snap-copy";
        r.targetRegion = "us-east-1";
        r.copyOptions.copyRequired = c.copyRequired;
        r.copyOptions.copyState = c.copyState;
        r.copyOptions.madeCopyId = c.madeCopy;
        r.copyOptions.madeCopyAccountId = c.madeIn;
        DeleteIntermediateCopy(frame, client, r);
        EXPECT_EQ(Sent("DeleteSnapshot"), c.attempts) << c.answer;
    }
}
