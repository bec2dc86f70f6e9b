// EC2 creates whose answer is lost after AWS carried them out: CreateVolume is repeated with
// the same ClientToken (AWS answers with the first volume), the snapshot and image creates
// are looked for before they are sent again. Each case counts what exists afterwards and
// checks that the request holds (records) all of it.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/idempotent_create.h"
#include "ebs/amazon_api_ebs.h"
#include "host/nu_sleep.h"
#include "tests/support/scripted_transport.h"

using namespace AmazonEngineDefines;

namespace {

std::string Param(const HttpRequest& q, const std::string& name) {
    return IdempotentCreate::QueryValue(q.url.substr(q.url.find('?') + 1), name);
}

// A small EC2: volumes (by ClientToken), snapshots and images, each create carried out.
struct FakeEc2 {
    std::map<std::string, std::string> volumeByToken;
    struct Snapshot {
        std::string id, volume, description;
    };
    std::vector<Snapshot> snapshots;
    std::map<std::string, std::string> images;  // name -> id
    std::map<std::string, std::string> imageDescriptions;
    std::vector<std::string> instanceVolumes{"vol-a", "vol-b"};

    std::string Snap(const std::string& volume, const std::string& description) {
        snapshots.push_back({"snap-" + std::to_string(snapshots.size() + 1), volume, description});
        return snapshots.back().id;
    }
    static std::string Item(const Snapshot& s, const char* state) {
        return "<snapshotId>" + s.id + "</snapshotId><volumeId>" + s.volume + "</volumeId><" +
               state + ">pending</" + state + "><description>" + s.description + "</description>";
    }

    ScriptedTransport::Responder Responder() {
        return [this](const HttpRequest& q) {
            const std::string action = Param(q, "Action");
            std::string body;
            if (action == "CreateVolume") {
                std::string& id = volumeByToken[Param(q, "ClientToken")];
                if (id.empty()) id = "vol-new" + std::to_string(volumeByToken.size());
                body = "<CreateVolumeResponse><volumeId>" + id +
                       "</volumeId><status>creating</status></CreateVolumeResponse>";
            } else if (action == "CreateSnapshot") {
                Snap(Param(q, "VolumeId"), Param(q, "Description"));
                body = "<CreateSnapshotResponse>" + Item(snapshots.back(), "status") +
                       "</CreateSnapshotResponse>";
            } else if (action == "CreateSnapshots") {
                std::string set;
                for (const std::string& v : instanceVolumes) {
                    Snap(v, Param(q, "Description"));
                    set += "<item>" + Item(snapshots.back(), "state") + "</item>";
                }
                body = "<CreateSnapshotsResponse><snapshotSet>" + set +
                       "</snapshotSet></CreateSnapshotsResponse>";
            } else if (action == "CopySnapshot") {
                body = "<CopySnapshotResponse><snapshotId>" +
                       Snap(Param(q, "SourceSnapshotId"), Param(q, "Description")) +
                       "</snapshotId></CopySnapshotResponse>";
            } else if (action == "CreateImage") {
                const std::string name = Param(q, "Name");
                if (images.count(name)) {
                    return ScriptedTransport::Body(
                        "<Response><Errors><Error><Code>InvalidAMIName.Duplicate</Code>"
                        "</Error></Errors></Response>",
                        400);
                }
                images[name] = "ami-" + std::to_string(images.size() + 1);
                imageDescriptions[name] = Param(q, "Description");
                body = "<CreateImageResponse><imageId>" + images[name] +
                       "</imageId></CreateImageResponse>";
            } else if (action == "DescribeSnapshots") {
                std::string set;
                for (const Snapshot& s : snapshots) {
                    if (s.description != Param(q, "Filter.1.Value.1")) continue;
                    const std::string volume = Param(q, "Filter.2.Value.1");
                    if (!volume.empty() && s.volume != volume) continue;
                    // A tag set with items of its own inside each item, as AWS answers.
                    set += "<item>" + Item(s, "status") +
                           "<tagSet><item><key>k</key><value>v</value></item></tagSet></item>";
                }
                body = "<DescribeSnapshotsResponse><snapshotSet>" + set +
                       "</snapshotSet></DescribeSnapshotsResponse>";
            } else if (action == "DescribeImages") {
                std::string set;
                for (const auto& image : images) {
                    if (image.first != Param(q, "Filter.1.Value.1")) continue;
                    set += "<item><imageId>" + image.second + "</imageId><description>" +
                           imageDescriptions[image.first] + "</description></item>";
                }
                body = "<DescribeImagesResponse><imagesSet>" + set +
                       "</imagesSet></DescribeImagesResponse>";
            }
            return ScriptedTransport::Body(body);
        };
    }
    size_t Made(const std::string& action) const {
        if (action == "CreateVolume") return volumeByToken.size();
        if (action == "CreateImage") return images.size();
        return snapshots.size();
    }
};

const ScriptedTransport::Reply kServerError = ScriptedTransport::Body(
    "<Response><Errors><Error><Code>InternalError</Code></Error></Errors></Response>", 500);

struct CreateCase {
    const char* action;
    size_t made;  // resources one create makes
    // Runs the create; returns what the request recorded.
    std::function<std::set<std::string>(AmazonAPIEBS&, ObjectRequestInfo&)> run;
};

std::set<std::string> Sent(AmazonAPIEBS& ebs, ObjectRequestInfo& r, AmazonOp op,
                           std::string ObjectRequestInfo::*field) {
    CNuError err = ebs.SendAmazonRequest(r, op, AMAZON_OP_NONE, "test");
    EXPECT_TRUE(err.Success()) << err.AsString();
    return err.Success() ? std::set<std::string>{r.*field} : std::set<std::string>{};
}

const CreateCase kCases[] = {
    {"CreateVolume", 1,
     [](AmazonAPIEBS& ebs, ObjectRequestInfo& r) {
         return Sent(ebs, r, AMAZON_OP_RESTORE, &ObjectRequestInfo::targetId);
     }},
    {"CreateSnapshot", 1,
     [](AmazonAPIEBS& ebs, ObjectRequestInfo& r) {
         return Sent(ebs, r, AMAZON_OP_SNAP, &ObjectRequestInfo::snapshotId);
     }},
    {"CopySnapshot", 1,
     [](AmazonAPIEBS& ebs, ObjectRequestInfo& r) {
         return Sent(ebs, r, AMAZON_OP_REMOTE_COPY, &ObjectRequestInfo::snapshotId);
     }},
    {"CreateImage", 1,
     [](AmazonAPIEBS& ebs, ObjectRequestInfo& r) {
         return Sent(ebs, r, AMAZON_OP_CREATE_IMAGE, &ObjectRequestInfo::imageId);
     }},
    {"CreateSnapshots", 2,
     [](AmazonAPIEBS& ebs, ObjectRequestInfo& r) {
         AmazonSnapMetaMap snaps;
         CNuError err = ebs.CreateConcurrentSnapshots(r, snaps);
         EXPECT_TRUE(err.Success()) << err.AsString();
         std::set<std::string> ids;
         for (const auto& s : snaps) ids.insert(s.second.snapUUID);
         return ids;
     }},
};

class EbsCreateGuardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previousSleeper = SetSleeper([](unsigned) {});
        Reset();
    }
    // A fresh EC2 and request for the next case.
    void Reset() {
        http.Clear();
        ec2 = FakeEc2();
        r = ObjectRequestInfo();
        ebs.SetServiceRegion("us-east-1");
        ebs.SetAccessKey("AKIDEXAMPLE");
        ebs.SetSecretAccessKey("secret");
        r.availabilityZone = "us-east-1a";
        r.snapshotId = "snap-source";
        r.sourceId = "vol-a";
        r.sourceRegion = "us-east-1";
        r.targetRegion = "us-east-1";
        r.sourceInstanceId = "i-1";
        r.transMeta.description = "job 7 device 1";
        r.transMeta.nameTag = "nm";
        http.SetResponder(ec2.Responder());
    }
    void TearDown() override { SetSleeper(previousSleeper); }
    size_t Creates(const std::string& action) const {
        return http.RequestsTo("Action=" + action + "&").size();
    }
    std::set<std::string> Existing(const std::string& action) const {
        std::set<std::string> ids;
        if (action == "CreateVolume") {
            for (const auto& v : ec2.volumeByToken) ids.insert(v.second);
        } else if (action == "CreateImage") {
            for (const auto& i : ec2.images) ids.insert(i.second);
        } else {
            for (const auto& s : ec2.snapshots) ids.insert(s.id);
        }
        return ids;
    }

    Sleeper previousSleeper;
    ScriptedTransport http;
    FakeEc2 ec2;
    AmazonAPIEBS ebs;
    ObjectRequestInfo r;
};

}  // namespace

// The create took effect and its answer was lost (no answer, or a server error): one set of
// resources afterwards, all of it recorded on the request.
TEST_F(EbsCreateGuardTest, ALostAnswerLeavesOneResourceAndItIsRecorded) {
    for (const CreateCase& c : kCases) {
        for (const ScriptedTransport::Reply& lost : {ScriptedTransport::NoAnswer(), kServerError}) {
            SCOPED_TRACE(std::string(c.action) + (lost.delivered ? " / 500" : " / no answer"));
            Reset();
            http.LoseAnswerOnce("Action=" + std::string(c.action) + "&", lost);
            const std::set<std::string> recorded = c.run(ebs, r);
            EXPECT_EQ(ec2.Made(c.action), c.made);
            EXPECT_EQ(recorded, Existing(c.action));
            if (std::string(c.action) == "CreateVolume") {
                // Repeated with the token of the first try.
                auto sends = http.RequestsTo("Action=CreateVolume&");
                ASSERT_EQ(sends.size(), 2u);
                EXPECT_EQ(Param(sends[0], "ClientToken").size(), 36u);
                EXPECT_EQ(Param(sends[0], "ClientToken"), Param(sends[1], "ClientToken"));
            } else {
                EXPECT_EQ(Creates(c.action), 1u);  // looked for, not sent again
            }
        }
    }
}

// The request never reached AWS: the lookup finds nothing and the create goes again.
TEST_F(EbsCreateGuardTest, ACreateThatNeverArrivedIsSentAgain) {
    for (const CreateCase& c : kCases) {
        SCOPED_TRACE(c.action);
        Reset();
        http.QueueNoAnswer();  // the first request, the create itself, is lost on the way out
        const std::set<std::string> recorded = c.run(ebs, r);
        EXPECT_EQ(ec2.Made(c.action), c.made);
        EXPECT_EQ(recorded, Existing(c.action));
        EXPECT_EQ(Creates(c.action), 2u);
    }
}

// Each logical create has its own token: a second volume is a second volume.
TEST_F(EbsCreateGuardTest, EveryCreateVolumeHasATokenOfItsOwn) {
    kCases[0].run(ebs, r);
    kCases[0].run(ebs, r);
    EXPECT_EQ(ec2.Made("CreateVolume"), 2u);
}

// The answer was lost and the lookup for what it made is refused: nobody can tell whether the
// create took effect, so it is not sent again (a second snapshot or image would be the cost);
// the create fails and what exists is the one set the first try made.
// A lookup answered by something that is no EC2 answer at all (a proxy's page) is no better.
TEST_F(EbsCreateGuardTest, ALostAnswerWhoseLookupIsRefusedIsNotSentAgain) {
    const ScriptedTransport::Reply failures[] = {
        ScriptedTransport::Body(
            "<Response><Errors><Error><Code>InvalidParameterValue</Code><Message>The filter "
            "is not valid</Message></Error></Errors></Response>",
            400),
        ScriptedTransport::Body("<html><body><h1>502 Bad Gateway</h1></body></html>", 502),
    };
    struct Case {
        const char* action;
        const char* lookup;
        AmazonOp op;
        size_t made;
    } cases[] = {
        {"CreateSnapshot", "DescribeSnapshots", AMAZON_OP_SNAP, 1},
        {"CopySnapshot", "DescribeSnapshots", AMAZON_OP_REMOTE_COPY, 1},
        {"CreateImage", "DescribeImages", AMAZON_OP_CREATE_IMAGE, 1},
        {"CreateSnapshots", "DescribeSnapshots", AMAZON_OP_NONE, 2},
    };
    for (const Case& c : cases) {
        for (const ScriptedTransport::Reply& refused : failures) {
            SCOPED_TRACE(std::string(c.action) + " / " + refused.body.substr(0, 10));
            Reset();
            http.LoseAnswerOnce("Action=" + std::string(c.action) + "&");
            http.LoseAnswerOnce("Action=" + std::string(c.lookup) + "&", refused);
            CNuError err;
            if (c.op == AMAZON_OP_NONE) {
                AmazonSnapMetaMap snaps;
                err = ebs.CreateConcurrentSnapshots(r, snaps);
            } else {
                err = ebs.SendAmazonRequest(r, c.op, AMAZON_OP_NONE, "test");
            }
            EXPECT_TRUE(err.IsError());
            EXPECT_EQ(ec2.Made(c.action), c.made);
            EXPECT_EQ(Creates(c.action), 1u);
        }
    }
}
