// The Redshift client: query strings byte for byte, the judging of every answer, and the
// one-request runner (region check, endpoint overrides, signing service, state on failure).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "redshift/amazon_api_redshift.h"
#include "tests/cluster/cluster_test_support.h"

using namespace AmazonEngineDefines;
using namespace cluster_test;

namespace {

class RedshiftClientTest : public ClusterTest {
  protected:
    void SetUp() override {
        ClusterTest::SetUp();
        client.SetServiceRegion("us-east-1");
        client.SetAccessKey(kAccessKey);
        client.SetSecretAccessKey(kSecretKey);
    }
    AmazonAPIRedshift client;
};

TEST_F(RedshiftClientTest, EndpointTableHoldsTheRealHostsOfItsRegions) {
    const auto& table = client.GetServiceRegionURLMap();
    EXPECT_EQ(table.size(), 38u);
    EXPECT_EQ(table.at("us-east-1"), "https://redshift.us-east-1.amazonaws.com");
    EXPECT_EQ(table.at("cn-northwest-1"), "https://redshift.cn-northwest-1.amazonaws.com.cn");
    EXPECT_EQ(table.at("me-south-1"), "https://redshift.me-south-1.amazonaws.com");
    EXPECT_EQ(table.at("af-south-1"), "https://redshift.af-south-1.amazonaws.com");
    EXPECT_EQ(table.at("il-central-1"), "https://redshift.il-central-1.amazonaws.com");
    EXPECT_EQ(table.at("us-gov-east-1"), "https://redshift.us-gov-east-1.amazonaws.com");
    EXPECT_EQ(table.count("us-iso-east-1"), 0u);
    EXPECT_EQ(client.GetServiceType(), AMAZON_SERVICE_REDSHIFT);
}

TEST_F(RedshiftClientTest, BuildsEveryRequestInSignableOrder) {
    ObjectRequestInfo base;
    base.targetId = "rs-1";
    base.transMeta.snapUUID = "snap-1";
    base.transMeta.dbClusterName = "old-1";

    ObjectRequestInfo tagged = base;
    tagged.transMeta.nameTag = "SP_2_42_7";
    tagged.transMeta.description = "Snapshot_created_by_Quorvanta_for_job_42";

    ObjectRequestInfo restoreAll = base;
    AmazonSnapTransMetaInfo& t = restoreAll.transMeta;
    t.autoMinorVersionUpgrade = 1;
    t.publicAccess = 5;
    t.targetAvailibilityZone = "us-east-1b";
    t.targetParameterGroupName = "pg";
    t.targetSubnetGroupName = "sub";
    t.targetDBInstanceClass = "dc2.large";
    t.securityGroup = "sg-1,sg-2";

    const std::string v = "&Version=2012-12-01";
    struct Case {
        AmazonOp op;
        ObjectRequestInfo request;
        std::string query;
    } cases[] = {
        {AMAZON_OP_DESCRIBE_DEVICE, base, "Action=DescribeClusters&ClusterIdentifier=rs-1" + v},
        {AMAZON_OP_LIST_DEVICES, base, "Action=DescribeClusters&ClusterIdentifier=rs-1" + v},
        {AMAZON_OP_FIND_DB_CLUSTER, base, "Action=DescribeClusters&ClusterIdentifier=rs-1" + v},
        // No description: no Name or Description, but the marker all the same.
        {AMAZON_OP_SNAP, base,
         "Action=CreateClusterSnapshot&ClusterIdentifier=rs-1&SnapshotIdentifier=snap-1"
         "&Tags.Tag.1.Key=_RQ_BACKUP_&Tags.Tag.1.Value=" +
             v},
        {AMAZON_OP_SNAP, tagged,
         "Action=CreateClusterSnapshot&ClusterIdentifier=rs-1&SnapshotIdentifier=snap-1"
         "&Tags.Tag.1.Key=Name&Tags.Tag.1.Value=SP_2_42_7&Tags.Tag.2.Key=Description"
         "&Tags.Tag.2.Value=Snapshot_created_by_Quorvanta_for_job_42&Tags.Tag.3.Key=_RQ_BACKUP_"
         "&Tags.Tag.3.Value=" +
             v},
        {AMAZON_OP_VERIFY_SNAP, base,
         "Action=DescribeClusterSnapshots&SnapshotIdentifier=snap-1" + v},
        {AMAZON_OP_LIST_SNAP_BY_NAME_TAG, base,
         "Action=DescribeClusterSnapshots&SnapshotIdentifier=snap-1" + v},
        {AMAZON_OP_DELETE_SNAP, base, "Action=DeleteClusterSnapshot&SnapshotIdentifier=snap-1" + v},
        {AMAZON_OP_DELETE_DB_CLUSTER, base,
         "Action=DeleteCluster&ClusterIdentifier=old-1&SkipFinalClusterSnapshot=true" + v},
        // The two switches are always sent, "false" when not set. The restore takes no tags:
        // the cluster is tagged once it exists.
        {AMAZON_OP_RESTORE, base,
         "Action=RestoreFromClusterSnapshot&AllowVersionUpgrade=false&ClusterIdentifier=rs-1"
         "&PubliclyAccessible=false&SnapshotIdentifier=snap-1" +
             v},
        // Both security groups travel as one id (the comma percent-encoded).
        {AMAZON_OP_MAP, restoreAll,
         "Action=RestoreFromClusterSnapshot&AllowVersionUpgrade=true&AvailabilityZone=us-east-1b"
         "&ClusterIdentifier=rs-1&ClusterParameterGroupName=pg&ClusterSubnetGroupName=sub"
         "&NodeType=dc2.large&PubliclyAccessible=true&SnapshotIdentifier=snap-1" +
             v + "&VpcSecurityGroupIds.VpcSecurityGroupId.1=sg-1%2Csg-2"},
        {AMAZON_OP_REVERT, base,
         "Action=RestoreFromClusterSnapshot&AllowVersionUpgrade=false&ClusterIdentifier=rs-1"
         "&PubliclyAccessible=false&SnapshotIdentifier=snap-1" +
             v},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.query);
        CNuError err = client.FormAmazonRESTURLRequest(c.request, c.op, AMAZON_OP_NONE);
        ASSERT_TRUE(err.Success()) << err.AsString();
        EXPECT_EQ(c.request.queryString, c.query);
        EXPECT_EQ(c.request.endpointURL, "https://redshift.us-east-1.amazonaws.com");
        ExpectSignableOrder(c.request.queryString);
    }
}

TEST_F(RedshiftClientTest, UserGivenTextsCannotBreakTheQuery) {
    ObjectRequestInfo r;
    r.targetId = "rs-1";
    r.transMeta.snapUUID = "snap-1";
    r.transMeta.nameTag = "a&Action=DeleteCluster";
    r.transMeta.description = "nightly job 7";
    ASSERT_TRUE(client.FormAmazonRESTURLRequest(r, AMAZON_OP_SNAP, AMAZON_OP_NONE).Success());
    EXPECT_NE(r.queryString.find("Tags.Tag.1.Value=a%26Action%3DDeleteCluster&"),
              std::string::npos);
    EXPECT_NE(r.queryString.find("Tags.Tag.2.Value=nightly%20job%207&"), std::string::npos);
    EXPECT_EQ(ParameterNames(r.queryString).size(), 10u);
}

TEST_F(RedshiftClientTest, RefusesUnknownRegionsAndOperations) {
    ObjectRequestInfo r;
    client.SetServiceRegion("us-iso-east-1");
    CNuError err = client.FormAmazonRESTURLRequest(r, AMAZON_OP_SNAP, AMAZON_OP_NONE);
    EXPECT_EQ(err.Code(), PARTIAL_SUCCESS_CODE);
    EXPECT_EQ(err.Message(), "Cannot find the service region : [us-iso-east-1]");
    EXPECT_TRUE(r.queryString.empty());

    client.SetServiceRegion("us-east-1");
    for (AmazonOp op : {AMAZON_OP_UNMAP, AMAZON_OP_ATTACH_VOLUME, AMAZON_OP_CREATE_DB_CLUSTER,
                        AMAZON_OP_DESCRIBE_SNAP}) {
        err = client.FormAmazonRESTURLRequest(r, op, AMAZON_OP_NONE);
        EXPECT_EQ(err.Message(), "Operation not supported for Amazon Redshift") << op;
        r.responseOK = 1;
        r.response = "<x/>";
        err = client.VerifyRESTResponse(r, op);
        EXPECT_EQ(err.Message(), "Operation not supported for Amazon Redshift") << op;
        EXPECT_EQ(r.responseOK, 0);
    }
}

struct CheckCase {
    AmazonOp op;
    std::string body;
    int state;
    int ok;
    std::string error;  // fragment of the error message; empty: success
    uint64_t size = 0;
};

TEST_F(RedshiftClientTest, JudgesEveryAnswer) {
    auto cluster = [](const std::string& status) {
        return Answer("DescribeClusters",
                      "<Clusters><Cluster><ClusterIdentifier>rs-1</ClusterIdentifier>"
                      "<ClusterStatus>" +
                          status + "</ClusterStatus></Cluster></Clusters>");
    };
    auto snapshot = [](const std::string& status, const std::string& size) {
        return Answer("DescribeClusterSnapshots",
                      "<Snapshots><Snapshot><SnapshotIdentifier>snap-1</SnapshotIdentifier>"
                      "<Status>" +
                          status + "</Status>" + size + "</Snapshot></Snapshots>");
    };
    auto mb = [](const std::string& v) {
        return "<TotalBackupSizeInMegaBytes>" + v + "</TotalBackupSizeInMegaBytes>";
    };
    const CheckCase cases[] = {
        {AMAZON_OP_LIST_DEVICES, cluster("available"), 1, 1, ""},
        {AMAZON_OP_FIND_DB_CLUSTER, cluster("Creating"), 2, 1, ""},
        {AMAZON_OP_DESCRIBE_DEVICE, cluster("deleting"), 0, 1, ""},
        {AMAZON_OP_LIST_DEVICES, ErrorAnswer("ClusterNotFound"), 0, 1, ""},
        // Transitional and unknown states are waited on; failed clusters will not recover.
        {AMAZON_OP_LIST_DEVICES, cluster("modifying"), 2, 1, ""},
        {AMAZON_OP_LIST_DEVICES, cluster("a-state-added-later"), 2, 1, ""},
        {AMAZON_OP_LIST_DEVICES, cluster("incompatible-restore"), 0, 1, ""},
        {AMAZON_OP_LIST_DEVICES, ErrorAnswer("AccessDenied", "not allowed"), 0, 0,
         "is present. Error [not allowed]"},
        {AMAZON_OP_SNAP,
         Answer("CreateClusterSnapshot",
                "<Snapshot><Status>creating</Status><AvailabilityZone>us-east-1c"
                "</AvailabilityZone></Snapshot>"),
         0, 1, ""},
        {AMAZON_OP_SNAP, ErrorAnswer("ClusterSnapshotAlreadyExists", "exists"), 0, 0,
         "Could not create snapshot for Amazon Redshift instance [rs-1] Error [exists]"},
        {AMAZON_OP_VERIFY_SNAP, snapshot("available", mb("2048.5")), 1, 1, "", 2147483648ull},
        {AMAZON_OP_VERIFY_SNAP, snapshot("final snapshot", mb("10")), 1, 1, "", 10485760ull},
        {AMAZON_OP_VERIFY_SNAP, snapshot("available", ""), 1, 1, "", 0},
        {AMAZON_OP_VERIFY_SNAP, snapshot("available", mb("n/a")), 1, 1, "", 0},
        {AMAZON_OP_VERIFY_SNAP, snapshot("available", mb("99999999999999999999999")), 1, 1, "", 0},
        {AMAZON_OP_LIST_SNAP_BY_NAME_TAG, snapshot("creating", ""), 2, 1, ""},
        {AMAZON_OP_VERIFY_SNAP, snapshot("FAILED", ""), 0, 1, ""},
        {AMAZON_OP_VERIFY_SNAP, snapshot("a-state-added-later", ""), 2, 1, ""},
        {AMAZON_OP_VERIFY_SNAP, ErrorAnswer("ClusterSnapshotNotFound"), 0, 1, ""},
        {AMAZON_OP_VERIFY_SNAP, ErrorAnswer("InvalidParameterValue", "bad"), 0, 0,
         "Could not find Amazon Redshift cluster snapshot [snap-1]. Error [bad]"},
        {AMAZON_OP_DELETE_SNAP,
         Answer("DeleteClusterSnapshot", "<Snapshot><Status>deleted</Status></Snapshot>"), 1, 1,
         ""},
        {AMAZON_OP_DELETE_SNAP,
         Answer("DeleteClusterSnapshot", "<Snapshot><Status>available</Status></Snapshot>"), 0, 0,
         "Could not delete Amazon Redshift cluster snapshot [snap-1]. Response : [<Delete"},
        {AMAZON_OP_DELETE_DB_CLUSTER,
         Answer("DeleteCluster", "<Cluster><ClusterStatus>deleting</ClusterStatus></Cluster>"), 0,
         1, ""},
        {AMAZON_OP_DELETE_DB_CLUSTER, ErrorAnswer("InvalidClusterState"), 0, 1, ""},
        {AMAZON_OP_DELETE_DB_CLUSTER, ErrorAnswer("ClusterNotFound", "gone"), 0, 0,
         "Could not delete Amazon Redshift cluster instance [rs-1][gone]"},
        {AMAZON_OP_RESTORE,
         Answer("RestoreFromClusterSnapshot",
                "<Cluster><ClusterStatus>creating</ClusterStatus></Cluster>"),
         0, 1, ""},
        {AMAZON_OP_MAP, ErrorAnswer("ClusterAlreadyExists", "dup"), 0, 0,
         "Could not create Amazon Redshift cluster [rs-1]. Error [<ErrorResponse"},
        {AMAZON_OP_VERIFY_SNAP, "", 0, 0, "Empty Response from AWS."},
        {AMAZON_OP_LIST_DEVICES, " <x/>", 0, 0, "Empty Response from AWS."},
        {AMAZON_OP_LIST_DEVICES, "Service Unavailable", 0, 0, "Error [Service Unavailable]"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.body);
        ObjectRequestInfo r;
        r.targetId = "rs-1";
        r.transMeta.snapUUID = "snap-1";
        r.resultState = 7;
        r.responseOK = 7;
        r.response = c.body;
        CNuError err = client.VerifyRESTResponse(r, c.op);
        EXPECT_EQ(r.resultState, c.state);
        EXPECT_EQ(r.responseOK, c.ok);
        if (c.error.empty()) {
            EXPECT_TRUE(err.Success()) << err.AsString();
        } else {
            EXPECT_TRUE(err.IsError());
            EXPECT_EQ(err.Code(), -1);
            EXPECT_NE(err.AsString().find(c.error), std::string::npos) << err.AsString();
        }
        EXPECT_EQ(r.transMeta.snapshotSize, c.size);
    }
}

TEST_F(RedshiftClientTest, SnapshotAnswerGivesZoneAndRegion) {
    ObjectRequestInfo r;
    r.response = Answer("CreateClusterSnapshot",
                        "<Snapshot><Status>creating</Status><AvailabilityZone>eu-west-2b"
                        "</AvailabilityZone></Snapshot>");
    ASSERT_TRUE(client.VerifyRESTResponse(r, AMAZON_OP_SNAP).Success());
    EXPECT_EQ(r.availabilityZone, "eu-west-2b");
    EXPECT_EQ(r.targetRegion, "eu-west-2");

    // No zone in a failed answer: nothing to cut, no crash.
    r.response = ErrorAnswer("Throttled");
    EXPECT_TRUE(client.VerifyRESTResponse(r, AMAZON_OP_SNAP).IsError());
    EXPECT_EQ(r.availabilityZone, "");
    EXPECT_EQ(r.targetRegion, "");
}

TEST_F(RedshiftClientTest, RunnerSignsForRedshiftAndLogsWithoutSecrets) {
    RecordingSnapInfo logger;
    client.SetLogger(&logger);
    http.QueueBody(Answer("DescribeClusterSnapshots",
                          "<Snapshots><Snapshot><Status>available</Status>"
                          "<TotalBackupSizeInMegaBytes>3</TotalBackupSizeInMegaBytes>"
                          "</Snapshot></Snapshots>"));
    ObjectRequestInfo r;
    r.transMeta.snapUUID = "snap-1";
    CNuError err = client.VerifyAmazonSnapShot(r);
    ASSERT_TRUE(err.Success()) << err.AsString();
    EXPECT_EQ(r.resultState, 1);
    EXPECT_EQ(r.transMeta.snapshotSize, 3u * 1048576u);
    ASSERT_EQ(http.Requests().size(), 1u);
    const HttpRequest& sent = http.Requests()[0];
    EXPECT_EQ(sent.url,
              "https://redshift.us-east-1.amazonaws.com/?Action=DescribeClusterSnapshots"
              "&SnapshotIdentifier=snap-1&Version=2012-12-01");
    EXPECT_NE(sent.Header("Authorization").find("/us-east-1/redshift/aws4_request"),
              std::string::npos);
    EXPECT_EQ(sent.Header("host"), "redshift.us-east-1.amazonaws.com");
    ASSERT_TRUE(logger.Logged("url=[https://redshift.us-east-1.amazonaws.com/?Action="));
    for (const auto& line : logger.logs) {
        if (line.text.find("url=[") == 0) {
            EXPECT_EQ(line.level, 0);
        }
    }
    EXPECT_EQ(logger.AllLogText().find(kSecretKey), std::string::npos);
}

TEST_F(RedshiftClientTest, RunnerFollowsTheRedshiftEndpointOverride) {
    setenv("AWS_ENDPOINT_URL_REDSHIFT", "http://127.0.0.1:4599/", 1);
    http.QueueBody(ErrorAnswer("ClusterNotFound"));
    ObjectRequestInfo r;
    r.targetId = "rs-1";
    CNuError err = client.ListAndVerifyAmazonDevices(r);
    unsetenv("AWS_ENDPOINT_URL_REDSHIFT");
    ASSERT_TRUE(err.Success()) << err.AsString();
    ASSERT_EQ(http.Requests().size(), 1u);
    EXPECT_EQ(http.Requests()[0].url.rfind("http://127.0.0.1:4599/?Action=DescribeClusters", 0),
              0u);
    EXPECT_EQ(http.Requests()[0].Header("host"), "127.0.0.1:4599");
    EXPECT_EQ(r.resultState, 0);
    EXPECT_EQ(r.responseOK, 1);
}

TEST_F(RedshiftClientTest, RunnerFailureBeforeTheAnswerLeavesNoStaleState) {
    client.SetServiceRegion("us-iso-east-1");
    ObjectRequestInfo r;
    r.transMeta.snapUUID = "snap-1";
    r.resultState = RESULT_STATE_IN_PROGRESS;  // as an earlier poll left it
    r.responseOK = 1;
    CNuError err = client.VerifyAmazonSnapShot(r);
    EXPECT_EQ(err.Code(), PARTIAL_SUCCESS_CODE);
    EXPECT_NE(err.AsString().find("Cannot find the service region : [us-iso-east-1]"),
              std::string::npos);
    EXPECT_TRUE(http.Requests().empty());
    EXPECT_EQ(r.resultState, 0);
    EXPECT_EQ(r.responseOK, 0);
}

TEST_F(RedshiftClientTest, WrappersSendTheirOperationOrNothing) {
    http.SetResponder([](const HttpRequest&) { return ScriptedTransport::Body("<x/>"); });
    ObjectRequestInfo r;
    r.targetId = "rs-1";
    r.transMeta.snapUUID = "snap-1";
    std::string name;
    client.PrepareAmazonDeviceSnapshot(r);
    client.IsAmazonDeviceMapped(r);
    client.MapAmazonDeviceSnapshot(r);
    client.CreateRDSDBCluster(r);
    client.UnMapAmazonDeviceSnapshot(r);
    client.ReconcileAmazonDeviceSnapshot(r);
    client.FindDBClusterName(r);
    client.DeleteRDSDBCluster(r);
    client.ListSnapshotForNameTag(r, name);
    EXPECT_EQ(Actions(),
              (std::vector<std::string>{
                  "DescribeClusters", "DescribeClusters", "RestoreFromClusterSnapshot",
                  "RestoreFromClusterSnapshot", "DeleteClusterSnapshot", "DescribeClusterSnapshots",
                  "DescribeClusters", "DeleteCluster", "DescribeClusterSnapshots"}));
    http.Clear();
    DeviceVolumeId volumes;
    EC2InstanceEBSVolumeMap instances;
    AmazonSnapMetaMap snaps;
    EXPECT_TRUE(client.AttachVolume(r).Success());
    EXPECT_TRUE(client.CreateTag(r, AMAZON_OP_SNAP).Success());
    EXPECT_TRUE(client.CreateImage(r, instances, volumes).Success());
    EXPECT_TRUE(client.ShareSnapshot(r).Success());
    EXPECT_TRUE(client.CreateConcurrentSnapshots(r, snaps).Success());
    EXPECT_TRUE(client.UnShareSnapshot(r).Success());
    EXPECT_TRUE(client.FetchInstanceDetails(r).Success());
    EXPECT_TRUE(http.Requests().empty());
}

TEST(RedshiftQueryProperty, AnyValueIsSentEncodedAndSignedAsBotocoreSignsIt) {
    ExpectEveryQueryLikeBotocore<AmazonAPIRedshift>("redshift");
}

}  // namespace
