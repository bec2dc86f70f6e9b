// The Redshift client beyond what tests/cluster/cluster_client_test.cpp checks of both
// services: user texts in queries, the snapshot's zone, and the one-request runner (endpoint
// overrides, signing service, log lines, state on failure).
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

}  // namespace
