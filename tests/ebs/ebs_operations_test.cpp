// The multi-step EBS operations against a scripted transport: what they send, in which order,
// how they wait, and what they make of the answers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/imds_client.h"
#include "ebs/amazon_api_ebs.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "tests/support/recording_snap_info.h"
#include "tests/support/scripted_transport.h"

using namespace AmazonEngineDefines;

namespace {

// Namespace attribute put on the root element of every scripted answer; its date matches the
// Version=2016-11-15 parameter the tests expect in every EC2 request URL.
const std::string NS = " xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"";
// Credentials whose recognisable pieces the encrypted-copy test searches for in the log text,
// where they must never appear.
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// The '/', '+' and '=' characters make the percent-encoding visible in request URLs, so a test can
// count how many times the token was encoded.
constexpr const char* kToken = "FQoGZXIvYXdzEXAMPLETOKEN/with+chars==";

// Wraps a body in a namespaced root element: Answer("X", "<a/>") gives "<X xmlns=...><a/></X>".
std::string Answer(const std::string& root, const std::string& body) {
    return "<" + root + NS + ">" + body + "</" + root + ">";
}

// Builds an EC2-style error document; tests send it with status 400 so the client sees a refused
// call whose code and message it can act on.
std::string Error(const std::string& code, const std::string& message) {
    return "<Response><Errors><Error><Code>" + code + "</Code><Message>" + message +
           "</Message></Error></Errors></Response>";
}

// Builds a DescribeInstances answer for one running instance i-proxy with the given root device
// name and one attached blockDeviceMapping item per (device, volume) pair. The root name need not
// appear among the mappings, which the root-discovery tests rely on.
std::string Instance(const std::string& root,
                     const std::vector<std::pair<std::string, std::string>>& mappings) {
    std::string items;
    for (const auto& m : mappings) {
        items += "<item><deviceName>" + m.first + "</deviceName><ebs><volumeId>" + m.second +
                 "</volumeId><status>attached</status></ebs></item>";
    }
    return Answer("DescribeInstancesResponse",
                  "<reservationSet><item><instancesSet><item><instanceId>i-proxy</instanceId>"
                  "<instanceState><name>running</name></instanceState><rootDeviceName>" +
                      root + "</rootDeviceName><blockDeviceMapping>" + items +
                      "</blockDeviceMapping></item></instancesSet></item></reservationSet>");
}

// Returns the Action parameter's value, or "METHOD url" for requests without one, such as the
// metadata reads. For "...?Action=DescribeInstances&InstanceId.1=..." the substring starts 7
// characters after "Action=" and stops at the next '&'. With no '&' after it, find gives npos and
// the size_t count wraps to a huge value, so substr takes the rest of the URL.
std::string Action(const HttpRequest& request) {
    size_t at = request.url.find("Action=");
    if (at == std::string::npos) return request.method + " " + request.url;
    return request.url.substr(at + 7, request.url.find('&', at) - at - 7);
}

// Client under test with the base constructors and one added setter that writes the protected
// session-token fields.
class TestEBS : public AmazonAPIEBS {
  public:
    using AmazonAPIEBS::AmazonAPIEBS;
    // Temporary keys configured as such: the token goes with them.
    void SetSessionToken(const std::string& token) {
        sessionToken = token;
        configuredKeys.sessionToken = token;
    }
};

// Every test gets a fresh transport, a recording device, a client bound to that device, a request
// r whose instance and regions start at i-src and us-east-1, and an empty list of waits.
class EBSOperationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The instance's identity is read once per process; each case scripts its own.
        ImdsClient::ResetShared();
        // Waits are recorded in milliseconds instead of slept. The previous sleeper is kept so
        // TearDown can restore it for later tests.
        previousSleeper_ = SetSleeper([this](unsigned int ms) { sleeps.push_back(ms); });
        ebs.SetAccessKey("AKIDEXAMPLE");
        ebs.SetSecretAccessKey(kSecret);
        // us-east-1 is the starting region, which DiscoverVolumes and CreateRemoteSnap are checked
        // to move.
        ebs.SetServiceRegion("us-east-1");
        // These values are placeholders that discovery is expected to overwrite with what the
        // metadata service reports.
        r.sourceInstanceId = "i-src";
        r.instanceId = "i-src";
        r.sourceRegion = "us-east-1";
        r.targetRegion = "us-east-1";
    }
    void TearDown() override { SetSleeper(previousSleeper_); }
    // Action names of all recorded requests in send order, so a test can compare the whole call
    // sequence at once.
    std::vector<std::string> Actions() const {
        std::vector<std::string> actions;
        for (const auto& request : http.Requests()) actions.push_back(Action(request));
        return actions;
    }

    // Answers each request from queued bodies or from a responder, and records every request for
    // inspection.
    ScriptedTransport http;
    // Declared before ebs, so it already exists when ebs is constructed with its address. The
    // client's log lines land here and are checked with Logged.
    RecordingSnapInfo device;
    TestEBS ebs{&device};
    ObjectRequestInfo r;
    // Milliseconds of each wait the code asked for, in order.
    std::vector<unsigned int> sleeps;

  private:
    Sleeper previousSleeper_;
};

TEST_F(EBSOperationsTest, DiscoverVolumesAsksTheMetadataServiceThenEc2) {
    // A PUT is the metadata session-token request. Metadata paths get the instance id or zone, and
    // any other request is answered as EC2's DescribeInstances.
    http.SetResponder([](const HttpRequest& q) {
        if (q.method == "PUT") return ScriptedTransport::Body("imds-token");
        if (q.url.find("/instance-id") != std::string::npos) {
            return ScriptedTransport::Body("i-proxy");
        }
        if (q.url.find("/availability-zone") != std::string::npos) {
            return ScriptedTransport::Body("eu-west-1b");
        }
        return ScriptedTransport::Body(
            Instance("/dev/xvda", {{"/dev/xvda", "vol-a"}, {"/dev/sdf", "vol-f"}}));
    });
    std::string instance, zone, region;
    DeviceVolumeId volumes;
    CNuError err = ebs.DiscoverVolumes(r, instance, volumes, zone, region);
    ASSERT_TRUE(err.Success()) << err.AsString();
    EXPECT_EQ(instance, "i-proxy");
    EXPECT_EQ(zone, "eu-west-1b");
    // The region is the zone without its trailing letter: eu-west-1b gives eu-west-1.
    EXPECT_EQ(region, "eu-west-1");
    EXPECT_EQ(volumes, (DeviceVolumeId{{"/dev/xvda", "vol-a"}, {"/dev/sdf", "vol-f"}}));
    // Discovery overwrites the instance and both regions that SetUp put in r, and moves the client
    // to the discovered region.
    EXPECT_EQ(r.instanceId, "i-proxy");
    EXPECT_EQ(r.sourceRegion, "eu-west-1");
    EXPECT_EQ(r.targetRegion, "eu-west-1");
    EXPECT_STREQ(ebs.GetServiceRegion(), "eu-west-1");

    auto ec2 = http.RequestsTo("Action=DescribeInstances");
    ASSERT_EQ(ec2.size(), 1u);
    // rfind(prefix, 0) == 0 is a starts-with check: the one EC2 call goes to the discovered
    // region's endpoint and names the discovered instance.
    EXPECT_EQ(ec2[0].url.rfind("https://ec2.eu-west-1.amazonaws.com/?Action=DescribeInstances&"
                               "InstanceId.1=i-proxy&Version=2016-11-15",
                               0),
              0u);
    auto metadata = http.RequestsTo("/latest/meta-data/");
    // Exactly two metadata reads are made. They carry the token from the PUT and no AWS signature.
    ASSERT_EQ(metadata.size(), 2u);
    EXPECT_EQ(metadata[0].Header("X-aws-ec2-metadata-token"), "imds-token");
    EXPECT_FALSE(metadata[0].HasHeader("Authorization"));
    // Each discovered mapping is logged as it is inserted.
    EXPECT_TRUE(device.Logged("Insert Device[/dev/sdf] VolumeId[vol-f]"));
}

TEST_F(EBSOperationsTest, DiscoverVolumesStopsOnEmptyMetadataOrNoVolumes) {
    // First pass: the zone read comes back empty.
    http.SetResponder([](const HttpRequest& q) {
        if (q.method == "PUT") return ScriptedTransport::Body("t");
        if (q.url.find("/instance-id") != std::string::npos) return ScriptedTransport::Body("i-1");
        if (q.url.find("/availability-zone") != std::string::npos) {
            return ScriptedTransport::Body("");
        }
        return ScriptedTransport::Body(Instance("/dev/xvda", {}));
    });
    std::string instance, zone, region;
    DeviceVolumeId volumes;
    CNuError err = ebs.DiscoverVolumes(r, instance, volumes, zone, region);
    ASSERT_TRUE(err.IsError());
    // An empty metadata answer stops discovery before any EC2 action is sent.
    EXPECT_EQ(err.Message(), "Empty REST response. [1]");
    EXPECT_TRUE(http.RequestsTo("Action=").empty());

    // Second pass: metadata is complete, but the instance has no block device mappings.
    http.SetResponder([](const HttpRequest& q) {
        if (q.method == "PUT") return ScriptedTransport::Body("t");
        if (q.url.find("/meta-data/") != std::string::npos) {
            // URLs containing "zone" get the zone and all other metadata paths get the instance
            // id.
            return ScriptedTransport::Body(q.url.find("zone") != std::string::npos ? "us-east-1a"
                                                                                   : "i-1");
        }
        return ScriptedTransport::Body(Instance("/dev/xvda", {}));
    });
    err = ebs.DiscoverVolumes(r, instance, volumes, zone, region);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.Message(), "Empty device-VolumeId list");
}

// The names a new volume is attached under: the lowest documented name free in both
// spellings and not handed to an attachment still under way.
TEST_F(EBSOperationsTest, FreeDeviceIsTheLowestDocumentedNameFreeUnderBothSpellings) {
    using Names = std::vector<std::string>;
    // All names from prefix+from to prefix+to inclusive: letters("/dev/sd", 'f', 'h') gives
    // /dev/sdf, /dev/sdg, /dev/sdh.
    auto letters = [](const std::string& prefix, char from, char to) {
        Names names;
        for (char c = from; c <= to; ++c) names.push_back(prefix + c);
        return names;
    };
    // Returns a copy of a with b appended, leaving b untouched.
    auto join = [](Names a, const Names& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // xvdaa through xvddz, 4 × 26 = 104 names, in the bare spelling without /dev/.
    Names allTwoLetter;
    for (char first = 'a'; first <= 'd'; ++first) {
        allTwoLetter = join(allTwoLetter, letters(std::string("xvd") + first, 'a', 'z'));
    }
    // /dev/sdf through /dev/sdz, 21 names.
    const Names allSingle = letters("/dev/sd", 'f', 'z');
    // 125 names once the last, xvddz, is removed. With /dev/xvda in front, that leaves xvddz as
    // the only free name.
    Names allButLast = join(allSingle, allTwoLetter);
    allButLast.pop_back();

    // One scenario: the devices the instance reports, the names reserved for attachments under
    // way, and the bare name expected back.
    struct Case {
        const char* name;
        Names attached;
        std::set<std::string> reserved;
        std::string expected;  // empty: none left
    } cases[] = {
        {"the recommended range first", {"/dev/xvda"}, {}, "sdf"},
        {"a gap below the greatest name", {"/dev/sda1", "/dev/sdf", "/dev/sdh"}, {}, "sdg"},
        {"both spellings, partitions", {"/dev/xvda", "/dev/xvdf1", "/dev/sdg", "xvdh"}, {}, "sdi"},
        {"twelve data volumes sdf-sdq",
         join({"/dev/xvda"}, letters("/dev/sd", 'f', 'q')),
         {},
         "sdr"},
        {"after the single letters", join({"/dev/xvda"}, allSingle), {}, "xvdaa"},
        {"the last free name", join({"/dev/xvda"}, allButLast), {}, "xvddz"},
        {"reserved names, either spelling", {"/dev/xvda", "/dev/sdf"}, {"sdg", "xvdh"}, "sdi"},
        {"every name taken", join({"/dev/xvda"}, allButLast), {"xvddz"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> mappings;
        // Every attached name gets its own volume id, so no two mappings share one.
        for (const std::string& name : c.attached) mappings.emplace_back(name, "vol-" + name);
        // Each case queues exactly one DescribeInstances answer, which the call below consumes, so
        // every case is judged on its own mapping.
        http.QueueBody(Instance("/dev/xvda", mappings));
        // This local string shadows the fixture's device member inside the loop.
        std::string device;
        CNuError err = ebs.DiscoverEmptyVolumeExcept(r, c.reserved, device);
        if (c.expected.empty()) {
            ASSERT_TRUE(err.IsError());
            // With every name taken, the message ends with xvddy, the last name of the attached
            // list.
            EXPECT_EQ(err.Message(),
                      "No Free device on the target ec2 instance where the volume can be "
                      "attached. Volume used [xvddy]");
        } else {
            ASSERT_TRUE(err.Success()) << err.AsString();
            EXPECT_EQ(device, c.expected);
        }
    }
    // Without reservations it is the same choice.
    http.QueueBody(Instance("/dev/xvda", {{"/dev/xvda", "v1"}, {"/dev/sdf", "v2"}}));
    std::string device;
    ASSERT_TRUE(ebs.DiscoverEmptyVolume(r, device).Success());
    // /dev/xvda and /dev/sdf are attached, so the lowest free name is sdg.
    EXPECT_EQ(device, "sdg");
}

// Describes shared by a pass: one request for many volumes, each describe judging its own part.
TEST_F(EBSOperationsTest, SharedDescribeAnswersEachVolumeOnceAndJudgesItAsItsOwn) {
    // One volumeSet item. An empty attachment status leaves its attachmentSet empty.
    auto volume = [](const std::string& id, const std::string& status,
                     const std::string& attachment) {
        return "<item><volumeId>" + id + "</volumeId><status>" + status +
               "</status><attachmentSet>" +
               (attachment.empty() ? "" : "<item><status>" + attachment + "</status></item>") +
               "</attachmentSet></item>";
    };
    // Three copies of r that differ only in the volume each one asks about.
    std::vector<ObjectRequestInfo> requests(3, r);
    const char* ids[] = {"vol-a", "vol-b", "vol-c"};
    for (int i = 0; i < 3; ++i) requests[i].targetId = ids[i];
    std::vector<ObjectRequestInfo*> pointers;
    for (auto& q : requests) pointers.push_back(&q);

    // The answer lists the volumes in a different order from the request, so each request must
    // find its part by volume id, not by position.
    http.QueueBody(Answer("DescribeVolumesResponse",
                          "<volumeSet>" + volume("vol-c", "creating", "") +
                              volume("vol-a", "available", "") +
                              volume("vol-b", "in-use", "attaching") + "</volumeSet>"));
    // A single DescribeVolumes request carries all three ids. Query parameters appear sorted by
    // name, so Version falls before VolumeId here but after SnapshotId in the snapshot case.
    ebs.PrefetchDescribes(AMAZON_OP_LIST_DEVICES, pointers);
    ASSERT_EQ(http.Requests().size(), 1u);
    const std::string& url = http.Requests()[0].url;
    EXPECT_NE(url.find("?Action=DescribeVolumes&Version=2016-11-15&VolumeId.1=vol-a&"
                       "VolumeId.2=vol-b&VolumeId.3=vol-c"),
              std::string::npos)
        << url;

    // available gives READY, in-use with an attaching attachment gives ATTACHING, and creating
    // gives NONE.
    const int expected[] = {RESULT_STATE_READY, RESULT_STATE_ATTACHING, RESULT_STATE_NONE};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ebs.ListAndVerifyAmazonDevices(requests[i]).Success());
        EXPECT_EQ(requests[i].resultState, expected[i]) << ids[i];
        EXPECT_EQ(requests[i].responseOK, 1) << ids[i];
    }
    // No request is added: each describe was answered from the shared answer.
    EXPECT_EQ(http.Requests().size(), 1u);
    // Taken once: the next look asks AWS.
    http.QueueBody(Answer("DescribeVolumesResponse",
                          "<volumeSet>" + volume("vol-a", "in-use", "attached") + "</volumeSet>"));
    // The kept part for vol-a was used up by its first look, so this look sends its own request.
    ASSERT_TRUE(ebs.ListAndVerifyAmazonDevices(requests[0]).Success());
    EXPECT_EQ(http.Requests().size(), 2u);
    EXPECT_NE(http.Requests()[1].url.find("&Version=2016-11-15&VolumeId.1=vol-a"),
              std::string::npos);
}

TEST_F(EBSOperationsTest, WhatASharedDescribeCannotAnswerIsAskedByItsOwnRequest) {
    std::vector<ObjectRequestInfo> requests(2, r);
    requests[0].targetId = "vol-a";
    requests[1].targetId = "vol-gone";
    std::vector<ObjectRequestInfo*> pointers{&requests[0], &requests[1]};
    const std::string missing =
        "<Response><Errors><Error><Code>InvalidVolume.NotFound</Code><Message>The volume "
        "'vol-gone' does not exist.</Message></Error></Errors></Response>";
    // EC2 refuses the whole list when one id does not exist: both ask for themselves.
    http.QueueBody(missing, 400);
    ebs.PrefetchDescribes(AMAZON_OP_LIST_DEVICES, pointers);
    // Answers to the two requests' own describes, in the order they are made: vol-a first, then
    // vol-gone.
    http.QueueBody(Answer("DescribeVolumesResponse",
                          "<volumeSet><item><volumeId>vol-a</volumeId><status>available</status>"
                          "</item></volumeSet>"));
    http.QueueBody(missing, 400);
    ASSERT_TRUE(ebs.ListAndVerifyAmazonDevices(requests[0]).Success());
    EXPECT_EQ(requests[0].resultState, RESULT_STATE_READY);
    ASSERT_TRUE(ebs.ListAndVerifyAmazonDevices(requests[1]).Success());
    EXPECT_EQ(requests[1].responseOK, 0);  // no such volume, judged as always
    // One shared request plus one request of its own for each volume.
    EXPECT_EQ(http.Requests().size(), 3u);

    // A part kept in one region is not taken by a request made in another.
    http.Clear();
    requests[1].targetId = "vol-b";
    http.QueueBody(Answer("DescribeVolumesResponse",
                          "<volumeSet><item><volumeId>vol-a</volumeId><status>available</status>"
                          "</item><item><volumeId>vol-b</volumeId><status>available</status>"
                          "</item></volumeSet>"));
    ebs.PrefetchDescribes(AMAZON_OP_LIST_DEVICES, pointers);
    // The shared part was kept under us-east-1, so a request made in eu-west-1 cannot use it and
    // asks for itself (count 2).
    ebs.SetServiceRegion("eu-west-1");
    http.QueueBody(Answer("DescribeVolumesResponse", "<volumeSet/>"));
    ebs.ListAndVerifyAmazonDevices(requests[0]);
    EXPECT_EQ(http.Requests().size(), 2u);
    ebs.SetServiceRegion("us-east-1");
    // Dropping the kept parts makes requests[1] ask for itself even though it is back in us-east-1
    // (count 3).
    ebs.DropPrefetched();
    http.QueueBody(Answer("DescribeVolumesResponse", "<volumeSet/>"));
    ebs.ListAndVerifyAmazonDevices(requests[1]);
    EXPECT_EQ(http.Requests().size(), 3u);
}

TEST_F(EBSOperationsTest, SnapshotsAndInstancesAreSharedByTheirIds) {
    std::vector<ObjectRequestInfo> snaps(2, r);
    snaps[0].snapshotId = "snap-1";
    snaps[1].snapshotId = "snap-2";
    // The answer is again in reverse order of the ids asked for.
    http.QueueBody(Answer("DescribeSnapshotsResponse",
                          "<snapshotSet><item><snapshotId>snap-2</snapshotId><status>pending"
                          "</status></item><item><snapshotId>snap-1</snapshotId><status>"
                          "completed</status></item></snapshotSet>"));
    // For snapshot verification, the describes are shared by snapshot id through
    // DescribeSnapshots.
    ebs.PrefetchDescribes(AMAZON_OP_VERIFY_SNAP, {&snaps[0], &snaps[1]});
    EXPECT_NE(http.Requests()[0].url.find(
                  "Action=DescribeSnapshots&SnapshotId.1=snap-1&SnapshotId.2=snap-2&Version"),
              std::string::npos);
    ASSERT_TRUE(ebs.VerifyAmazonSnapShot(snaps[0]).Success());
    ASSERT_TRUE(ebs.VerifyAmazonSnapShot(snaps[1]).Success());
    // completed gives READY and pending gives IN_PROGRESS.
    EXPECT_EQ(snaps[0].resultState, RESULT_STATE_READY);
    EXPECT_EQ(snaps[1].resultState, RESULT_STATE_IN_PROGRESS);

    // Two attachments to one instance: one describe of the instance serves both.
    http.Clear();
    std::vector<ObjectRequestInfo> attaches(2, r);
    for (auto& q : attaches) q.instanceId = "i-proxy";
    http.QueueBody(Instance("/dev/xvda", {{"/dev/xvda", "vol-root"}, {"/dev/sdf", "vol-f"}}));
    // For free-device discovery, the shared describe is DescribeInstances keyed by the request's
    // instance id.
    ebs.PrefetchDescribes(AMAZON_OP_DISCOVER_VOLUMES, {&attaches[0], &attaches[1]});
    std::string first, second;
    ASSERT_TRUE(ebs.DiscoverEmptyVolumeExcept(attaches[0], {}, first).Success());
    // /dev/sdf is attached, so the first request gets sdg. Reserving sdg pushes the second request
    // to sdh.
    ASSERT_TRUE(ebs.DiscoverEmptyVolumeExcept(attaches[1], {first}, second).Success());
    EXPECT_EQ(first, "sdg");
    EXPECT_EQ(second, "sdh");
    // Both choices came from the one prefetched instance describe.
    ASSERT_EQ(http.Requests().size(), 1u);
    EXPECT_NE(http.Requests()[0].url.find("Action=DescribeInstances&InstanceId.1=i-proxy&Version"),
              std::string::npos);
}

TEST_F(EBSOperationsTest, RootListedWithoutPartitionIsStillTheRoot) {
    // The root device is named /dev/sda1, but the mapping lists it as /dev/sda without the
    // partition.
    http.QueueBody(Instance("/dev/sda1", {{"/dev/sda", "vol-root"}, {"/dev/sdf", "vol-f"}}));
    DeviceVolumeId root;
    ASSERT_TRUE(ebs.FilterVolumes(r, root).Success());
    // The root output holds only the root mapping, while the client's device map keeps both
    // mappings.
    EXPECT_EQ(root, (DeviceVolumeId{{"/dev/sda", "vol-root"}}));
    EXPECT_EQ(ebs.GetDeviceVolumeMap().size(), 2u);
    EXPECT_EQ(ebs.GetRootDeviceName(), "/dev/sda1");

    // No mapping matches /dev/xvda in any form, so the root cannot be found.
    http.QueueBody(Instance("/dev/xvda", {{"/dev/sdf", "vol-f"}}));
    CNuError err = ebs.FilterVolumes(r, root);
    ASSERT_TRUE(err.IsError());
    // The message names r.instanceId, which is still i-src because FilterVolumes does not take
    // part in discovery.
    EXPECT_EQ(err.Message(), "Could not discover root device for instance [i-src]");
}

TEST_F(EBSOperationsTest, DuplicateAmiNameIsDeregisteredAndTheImageRetried) {
    r.transMeta.nameTag = "web";
    r.imageId = "ami-unrelated";  // left over from earlier work: must never be deregistered
    int creates = 0;
    // creates counts CreateImage calls. The first one is refused as a duplicate name, and every
    // later one succeeds with ami-new.
    http.SetResponder([&creates](const HttpRequest& q) {
        std::string action = Action(q);
        if (action == "DescribeInstances") {
            return ScriptedTransport::Body(Instance("/dev/xvda", {{"/dev/xvda", "vol-root"}}));
        }
        if (action == "CreateImage") {
            const bool first = ++creates == 1;
            return first
                       ? ScriptedTransport::Body(
                             Error("InvalidAMIName.Duplicate", "AMI name AMI_FOR_web is used"), 400)
                       : ScriptedTransport::Body(
                             Answer("CreateImageResponse", "<imageId>ami-new</imageId>"));
        }
        // The image found under the duplicate name, which is the one that must be deregistered.
        if (action == "DescribeImages") {
            return ScriptedTransport::Body(
                Answer("DescribeImagesResponse",
                       "<imagesSet><item><imageId>ami-old</imageId></item>"
                       "</imagesSet>"));
        }
        // Everything else, which here is DeregisterImage, succeeds.
        return ScriptedTransport::Body(Answer("DeregisterImageResponse", "<return>true</return>"));
    });
    EC2InstanceEBSVolumeMap chosen{{"i-src", "/dev/sdf"}};
    DeviceVolumeId root;
    CNuError err = ebs.CallAMICreateWithDeleteAndRetry(r, chosen, root);
    ASSERT_TRUE(err.Success()) << err.AsString();
    EXPECT_EQ(r.imageId, "ami-new");
    // After deregistering, the client describes the instance again before it retries the create.
    EXPECT_EQ(Actions(),
              (std::vector<std::string>{"DescribeInstances", "CreateImage", "DescribeImages",
                                        "DeregisterImage", "DescribeInstances", "CreateImage"}));
    // The image deregistered is the one found by name, not the r.imageId left over in the request.
    EXPECT_NE(http.RequestsTo("DeregisterImage")[0].url.find("ImageId=ami-old&"),
              std::string::npos);
    // Exactly two waits of 3000 ms each were requested during the sequence.
    EXPECT_EQ(sleeps, (std::vector<unsigned int>{3000, 3000}));
}

// The answer to CreateImage is lost after AWS made the image: the image found under its name
// (with this job's description) is the answer. Neither deregistered (its snapshots would be
// left to nobody) nor made twice.
TEST_F(EBSOperationsTest, AmiWhoseAnswerIsLostIsFoundNotMadeAgain) {
    r.transMeta.nameTag = "web";
    r.transMeta.description = "job9";
    int creates = 0;
    http.SetResponder([&creates](const HttpRequest& q) {
        const std::string action = Action(q);
        if (action == "DescribeInstances") {
            return ScriptedTransport::Body(Instance("/dev/xvda", {{"/dev/xvda", "vol-root"}}));
        }
        if (action == "CreateImage") {
            // NoAnswer makes the first create look like a call that never got a reply.
            return ++creates == 1 ? ScriptedTransport::NoAnswer()
                                  : ScriptedTransport::Body(Answer(
                                        "CreateImageResponse", "<imageId>ami-second</imageId>"));
        }
        if (action == "DescribeImages") {
            // The image found carries the AMI_FOR_ prefix on both the name tag and the job
            // description, matching the nameTag and description set on r.
            return ScriptedTransport::Body(
                Answer("DescribeImagesResponse",
                       "<imagesSet><item><imageId>ami-first</imageId><name>AMI_FOR_web</name>"
                       "<description>AMI_FOR_job9</description></item></imagesSet>"));
        }
        return ScriptedTransport::Body(Answer("DeregisterImageResponse", "<return>true</return>"));
    });
    EC2InstanceEBSVolumeMap chosen{{"i-src", "/dev/sdf"}};
    DeviceVolumeId root;
    CNuError err = ebs.CallAMICreateWithDeleteAndRetry(r, chosen, root);
    ASSERT_TRUE(err.Success()) << err.AsString();
    EXPECT_EQ(r.imageId, "ami-first");
    // The single create shows that no second image was made.
    EXPECT_EQ(creates, 1);
    EXPECT_TRUE(http.RequestsTo("DeregisterImage").empty());
}

TEST_F(EBSOperationsTest, AmiErrorThatIsNotTransientIsReturnedAtOnce) {
    r.imageId = "ami-unrelated";
    http.SetResponder([](const HttpRequest& q) {
        if (Action(q) == "DescribeInstances") {
            return ScriptedTransport::Body(Instance("/dev/xvda", {{"/dev/xvda", "vol-root"}}));
        }
        // Every call except DescribeInstances is refused with a non-transient code.
        return ScriptedTransport::Body(Error("InvalidInstanceID.Malformed", "bad id"), 400);
    });
    // An empty volume map is enough to reach CreateImage.
    EC2InstanceEBSVolumeMap chosen;
    DeviceVolumeId root;
    CNuError err = ebs.CallAMICreateWithDeleteAndRetry(r, chosen, root);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.Message().find("bad id"), std::string::npos);
    // One CreateImage and no cleanup: the error comes back without a retry or deregistration, and
    // its message carries the AWS message text.
    EXPECT_EQ(http.RequestsTo("CreateImage").size(), 1u);
    EXPECT_TRUE(http.RequestsTo("DeregisterImage").empty());
}

// A tag policy that refuses one of the other tags gets one more try with the marker alone; a
// refused marker fails the call, since unmarked snapshots could never be cleaned up.
TEST_F(EBSOperationsTest, RefusedTagIsDroppedForOneMoreTryButNeverTheMarker) {
    const std::string refusedName = Error("InvalidParameterValue", "Tag key Name is not allowed");
    const std::string refusedMarker =
        Error("InvalidParameterValue", "Tag key _RQ_BACKUP_ is not allowed");
    // Two snapshots: encrypted true becomes encrypt 1 and false becomes 0.
    const std::string created =
        Answer("CreateSnapshotsResponse",
               "<snapshotSet><item><snapshotId>snap-a</snapshotId><volumeId>vol-a</volumeId>"
               "<state>pending</state><encrypted>true</encrypted></item><item><snapshotId>snap-b"
               "</snapshotId><volumeId>vol-b</volumeId><state>pending</state><encrypted>false"
               "</encrypted></item></snapshotSet>");
    // The first CreateSnapshots is refused for the Name tag and the second succeeds.
    http.QueueBody(refusedName, 400);
    http.QueueBody(created);
    // Only Name is supplied; the client adds the _RQ_BACKUP_ marker itself.
    r.tags = {{"Name", "web"}};
    AmazonSnapMetaMap snaps;
    ASSERT_TRUE(ebs.CreateConcurrentSnapshots(r, snaps).Success());
    auto sent = http.RequestsTo("Action=CreateSnapshots");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].url.find("Key=Name"), std::string::npos);
    // The retry keeps the marker and leaves out the refused Name tag.
    EXPECT_NE(sent[1].url.find("Key=_RQ_BACKUP_"), std::string::npos);
    EXPECT_EQ(sent[1].url.find("Key=Name"), std::string::npos);
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps["vol-a"].snapUUID, "snap-a");
    EXPECT_EQ(snaps["vol-a"].encrypt, 1);
    // Each snapshot's source region is the client's current region.
    EXPECT_EQ(snaps["vol-a"].sourceRegion, "us-east-1");
    EXPECT_EQ(snaps["vol-b"].encrypt, 0);

    // A refusal naming the marker is queued just once.
    http.QueueBody(refusedMarker, 400);
    r.tags = {{"Name", "web"}};
    snaps.clear();
    CNuError err = ebs.CreateConcurrentSnapshots(r, snaps);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.Message().rfind("Could not create snapshots Error[", 0), 0u);
    // Only one more request is sent (2 + 1), so a refused marker gets no second try.
    EXPECT_EQ(http.RequestsTo("Action=CreateSnapshots").size(), 3u);
    EXPECT_TRUE(snaps.empty());
}

// The snapshots of one call carry the job, the source device and the operation.
TEST_F(EBSOperationsTest, ConcurrentSnapshotsCarryTheOwnershipTags) {
    // A separate device supplies the job id and source device. It is attached to r, so the client
    // reads these values through the request.
    RecordingSnapInfo owner;
    owner.intValues[ZRSO::GET_VALUE_SNAP_JOB_ID] = 42;
    owner.sourceDevice = "/us-east-1/i-src";
    r.device = &owner;
    // The job's run first looks for what an earlier run of it left: nothing here.
    http.QueueBody(Answer("DescribeSnapshotsResponse", "<snapshotSet/>"));
    http.QueueBody(Answer("CreateSnapshotsResponse",
                          "<snapshotSet><item><snapshotId>snap-a</snapshotId><volumeId>vol-a"
                          "</volumeId><state>pending</state></item></snapshotSet>"));
    AmazonSnapMetaMap snaps;
    ASSERT_TRUE(ebs.CreateConcurrentSnapshots(r, snaps).Success());
    const auto looked = http.RequestsTo("Action=DescribeSnapshots");
    ASSERT_EQ(looked.size(), 1u);
    // The filter is on tag:_RQ_JOB_ (%3A is the percent-encoded ':') with the job id 42 as its
    // value.
    EXPECT_NE(looked[0].url.find("Name=tag%3A_RQ_JOB_&Filter.2.Value.1=42&"), std::string::npos)
        << looked[0].url;
    auto sent = http.RequestsTo("Action=CreateSnapshots");
    ASSERT_EQ(sent.size(), 1u);
    // Tag order and values in the create request: marker first, job id second, operation "snap"
    // third, and the percent-encoded source device fourth.
    for (const char* tag :
         {"Key=_RQ_BACKUP_&", "Key=_RQ_JOB_&TagSpecification.1.Tag.2.Value=42&",
          "Key=_RQ_OPERATION_&TagSpecification.1.Tag.3.Value=snap&",
          "Key=_RQ_SOURCE_&TagSpecification.1.Tag.4.Value=%2Fus-east-1%2Fi-src"}) {
        EXPECT_NE(sent[0].url.find(tag), std::string::npos) << tag << " " << sent[0].url;
    }
}

TEST_F(EBSOperationsTest, SnapshotInErrorStateEndsTheList) {
    AmazonSnapMetaMap snaps;
    // The first snapshot is in error state and the second has no state.
    CNuError err = ebs.ParseConcurrentSnapshotList(
        Answer("CreateSnapshotsResponse",
               "<snapshotSet><item><snapshotId>snap-a</snapshotId><volumeId>vol-a</volumeId>"
               "<state>error</state></item><item><snapshotId>snap-b</snapshotId>"
               "<volumeId>vol-b</volumeId></item></snapshotSet>"),
        snaps);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.Message(), "Snapshot in error state [snap-a]");
    // Parsing stops at the failing item, so vol-b, listed after it, is never added.
    EXPECT_EQ(snaps.count("vol-b"), 0u);

    snaps.clear();
    // An empty snapshot set is not an error. It yields no entries and writes a log line instead.
    EXPECT_TRUE(
        ebs.ParseConcurrentSnapshotList(Answer("CreateSnapshotsResponse", "<snapshotSet/>"), snaps)
            .Success());
    EXPECT_TRUE(snaps.empty());
    EXPECT_TRUE(device.Logged("No snapshots created. ["));
}

TEST_F(EBSOperationsTest, UnencryptedCopyStillWaitsBeforeTheCopy) {
    r.snapshotId = "snap-src";
    r.sourceRegion = "us-east-1";
    r.targetRegion = "eu-west-1";
    http.QueueBody(Answer("CopySnapshotResponse", "<snapshotId>snap-copy</snapshotId>"));
    ASSERT_TRUE(ebs.CreateRemoteSnap(r).Success());
    // The single wait of 3000 ms comes before the copy even though nothing is encrypted.
    EXPECT_EQ(sleeps, (std::vector<unsigned int>{3000}));
    ASSERT_EQ(http.Requests().size(), 1u);
    // The copy is sent to the target region's endpoint without a presigned source request, and the
    // client is left in the target region.
    EXPECT_EQ(http.Requests()[0].url.rfind("https://ec2.eu-west-1.amazonaws.com/?", 0), 0u);
    EXPECT_EQ(http.Requests()[0].url.find("PresignedUrl"), std::string::npos);
    EXPECT_EQ(r.snapshotId, "snap-copy");
    EXPECT_EQ(r.targetRegion, "eu-west-1");
    EXPECT_STREQ(ebs.GetServiceRegion(), "eu-west-1");
}

TEST_F(EBSOperationsTest, EncryptedCopyCarriesAPresignedSourceRequestAndLogsNoSecret) {
    ebs.SetSessionToken(kToken);
    r.snapshotId = "snap-src";
    r.sourceRegion = "us-east-1";
    r.targetRegion = "eu-west-1";
    r.transMeta.encrypt = 1;
    // KMS key alias in the target region that the encrypted copy uses.
    r.targetKey.aliasArn = "arn:aws:kms:eu-west-1:111122223333:alias/copy";
    http.QueueBody(Answer("CopySnapshotResponse",
                          "<snapshotId>snap-copy</snapshotId><encrypted>true</encrypted>"));
    ASSERT_TRUE(ebs.CreateRemoteSnap(r).Success());
    ASSERT_EQ(http.Requests().size(), 1u);
    const std::string url = http.Requests()[0].url;
    // The presigned request points at the source region's endpoint and names the destination
    // region. It is percent-encoded as a parameter value of the outer URL.
    const std::string presign =
        "&PresignedUrl=https%3A%2F%2Fec2.us-east-1.amazonaws.com%2F%3F"
        "Action%3DCopySnapshot%26DestinationRegion%3Deu-west-1";
    EXPECT_NE(url.find(presign), std::string::npos) << url;
    EXPECT_NE(url.find("X-Amz-Signature%3D"), std::string::npos);
    // The token was encoded once in the presigned query and once more with the whole URL.
    EXPECT_NE(url.find("X-Amz-Security-Token%3DFQoGZXIvYXdzEXAMPLETOKEN%252Fwith%252Bchars"),
              std::string::npos)
        << url;
    // The request's endpoint is recorded as the target region's.
    EXPECT_TRUE(r.endpointURL.rfind("https://ec2.eu-west-1", 0) == 0);

    const std::string log = device.AllLogText();
    EXPECT_NE(log.find("snapUUID=[snap-copy]"), std::string::npos);
    EXPECT_EQ(log.find("EXAMPLETOKEN"), std::string::npos) << log;
    EXPECT_EQ(log.find("EXAMPLEKEY"), std::string::npos) << log;
    // Skips the 18 characters of "X-Amz-Signature%3D" and takes the 64 hex characters of the
    // signature, which must not appear in the log either.
    const size_t signature = url.find("X-Amz-Signature%3D") + 18;
    EXPECT_EQ(log.find(url.substr(signature, 64)), std::string::npos) << log;
}

// A copy whose source-region half cannot be signed sends nothing and leaves the client in the
// copy's region, as a copy does: the next request must not go to the source region.
TEST_F(EBSOperationsTest, FailedPresignLeavesTheClientInTheCopysRegion) {
    r.snapshotId = "snap-src";
    // A region for which no presigned request can be built.
    r.sourceRegion = "xx-nowhere-1";
    r.targetRegion = "eu-west-1";
    r.transMeta.encrypt = 1;
    r.targetKey.aliasArn = "arn:aws:kms:eu-west-1:111122223333:alias/copy";
    EXPECT_TRUE(ebs.CreateRemoteSnap(r).IsError());
    EXPECT_TRUE(http.Requests().empty());
    EXPECT_STREQ(ebs.GetServiceRegion(), "eu-west-1");
}

TEST_F(EBSOperationsTest, NothingIsSentWhenTheBuilderRefuses) {
    r.snapshotId = "snap-1";
    // r has no tags, so the tag request is refused before anything is sent.
    CNuError err = ebs.ApplyTags(r, AMAZON_OP_SNAP);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.Message(), "Empty Key Value map");

    // A region the client refuses to build requests for.
    ebs.SetServiceRegion("us-iso-east-1");
    err = ebs.DeleteAmazonDeviceSnapshot(r);
    EXPECT_EQ(err.Message(), "Region currently not supported for Amazon EBS");
    EXPECT_TRUE(http.Requests().empty());
}

TEST_F(EBSOperationsTest, TagsOfAVolumeGetTheMarker) {
    const std::string tags = Answer(
        "DescribeTagsResponse", "<tagSet><item><key>Name</key><value>web</value></item></tagSet>");
    http.QueueBody(tags);
    r.sourceId = "vol-1";
    ASSERT_TRUE(ebs.GetTags(r, AMAZON_OP_SNAP).Success());
    // For a snapshot operation the volume's tags gain the _RQ_BACKUP_ marker with an empty value.
    EXPECT_EQ(r.tags, (std::map<std::string, std::string>{{"Name", "web"}, {"_RQ_BACKUP_", ""}}));

    http.QueueBody(tags);
    ASSERT_TRUE(ebs.GetTags(r, AMAZON_OP_MAP).Success());
    // For a map operation r.tags is replaced with exactly the volume's tags, so the marker added
    // before is gone.
    EXPECT_EQ(r.tags, (std::map<std::string, std::string>{{"Name", "web"}}));
}

TEST_F(EBSOperationsTest, PolledChecksLogToTheDebugLogOnly) {
    http.QueueBody(Answer("DescribeSnapshotsResponse",
                          "<snapshotSet><item><status>completed</status></item></snapshotSet>"));
    r.snapshotId = "snap-1";
    ASSERT_TRUE(ebs.ReconcileAmazonDeviceSnapshot(r).Success());
    // completed gives resultState 1.
    EXPECT_EQ(r.resultState, 1);
    // A polled check leaves no url line where Logged can see it, while AttachVolume does leave
    // one.
    EXPECT_FALSE(device.Logged("url=["));

    http.QueueBody(Answer("AttachVolumeResponse", "<status>attaching</status>"));
    ASSERT_TRUE(ebs.AttachVolume(r).Success());
    EXPECT_TRUE(device.Logged("url=["));
}

}  // namespace

// Fault: an answer that lists the snapshots it made (here without their state, and carrying
// the marker tag in its tag set) failed verification and was retried without the marker,
// making a second set. The first set is handed back instead.
TEST_F(EBSOperationsTest, SnapshotsAnAnswerListsAreNeverMadeTwice) {
    // The answer lists snap-a with no state and with the marker in its tag set.
    http.QueueBody(Answer("CreateSnapshotsResponse",
                          "<snapshotSet><item><snapshotId>snap-a</snapshotId><volumeId>vol-a"
                          "</volumeId><tagSet><item><key>_RQ_BACKUP_</key><value/></item>"
                          "</tagSet></item></snapshotSet>"));
    AmazonSnapMetaMap snaps;
    CNuError err = ebs.CreateConcurrentSnapshots(r, snaps);
    // The call reports an error, yet it sends only one create and still hands back the snapshot it
    // made.
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(http.RequestsTo("Action=CreateSnapshots").size(), 1u);
    ASSERT_EQ(snaps.count("vol-a"), 1u);
    EXPECT_EQ(snaps["vol-a"].snapUUID, "snap-a");
}

// Faults of mapping an image's snapshots to volumes, one case each.
TEST_F(EBSOperationsTest, ImageSnapshotsMapOnlyWhatExistsWithItsOwnKey) {
    // One image with two snapshots, snap-enc and snap-plain, in that order.
    const std::string image =
        Answer("DescribeImagesResponse",
               "<imagesSet><item><imageId>ami-1</imageId><imageState>available</imageState>"
               "<blockDeviceMapping><item><ebs><snapshotId>snap-enc</snapshotId></ebs></item>"
               "<item><ebs><snapshotId>snap-plain</snapshotId></ebs></item></blockDeviceMapping>"
               "</item></imagesSet>");
    // Answer about one snapshot. An encrypted one also carries kmsKeyId arn:aws:kms:k1.
    auto snapshot = [](const std::string& id, const std::string& volume, bool encrypted) {
        return Answer("DescribeSnapshotsResponse",
                      "<snapshotSet><item><snapshotId>" + id + "</snapshotId><volumeId>" + volume +
                          "</volumeId><status>completed</status><encrypted>" +
                          (encrypted ? "true</encrypted><kmsKeyId>arn:aws:kms:k1</kmsKeyId>"
                                     : "false</encrypted>") +
                          "</item></snapshotSet>");
    };
    struct Case {
        const char* fault;
        std::string second;                       // the answer about snap-plain
        // The stored key has its colons replaced with '$': arn:aws:kms:k1 is kept as
        // arn$aws$kms$k1.
        std::map<std::string, std::string> keys;  // volume -> key of its map entry
    };
    const Case cases[] = {
        {"unencrypted snapshot carries the key of the one before",
         snapshot("snap-plain", "vol-b", false),
         {{"vol-a", "arn$aws$kms$k1"}, {"vol-b", ""}}},
        {"snapshot that is gone stored under an empty volume id",
         Error("InvalidSnapshot.NotFound", "gone"),
         {{"vol-a", "arn$aws$kms$k1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Three answers per case, consumed in order: the image, snap-enc, then the case's answer
        // about snap-plain with status 400 when it is an error document.
        http.QueueBody(image);
        http.QueueBody(snapshot("snap-enc", "vol-a", true));
        http.QueueBody(c.second, c.second.find("<Errors>") == std::string::npos ? 200 : 400);
        r.imageId = "ami-1";
        AmazonSnapMetaMap snaps;
        // A snapshot that no longer exists does not fail the mapping; it just gets no entry.
        ASSERT_TRUE(ebs.DescribeAMIAndMapSnapsToVolumes(r, snaps).Success());
        std::map<std::string, std::string> keys;
        // Collects the volume-to-key pairs so the whole map is compared at once.
        for (const auto& [volume, meta] : snaps) keys[volume] = meta.encryptKey;
        EXPECT_EQ(keys, c.keys);
    }
}

// Fault: an exception while reading the list of snapshots (here from the logger) ended the
// read with success, the snapshots after it unseen.
TEST_F(EBSOperationsTest, ListReadThatThrowsIsAnError) {
    // A device whose Log throws when the logged text mentions a found snapshot.
    struct ThrowingLog : RecordingSnapInfo {
        void Log(int, const char*, const char* format, ...) override {
            va_list args;
            va_start(args, format);
            // Reads the first variadic argument as the text, since the client logs with a "%s"
            // format.
            const std::string text = va_arg(args, const char*);  // the client logs "%s"
            va_end(args);
            if (text.find("Found snapshot") != std::string::npos)
                throw std::runtime_error("log sink gone");
        }
    } logger;
    // A separate client bound to the throwing device, given a region of its own because it skips
    // the fixture setup.
    TestEBS client{&logger};
    client.SetServiceRegion("us-east-1");
    AmazonSnapMetaMap snaps;
    CNuError err = client.ParseConcurrentSnapshotList(
        Answer("CreateSnapshotsResponse",
               "<snapshotSet><item><snapshotId>snap-a</snapshotId><volumeId>vol-a</volumeId>"
               "<state>pending</state></item></snapshotSet>"),
        snaps);
    // The exception from the logger comes back as an error result rather than escaping the parse.
    EXPECT_TRUE(err.IsError());
}
