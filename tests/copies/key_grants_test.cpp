// Copies into another account of a snapshot under the owner's KMS key, over a small scripted
// AWS that keeps the key's grants: the receiving account gets one grant, named for the job and
// for only what a copy needs, and none is left once the copy is done or has failed, whichever
// way it failed. A grant that cannot be made fails the device, naming the key and the error.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/idempotent_create.h"
#include "common/records.h"
#include "copies/copy_to_account.h"
#include "copies/cross_account_target.h"
#include "host/nu_sleep.h"
#include "host/platform_info.h"
#include "host/snap_constants.h"
#include "tests/support/recording_snap_info.h"
#include "tests/support/scripted_transport.h"

namespace {

constexpr const char* kOwnerKey = "arn:aws:kms:us-east-1:111122223333:key/owner-key";
constexpr const char* kCopier = "arn:aws:iam::444455556666:user/copier";

std::string Param(const HttpRequest& q, const std::string& name) {
    return IdempotentCreate::QueryValue(q.url.substr(q.url.find('?') + 1), name);
}

// Which account signed: the owner's keys or the receiver's.
bool ByOwner(const HttpRequest& q) {
    return q.Header("Authorization").find("AKIDOWNER") != std::string::npos;
}

std::string ErrorAnswer(const std::string& code) {
    return "<ErrorResponse><Error><Code>" + code +
           "</Code><Message>refused</Message></Error></ErrorResponse>";
}

// Two accounts' EC2, IAM, STS and KMS as far as these copies ask them. Grants live on the
// owner's key; `refuse` makes one action answer an error.
struct FakeAws {
    struct Grant {
        std::string name, grantee;
        std::set<std::string> ops;
    };
    std::map<std::string, Grant> grants;  // by id
    std::set<std::string> grantsEverMade;
    std::set<std::string> refuse;
    int copies = 0;
    int nextGrant = 0;

    ScriptedTransport::Reply Answer(const HttpRequest& q) {
        const std::string action = Param(q, "Action");
        if (refuse.count(action)) return ScriptedTransport::Body(ErrorAnswer("AccessDenied"), 400);
        if (action == "GetCallerIdentity") {
            const std::string account = ByOwner(q) ? "111122223333" : "444455556666";
            return Body("<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::" +
                        account + ":user/x</Arn><Account>" + account +
                        "</Account></GetCallerIdentityResult></GetCallerIdentityResponse>");
        }
        if (action == "GetUser") {
            return Body("<GetUserResponse><GetUserResult><User><Arn>" + std::string(kCopier) +
                        "</Arn></User></GetUserResult></GetUserResponse>");
        }
        if (action == "ListAliases") {
            return Body(
                "<ListAliasesResponse><ListAliasesResult><Aliases><member><AliasArn>"
                "arn:aws:kms:us-east-1:444455556666:alias/QRVT-ec2</AliasArn><AliasName>"
                "alias/QRVT-ec2</AliasName><TargetKeyId>receiver-key</TargetKeyId></member>"
                "</Aliases></ListAliasesResult></ListAliasesResponse>");
        }
        if (action == "ListGrants") {
            std::string members;
            for (const auto& g : grants) {
                members += "<member><GrantId>" + g.first + "</GrantId><Name>" + g.second.name +
                           "</Name><GranteePrincipal>" + g.second.grantee +
                           "</GranteePrincipal><Operations>";
                for (const std::string& op : g.second.ops) members += "<member>" + op + "</member>";
                members += "</Operations></member>";
            }
            return Body("<ListGrantsResponse><ListGrantsResult><Grants>" + members +
                        "</Grants></ListGrantsResult></ListGrantsResponse>");
        }
        if (action == "CreateGrant") {
            EXPECT_TRUE(ByOwner(q)) << "the owner's key is granted by its owner";
            EXPECT_EQ(Param(q, "KeyId"), kOwnerKey);
            Grant g{Param(q, "Name"), Param(q, "GranteePrincipal"), {}};
            for (int n = 1; !Param(q, "Operations.Operation." + std::to_string(n)).empty(); ++n) {
                g.ops.insert(Param(q, "Operations.Operation." + std::to_string(n)));
            }
            const std::string id = "grant-" + std::to_string(++nextGrant);
            grants[id] = g;
            grantsEverMade.insert(id);
            return Body("<CreateGrantResponse><CreateGrantResult><GrantId>" + id +
                        "</GrantId><GrantToken>token</GrantToken></CreateGrantResult>"
                        "</CreateGrantResponse>");
        }
        if (action == "RetireGrant") {
            EXPECT_TRUE(ByOwner(q)) << "the grant is retired by the account that made it";
            EXPECT_EQ(Param(q, "KeyId"), kOwnerKey);
            if (!grants.erase(Param(q, "GrantId"))) {
                return ScriptedTransport::Body(ErrorAnswer("NotFoundException"), 400);
            }
            return Body("<RetireGrantResponse/>");
        }
        if (action == "CopySnapshot") {
            ++copies;
            return Body("<CopySnapshotResponse><snapshotId>snap-copy</snapshotId>"
                        "</CopySnapshotResponse>");
        }
        if (action == "DescribeSnapshots") {
            // Nothing found by name (no earlier copy); the copy, once made, is complete.
            if (!Param(q, "Filter.1.Name").empty() || copies == 0) {
                return Body("<DescribeSnapshotsResponse><snapshotSet/></DescribeSnapshotsResponse>");
            }
            return Body("<DescribeSnapshotsResponse><snapshotSet><item><snapshotId>snap-copy"
                        "</snapshotId><status>completed</status><encrypted>true</encrypted>"
                        "</item></snapshotSet></DescribeSnapshotsResponse>");
        }
        return Body("<" + action + "Response><return>true</return></" + action + "Response>");
    }
    static ScriptedTransport::Reply Body(const std::string& xml) {
        return ScriptedTransport::Body(xml);
    }
};

class CopyKeyGrants : public ::testing::Test {
  protected:
    void SetUp() override {
        ZRPlatformInfo::Instance().Reset();
        previous_ = SetSleeper([](unsigned) {});
        http_.SetResponder([this](const HttpRequest& q) { return aws_.Answer(q); });
        device_.intValues[ZRSO::GET_VALUE_SNAP_JOB_ID] = 7;
        device_.intValues[ZRSO::GET_VALUE_MOUNT_JOB_ID] = 9;
        owner_.hostUserName = "AKIDOWNER";
        owner_.hostPassword = "ownerSecret";
        receiver_.hostUserName = "AKIDRECEIVER";
        receiver_.hostPassword = "receiverSecret";
    }
    void TearDown() override { SetSleeper(previous_); }

    // A remote copy of snap-1 into the receiver's account (the snapshot job's path).
    ObjectRequestInfo RemoteCopy() {
        ObjectRequestInfo r;
        r.device = &device_;
        r.snapshotId = "snap-1";
        r.sourceRegion = r.targetRegion = "us-east-1";
        r.accountId = "111122223333";
        r.arrayInfo = owner_;
        r.targetArrayInfo = receiver_;
        r.targetKey.aliasArn = kOwnerKey;
        r.copyOptions.fullCopy = true;
        return r;
    }
    // Runs the copy batch of one request until it is done or failed.
    void RunRemoteCopy(ObjectRequestInfo& r) {
        ObjectRequestFlagMap requests;
        requests.emplace(0, r);
        int finished = 0;
        AmazonCommonUtils::CopySnapShotToNewAccount(requests, owner_, finished);
        r = requests.begin()->second;
    }
    // A mount of snap-1 into the receiver's account (the copy the restore is made from).
    CNuError MountCopy(ObjectRequestInfo& r) {
        r.device = &device_;
        r.snapshotId = "snap-1";
        r.sourceRegion = r.targetRegion = "us-east-1";
        r.homeArrayInfo = owner_;
        r.snapMeta.encryptKey = "arn$aws$kms$us-east-1$111122223333$key/owner-key";
        r.snapMeta.encrypt = 1;
        return AmazonCommonUtils::CopySnapshotToAccount(r, receiver_, 0);
    }
    size_t Retires() const { return http_.RequestsTo("Action=RetireGrant").size(); }

    Sleeper previous_;
    ScriptedTransport http_;
    FakeAws aws_;
    RecordingSnapInfo device_;
    AmazonArrayInfo owner_, receiver_;
};

const std::set<std::string> kCopyNeeds = {"CreateGrant",
                                          "Decrypt",
                                          "DescribeKey",
                                          "GenerateDataKey",
                                          "GenerateDataKeyWithoutPlaintext",
                                          "ReEncryptFrom",
                                          "ReEncryptTo"};

}  // namespace

TEST_F(CopyKeyGrants, ARemoteCopyGrantsTheCopierAloneAndRetiresTheGrantWhenDone) {
    ObjectRequestInfo r = RemoteCopy();
    // The grant is looked at while it lives: one, to the copier, named for the job.
    http_.SetResponder([this](const HttpRequest& q) {
        if (Param(q, "Action") == "CopySnapshot") {
            EXPECT_EQ(aws_.grants.size(), 1u);
            for (const auto& g : aws_.grants) {
                EXPECT_EQ(g.second.grantee, kCopier);
                EXPECT_EQ(g.second.name, "zrso-copy-job7-snap-1");
                EXPECT_EQ(g.second.ops, kCopyNeeds);
            }
        }
        return aws_.Answer(q);
    });
    RunRemoteCopy(r);
    EXPECT_EQ(r.copyOptions.copyState, 1) << device_.AllLogText();
    EXPECT_EQ(aws_.copies, 1);
    EXPECT_EQ(aws_.grantsEverMade.size(), 1u);
    EXPECT_TRUE(aws_.grants.empty()) << "a grant outlives the copy";
    EXPECT_EQ(Retires(), 1u);
}

// Every way a copy fails after its grant was made ends with the grant retired.
TEST_F(CopyKeyGrants, AFailedRemoteCopyLeavesNoGrant) {
    for (const char* refused : {"ListAliases", "CopySnapshot"}) {
        SCOPED_TRACE(refused);
        aws_ = FakeAws();
        aws_.refuse.insert(refused);
        ObjectRequestInfo r = RemoteCopy();
        RunRemoteCopy(r);
        EXPECT_EQ(r.copyOptions.copyState, 5);
        EXPECT_EQ(aws_.grantsEverMade.size(), 1u);
        EXPECT_TRUE(aws_.grants.empty()) << "a grant outlives the failed copy";
    }
}

// A grant that cannot be made (or whose listing fails) fails the device before anything is
// copied, and the error names the key and what AWS answered.
TEST_F(CopyKeyGrants, AGrantThatCannotBeMadeFailsTheDevice) {
    for (const char* refused : {"ListGrants", "CreateGrant"}) {
        SCOPED_TRACE(refused);
        aws_ = FakeAws();
        aws_.refuse.insert(refused);
        device_.errors.clear();
        ObjectRequestInfo r = RemoteCopy();
        RunRemoteCopy(r);
        EXPECT_EQ(r.copyOptions.copyState, 5);
        EXPECT_EQ(aws_.copies, 0);
        EXPECT_TRUE(aws_.grants.empty());
        ASSERT_FALSE(device_.errors.empty());
        const std::string& message = device_.errors.back().message;
        EXPECT_NE(message.find(std::string("Grant on key [") + kOwnerKey + "] to [" + kCopier +
                               "] failed"),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("AccessDenied"), std::string::npos) << message;
        EXPECT_EQ(device_.status, ZRSO::SNAP_STATUS_SNAP_FAILED);
    }
}

// A grant this job made on an earlier run that never retired it is taken again, not doubled.
TEST_F(CopyKeyGrants, TheJobsEarlierGrantIsTakenAgainAndRetired) {
    aws_.grants["grant-old"] = {"zrso-copy-job7-snap-1", kCopier, kCopyNeeds};
    ObjectRequestInfo r = RemoteCopy();
    RunRemoteCopy(r);
    EXPECT_EQ(r.copyOptions.copyState, 1) << device_.AllLogText();
    EXPECT_TRUE(http_.RequestsTo("Action=CreateGrant").empty());
    EXPECT_TRUE(aws_.grants.empty());
}

// The mount path: the restoring account is granted the key for its copy, and the grant is
// retired once the copy is there, or the copy failed; a grant refused fails the mount.
TEST_F(CopyKeyGrants, AMountIntoAnotherAccountLeavesNoGrant) {
    struct Case {
        const char* refused;
        bool fails;
        size_t made;
        const char* error;
    } cases[] = {
        {"", false, 1, ""},
        {"CopySnapshot", true, 1, "Failure in copying snapshot"},
        {"CreateGrant", true, 0, "Grant on key [arn:aws:kms:us-east-1:111122223333:key/owner-key]"},
        {"ListGrants", true, 0, "ListGrants on key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.refused ? c.refused : "success");
        aws_ = FakeAws();
        if (*c.refused) aws_.refuse.insert(c.refused);
        device_.errors.clear();
        ObjectRequestInfo r;
        CNuError err = MountCopy(r);
        EXPECT_EQ(err.IsError(), c.fails) << err.AsString() << device_.AllLogText();
        EXPECT_EQ(aws_.grantsEverMade.size(), c.made);
        EXPECT_TRUE(aws_.grants.empty()) << "a grant outlives the mount's copy";
        for (const auto& made : aws_.grantsEverMade) EXPECT_FALSE(made.empty());
        if (c.fails) {
            ASSERT_FALSE(device_.errors.empty());
            EXPECT_NE(device_.errors.back().message.find(c.error), std::string::npos)
                << device_.errors.back().message;
        }
    }
}
