// The RDS client's operations over the scripted transport: what each one sends, how it
// treats the answers, and what it leaves in the request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/nu_sleep.h"
#include "rds/amazon_api_rds.h"
#include "tests/support/recording_snap_info.h"
#include "tests/support/scripted_transport.h"

using namespace AmazonEngineDefines;

namespace {

// Distinct strings that TearDown searches for in the logs. They are never expected to appear
// there.
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYSECRETKEY";
constexpr const char* kToken = "FQoGZXIvYXdzEXAMPLETOKEN/with+chars=";
// Appended to every root element in the scripted answers, so the answers are namespaced the way
// RDS answers are.
const char* kNs = " xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\"";

// Wraps an inner document the way RDS wraps an answer. For example, Answer("X", "<a/>") gives
// "<XResponse xmlns=…><XResult><a/></XResult></XResponse>".
std::string Answer(const std::string& action, const std::string& inner) {
    return "<" + action + "Response" + kNs + "><" + action + "Result>" + inner + "</" + action +
           "Result></" + action + "Response>";
}
// Builds an RDS error document that carries only a Code and a Message.
std::string ErrorAnswer(const std::string& code, const std::string& message) {
    return std::string("<ErrorResponse") + kNs + "><Error><Code>" + code + "</Code><Message>" +
           message + "</Message></Error></ErrorResponse>";
}

// Undoes one level of percent-encoding. "%3A" becomes ':', and a doubly encoded "%253A" becomes
// "%3A". A '%' too close to the end to have two more characters after it is copied as is. Non-hex
// digits after a '%' make std::stoi throw. '+' is not turned into a space.
std::string Decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Looks for "&name=" or "?name=", so asking for "KeyId" never matches inside "KmsKeyId". The value
// runs up to the next '&', or to the end of the URL when find returns npos, and is returned still
// encoded. For "…?Action=X&Version=1", asking for "Version" returns "1". A missing parameter
// returns the sentinel "<absent>".
std::string Parameter(const std::string& url, const std::string& name) {
    size_t at = url.find("&" + name + "=");
    if (at == std::string::npos) at = url.find("?" + name + "=");
    if (at == std::string::npos) return "<absent>";
    at += name.size() + 2;
    return url.substr(at, url.find('&', at) - at);
}

// Gives the tests access to the protected session token fields, so signing with temporary keys can
// be checked.
class TestRDS : public AmazonAPIRDS {
  public:
    using AmazonAPIRDS::AmazonAPIRDS;
    // Temporary keys configured as such: the token goes with them.
    void SetSessionToken(const std::string& token) {
        sessionToken = token;
        configuredKeys.sessionToken = token;
    }
};

class RDSOperationsTest : public ::testing::Test {
  protected:
    // Both endpoint variables are cleared so the client builds the real regional hostnames that
    // the tests compare against. The sleeper records each requested wait in milliseconds instead
    // of sleeping, so a test can check, for example, that exactly one 3000 ms wait happened.
    void SetUp() override {
        for (const char* name : {"AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_RDS"}) unsetenv(name);
        previousSleeper = SetSleeper([this](unsigned int ms) { sleeps.push_back(ms); });
        rds.SetAccessKey("AKIDEXAMPLE");
        rds.SetSecretAccessKey(kSecret);
        rds.SetServiceRegion("us-east-1");
        r.sourceId = "src-db";
        r.targetId = "new-db";
        r.snapshotId = "snap-1";
        r.sourceRegion = "us-east-1";
        r.targetRegion = "us-east-1";
    }
    void TearDown() override {
        SetSleeper(previousSleeper);
        // No log line, at any level, carries a secret or a signature.
        std::string logs = device.AllLogText();
        EXPECT_EQ(logs.find(kSecret), std::string::npos);
        // Also checks a prefix of the secret, so a secret cut short in a log line is caught too.
        EXPECT_EQ(logs.find("wJalrXUtnFEMI"), std::string::npos);
        EXPECT_EQ(logs.find("EXAMPLETOKEN"), std::string::npos);
        for (const HttpRequest& sent : http.Requests()) {
            std::string auth = sent.Header("Authorization");
            size_t sig = auth.find("Signature=");
            if (sig != std::string::npos) {
                // The signature is everything after "Signature=" (10 characters) in each
                // Authorization header sent. It must appear in no log line.
                EXPECT_EQ(logs.find(auth.substr(sig + 10)), std::string::npos);
            }
        }
    }
    ScriptedTransport http;
    RecordingSnapInfo device;
    TestRDS rds{&device};
    ObjectRequestInfo r;
    std::vector<unsigned int> sleeps;
    Sleeper previousSleeper;
};

TEST_F(RDSOperationsTest, DeviceChecksSendTheListRequest) {
    const std::string available =
        Answer("DescribeDBInstances",
               "<DBInstances><DBInstance><DBInstanceStatus>available</DBInstanceStatus>"
               "<DBInstanceClass>db.t3.micro</DBInstanceClass></DBInstance></DBInstances>");
    // A responder answers every request with the same body, unlike QueueBody, which answers one
    // request each.
    http.SetResponder([&](const HttpRequest&) { return ScriptedTransport::Body(available); });
    ASSERT_TRUE(rds.ListAndVerifyAmazonDevices(r).Success());
    ASSERT_EQ(http.Requests().size(), 1u);
    const std::string expected = http.Requests()[0].url;
    // Every describe uses the target id, not the source id, and the parameters appear in sorted
    // order.
    EXPECT_EQ(expected,
              "https://rds.us-east-1.amazonaws.com/?Action=DescribeDBInstances"
              "&DBInstanceIdentifier=new-db&Version=2014-10-31");
    using Op = CNuError (AmazonAPIRDS::*)(ObjectRequestInfo&);
    // Each of these three checks sends the same describe request and reads the same fields.
    // resultState is reset before each call, so a value of 1 left by the previous call cannot pass
    // for the next.
    for (Op op : {&AmazonAPIRDS::IsAmazonDevice, &AmazonAPIRDS::PrepareAmazonDeviceSnapshot,
                  &AmazonAPIRDS::IsAmazonDeviceMapped}) {
        http.Clear();
        r.resultState = 0;
        ASSERT_TRUE((rds.*op)(r).Success());
        ASSERT_EQ(http.Requests().size(), 1u);
        EXPECT_EQ(http.Requests()[0].url, expected);
        EXPECT_EQ(r.resultState, 1);
        EXPECT_EQ(r.transMeta.dbInstanceClass, "db.t3.micro");
    }
    // Signed for RDS in the client's region.
    EXPECT_NE(http.Requests()[0].Header("Authorization").find("/us-east-1/rds/aws4_request"),
              std::string::npos);
}

TEST_F(RDSOperationsTest, MapSendsTheRestoreRequestOnly) {
    http.QueueBody(
        Answer("RestoreDBInstanceFromDBSnapshot",
               "<DBInstance><DBInstanceStatus>creating</DBInstanceStatus></DBInstance>"));
    // Mapping sends only the restore request; it neither describes nor waits. It marks responseOK
    // and logs the URL it sent.
    ASSERT_TRUE(rds.MapAmazonDeviceSnapshot(r).Success());
    ASSERT_EQ(http.Requests().size(), 1u);
    EXPECT_EQ(Parameter(http.Requests()[0].url, "Action"), "RestoreDBInstanceFromDBSnapshot");
    EXPECT_EQ(r.responseOK, 1);
    EXPECT_TRUE(device.Logged("url=["));
}

// These volume and image operations do nothing for RDS: each one succeeds and sends no request.
TEST_F(RDSOperationsTest, EbsOnlyOperationsSendNothing) {
    std::string s;
    DeviceVolumeId volumes;
    EC2InstanceEBSVolumeMap instances;
    AmazonSnapMetaMap snaps;
    EXPECT_TRUE(rds.AttachVolume(r).Success());
    EXPECT_TRUE(rds.DetachVolume(r).Success());
    EXPECT_TRUE(rds.DiscoverVolumes(r, s, volumes, s, s).Success());
    EXPECT_TRUE(rds.CreateTag(r, AMAZON_OP_SNAP).Success());
    EXPECT_TRUE(rds.CreateImage(r, instances, volumes).Success());
    EXPECT_TRUE(rds.GetTags(r, AMAZON_OP_SNAP).Success());
    EXPECT_TRUE(rds.CreateConcurrentSnapshots(r, snaps).Success());
    EXPECT_TRUE(http.Requests().empty());
}

TEST_F(RDSOperationsTest, ListingLeavesBackupRefusalsOutOfTheLog) {
    r.transMeta.instanceType = 1;
    r.transMeta.dbClusterName = "c1";
    http.QueueBody(
        Answer("DescribeDBClusters",
               "<DBClusters><DBCluster><Status>backing-up</Status></DBCluster></DBClusters>"));
    // Backing up is a state a DB passes through, not a refusal.
    CNuError err = rds.ListAndVerifyAmazonDevices(r);
    ASSERT_TRUE(err.Success());
    EXPECT_EQ(r.resultState, RESULT_STATE_IN_PROGRESS);
    http.QueueBody(ErrorAnswer("AccessDenied", "not allowed"));
    EXPECT_TRUE(rds.ListAndVerifyAmazonDevices(r).IsError());
    EXPECT_TRUE(device.Logged("not allowed"));
}

TEST_F(RDSOperationsTest, SharingToleratesSnapshotsWithOptions) {
    r.copyOptions.targetAccountId = "444455556666";
    const std::string refusal = ErrorAnswer(
        "InvalidParameterValue",
        "Snapshots with permanent or persistent options cannot be shared with other accounts");
    // Runs once for share and once for unshare. RDS's refusal to share a snapshot that has
    // permanent or persistent options is ignored and treated as success, with responseOK 1. Any
    // other error, such as not-found, still fails and sets responseOK back to 0, even though the
    // previous call in the same pass had set it to 1.
    for (bool share : {true, false}) {
        SCOPED_TRACE(share);
        http.Clear();
        http.QueueBody(refusal);
        r.responseOK = 0;
        CNuError err = share ? rds.ShareSnapshot(r) : rds.UnShareSnapshot(r);
        EXPECT_TRUE(err.Success()) << err.AsString();
        EXPECT_EQ(r.responseOK, 1);
        ASSERT_EQ(http.Requests().size(), 1u);
        EXPECT_EQ(Parameter(http.Requests()[0].url,
                            share ? "ValuesToAdd.member.1" : "ValuesToRemove.member.1"),
                  "444455556666");

        http.QueueBody(ErrorAnswer("DBSnapshotNotFound", "gone"));
        err = share ? rds.ShareSnapshot(r) : rds.UnShareSnapshot(r);
        EXPECT_TRUE(err.IsError());
        EXPECT_EQ(r.responseOK, 0);
    }
    EXPECT_TRUE(device.Logged("Ignoring ["));
}

TEST_F(RDSOperationsTest, UnencryptedCopyMakesNoPresignedRequest) {
    rds.SetServiceRegion("us-east-1");
    r.targetRegion = "eu-west-1";
    r.accountId = "111122223333";
    r.transMeta.snapUUID = "src-snap";
    r.preSignedUrl = "untouched";
    // Only one answer is queued: an unencrypted copy sends a single request to the target region's
    // endpoint. It carries no PreSignedUrl or KmsKeyId, switches the client's region, and then
    // waits 3000 ms once.
    http.QueueBody(Answer("CopyDBSnapshot", "<DBSnapshot><Status>pending</Status></DBSnapshot>"));
    ASSERT_TRUE(rds.CreateRemoteSnap(r).Success());
    ASSERT_EQ(http.Requests().size(), 1u);
    const std::string url = http.Requests()[0].url;
    EXPECT_EQ(url.rfind("https://rds.eu-west-1.amazonaws.com/?Action=CopyDBSnapshot&", 0), 0u);
    EXPECT_EQ(Parameter(url, "PreSignedUrl"), "<absent>");
    EXPECT_EQ(Parameter(url, "KmsKeyId"), "<absent>");
    EXPECT_EQ(r.preSignedUrl, "untouched");
    EXPECT_EQ(std::string(rds.GetServiceRegion()), "eu-west-1");
    EXPECT_EQ(sleeps, std::vector<unsigned int>{3000});
}

TEST_F(RDSOperationsTest, EncryptedCopyCarriesASignedSourceRegionRequest) {
    // With a session token configured, the pre-signed URL must include X-Amz-Security-Token.
    rds.SetSessionToken(kToken);
    r.targetRegion = "us-west-2";
    r.accountId = "111122223333";
    r.transMeta.snapUUID = "src-snap";
    r.transMeta.encrypt = 1;
    // instanceType 1 turns this into a cluster snapshot copy. The source ARN below therefore reads
    // "cluster-snapshot" and the action is CopyDBClusterSnapshot.
    r.transMeta.instanceType = 1;
    r.targetKey.aliasArn = "arn:aws:kms:us-west-2:111122223333:alias/dest";
    http.QueueBody(Answer("CopyDBClusterSnapshot",
                          "<DBClusterSnapshot><Status>creating</Status><KmsKeyId>arn:aws:kms:"
                          "us-west-2:111122223333:key/k1</KmsKeyId></DBClusterSnapshot>"));
    CNuError err = rds.CreateRemoteSnap(r);
    ASSERT_TRUE(err.Success()) << err.AsString();
    ASSERT_EQ(http.Requests().size(), 1u);  // the pre-signed request is never sent by itself
    const HttpRequest& copy = http.Requests()[0];
    EXPECT_EQ(
        copy.url.rfind("https://rds.us-west-2.amazonaws.com/?Action=CopyDBClusterSnapshot&", 0),
        0u);
    // The copy itself is signed for the target region; only the embedded URL is signed for the
    // source region.
    EXPECT_NE(copy.Header("Authorization").find("/us-west-2/rds/aws4_request"), std::string::npos);

    // The value decodes once to the source-region URL; its own query is encoded once more.
    const std::string presigned = Decode(Parameter(copy.url, "PreSignedUrl"));
    // The source ARN is built from sourceRegion, accountId and snapUUID:
    // arn:aws:rds:us-east-1:111122223333:cluster-snapshot:src-snap. DestinationRegion names the
    // copy's region. Parameters are in sorted order and the credential scope follows them.
    EXPECT_EQ(presigned.rfind("https://rds.us-east-1.amazonaws.com/?Action=CopyDBClusterSnapshot"
                              "&DestinationRegion=us-west-2"
                              "&KmsKeyId=arn%3Aaws%3Akms%3Aus-west-2%3A111122223333%3Aalias%2Fdest"
                              "&SourceDBClusterSnapshotIdentifier=arn%3Aaws%3Ards%3Aus-east-1%3A"
                              "111122223333%3Acluster-snapshot%3Asrc-snap&Version=2014-10-31"
                              "&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE%2F",
                              0),
              0u)
        << presigned;
    EXPECT_NE(presigned.find("%2Fus-east-1%2Frds%2Faws4_request&X-Amz-Date="), std::string::npos);
    // The pre-signed URL is valid for 3600 seconds.
    EXPECT_NE(presigned.find("&X-Amz-Expires=3600&X-Amz-Security-Token="), std::string::npos);
    const std::string signature = Parameter(presigned, "X-Amz-Signature");
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The signature's position must equal the URL length minus 64 minus the suffix length, which
    // proves it is the last parameter and is signed only over host.
    EXPECT_EQ(
        presigned.find("&X-Amz-SignedHeaders=host&X-Amz-Signature="),
        presigned.size() - 64 - std::string("&X-Amz-SignedHeaders=host&X-Amz-Signature=").size());
    // The copy request proper has its key, and the answer's key is stored.
    EXPECT_EQ(Parameter(copy.url, "KmsKeyId"),
              "arn%3Aaws%3Akms%3Aus-west-2%3A111122223333%3Aalias%2Fdest");
    // The stored key is the answer's key ARN with ':' turned into '$'; the '/' in "key/k1" is left
    // as it is.
    EXPECT_EQ(r.transMeta.encryptKey, "arn$aws$kms$us-west-2$111122223333$key/k1");
    EXPECT_TRUE(r.endpointURL.rfind("https://rds.us-west-2", 0) == 0);
    EXPECT_EQ(std::string(rds.GetServiceRegion()), "us-west-2");
    EXPECT_EQ(device.AllLogText().find(signature), std::string::npos);
}

// A copy whose source-region half cannot be signed sends nothing and leaves the client in the
// copy's region, as a copy does: the next request must not go to the source region.
TEST_F(RDSOperationsTest, FailedPresignLeavesTheClientInTheCopysRegion) {
    // An unknown source region cannot be signed, so the copy fails before anything is sent.
    r.sourceRegion = "xx-nowhere-1";
    r.targetRegion = "us-west-2";
    r.accountId = "111122223333";
    r.transMeta.snapUUID = "src-snap";
    r.transMeta.encrypt = 1;
    r.targetKey.aliasArn = "arn:aws:kms:us-west-2:111122223333:alias/copy";
    EXPECT_TRUE(rds.CreateRemoteSnap(r).IsError());
    EXPECT_TRUE(http.Requests().empty());
    EXPECT_EQ(std::string(rds.GetServiceRegion()), "us-west-2");
}

// The first answer refuses the option group, so the copy is sent once more without
// OptionGroupName. The request's own targetOptionGroupName is left as it was. The first attempt's
// URL is logged under "Attempt 1".
TEST_F(RDSOperationsTest, CopyRefusedForItsOptionGroupIsRetriedWithoutIt) {
    r.targetRegion = "eu-west-1";
    r.accountId = "111122223333";
    r.transMeta.snapUUID = "src-snap";
    r.transMeta.targetOptionGroupName = "og-prod";
    const std::string refusal =
        ErrorAnswer("InvalidParameterValue", "option group og-prod not found");
    http.QueueBody(refusal);
    http.QueueBody(Answer("CopyDBSnapshot", "<DBSnapshot><Status>pending</Status></DBSnapshot>"));
    ASSERT_TRUE(rds.CreateRemoteSnap(r).Success());
    ASSERT_EQ(http.Requests().size(), 2u);
    EXPECT_EQ(Parameter(http.Requests()[0].url, "OptionGroupName"), "og-prod");
    EXPECT_EQ(Parameter(http.Requests()[1].url, "OptionGroupName"), "<absent>");
    EXPECT_EQ(r.transMeta.targetOptionGroupName, "og-prod");
    EXPECT_TRUE(device.Logged("Attempt 1: url=["));

    // Refused twice: the copy failed, whatever the transport says.
    http.Clear();
    // After a second refusal nothing more is sent: two requests in total, an error, and responseOK
    // 0.
    http.QueueBody(refusal);
    http.QueueBody(refusal);
    CNuError err = rds.CreateRemoteSnap(r);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(http.Requests().size(), 2u);
    EXPECT_EQ(r.responseOK, 0);
    EXPECT_EQ(r.transMeta.targetOptionGroupName, "og-prod");
}

TEST_F(RDSOperationsTest, FetchInstanceDetailsMergesTagsAndActiveGroups) {
    // A tag already in the request wins over the resource's tag with the same key; tags the
    // request lacks are added.
    r.tags = {{"Name", "kept"}};
    http.QueueBody(
        Answer("DescribeDBInstances",
               "<DBInstances><DBInstance><DBInstanceIdentifier>new-db</DBInstanceIdentifier>"
               "<VpcSecurityGroups>"
               "<VpcSecurityGroupMembership><VpcSecurityGroupId>sg-1</"
               "VpcSecurityGroupId><Status>active</Status></VpcSecurityGroupMembership>"
               "<VpcSecurityGroupMembership><VpcSecurityGroupId>sg-2</"
               "VpcSecurityGroupId><Status>inactive</Status></VpcSecurityGroupMembership>"
               "<VpcSecurityGroupMembership><VpcSecurityGroupId>sg-3</"
               "VpcSecurityGroupId><Status>ACTIVE</Status></VpcSecurityGroupMembership>"
               "</VpcSecurityGroups>"
               "<TagList><Tag><Key>Name</Key><Value>source</Value></Tag>"
               "<Tag><Key>team</Key><Value>a:b</Value></Tag></TagList>"
               "</DBInstance></DBInstances>"));
    ASSERT_TRUE(rds.FetchInstanceDetails(r).Success());
    EXPECT_EQ(r.tags, (std::map<std::string, std::string>{{"Name", "kept"}, {"team", "a:b"}}));
    // Only active groups are kept, whatever their case, so "ACTIVE" counts. They are joined with
    // commas in the order listed, and the inactive sg-2 is dropped.
    EXPECT_EQ(r.transMeta.securityGroup, "sg-1,sg-3");
    EXPECT_NE(r.tagString.find("team"), std::string::npos);
    EXPECT_TRUE(device.Logged("Tag Found key[team] value[a:b]"));

    // Nothing to find: tags as they were, no security groups.
    http.QueueBody(Answer("DescribeDBInstances", "<DBInstances><DBInstance/></DBInstances>"));
    r.transMeta.securityGroup = "sg-old";
    ASSERT_TRUE(rds.FetchInstanceDetails(r).Success());
    EXPECT_EQ(r.tags.size(), 2u);
    EXPECT_EQ(r.transMeta.securityGroup, "");
    EXPECT_TRUE(device.Logged("Empty Tags list"));
    EXPECT_TRUE(device.Logged("Empty VPCSecurityGroup list"));

    // A cluster is described by its cluster name.
    r.transMeta.instanceType = 1;
    r.transMeta.dbClusterName = "c1";
    http.QueueBody(Answer("DescribeDBClusters",
                          "<DBClusters><DBCluster><TagList><Tag><Key>k</Key><Value>v</Value></Tag>"
                          "</TagList></DBCluster></DBClusters>"));
    ASSERT_TRUE(rds.FetchInstanceDetails(r).Success());
    EXPECT_EQ(Parameter(http.Requests().back().url, "DBClusterIdentifier"), "c1");
    EXPECT_EQ(r.tags.at("k"), "v");

    // Not XML.
    http.QueueBody("<html>gateway");
    CNuError err = rds.FetchInstanceDetails(r);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.Message(), "LoadFromString failed, key List=[<html>gateway]");
}

TEST_F(RDSOperationsTest, UnknownRegionSendsNothing) {
    // A region the client does not know sends no request, and the error names that region.
    rds.SetServiceRegion("mars-north-1");
    CNuError err = rds.SnapAmazonDevice(r);
    EXPECT_TRUE(err.IsError());
    EXPECT_TRUE(http.Requests().empty()) << http.Requests()[0].url;
    err = rds.VerifyAmazonSnapShot(r);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.AsString().find("mars-north-1"), std::string::npos);
    EXPECT_TRUE(http.Requests().empty());
}

}  // namespace

// Faults: an answer without the resource's details read as "no tags, no security groups",
// which the snapshot's metadata then carried to a restore.
TEST_F(RDSOperationsTest, FetchInstanceDetailsTakesNoAnswerWithoutDetailsForEmptyDetails) {
    // Both answers lack an instance record: an error document, which still arrives with status
    // 200, and an empty list. Each one must fail with the "Could not fetch details" message and
    // leave the security group the job had set untouched.
    const std::pair<const char*, std::string> cases[] = {
        {"error answer",
         "<ErrorResponse><Error><Type>Sender</Type><Code>Throttling</Code><Message>Rate "
         "exceeded</Message></Error></ErrorResponse>"},
        {"answer naming no instance", Answer("DescribeDBInstances", "<DBInstances/>")},
    };
    for (const auto& [fault, body] : cases) {
        SCOPED_TRACE(fault);
        http.QueueBody(body, 200);
        r.transMeta.securityGroup = "sg-from-the-job";
        CNuError err = rds.FetchInstanceDetails(r);
        EXPECT_TRUE(err.IsError());
        EXPECT_EQ(err.Message().rfind("Could not fetch details of [", 0), 0u) << err.Message();
        EXPECT_EQ(r.transMeta.securityGroup, "sg-from-the-job");
    }
}

// Describes shared by a pass: one identifier filter for many DB instances, clusters or
// snapshots; identifiers match whatever their case; one that is not listed asks for itself.
TEST_F(RDSOperationsTest, SharedDescribesFilterByIdentifierAndLeaveTheUnlistedToThemselves) {
    // One row for each describe that can be shared: the operation that uses it, whether it targets
    // clusters, and the action and filter name expected on the wire.
    struct Case {
        const char* name;
        AmazonOp op;
        bool cluster;
        std::string action;
        std::string filter;
        std::string includeShared;  // "<absent>" when not sent
        std::string listed;         // the shared answer's records
    } cases[] = {
        {"instances", AMAZON_OP_LIST_DEVICES, false, "DescribeDBInstances", "db-instance-id",
         "<absent>",
         "<DBInstances><DBInstance><DBInstanceIdentifier>db-a</DBInstanceIdentifier>"
         "<DBInstanceStatus>creating</DBInstanceStatus></DBInstance></DBInstances>"},
        {"clusters", AMAZON_OP_LIST_DEVICES, true, "DescribeDBClusters", "db-cluster-id",
         "<absent>",
         "<DBClusters><DBCluster><DBClusterIdentifier>db-a</DBClusterIdentifier>"
         "<Status>creating</Status></DBCluster></DBClusters>"},
        {"snapshots", AMAZON_OP_VERIFY_SNAP, false, "DescribeDBSnapshots", "db-snapshot-id", "true",
         "<DBSnapshots><DBSnapshot><DBSnapshotIdentifier>db-a</DBSnapshotIdentifier>"
         "<Status>creating</Status></DBSnapshot></DBSnapshots>"},
        {"cluster snapshots", AMAZON_OP_VERIFY_SNAP, true, "DescribeDBClusterSnapshots",
         "db-cluster-snapshot-id", "true",
         "<DBClusterSnapshots><DBClusterSnapshot><DBClusterSnapshotIdentifier>db-a"
         "</DBClusterSnapshotIdentifier><Status>creating</Status></DBClusterSnapshot>"
         "</DBClusterSnapshots>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http.Clear();
        // Two copies of the base request. "DB-A" is listed in the answer as "db-a", so it must
        // match regardless of case. "db-b" is not listed, so describing it must send its own
        // request.
        std::vector<ObjectRequestInfo> requests(2, r);
        const char* ids[] = {"DB-A", "db-b"};  // RDS answers in lower case
        for (int i = 0; i < 2; ++i) {
            requests[i].targetId = requests[i].snapshotId = ids[i];
            requests[i].transMeta.dbClusterName = ids[i];
            requests[i].transMeta.instanceType = c.cluster ? RDS_INSTANCE_TYPE_CLUSTER : 0;
        }
        http.QueueBody(Answer(c.action, c.listed));
        // One request describes both identifiers. The filter values keep each request's own case,
        // MaxRecords is 100, and IncludeShared is sent only for snapshot describes.
        rds.PrefetchDescribes(c.op, {&requests[0], &requests[1]});
        ASSERT_EQ(http.Requests().size(), 1u);
        const std::string& url = http.Requests()[0].url;
        EXPECT_EQ(Parameter(url, "Action"), c.action);
        EXPECT_EQ(Parameter(url, "Filters.Filter.1.Name"), c.filter);
        EXPECT_EQ(Parameter(url, "Filters.Filter.1.Values.Value.1"), "DB-A");
        EXPECT_EQ(Parameter(url, "Filters.Filter.1.Values.Value.2"), "db-b");
        EXPECT_EQ(Parameter(url, "MaxRecords"), "100");
        EXPECT_EQ(Parameter(url, "IncludeShared"), c.includeShared);

        auto describe = [&](ObjectRequestInfo& q) {
            return c.op == AMAZON_OP_LIST_DEVICES ? rds.ListAndVerifyAmazonDevices(q)
                                                  : rds.VerifyAmazonSnapShot(q);
        };
        describe(requests[0]);
        EXPECT_EQ(http.Requests().size(), 1u);  // answered by its part
        EXPECT_NE(requests[0].response.find("creating"), std::string::npos);
        // Queued for db-b's own request. The test checks only that this second request is sent,
        // not how its answer is read.
        http.QueueBody(
            ErrorAnswer(c.cluster ? "DBClusterNotFoundFault" : "DBInstanceNotFound", "none"));
        describe(requests[1]);
        EXPECT_EQ(http.Requests().size(), 2u);  // not listed: asked for itself
    }
}
