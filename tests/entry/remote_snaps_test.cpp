// zrso_prepareRemoteSnaps, zrso_createRemoteSnaps and zrso_deleteRemoteSnaps through the
// exports against a scripted AWS with two accounts: the owner (the call's array) and a target
// account named by the protected entity's cross-account settings. Requests are told apart by
// the access key they are signed with.

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "api/credentials_cache.h"
#include "copies/cross_account_target.h"
#include "entry/zrso_exports.h"
#include "host/copy_region_map.h"
#include "host/cross_account_entities.h"
#include "host/zr_password.h"
#include "tests/entry/restore_fixture.h"

using namespace ZRSO;

namespace {

// Tests for preparing, creating and deleting remote (cross-region or cross-account) snapshot
// copies, and for cross-account RDS and volume mounts, all driven through the exported entry
// points. SetUp installs a handler per AWS action on the fixture's scripted service. Each handler
// picks the owner or the target account from the access key in the request's signature, and keeps
// its state in fixture maps: shares, hidden new copies, scripted describe answers and RDS
// snapshots by "account/name". Cross-account tests must call CrossAccount, and region tests
// MapRegion, before the entry point runs. TearDown resets both, since they are set through static
// calls.
constexpr const char* kOwnerKey = "AKIDOWNER";
constexpr const char* kOwnerSecret = "ownerSecret";
constexpr const char* kTargetKey = "AKIDTARGET";
constexpr const char* kTargetSecret = "targetSecret";
constexpr const char* kOwnerAccount = "111122223333";
constexpr const char* kTargetAccount = "444455556666";
constexpr int kEntity = 11;
constexpr int kCopy = 2;
constexpr int kDestClient = 5;
constexpr int kTargetHost = 9;
constexpr unsigned int kPollMs = 3000;

// Returns the access key out of the Authorization header's "Credential=KEY/scope" part; 11 is the
// length of "Credential=". For example, "... Credential=AKIDTARGET/x/..." gives "AKIDTARGET".
// Without that part the result is empty, so ByTarget is false and the handlers treat the request
// as the owner's. If no '/' follows, the length passed to substr is huge and the rest of the
// header is returned.
std::string KeyOf(const HttpRequest& q) {
    const std::string auth = q.Header("Authorization");
    const size_t at = auth.find("Credential=");
    if (at == std::string::npos) return {};
    const size_t begin = at + 11;
    return auth.substr(begin, auth.find('/', begin) - begin);
}

bool ByTarget(const HttpRequest& q) {
    return KeyOf(q) == kTargetKey;
}

// Only the GovCloud IAM host answers in the "aws-us-gov" partition. Every other host gets "aws",
// China included, so the test that needs the China partition installs its own handler.
std::string IamPartition(const HttpRequest& q) {
    return q.Header("host") == "iam.us-gov.amazonaws.com" ? "aws-us-gov" : "aws";
}

// Source snapshot metadata with the description and reservedStr1 that copies are expected to
// prefix with "CopyOf_". `edit` runs after both are set, so a test can override either one as well
// as add fields.
std::string SourceMeta(const std::string& snap,
                       const std::function<void(AmazonSnapMetaInfo&)>& edit = nullptr) {
    return SnapMetadata(snap, "vol-1", [&](AmazonSnapMetaInfo& m) {
        m.description = "Snapshot_created_by_Quorvanta_for_job_7_vol-1";
        m.reservedStr1 = "SP_7_1";
        if (edit) edit(m);
    });
}

// Devices wired for a remote copy. Each carries the protected entity and copy ids, the source
// snapshot's metadata and the owner's array keys. It also carries the target account's keys, filed
// under host kTargetHost, which is where a full copy's target array is looked up.
struct RemoteDevices : RestoreDevices {
    RemoteDevices(int n, int64_t flags, const std::string& sourceMeta) : RestoreDevices(n, flags) {
        for (int i = 0; i < n; ++i) {
            RecordingSnapInfo& d = (*this)[i];
            d.intValues[GET_VALUE_SUBCLIENT_ID] = kEntity;
            d.intValues[GET_VALUE_COPY_ID] = kCopy;
            d.textValues[GET_VALUE_SOURCE_SNAP_METADATA] = sourceMeta;
            d.arrayProperties = ArrayPropertiesText(kOwnerKey, kOwnerSecret);
            d.arrayPropertiesById[kTargetHost] =
                ArrayPropertiesText(kTargetKey, kTargetSecret, kTargetHost);
        }
    }
};

class RemoteCopyTest : public RestoreTest {
  protected:
    // Every handler installed here stays in place for the whole test unless a test replaces it.
    // Tests that replace one do so after this SetUp has run.
    void SetUp() override {
        RestoreTest::SetUp();
        // IAM answers with ARNs of its own partition.
        actions["GetAccountAuthorizationDetails"] = [this](const HttpRequest& q) {
            // Only this lookup reads the member ownerAccount, not the constant. So a test that
            // changes ownerAccount, as the fifteen-character case does, changes only what account
            // lookups through GetAccountAuthorizationDetails return.
            const std::string account = ByTarget(q) ? kTargetAccount : ownerAccount;
            return "<GetAccountAuthorizationDetailsResponse><UserDetailList><member><Arn>"
                   "arn:" +
                   IamPartition(q) + ":iam::" + account +
                   ":user/bob</Arn></member></UserDetailList>"
                   "</GetAccountAuthorizationDetailsResponse>";
        };
        actions["GetUser"] = [](const HttpRequest& q) {
            const std::string account = ByTarget(q) ? kTargetAccount : kOwnerAccount;
            return "<GetUserResponse><GetUserResult><User><Arn>arn:" + IamPartition(q) +
                   ":iam::" + account + ":user/bob</Arn></User></GetUserResult></GetUserResponse>";
        };
        // EC2: snapshots by id, the name-tag lookup, copies, tags and sharing.
        actions["DescribeSnapshots"] = [this](const HttpRequest& q) {
            // A request filtered by tag is the lookup for an earlier copy by description; it gets
            // byNameTag, which is an RDS-style error unless a test sets a snapshot there.
            if (!ParamOf(q.url, "Filter.1.Name").empty()) return byNameTag;
            bool hidden = false;
            // Every listed id is checked, so each hidden id uses up one of its describes even when
            // another id in the same request is also hidden.
            for (const std::string& id : IdsOf(q.url, "SnapshotId")) hidden |= Unseen(id);
            if (hidden) return AwsError("InvalidSnapshot.NotFound");
            // Only the first SnapshotId is answered. Scripted answers are consumed front to back
            // and the last one repeats, so {pending, completed} gives pending once and then
            // completed forever. An id with no script is always completed.
            const std::string id = ParamOf(q.url, "SnapshotId");
            auto it = described.find(id);
            if (it == described.end()) return Snapshot("completed");
            std::string answer = it->second.front();
            if (it->second.size() > 1) it->second.erase(it->second.begin());
            return answer;
        };
        actions["CopySnapshot"] = [this](const HttpRequest& q) {
            // One counter numbers the copies of both accounts, starting at 1. The owner's first
            // copy is therefore snap-copy-1, while the target's first is snap-target-1 only if no
            // owner copy came first in the case.
            const std::string id =
                (ByTarget(q) ? "snap-target-" : "snap-copy-") + std::to_string(++copies);
            // The new copy stays unfound for the next hideNewCopies describes; 0 makes it visible
            // at once.
            unseen[id] = hideNewCopies;
            return "<CopySnapshotResponse><snapshotId>" + id +
                   "</snapshotId></CopySnapshotResponse>";
        };
        actions["ModifySnapshotAttribute"] = [this](const HttpRequest& q) {
            // Sharing is recorded by snapshot id alone, whichever account signs, so the share-back
            // of a target copy and the owner's share land in the same map.
            Reshare(ParamOf(q.url, "SnapshotId"),
                    ParamOf(q.url, "CreateVolumePermission.Add.1.UserId"),
                    ParamOf(q.url, "CreateVolumePermission.Remove.1.UserId"));
            return std::string(
                "<ModifySnapshotAttributeResponse><return>true</return>"
                "</ModifySnapshotAttributeResponse>");
        };
        actions["DescribeSnapshotAttribute"] = [this](const HttpRequest& q) {
            const std::string id = ParamOf(q.url, "SnapshotId");
            std::string items;
            for (const std::string& account : sharedWith[id]) {
                items += "<item><userId>" + account + "</userId></item>";
            }
            return "<DescribeSnapshotAttributeResponse><snapshotId>" + id +
                   "</snapshotId><createVolumePermission>" + items +
                   "</createVolumePermission></DescribeSnapshotAttributeResponse>";
        };
        actions["CreateTags"] = [](const HttpRequest&) {
            return std::string("<CreateTagsResponse><return>true</return></CreateTagsResponse>");
        };
        actions["DescribeTags"] = [](const HttpRequest&) {
            return std::string("<DescribeTagsResponse><tagSet/></DescribeTagsResponse>");
        };
        // RDS: a snapshot exists in an account once named in `rdsSnapshots` with its key.
        actions["DescribeDBSnapshots"] = [this](const HttpRequest& q) {
            const std::string id = ParamOf(q.url, "DBSnapshotIdentifier");
            const std::string owner = ByTarget(q) ? kTargetAccount : kOwnerAccount;
            // The count check comes before the operator[] lookup, so a describe of a missing
            // snapshot never adds an empty entry to rdsSnapshots.
            if (!rdsSnapshots.count(owner + "/" + id) || Unseen(owner + "/" + id)) {
                return RdsError("DBSnapshotNotFound");
            }
            // An unencrypted snapshot is stored with an empty key, so KmsKeyId comes back empty.
            return "<DescribeDBSnapshotsResponse><DescribeDBSnapshotsResult><DBSnapshots>"
                   "<DBSnapshot><Status>available</Status><KmsKeyId>" +
                   rdsSnapshots[owner + "/" + id] +
                   "</KmsKeyId></DBSnapshot></DBSnapshots></DescribeDBSnapshotsResult>"
                   "</DescribeDBSnapshotsResponse>";
        };
        actions["CopyDBSnapshot"] = [this](const HttpRequest& q) {
            const std::string owner = ByTarget(q) ? kTargetAccount : kOwnerAccount;
            const std::string key = ParamOf(q.url, "KmsKeyId");
            // The copy is filed under the signing account. Its key ARN is built only when a
            // KmsKeyId was passed, and always in us-west-2. For the target that ARN is
            // "arn:aws:kms:us-west-2:444455556666:key/k-copy", the value the encrypted test
            // expects back in stored metadata.
            rdsSnapshots[owner + "/" + ParamOf(q.url, "TargetDBSnapshotIdentifier")] =
                key.empty() ? "" : "arn:aws:kms:us-west-2:" + owner + ":key/k-copy";
            unseen[owner + "/" + ParamOf(q.url, "TargetDBSnapshotIdentifier")] = hideNewCopies;
            return std::string(
                "<CopyDBSnapshotResponse><CopyDBSnapshotResult><DBSnapshot>"
                "<Status>creating</Status></DBSnapshot></CopyDBSnapshotResult>"
                "</CopyDBSnapshotResponse>");
        };
        actions["ModifyDBSnapshotAttribute"] = [this](const HttpRequest& q) {
            // The RDS share parameters go through the same Reshare as EBS, so both kinds of share
            // are checked in sharedWith.
            Reshare(ParamOf(q.url, "DBSnapshotIdentifier"), ParamOf(q.url, "ValuesToAdd.member.1"),
                    ParamOf(q.url, "ValuesToRemove.member.1"));
            return std::string(
                "<ModifyDBSnapshotAttributeResponse><ModifyDBSnapshotAttributeResult>"
                "<DBSnapshotAttributesResult><DBSnapshotAttributes><DBSnapshotAttribute>"
                "<AttributeName>restore</AttributeName></DBSnapshotAttribute>"
                "</DBSnapshotAttributes></DBSnapshotAttributesResult>"
                "</ModifyDBSnapshotAttributeResult></ModifyDBSnapshotAttributeResponse>");
        };
        actions["DescribeDBSnapshotAttributes"] = [this](const HttpRequest& q) {
            const std::string id = ParamOf(q.url, "DBSnapshotIdentifier");
            std::string values;
            for (const std::string& account : sharedWith[id]) {
                values += "<AttributeValue>" + account + "</AttributeValue>";
            }
            return "<DescribeDBSnapshotAttributesResponse><DescribeDBSnapshotAttributesResult>"
                   "<DBSnapshotAttributesResult><DBSnapshotIdentifier>" +
                   id +
                   "</DBSnapshotIdentifier><DBSnapshotAttributes><DBSnapshotAttribute>"
                   "<AttributeName>restore</AttributeName><AttributeValues>" +
                   values +
                   "</AttributeValues></DBSnapshotAttribute></DBSnapshotAttributes>"
                   "</DBSnapshotAttributesResult></DescribeDBSnapshotAttributesResult>"
                   "</DescribeDBSnapshotAttributesResponse>";
        };
        actions["DeleteDBSnapshot"] = [this](const HttpRequest& q) {
            const std::string owner = ByTarget(q) ? kTargetAccount : kOwnerAccount;
            // Only the signer's own "account/name" entry is removed, so a delete with the wrong
            // key leaves the other account's snapshot in place.
            rdsSnapshots.erase(owner + "/" + ParamOf(q.url, "DBSnapshotIdentifier"));
            return std::string(
                "<DeleteDBSnapshotResponse><DeleteDBSnapshotResult><DBSnapshot>"
                "<Status>deleted</Status></DBSnapshot></DeleteDBSnapshotResult>"
                "</DeleteDBSnapshotResponse>");
        };
        // KMS: each account has its service key for RDS; no grants exist yet.
        actions["ListAliases"] = [](const HttpRequest& q) {
            // Each account has one alias whose TargetKeyId is "k-" plus the account. The encrypted
            // test expects that id inside the KMS key ARN passed to CopyDBSnapshot, for example
            // "key/k-111122223333" for the owner.
            const std::string account = ByTarget(q) ? kTargetAccount : kOwnerAccount;
            return "<ListAliasesResponse><ListAliasesResult><AliasCount>1</AliasCount><Aliases>"
                   "<member><AliasArn>arn:aws:kms:us-west-2:" +
                   account +
                   ":alias/QRVT-rds</AliasArn><AliasName>alias/QRVT-rds</AliasName>"
                   "<TargetKeyId>k-" +
                   account +
                   "</TargetKeyId></member></Aliases></ListAliasesResult>"
                   "</ListAliasesResponse>";
        };
        // No grant exists, so the code under test has to create every grant it needs. CreateGrant
        // always answers grant-1, which is the id the retire is checked against.
        actions["ListGrants"] = [](const HttpRequest&) {
            return std::string(
                "<ListGrantsResponse><ListGrantsResult><Grants/></ListGrantsResult>"
                "</ListGrantsResponse>");
        };
        actions["CreateGrant"] = [](const HttpRequest&) {
            return std::string(
                "<CreateGrantResponse><CreateGrantResult><GrantToken>token</GrantToken>"
                "<GrantId>grant-1</GrantId></CreateGrantResult></CreateGrantResponse>");
        };
        actions["RetireGrant"] = [](const HttpRequest&) {
            return std::string("<RetireGrantResponse/>");
        };
    }
    void TearDown() override {
        // The region map and host entities are set through static calls. They are cleared here so
        // one test's mapping or cross-account entity does not reach the next test.
        ArMgrClientAPI::SetCopyAppRegionMap({});
        HostEntities::Set({}, {});
        RestoreTest::TearDown();
    }

    // Replaces the whole map with a single entry for kCopy, so a call for any other copy id finds
    // no mapping.
    static void MapRegion(const std::string& from, const std::string& to) {
        CopyRegionMapEntry e;
        e.copyId = kCopy;
        e.region.sourceRegionName = from;
        e.region.targetRegionName = to;
        ArMgrClientAPI::SetCopyAppRegionMap({e});
    }
    // The protected entity copies (or shares) into the target account, whose keys are those of
    // a virtual-server instance of its destination client.
    static void CrossAccount(bool fullCopy, int targetHost = kTargetHost) {
        HostSubclientEntity entity;
        entity.id = kEntity;
        entity.enableCrossAccount = true;
        entity.enableCrossAccountFullCopy = fullCopy;
        entity.destClientId = kDestClient;
        HostAppInstance vsa;
        vsa.id = 21;
        vsa.appType = HOST_APP_TYPE_VIRTUAL_SERVER;
        vsa.accessKey = kTargetKey;
        vsa.secretKey = ZRPassword::Encrypt(kTargetSecret);
        HostClientEntity client;
        client.id = kDestClient;
        client.instances = {vsa};
        client.vsaSnapControlHostId = targetHost;
        HostEntities::Set({entity}, {client});
    }

    // Requests of `action` signed by the account's key.
    std::vector<HttpRequest> SentBy(const std::string& action, const char* key) const {
        // Matches both the Action parameter and the signer, so the owner's share and the target's
        // share-back can be counted apart.
        std::vector<HttpRequest> out;
        for (const auto& q : http.Requests()) {
            if (ParamOf(q.url, "Action") == action && KeyOf(q) == key) out.push_back(q);
        }
        return out;
    }

    // The add runs before the remove, so if one request names the same account for both, that
    // account ends up unshared. An empty parameter changes nothing.
    void Reshare(const std::string& snapshot, const std::string& add, const std::string& remove) {
        if (!add.empty()) sharedWith[snapshot].insert(add);
        if (!remove.empty()) sharedWith[snapshot].erase(remove);
    }

    // True when a describe does not find `snapshot` yet (and counts that describe).
    bool Unseen(const std::string& snapshot) {
        auto it = unseen.find(snapshot);
        if (it == unseen.end() || it->second == 0) return false;
        --it->second;
        return true;
    }

    // Starts as the usual twelve-digit owner account.
    std::string ownerAccount = kOwnerAccount;
    // Starts empty, so no snapshot is shared until a test says so or a share request arrives.
    std::map<std::string, std::set<std::string>> sharedWith;  // snapshot -> accounts
    // AWS's eventual consistency: each copy made is not found by its first describes.
    int hideNewCopies = 0;
    std::map<std::string, int> unseen;  // snapshot (RDS: "account/name") -> describes left
    // The default answer means "no earlier copy". A test sets a DescribeSnapshots body here to
    // make the name-tag lookup find one.
    std::string byNameTag = RdsError("none");  // no earlier copy
    // Scripted DescribeSnapshots answers per snapshot id, consumed in order as described above.
    std::map<std::string, std::vector<std::string>> described;
    // Key "account/name" to KMS key ARN, with an empty value for unencrypted. Presence alone means
    // the snapshot exists in that account.
    std::map<std::string, std::string> rdsSnapshots;
    // Not reset by the fixture between cases; tests that expect snap-copy-1 or snap-target-1 reset
    // it themselves.
    int copies = 0;
};

// Parses the metadata the code under test wrote to the device. A parse failure is reported with
// the raw text, and the meta still returned keeps its default values.
AmazonSnapMetaInfo StoredMeta(RecordingSnapInfo& d) {
    AmazonSnapMetaInfo meta;
    EXPECT_TRUE(AmazonCommonUtils::ParseSnapMetaData(d.textValues[GET_VALUE_SNAP_METADATA], meta))
        << d.textValues[GET_VALUE_SNAP_METADATA];
    return meta;
}

}  // namespace

// The unmapped case runs first and expects the default same-region mapping to be logged. The
// mapped case expects the copy request to go to the us-west-2 EC2 endpoint while SourceRegion
// stays us-east-1.
TEST_F(RemoteCopyTest, RegionMapChoosesTheTargetAndWithoutOneTheSourceRegionIsUsed) {
    struct Case {
        bool mapped;
        std::string targetRegion;
    } cases[] = {{false, "us-east-1"}, {true, "us-west-2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.targetRegion);
        http.Clear();
        ArMgrClientAPI::SetCopyAppRegionMap({});
        if (c.mapped) MapRegion("us-east-1", "us-west-2");
        RemoteDevices d(1, SNAP_FLAG_EBS, SourceMeta("snap-src"));
        EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_SUCCESS)
            << d[0].AllLogText();
        EXPECT_EQ(d[0].Logged("Using default mapping to same region."), !c.mapped);
        auto copiesSent = SentBy("CopySnapshot", kOwnerKey);
        ASSERT_EQ(copiesSent.size(), 1u);
        EXPECT_NE(copiesSent[0].url.find("ec2." + c.targetRegion + ".amazonaws.com"),
                  std::string::npos)
            << copiesSent[0].url;
        EXPECT_EQ(ParamOf(copiesSent[0].url, "SourceRegion"), "us-east-1");
        EXPECT_EQ(ParamOf(copiesSent[0].url, "SourceSnapshotId"), "snap-src");
        // `copies` is not reset between cases, so the expected id follows the counter: snap-copy-1
        // in the first case, snap-copy-2 in the second.
        EXPECT_EQ(*d[0].snapUUID, "snap-copy-" + std::to_string(copies));
        AmazonSnapMetaInfo meta = StoredMeta(d[0]);
        EXPECT_EQ(meta.snapUUID, *d[0].snapUUID);
        EXPECT_EQ(meta.targetRegion, c.targetRegion);
        EXPECT_EQ(meta.sourceRegion, "us-east-1");
        // Both the description and reservedStr1 of the source get a "CopyOf_" prefix in the copy's
        // stored metadata.
        EXPECT_EQ(meta.description, "CopyOf_Snapshot_created_by_Quorvanta_for_job_7_vol-1");
        EXPECT_EQ(meta.reservedStr1, "CopyOf_SP_7_1");
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_SNAPPED);
        EXPECT_TRUE(d[0].Logged("End Snap success"));
    }
}

// AWS is eventually consistent: a copy just made may not be found by its first describes, in
// the region it was copied to or in the account it was copied into. That is a wait, not a
// failure.
TEST_F(RemoteCopyTest, CopiesNotYetVisibleAreWaitedFor) {
    struct Case {
        const char* name;
        int64_t flags;
        std::string source;
        bool fullCopy;
    } cases[] = {{"ebs copy to another region", SNAP_FLAG_EBS, "snap-src", false},
                 {"rds copy to another region", SNAP_FLAG_RDS, "mysnap", false},
                 {"ebs copy into another account", SNAP_FLAG_EBS, "snap-src", true},
                 {"rds copy into another account", SNAP_FLAG_RDS, "mysnap", true}};
    // Each case resets the host entities and the region map, so a cross-account case never
    // inherits a region mapping and a region case never inherits cross-account settings.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http.Clear();
        HostEntities::Set({}, {});
        ArMgrClientAPI::SetCopyAppRegionMap({});
        if (c.fullCopy) {
            CrossAccount(true);
        } else {
            MapRegion("us-east-1", "us-west-2");
        }
        // Reset each case because the cross-account RDS cases add copies to this map.
        rdsSnapshots = {{std::string(kOwnerAccount) + "/mysnap", ""}};
        // Each copy made is then missed by two describes before it is found. The test expects the
        // call to still succeed without any error recorded.
        hideNewCopies = 2;
        RemoteDevices d(1, c.flags, SourceMeta(c.source, [](AmazonSnapMetaInfo& m) {
                            m.sourceInstance = "db1";
                        }));
        EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_SUCCESS)
            << d[0].AllLogText();
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_SNAPPED);
        EXPECT_TRUE(d[0].errors.empty()) << d[0].errors.front().message;
        // No delete of either kind may be sent, so the missed describes were not taken as a failed
        // copy to clean up.
        EXPECT_EQ(Sent("DeleteSnapshot") + Sent("DeleteDBSnapshot"), 0u);
    }
}

TEST_F(RemoteCopyTest, RdsCopyOfMysnapIsNamedCopyOfMysnap) {
    MapRegion("us-east-1", "us-west-2");
    rdsSnapshots[std::string(kOwnerAccount) + "/mysnap"] = "";
    RemoteDevices d(1, SNAP_FLAG_RDS,
                    SourceMeta("mysnap", [](AmazonSnapMetaInfo& m) { m.sourceInstance = "db1"; }));
    EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_SUCCESS)
        << d[0].AllLogText();
    auto sent = SentBy("CopyDBSnapshot", kOwnerKey);
    ASSERT_EQ(sent.size(), 1u);
    // An RDS copy's name uses a hyphen, "CopyOf-mysnap", while the EBS copy's description uses an
    // underscore. The source is named by its full ARN in the source region under the owner
    // account.
    EXPECT_EQ(ParamOf(sent[0].url, "TargetDBSnapshotIdentifier"), "CopyOf-mysnap");
    EXPECT_EQ(ParamOf(sent[0].url, "SourceDBSnapshotIdentifier"),
              "arn:aws:rds:us-east-1:111122223333:snapshot:mysnap");
    EXPECT_NE(sent[0].url.find("rds.us-west-2."), std::string::npos) << sent[0].url;
    EXPECT_EQ(*d[0].snapUUID, "CopyOf-mysnap");
    EXPECT_EQ(StoredMeta(d[0]).snapUUID, "CopyOf-mysnap");
}

TEST_F(RemoteCopyTest, CopyFoundByNameTagIsNotStartedAgain) {
    // A pending snapshot found by the description tag counts as a copy already started. It becomes
    // the device's snapshot, and no new copy is requested.
    byNameTag =
        "<DescribeSnapshotsResponse><snapshotSet><item><snapshotId>snap-earlier"
        "</snapshotId><status>pending</status></item></snapshotSet>"
        "</DescribeSnapshotsResponse>";
    RemoteDevices d(1, SNAP_FLAG_EBS, SourceMeta("snap-src"));
    EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_SUCCESS);
    EXPECT_EQ(Sent("CopySnapshot"), 0u);
    // The filter name may be sent with its colon percent-encoded or not, so both spellings are
    // tried before exactly one lookup is required.
    auto lookups = http.RequestsTo("Filter.1.Name=tag%3ADescription");
    if (lookups.empty()) lookups = http.RequestsTo("Filter.1.Name=tag:Description");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(ParamOf(lookups[0].url, "Filter.1.Value.1"),
              "CopyOf_Snapshot_created_by_Quorvanta_for_job_7_vol-1");
    EXPECT_TRUE(d[0].Logged(" Snap [snap-earlier] [us-east-1] copy previously started."));
    EXPECT_EQ(*d[0].snapUUID, "snap-earlier");
}

// With opType 0 the copy is never described. With opType 2 it is described until completed:
// pending, pending, completed makes three describes.
TEST_F(RemoteCopyTest, OnlyOpType2IsAwaited) {
    struct Case {
        int opType;
        size_t copyDescribes;
        size_t pollSleeps;
    } cases[] = {{0, 0, 0}, {2, 3, 3}};  // opType 2: one pause after the start, two while pending
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opType);
        http.Clear();
        // `sleeps` and `copies` are reset so every case counts its own pauses and its copy is
        // snap-copy-1, the id the script below is filed under.
        sleeps.clear();
        copies = 0;
        described["snap-copy-1"] = {Snapshot("pending"), Snapshot("pending"),
                                    Snapshot("completed")};
        RemoteDevices d(1, SNAP_FLAG_EBS, SourceMeta("snap-src", [&](AmazonSnapMetaInfo& m) {
                            m.opType = c.opType;
                        }));
        EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_SUCCESS);
        EXPECT_EQ(http.RequestsTo("SnapshotId=snap-copy-1").size(), c.copyDescribes);
        // CopySnapshot's own pause is 3000 ms as well.
        EXPECT_EQ(Slept(kPollMs) - 1, c.pollSleeps);
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_SNAPPED);
    }
}

// Every device meets the bad account id: each fails on its own, none is copied.
TEST_F(RemoteCopyTest, AccountIdOfFifteenCharactersIsRejected) {
    // Fifteen digits instead of twelve. Only GetAccountAuthorizationDetails answers with this
    // value (see its handler).
    ownerAccount = "123456789012345";
    RemoteDevices d(2, SNAP_FLAG_EBS, SourceMeta("snap-src"));
    EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(d[i].errors.size(), 1u);
        EXPECT_EQ(d[i].errors[0].code, SNAP_ERR_SNAP);
        // rfind(prefix, 0) == 0 holds exactly when the message starts with the prefix; the same
        // check is used throughout this file.
        EXPECT_EQ(d[i].errors[0].message.rfind("GetAmazonAccount failed - Err[", 0), 0u);
        EXPECT_NE(d[i].errors[0].message.find("[123456789012345]"), std::string::npos);
        EXPECT_EQ(d[i].failureKind, FAILURE_KIND_REMOTE_COPY);
        EXPECT_EQ(d[i].statuses.back(), SNAP_STATUS_SNAP_FAILED);
    }
    // Neither device got as far as a copy.
    EXPECT_EQ(Sent("CopySnapshot"), 0u);
}

// A lookup that fails for one device in the middle of a batch (a transient IAM answer) fails
// that device alone: the copies started for the others are awaited and reported.
TEST_F(RemoteCopyTest, OneDevicesFailedLookupDoesNotEndTheBatch) {
    // opType 2 makes the copies of devices 0 and 2 be awaited, so the test also checks that a
    // failure in between does not stop that wait.
    RemoteDevices d(3, SNAP_FLAG_EBS,
                    SourceMeta("snap-src", [](AmazonSnapMetaInfo& m) { m.opType = 2; }));
    // Every account lookup fails while the second device is taken up.
    int lookups = 0;
    for (const char* action : {"GetAccountAuthorizationDetails", "GetUser"}) {
        auto normal = actions[action];
        // The wrapper fails lookups only while device 1 has a status and device 2 has none yet,
        // the span in which device 1 is being handled. `normal` is held by value and `lookups` and
        // `d` by reference. Both outlive every call, because the handler is only used inside this
        // test.
        actions[action] = [normal, &lookups, &d](const HttpRequest& q) {
            if (d[1].statuses.empty() || !d[2].statuses.empty()) return normal(q);
            ++lookups;
            return AwsError("ServiceUnavailable");
        };
    }
    // Device 0's copy is pending once. Device 2's copy, snap-copy-2, has no script and is
    // completed at once.
    described["snap-copy-1"] = {Snapshot("pending"), Snapshot("completed")};
    // One device failed and two succeeded, so the call as a whole is partial.
    EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_PARTIAL);
    ASSERT_GT(lookups, 0);
    for (int i : {0, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d[i].statuses.back(), SNAP_STATUS_SNAPPED);
        EXPECT_TRUE(d[i].errors.empty());
        EXPECT_EQ(StoredMeta(d[i]).snapUUID, i == 0 ? "snap-copy-1" : "snap-copy-2");
    }
    EXPECT_EQ(d[1].statuses.back(), SNAP_STATUS_SNAP_FAILED);
    ASSERT_EQ(d[1].errors.size(), 1u);
    EXPECT_EQ(d[1].errors[0].message.rfind("GetAmazonAccount failed - Err[", 0), 0u);
    EXPECT_EQ(d[1].failureKind, FAILURE_KIND_REMOTE_COPY);
    // Device 1 failed before its copy, so only devices 0 and 2 were copied. That is why their
    // copies are snap-copy-1 and snap-copy-2.
    EXPECT_EQ(Sent("CopySnapshot"), 2u);
}

// Removing a value makes the host unable to read it. The messages name device index [0], and the
// error code is the prepare one even though create was called.
TEST_F(RemoteCopyTest, SourceWithoutReadableHostValuesFailsTheCall) {
    struct Case {
        int valueId;
        const char* message;
    } cases[] = {
        {GET_VALUE_APP_TYPE, "Failed to fetch the apptype from ZRSO SnapInfo [0]"},
        {GET_VALUE_SUBCLIENT_ID, "Failed to fetch the subClientId from ZRSO SnapInfo [0]"},
        {GET_VALUE_COPY_ID, "Failed to fetch the copyId from ZRSO SnapInfo [0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        RemoteDevices d(1, SNAP_FLAG_EBS, SourceMeta("snap-src"));
        d[0].intValues.erase(c.valueId);
        EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
        ASSERT_EQ(d[0].errors.size(), 1u);
        EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_PREPARE);
        EXPECT_EQ(d[0].errors[0].message, c.message);
        EXPECT_EQ(d[0].failureKind, FAILURE_KIND_REMOTE_COPY);
    }
}

// The snapshot needs no copy in the owning account: the source itself is shared and the target
// account copies it. A source that asked not to be waited for is still completed first.
TEST_F(RemoteCopyTest, UnencryptedSnapshotWithoutOptionGroupIsSharedNotCopied) {
    // Set once for all cases: only the copies, requests and rdsSnapshots are reset inside the
    // loop.
    CrossAccount(true);
    struct Case {
        int64_t flags;
        std::string source;
        std::string shareAction;
        std::string sharedParam;
        std::string copyAction;
    } cases[] = {
        {SNAP_FLAG_EBS, "snap-src", "ModifySnapshotAttribute", "SnapshotId", "CopySnapshot"},
        {SNAP_FLAG_RDS, "mysnap", "ModifyDBSnapshotAttribute", "DBSnapshotIdentifier",
         "CopyDBSnapshot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copyAction);
        http.Clear();
        copies = 0;
        // The source exists and is unencrypted, with an empty key. Together with no option group,
        // that lets the source be shared instead of copied first.
        rdsSnapshots = {{std::string(kOwnerAccount) + "/mysnap", ""}};
        RemoteDevices d(1, c.flags, SourceMeta(c.source));
        EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_SUCCESS)
            << d[0].AllLogText();
        EXPECT_TRUE(SentBy(c.copyAction, kOwnerKey).empty());
        auto shares = SentBy(c.shareAction, kOwnerKey);
        // The share adds the target account, and the unshare, sent after the copy, carries
        // "Remove".
        ASSERT_EQ(shares.size(), 2u);  // share, then unshare once the copy is made
        EXPECT_EQ(ParamOf(shares[0].url, c.sharedParam), c.source);
        EXPECT_NE(shares[0].url.find(kTargetAccount), std::string::npos);
        EXPECT_NE(shares[1].url.find("Remove"), std::string::npos) << shares[1].url;
        auto copied = SentBy(c.copyAction, kTargetKey);
        ASSERT_EQ(copied.size(), 1u);
        // The target's RDS copy keeps the source name "mysnap". The EBS copy takes the target-side
        // id, snap-target-1, because `copies` was reset to 0 and no owner copy was made.
        const std::string expectedCopy = c.flags == SNAP_FLAG_RDS ? "mysnap" : "snap-target-1";
        EXPECT_EQ(*d[0].snapUUID, expectedCopy);
        EXPECT_EQ(StoredMeta(d[0]).snapUUID, expectedCopy);
        // The target array name is the snap control host's id as text, "9".
        EXPECT_EQ(d[0].targetArrayName, std::to_string(kTargetHost));
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_SNAPPED);
        // The copy is shared back with the owner for restores there.
        auto back = SentBy(c.shareAction, kTargetKey);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_NE(back[0].url.find(kOwnerAccount), std::string::npos);
    }
}

// A full copy into the target account that fails leaves no metadata naming the source as the
// copy (a later delete of that "copy" would delete the source), and the source is unshared.
TEST_F(RemoteCopyTest, FailedFullCopyWritesNoMetadata) {
    CrossAccount(true);
    // Both copy actions fail for every signer, so the full copy into the target account fails for
    // EBS and for RDS alike.
    actions["CopySnapshot"] = [](const HttpRequest&) {
        return AwsError("InvalidSnapshot.NotFound");
    };
    actions["CopyDBSnapshot"] = [](const HttpRequest&) { return RdsError("DBSnapshotNotFound"); };
    struct Case {
        int64_t flags;
        std::string source;
        std::string shareAction;
    } cases[] = {{SNAP_FLAG_EBS, "snap-src", "ModifySnapshotAttribute"},
                 {SNAP_FLAG_RDS, "mysnap", "ModifyDBSnapshotAttribute"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shareAction);
        http.Clear();
        rdsSnapshots = {{std::string(kOwnerAccount) + "/mysnap", ""}};
        RemoteDevices d(1, c.flags, SourceMeta(c.source));
        EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_SNAP_FAILED);
        ASSERT_FALSE(d[0].errors.empty());
        EXPECT_EQ(d[0].errors.back().message.rfind("Failure in copying snapshot - Err[", 0), 0u)
            << d[0].errors.back().message;
        // No value may be written under the snap-metadata id. Otherwise it would name the source
        // as the copy, and a later delete would remove the source.
        for (const auto& [id, value] : d[0].setValues) {
            EXPECT_NE(id, GET_VALUE_SNAP_METADATA) << value;
        }
        auto shares = SentBy(c.shareAction, kOwnerKey);
        // The share made for the copy must still be taken back after the failure.
        ASSERT_EQ(shares.size(), 2u);
        EXPECT_NE(shares[1].url.find("Remove"), std::string::npos) << shares[1].url;
    }
}

// A source the owner had already shared with the target account (by hand, or by the share
// feature) keeps that share after a full copy: the copy neither shares it again nor takes the
// share back.
TEST_F(RemoteCopyTest, FullCopyKeepsAShareThatWasThereBefore) {
    CrossAccount(true);
    struct Case {
        int64_t flags;
        std::string source;
        std::string shareAction;
        std::string copyAction;
    } cases[] = {{SNAP_FLAG_EBS, "snap-src", "ModifySnapshotAttribute", "CopySnapshot"},
                 {SNAP_FLAG_RDS, "mysnap", "ModifyDBSnapshotAttribute", "CopyDBSnapshot"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copyAction);
        http.Clear();
        rdsSnapshots = {{std::string(kOwnerAccount) + "/mysnap", ""}};
        // The target account already has the source shared before the call.
        sharedWith = {{c.source, {kTargetAccount}}};
        RemoteDevices d(1, c.flags, SourceMeta(c.source));
        EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_SUCCESS)
            << d[0].AllLogText();
        EXPECT_EQ(SentBy(c.copyAction, kTargetKey).size(), 1u);
        // With the share already there, the owner sends no share request at all, neither to add
        // nor to remove. The share still lists the target afterwards.
        EXPECT_TRUE(SentBy(c.shareAction, kOwnerKey).empty());
        EXPECT_TRUE(sharedWith[c.source].count(kTargetAccount));
    }
}

// A full copy is recorded under the target account's array, named by the cross-account
// client's snap control host. Without one the copy is not made (and never recorded under the
// owner's array, whose keys do not reach it).
TEST_F(RemoteCopyTest, FullCopyWithoutTargetHostFailsWithTheReason) {
    // A snap control host of 0 means no target array is known.
    CrossAccount(true, 0);
    RemoteDevices d(1, SNAP_FLAG_EBS, SourceMeta("snap-src"));
    EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
    ASSERT_EQ(d[0].errors.size(), 1u) << d[0].AllLogText();
    EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_SNAP);
    EXPECT_EQ(d[0].errors[0].message,
              "The target account's array is not known: the snap control host of the cross "
              "account client is [0]. Verify and set it for the full copy.");
    EXPECT_EQ(d[0].failureKind, FAILURE_KIND_REMOTE_COPY);
    EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_SNAP_FAILED);
    // The device is not left under the owner's array either: the target array name stays empty.
    EXPECT_EQ(d[0].targetArrayName, "");
    // The failure comes before any share or copy is sent.
    EXPECT_EQ(Sent("ModifySnapshotAttribute"), 0u);
    EXPECT_EQ(Sent("CopySnapshot"), 0u);
}

// The target account named by a role: the role is assumed, and the account looked up, in the
// partition of the region the copy works in (China and GovCloud have their own).
TEST_F(RemoteCopyTest, TargetAccountIsFoundInThePartitionOfTheCopysRegion) {
    // The target is named by a role ARN instead of an access key. The owner's keys stay the usual
    // ones.
    const std::string role = "arn:aws:iam::444455556666:role/copier";
    HostSubclientEntity entity;
    entity.id = kEntity;
    entity.enableCrossAccount = true;
    entity.enableCrossAccountFullCopy = true;
    entity.destClientId = kDestClient;
    HostAppInstance vsa;
    vsa.id = 21;
    vsa.appType = HOST_APP_TYPE_VIRTUAL_SERVER;
    // No secretKey is set on this instance.
    vsa.accessKey = role;  // a key without a secret names a role
    HostClientEntity client;
    client.id = kDestClient;
    client.instances = {vsa};
    client.vsaSnapControlHostId = kTargetHost;
    HostEntities::Set({entity}, {client});
    // A request ending in '/' lists the instance's role name. Any other request on this path
    // returns that role's temporary credentials as JSON.
    metadata["/latest/meta-data/iam/security-credentials/"] = [](const HttpRequest& q) {
        if (q.url.back() == '/') return std::string("proxy-role");
        return std::string(
            "{\"AccessKeyId\":\"ASIAINSTANCE\",\"SecretAccessKey\":\"instanceSecret\","
            "\"Token\":\"instanceToken\",\"Expiration\":\"2999-01-01T00:00:00Z\"}");
    };
    actions["AssumeRole"] = [](const HttpRequest&) {
        return std::string(
            "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAROLE"
            "</AccessKeyId><SecretAccessKey>roleSecret</SecretAccessKey><SessionToken>roleToken"
            "</SessionToken><Expiration>2999-01-01T00:00:00Z</Expiration></Credentials>"
            "</AssumeRoleResult></AssumeRoleResponse>");
    };
    // The partition is chosen from the endpoint: a ".cn/" host gives aws-cn, any "us-gov" in the
    // URL gives aws-us-gov, and anything else gives aws. Only a lookup sent in the right
    // partition's endpoint therefore returns an ARN of that partition.
    actions["GetAccountAuthorizationDetails"] = [](const HttpRequest& q) {
        const std::string partition = q.url.find(".cn/") != std::string::npos ? "aws-cn"
                                      : q.url.find("us-gov") != std::string::npos ? "aws-us-gov"
                                                                                  : "aws";
        return "<GetAccountAuthorizationDetailsResponse><UserDetailList><member><Arn>arn:" +
               partition +
               ":iam::444455556666:user/bob</Arn></member></UserDetailList>"
               "</GetAccountAuthorizationDetailsResponse>";
    };
    // Each case pairs a region with the STS and IAM endpoints the test expects for it.
    // cn-northwest-1 expects the cn-north-1 endpoints, and us-gov-east-1 expects STS in
    // us-gov-west-1 and the partition-wide GovCloud IAM host.
    struct Case {
        std::string region, sts, iam;
    } cases[] = {
        {"us-east-1", "https://sts.us-east-1.amazonaws.com/", "https://iam.amazonaws.com/"},
        {"cn-northwest-1", "https://sts.cn-north-1.amazonaws.com.cn/",
         "https://iam.cn-north-1.amazonaws.com.cn/"},
        {"us-gov-east-1", "https://sts.us-gov-west-1.amazonaws.com/",
         "https://iam.us-gov.amazonaws.com/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        http.Clear();
        // Assumed-role credentials are kept per process by role and source; each region here
        // stands for a job of its own.
        CredentialsCache::Shared().Clear();
        RemoteDevices d(1, SNAP_FLAG_EBS, SourceMeta("snap-src"));
        ObjectRequestInfo r;
        r.device = &d[0];
        r.sourceRegion = r.targetRegion = c.region;
        r.arrayInfo.hostUserName = r.arrayInfo.accessKey = kOwnerKey;
        r.arrayInfo.hostPassword = r.arrayInfo.secretKey = kOwnerSecret;
        // Called directly rather than through an export. 0 is the success value asserted here, and
        // the account found is written into the request's copy options.
        ASSERT_EQ(AmazonCommonUtils::GetTargetCopyAccountId(r, kEntity, SNAP_FLAG_EBS, &d[0]), 0)
            << d[0].AllLogText();
        EXPECT_EQ(r.copyOptions.targetAccountId, "444455556666");
        auto assumed = http.RequestsTo("Action=AssumeRole");
        ASSERT_FALSE(assumed.empty());
        // Only the first AssumeRole has its endpoint checked; later ones may follow.
        EXPECT_EQ(assumed[0].url.rfind(c.sts, 0), 0u) << assumed[0].url;
        auto lookup = http.RequestsTo("Action=GetAccountAuthorizationDetails");
        // Exactly one account lookup is allowed per case, and it must go to the partition's IAM
        // endpoint.
        ASSERT_EQ(lookup.size(), 1u);
        EXPECT_EQ(lookup[0].url.rfind(c.iam, 0), 0u) << lookup[0].url;
    }
}

// An encrypted RDS snapshot for another region: copied in the owning account under its service
// key, shared with a grant on that key for the target's IAM user alone (not its account root),
// copied into the target account under the target's key, the grant retired and the
// intermediate copy removed.
TEST_F(RemoteCopyTest, EncryptedRdsSnapshotToAnotherRegionGoesThroughAnIntermediateCopy) {
    CrossAccount(true);
    MapRegion("us-east-1", "us-west-2");
    // The source is encrypted under an owner key in us-east-1.
    rdsSnapshots[std::string(kOwnerAccount) + "/mysnap"] =
        "arn:aws:kms:us-east-1:111122223333:key/k-source";
    RemoteDevices d(1, SNAP_FLAG_RDS, SourceMeta("mysnap", [](AmazonSnapMetaInfo& m) {
                        m.encrypt = 1;
                        // The stored encryptKey is an ARN with '$' in place of ':'.
                        m.encryptKey = "arn$aws$kms$us-east-1$111122223333$key$k-source";
                        m.opType = 2;
                    }));
    EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_SUCCESS)
        << d[0].AllLogText();

    // Step one is a copy in the owner account into us-west-2, under the owner's alias key there.
    // That key is "k-" plus the owner account, as ListAliases answers. A cross-region encrypted
    // RDS copy must carry a presigned URL, so PreSignedUrl has to be non-empty.
    auto intermediate = SentBy("CopyDBSnapshot", kOwnerKey);
    ASSERT_EQ(intermediate.size(), 1u);
    EXPECT_EQ(ParamOf(intermediate[0].url, "TargetDBSnapshotIdentifier"), "CopyOf-mysnap");
    EXPECT_EQ(ParamOf(intermediate[0].url, "KmsKeyId"),
              "arn:aws:kms:us-west-2:111122223333:key/k-111122223333");
    EXPECT_FALSE(ParamOf(intermediate[0].url, "PreSignedUrl").empty());

    auto grants = SentBy("CreateGrant", kOwnerKey);
    std::set<std::string> grantees;
    for (const auto& g : grants) grantees.insert(ParamOf(g.url, "GranteePrincipal"));
    // Every grant goes to the target's IAM user, the ARN its lookup returns, and none to the
    // account root.
    EXPECT_EQ(grantees, std::set<std::string>{"arn:aws:iam::444455556666:user/bob"});
    // The single grant, grant-1 as CreateGrant answers, is retired once.
    auto retired = SentBy("RetireGrant", kOwnerKey);
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(ParamOf(retired[0].url, "GrantId"), "grant-1");

    // The target account copies the intermediate snapshot from its us-west-2 ARN in the owner
    // account, under the target's own alias key.
    auto copied = SentBy("CopyDBSnapshot", kTargetKey);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(ParamOf(copied[0].url, "SourceDBSnapshotIdentifier"),
              "arn:aws:rds:us-west-2:111122223333:snapshot:CopyOf-mysnap");
    EXPECT_EQ(ParamOf(copied[0].url, "KmsKeyId"),
              "arn:aws:kms:us-west-2:444455556666:key/k-444455556666");
    // The intermediate copy is gone; the target account holds the copy.
    EXPECT_FALSE(rdsSnapshots.count(std::string(kOwnerAccount) + "/CopyOf-mysnap"));
    EXPECT_TRUE(rdsSnapshots.count(std::string(kTargetAccount) + "/CopyOf-mysnap"));
    AmazonSnapMetaInfo meta = StoredMeta(d[0]);
    EXPECT_EQ(meta.snapUUID, "CopyOf-mysnap");
    // The target copy's key ARN, "arn:aws:kms:us-west-2:444455556666:key/k-copy" from the
    // CopyDBSnapshot handler, is stored with its colons turned to '$' and the slash kept.
    EXPECT_EQ(meta.encryptKey, "arn$aws$kms$us-west-2$444455556666$key/k-copy");
    EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_SNAPPED);
    EXPECT_EQ(d[0].targetArrayName, std::to_string(kTargetHost));
}

// The grant the target account needs on the owner's key cannot be made: the device fails with
// the reason, nothing is copied into the target account and the intermediate copy is removed.
TEST_F(RemoteCopyTest, RefusedKeyGrantFailsTheCopyClearly) {
    // The loop has one refused action. The handler is swapped for the call and put back right
    // after it, so later tests and cases get the normal grant.
    for (const char* refused : {"CreateGrant"}) {
        SCOPED_TRACE(refused);
        http.Clear();
        // Cleared so the check below for the intermediate copy sees only what this case left.
        rdsSnapshots.clear();
        CrossAccount(true);
        MapRegion("us-east-1", "us-west-2");
        rdsSnapshots[std::string(kOwnerAccount) + "/mysnap"] =
            "arn:aws:kms:us-east-1:111122223333:key/k-source";
        auto normal = actions[refused];
        actions[refused] = [](const HttpRequest&) { return AwsError("AccessDeniedException"); };
        RemoteDevices d(1, SNAP_FLAG_RDS, SourceMeta("mysnap", [](AmazonSnapMetaInfo& m) {
                            m.encrypt = 1;
                            m.encryptKey = "arn$aws$kms$us-east-1$111122223333$key$k-source";
                            m.opType = 2;
                        }));
        EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_FAILURE);
        actions[refused] = normal;
        EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_SNAP_FAILED);
        ASSERT_FALSE(d[0].errors.empty());
        EXPECT_EQ(d[0].errors.back().message.rfind("Grant on key [", 0), 0u)
            << d[0].errors.back().message;
        EXPECT_EQ(d[0].failureKind, FAILURE_KIND_REMOTE_COPY);
        // Nothing is copied into the target account, and the owner's intermediate copy must be
        // gone again.
        EXPECT_TRUE(SentBy("CopyDBSnapshot", kTargetKey).empty());
        EXPECT_FALSE(rdsSnapshots.count(std::string(kOwnerAccount) + "/CopyOf-mysnap"));
    }
}

// The same copy in GovCloud: every call, account lookups and IAM included, stays in that
// partition (its credentials mean nothing in the commercial one), and the source ARN names it.
TEST_F(RemoteCopyTest, EncryptedRdsCopyInGovCloudStaysInItsPartition) {
    CrossAccount(true);
    // Both regions of the copy are GovCloud regions.
    MapRegion("us-gov-west-1", "us-gov-east-1");
    rdsSnapshots[std::string(kOwnerAccount) + "/mysnap"] =
        "arn:aws-us-gov:kms:us-gov-west-1:111122223333:key/k-source";
    RemoteDevices d(1, SNAP_FLAG_RDS, SourceMeta("mysnap", [](AmazonSnapMetaInfo& m) {
                        // Overrides the region the source metadata would otherwise give.
                        m.sourceRegion = m.targetRegion = "us-gov-west-1";
                        m.encrypt = 1;
                        m.encryptKey = "arn$aws-us-gov$kms$us-gov-west-1$111122223333$key$k-source";
                        m.opType = 2;
                    }));
    EXPECT_EQ(zrso_createRemoteSnaps(d.data(), d.count(), &util), RESULT_SUCCESS)
        << d[0].AllLogText();

    size_t calls = 0;
    for (const auto& q : http.Requests()) {
        // Requests without an Action are the instance-metadata ones and are not AWS API calls.
        if (ParamOf(q.url, "Action").empty()) continue;  // instance metadata
        ++calls;
        const std::string host = q.Header("host");
        // Each API call must go to a GovCloud host, and its signature's credential scope must name
        // a us-gov- region.
        EXPECT_NE(host.find(".us-gov"), std::string::npos) << q.url;
        EXPECT_NE(q.Header("Authorization").find("/us-gov-"), std::string::npos) << q.url;
    }
    // More than five calls are required so the loop above cannot pass by checking almost nothing.
    EXPECT_GT(calls, 5u);
    // The target account is looked up once, with GetUser signed by the target key.
    EXPECT_EQ(SentBy("GetUser", kTargetKey).size(), 1u);
    auto copied = SentBy("CopyDBSnapshot", kTargetKey);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(ParamOf(copied[0].url, "SourceDBSnapshotIdentifier"),
              "arn:aws-us-gov:rds:us-gov-east-1:111122223333:snapshot:CopyOf-mysnap");
    EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_SNAPPED);
}

// Two devices share each case's source, so each case checks that both are prepared or both failed.
TEST_F(RemoteCopyTest, PrepareChecksEverySource) {
    struct Case {
        std::vector<std::string> answers;
        std::string sourceMeta;
        int status;
        const char* error;
    } cases[] = {
        {{Snapshot("pending"), Snapshot("completed")},
         SourceMeta("snap-src"),
         SNAP_STATUS_PREPARED,
         ""},
        {{SnapshotNotFound()},
         SourceMeta("snap-src"),
         SNAP_STATUS_PREPARE_FAILED,
         "Error: Snapshot with given name doesnt exist for amazon account. Snap [snap-src], "
         "region[us-east-1]"},
        {{}, "", SNAP_STATUS_PREPARE_FAILED, "Error:source Snap metadata is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        described.clear();
        // The third case has no scripted answers, so snap-src would describe as completed; that
        // case fails on empty metadata instead.
        if (!c.answers.empty()) described["snap-src"] = c.answers;
        RemoteDevices d(2, SNAP_FLAG_EBS, c.sourceMeta);
        // An empty error string marks a case expected to succeed.
        const ResultCode expected = *c.error ? RESULT_FAILURE : RESULT_SUCCESS;
        EXPECT_EQ(zrso_prepareRemoteSnaps(d.data(), d.count(), &util), expected);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(d[i].statuses.back(), c.status);
            if (*c.error) {
                ASSERT_EQ(d[i].errors.size(), 1u);
                EXPECT_EQ(d[i].errors[0].message, c.error);
                EXPECT_EQ(d[i].failureKind, FAILURE_KIND_REMOTE_COPY);
            }
        }
    }
}

// Deletion of copies. A copy that is gone counts as deleted; metadata that cannot be read, or
// that names the copy's own source in the same account and region, deletes nothing.
TEST_F(RemoteCopyTest, DeletionOfCopies) {
    // Metadata padded with 5000 characters; the expected message quotes the total length.
    const std::string tooLong = SourceMeta("snap-copy") + std::string(5000, 'x');
    const std::string tooLongMessage = "Failed to read Snap Metadata for device[/us-east-1/xvdf] (" +
                                       std::to_string(tooLong.size()) + " characters)";
    struct Case {
        std::string name;
        // With nullopt the snap-metadata value is never set on the device, while an empty string
        // sets it empty.
        std::optional<std::string> metadata;  // nullopt: the host cannot read it
        std::string answer;
        size_t deletes;
        int status;
        const char* error;
    } cases[] = {
        {"present", SourceMeta("snap-copy"), Snapshot("completed"), 1, SNAP_STATUS_DELETED, ""},
        {"vanished", SourceMeta("snap-copy"), SnapshotNotFound(), 0, SNAP_STATUS_DELETED, ""},
        {"no metadata", "", Snapshot("completed"), 0, SNAP_STATUS_DELETED, ""},
        {"still being created", SourceMeta("snap-copy"), Snapshot("pending"), 0,
         SNAP_STATUS_DELETE_FAILED,
         "Snapshot creation has not finished yet. [snap-copy], vol[vol-1]"},
        {"metadata too long to read", tooLong, Snapshot("completed"), 0,
         SNAP_STATUS_DELETE_FAILED, tooLongMessage.c_str()},
        {"no metadata kept", std::nullopt, Snapshot("completed"), 0, SNAP_STATUS_DELETED, ""},
        {"names the source", SourceMeta("snap-src"), Snapshot("completed"), 0,
         SNAP_STATUS_DELETE_FAILED,
         "Snapshot [snap-src] in [us-east-1] is the source of the copy, not a copy: it is not "
         "deleted"},
        {"names the source, made under this array",
         SourceMeta("snap-src", [](AmazonSnapMetaInfo& m) { m.sourceArrayName = "7"; }),
         Snapshot("completed"), 0, SNAP_STATUS_DELETE_FAILED,
         "Snapshot [snap-src] in [us-east-1] is the source of the copy, not a copy: it is not "
         "deleted"},
        // The same name in another account is that account's copy.
        {"source's name in another account",
         SourceMeta("snap-src", [](AmazonSnapMetaInfo& m) {
             // The source's name under the target account's array names that account's copy, so it
             // is deleted.
             m.sourceArrayName = std::to_string(kTargetHost);
         }),
         Snapshot("completed"), 1, SNAP_STATUS_DELETED, ""},
    };
    actions["DeleteSnapshot"] = [](const HttpRequest&) {
        return std::string(
            "<DeleteSnapshotResponse><return>true</return></DeleteSnapshotResponse>");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http.Clear();
        // The copy and the source get the same answer, so a case that wrongly described the source
        // would still see the case's state.
        described["snap-copy"] = {c.answer};
        described["snap-src"] = {c.answer};
        // Every device's source is snap-src. The "names the source" cases set snapshot metadata
        // naming that same snapshot in the same region.
        RemoteDevices d(1, SNAP_FLAG_EBS, SourceMeta("snap-src"));
        if (c.metadata) d[0].textValues[GET_VALUE_SNAP_METADATA] = *c.metadata;
        EXPECT_EQ(zrso_deleteRemoteSnaps(d.data(), d.count(), &util),
                  *c.error ? RESULT_FAILURE : RESULT_SUCCESS);
        EXPECT_EQ(Sent("DeleteSnapshot"), c.deletes);
        EXPECT_EQ(d[0].statuses.back(), c.status);
        if (*c.error) {
            ASSERT_FALSE(d[0].errors.empty());
            EXPECT_EQ(d[0].errors.back().code, SNAP_ERR_DELETE);
            EXPECT_EQ(d[0].errors.back().message, c.error);
        } else if (c.metadata && c.metadata->empty()) {
            ASSERT_EQ(d[0].errors.size(), 1u);  // cleared
            EXPECT_EQ(d[0].errors[0].code, 0);
            EXPECT_TRUE(http.Requests().empty());
        }
    }
}

// A record that cannot give its source name fails and its copy is left alone: a device that
// carries an error is never reported deleted, nor the call a success.
TEST_F(RemoteCopyTest, CopyWhoseRecordCannotNameItsSourceIsNotDeleted) {
    // Deletes always succeed, so the counts below depend only on which devices the code under test
    // chose to delete.
    actions["DeleteSnapshot"] = [](const HttpRequest&) {
        return std::string(
            "<DeleteSnapshotResponse><return>true</return></DeleteSnapshotResponse>");
    };
    described["snap-copy"] = {Snapshot("completed")};
    RemoteDevices d(2, SNAP_FLAG_EBS, SourceMeta("snap-src"));
    // Both devices name the copy snap-copy, which is described as completed.
    for (int i = 0; i < 2; ++i) d[i].textValues[GET_VALUE_SNAP_METADATA] = SourceMeta("snap-copy");
    // Only device 0 loses its source device name.
    d[0].sourceDevice.reset();
    // One device failed and one was deleted, so the call is partial.
    EXPECT_EQ(zrso_deleteRemoteSnaps(d.data(), d.count(), &util), RESULT_PARTIAL);
    ASSERT_EQ(d[0].errors.size(), 1u);
    EXPECT_EQ(d[0].errors[0].code, SNAP_ERR_SOURCE_DEVICE);
    EXPECT_EQ(d[0].errors[0].message, "Unable to get source device name.");
    EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_DELETE_FAILED);
    EXPECT_TRUE(d[1].errors.empty());
    EXPECT_EQ(d[1].statuses.back(), SNAP_STATUS_DELETED);
    // The one delete sent is device 1's.
    EXPECT_EQ(Sent("DeleteSnapshot"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Mounts of RDS snapshots whose metadata names another array: the restore happens in that
// array's account, out of a copy made there. The same two scripted accounts serve.

namespace {

// Adds RDS restore handlers to the remote-copy fixture. Both kinds of instance are filed by
// "account/instance" of the signing key, so a restore done in one account is not found with the
// other's key.
class CrossAccountMountTest : public RemoteCopyTest {
  protected:
    void SetUp() override {
        RemoteCopyTest::SetUp();
        actions["RestoreDBInstanceFromDBSnapshot"] = [this](const HttpRequest& q) {
            restored.insert(Account(q) + "/" + ParamOf(q.url, "DBInstanceIdentifier"));
            return std::string(
                "<RestoreDBInstanceFromDBSnapshotResponse><RestoreDBInstanceFromDBSnapshotResult>"
                "<DBInstance><DBInstanceStatus>creating</DBInstanceStatus></DBInstance>"
                "</RestoreDBInstanceFromDBSnapshotResult>"
                "</RestoreDBInstanceFromDBSnapshotResponse>");
        };
        actions["DescribeDBInstances"] = [this](const HttpRequest& q) {
            if (!restored.count(Account(q) + "/" + ParamOf(q.url, "DBInstanceIdentifier"))) {
                return RdsError("DBInstanceNotFound");
            }
            return std::string(
                "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances>"
                "<DBInstance><DBInstanceStatus>available</DBInstanceStatus></DBInstance>"
                "</DBInstances></DescribeDBInstancesResult></DescribeDBInstancesResponse>");
        };
    }
    // The account a request is signed for: the target with the target key, the owner otherwise.
    static std::string Account(const HttpRequest& q) {
        return ByTarget(q) ? kTargetAccount : kOwnerAccount;
    }
    // Device i restores snapshot mysnap<i> as restored-<i>; the snapshot's metadata names the
    // array `restoreArray`, whose account record holds `restoreKey`.
    void Mount(RemoteDevices& d, const std::string& restoreArray, const char* restoreKey,
               const char* restoreSecret) {
        // Every device gets the same restoreArray and keys.
        for (int i = 0; i < d.count(); ++i) {
            const std::string n = std::to_string(i);
            d[i].sourceDevice = "/us-east-1/db" + n;
            d[i].snapUUID = "mysnap" + n;
            d[i].textValues[GET_VALUE_SNAP_METADATA] =
                SnapMetadata("mysnap" + n, "db" + n, [&](AmazonSnapMetaInfo& m) {
                    m.dbInstanceClass = "db.t3.micro";
                    m.sourceArrayName = restoreArray;
                });
            d[i].textValues[GET_VALUE_TRANSIENT_METADATA] =
                "targetInstance:restored-" + n + ";targetRegion:us-east-1;opType:2;";
            // std::stoi turns restoreArray into the host id, so restoreArray has to be a number
            // written as text, such as "9".
            d[i].arrayPropertiesByName[restoreArray] =
                ArrayPropertiesText(restoreKey, restoreSecret, std::stoi(restoreArray));
        }
    }
    std::set<std::string> restored;  // "account/instance"
};

}  // namespace

// Two devices, each restored in the restoring account out of its own copy: the second device
// chooses the array the same way the first did (it does not inherit the first one's), the home
// snapshots are shared only while they are copied, and each copy made is removed once its
// restore is ready.
TEST_F(CrossAccountMountTest, EachDeviceCopiesIntoTheRestoringAccountAndCleansUp) {
    // Both home snapshots exist only in the owner account and are unencrypted.
    rdsSnapshots = {{std::string(kOwnerAccount) + "/mysnap0", ""},
                    {std::string(kOwnerAccount) + "/mysnap1", ""}};
    RemoteDevices d(2, SNAP_FLAG_RDS, "");
    Mount(d, "9", kTargetKey, kTargetSecret);
    ASSERT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS)
        << d[0].AllLogText() << d[1].AllLogText();
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        SCOPED_TRACE(n);
        EXPECT_EQ(d[i].statuses.back(), SNAP_STATUS_MAP_COMPLETE);
        EXPECT_EQ(d[i].snapDevice.value_or(""), "/us-east-1/restored-" + n);
        // Each restore happened in the target account, under its own instance name.
        EXPECT_TRUE(restored.count(std::string(kTargetAccount) + "/restored-" + n));
        // The user's snapshot stays at home; the copy is gone from the restoring account.
        EXPECT_TRUE(rdsSnapshots.count(std::string(kOwnerAccount) + "/mysnap" + n));
        EXPECT_FALSE(rdsSnapshots.count(std::string(kTargetAccount) + "/mysnap" + n));
    }
    EXPECT_EQ(SentBy("CopyDBSnapshot", kTargetKey).size(), 2u);
    // Copies are removed by the restoring account, so the owner sends no delete.
    EXPECT_EQ(SentBy("DeleteDBSnapshot", kOwnerKey).size(), 0u);
    auto shares = SentBy("ModifyDBSnapshotAttribute", kOwnerKey);
    // Four requests, alternating: an add for each device followed by its remove, so every
    // odd-indexed request carries "Remove".
    ASSERT_EQ(shares.size(), 4u);  // share and unshare, per device
    for (size_t i = 0; i < shares.size(); ++i) {
        EXPECT_EQ(shares[i].url.find("Remove") != std::string::npos, i % 2 == 1) << shares[i].url;
    }
}

// A home snapshot already shared with the restoring account before the mount (by the user, or
// by the share feature) is copied from that share, and the share stays: only a share the
// mount added is taken back.
TEST_F(CrossAccountMountTest, ShareThatWasThereBeforeTheMountStays) {
    rdsSnapshots = {{std::string(kOwnerAccount) + "/mysnap0", ""},
                    {std::string(kOwnerAccount) + "/mysnap1", ""}};
    // Only mysnap0 was shared before the mount.
    sharedWith = {{"mysnap0", {kTargetAccount}}};  // mysnap1 is not shared
    RemoteDevices d(2, SNAP_FLAG_RDS, "");
    Mount(d, "9", kTargetKey, kTargetSecret);
    ASSERT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS)
        << d[0].AllLogText() << d[1].AllLogText();
    EXPECT_EQ(SentBy("CopyDBSnapshot", kTargetKey).size(), 2u);
    // The earlier share on mysnap0 survives, and the share the mount added on mysnap1 was removed.
    EXPECT_EQ(sharedWith["mysnap0"], std::set<std::string>{kTargetAccount});
    EXPECT_TRUE(sharedWith["mysnap1"].empty());
    // Each share request the owner sent names only mysnap1.
    for (const auto& q : SentBy("ModifyDBSnapshotAttribute", kOwnerKey)) {
        EXPECT_EQ(ParamOf(q.url, "DBSnapshotIdentifier"), "mysnap1") << q.url;
    }
}

// The copy made in the restoring account may not be found by its first describes (AWS's
// eventual consistency): the mount waits for it rather than failing the device.
TEST_F(CrossAccountMountTest, CopyNotYetVisibleInTheRestoringAccountIsWaitedFor) {
    rdsSnapshots = {{std::string(kOwnerAccount) + "/mysnap0", ""}};
    // The copy made in the target account is missed by two describes first.
    hideNewCopies = 2;
    RemoteDevices d(1, SNAP_FLAG_RDS, "");
    Mount(d, "9", kTargetKey, kTargetSecret);
    ASSERT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << d[0].AllLogText();
    EXPECT_EQ(d[0].statuses.back(), SNAP_STATUS_MAP_COMPLETE);
    EXPECT_TRUE(restored.count(std::string(kTargetAccount) + "/restored-0"));
}

// A snapshot the restoring account already holds under the name, or a restoring array that
// reaches the home account itself: nothing is copied, the restore reads that snapshot, and it
// is never deleted afterwards.
TEST_F(CrossAccountMountTest, SnapshotFoundInTheRestoringAccountIsNeverDeleted) {
    struct Case {
        const char* name;
        const char* restoreKey;
        const char* restoreSecret;
        // The first case keeps the snapshot in the target account. The second gives the restoring
        // array the owner's own keys, so both arrays reach one account.
        std::string lives;  // the account the snapshot lives in
    } cases[] = {
        {"restoring account holds the snapshot", kTargetKey, kTargetSecret, kTargetAccount},
        {"both arrays reach one account", kOwnerKey, kOwnerSecret, kOwnerAccount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http.Clear();
        restored.clear();
        // The snapshot exists only in the account of this case.
        rdsSnapshots = {{c.lives + "/mysnap0", ""}};
        RemoteDevices d(1, SNAP_FLAG_RDS, "");
        Mount(d, "9", c.restoreKey, c.restoreSecret);
        ASSERT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << d[0].AllLogText();
        EXPECT_TRUE(restored.count(c.lives + "/restored-0"));
        EXPECT_TRUE(rdsSnapshots.count(c.lives + "/mysnap0"));
        // No copy was needed, so neither account sends a delete or a copy.
        EXPECT_EQ(Sent("DeleteDBSnapshot"), 0u);
        EXPECT_EQ(Sent("CopyDBSnapshot"), 0u);
    }
}

// A virtual-machine restore into another account (the transient options carry its keys): the
// volume is made there, and every later look at it is signed for that account too.
TEST_F(CrossAccountMountTest, VolumeMadeInAnotherAccountIsPolledWithThatAccountsKeys) {
    std::set<std::string> volumes;  // "account/volume"
    // The volume is filed under the account that created it.
    actions["CreateVolume"] = [&](const HttpRequest& q) {
        volumes.insert(Account(q) + "/vol-made");
        return std::string(
            "<CreateVolumeResponse><volumeId>vol-made</volumeId><status>creating</status>"
            "</CreateVolumeResponse>");
    };
    // A describe finds the volume only with the creating account's key. A describe signed by the
    // owner would get VolumeNotFound, which is why the test also requires that there are none.
    actions["DescribeVolumes"] = [&](const HttpRequest& q) {
        return volumes.count(Account(q) + "/" + ParamOf(q.url, "VolumeId.1")) ? Volume("available")
                                                                              : VolumeNotFound();
    };
    RemoteDevices d(1, SNAP_FLAG_EBS, "");
    // Marks the device as a virtual-machine restore.
    d[0].intValues[GET_VALUE_APP_TYPE] = APP_TYPE_VIRTUAL_SERVER;
    d[0].sourceDevice = "/us-east-1/vol-src";
    d[0].snapUUID = "snap-shared";
    d[0].textValues[GET_VALUE_SNAP_METADATA] = SnapMetadata("snap-shared", "vol-src");
    // The target keys ride in the transient metadata instead of in an array record.
    d[0].textValues[GET_VALUE_TRANSIENT_METADATA] =
        std::string("description:Volume_created_by_Quorvanta_for_job_5_at_1;targetRegion:us-east-1;"
                    "targetAvailibilityZone:us-east-1c;targetAccessKey:") +
        kTargetKey + ";targetSecretKey:" + kTargetSecret + ";";
    ASSERT_EQ(zrso_mapSnaps(d.data(), d.count(), &util), RESULT_SUCCESS) << d[0].AllLogText();
    EXPECT_EQ(d[0].snapDevice.value_or(""), "/us-east-1/vol-made");
    // The volume was created only in the target account.
    EXPECT_EQ(volumes, std::set<std::string>{std::string(kTargetAccount) + "/vol-made"});
    ASSERT_FALSE(SentBy("DescribeVolumes", kTargetKey).empty());
    EXPECT_TRUE(SentBy("DescribeVolumes", kOwnerKey).empty());
}
