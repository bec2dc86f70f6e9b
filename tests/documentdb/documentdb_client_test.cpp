// The DocumentDB client beyond what tests/cluster/cluster_client_test.cpp checks of both
// services: an unknown cluster state, and the runner's RDS endpoint, override and signing
// service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "documentdb/amazon_api_documentdb.h"
#include "tests/cluster/cluster_test_support.h"

using namespace AmazonEngineDefines;
using namespace cluster_test;

namespace {

class DocumentDBClientTest : public ClusterTest {
  protected:
    void SetUp() override {
        ClusterTest::SetUp();
        client.SetServiceRegion("us-east-1");
        client.SetAccessKey(kAccessKey);
        client.SetSecretAccessKey(kSecretKey);
    }
    AmazonAPIDocumentDB client;
};

TEST_F(DocumentDBClientTest, UnknownClusterStateIsLoggedAndWaitedOn) {
    RecordingSnapInfo logger;
    client.SetLogger(&logger);
    ObjectRequestInfo r;
    r.transMeta.dbClusterName = "doc-1";
    r.response = RdsAnswer("DescribeDBClusters",
                           "<DBClusters><DBCluster><Status>a-state-added-later</Status></DBCluster>"
                           "</DBClusters>");
    EXPECT_TRUE(client.VerifyRESTResponse(r, AMAZON_OP_FIND_DB_CLUSTER).Success());
    EXPECT_EQ(r.resultState, RESULT_STATE_IN_PROGRESS);
    ASSERT_EQ(logger.logs.size(), 1u);
    EXPECT_EQ(logger.logs[0].level, 1);
    EXPECT_EQ(
        logger.logs[0].text,
        "DocumentDB cluster [doc-1] is not in available state. Got status : [a-state-added-later]");
}

TEST_F(DocumentDBClientTest, RunnerUsesTheRdsEndpointSignatureAndOverride) {
    http.SetResponder([](const HttpRequest&) {
        return ScriptedTransport::Body(ErrorAnswer("DBClusterNotFoundFault"));
    });
    ObjectRequestInfo r;
    r.transMeta.dbClusterName = "doc-1";
    ASSERT_TRUE(client.PrepareAmazonDeviceSnapshot(r).Success());
    ASSERT_EQ(http.Requests().size(), 1u);
    EXPECT_EQ(http.Requests()[0].url,
              "https://rds.us-east-1.amazonaws.com/?Action=DescribeDBClusters"
              "&DBClusterIdentifier=doc-1&Version=2014-10-31");
    EXPECT_NE(http.Requests()[0].Header("Authorization").find("/us-east-1/rds/aws4_request"),
              std::string::npos);

    setenv("AWS_ENDPOINT_URL_RDS", "http://127.0.0.1:4598", 1);
    CNuError err = client.CheckDocumentDBInstance(r);
    unsetenv("AWS_ENDPOINT_URL_RDS");
    ASSERT_EQ(http.Requests().size(), 2u);
    EXPECT_EQ(http.Requests()[1].url.rfind("http://127.0.0.1:4598/?Action=DescribeDBInstances", 0),
              0u);
    EXPECT_EQ(http.Requests()[1].Header("host"), "127.0.0.1:4598");
    EXPECT_TRUE(err.IsError());  // an instance answer that is neither available nor creating
}

TEST_F(DocumentDBClientTest, WrappersSendTheirOperationOrNothing) {
    http.SetResponder([](const HttpRequest&) { return ScriptedTransport::Body("<x/>"); });
    ObjectRequestInfo r;
    std::string name;
    client.SnapAmazonDevice(r);
    client.MapAmazonDeviceSnapshot(r);
    client.IsAmazonDevice(r);
    client.ReconcileAmazonDeviceSnapshot(r);
    client.UnMapAmazonDeviceSnapshot(r);
    client.CreateDocumentDBCluster(r);
    client.CheckDocumentDBInstance(r);
    EXPECT_EQ(Actions(), (std::vector<std::string>{
                             "CreateDBClusterSnapshot", "CreateDBInstance", "DescribeDBClusters",
                             "DescribeDBClusterSnapshots", "DeleteDBClusterSnapshot",
                             "RestoreDBClusterFromSnapshot", "DescribeDBInstances"}));
    http.Clear();
    EXPECT_TRUE(client.RevertAmazonDeviceSnapshot(r).Success());
    EXPECT_TRUE(client.FindDBClusterName(r).Success());
    EXPECT_TRUE(client.CreateRDSDBCluster(r).Success());
    EXPECT_TRUE(client.DeleteRDSDBCluster(r).Success());
    EXPECT_TRUE(client.ListSnapshotForNameTag(r, name).Success());
    EXPECT_TRUE(client.CreateRemoteSnap(r).Success());
    EXPECT_TRUE(http.Requests().empty());
}

}  // namespace
