// The DocumentDB client: RDS query strings byte for byte, the judging of every answer, and
// the runner's RDS endpoint, override and signing service.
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

TEST_F(DocumentDBClientTest, EndpointTableHoldsTheRdsHosts) {
    const auto& table = client.GetServiceRegionURLMap();
    EXPECT_EQ(table.size(), 38u);
    EXPECT_EQ(table.at("eu-central-1"), "https://rds.eu-central-1.amazonaws.com");
    EXPECT_EQ(table.at("cn-north-1"), "https://rds.cn-north-1.amazonaws.com.cn");
    EXPECT_EQ(table.at("me-central-1"), "https://rds.me-central-1.amazonaws.com");
    EXPECT_EQ(table.count("us-iso-east-1"), 0u);
    EXPECT_EQ(client.GetServiceType(), AMAZON_SERVICE_DOCUMENTDB);
}

TEST_F(DocumentDBClientTest, BuildsEveryRequestInSignableOrder) {
    ObjectRequestInfo base;
    base.transMeta.dbClusterName = "doc-1";
    base.transMeta.snapUUID = "snap-1";
    base.transMeta.targetInstance = "doc-1-1";
    ObjectRequestInfo tagged = base;
    tagged.transMeta.nameTag = "SP_2_42_7";
    tagged.transMeta.description = "d";
    ObjectRequestInfo restore = base;
    restore.transMeta.targetSubnetGroupName = "sub";
    restore.transMeta.securityGroup = "sg-1,sg-2";
    restore.transMeta.targetEngine = "docdb";
    restore.transMeta.targetDBInstanceClass = "db.r5.large";

    const std::string v = "&Version=2014-10-31";
    struct Case {
        AmazonOp op;
        ObjectRequestInfo request;
        std::string query;
    } cases[] = {
        {AMAZON_OP_SNAP, base,
         "Action=CreateDBClusterSnapshot&DBClusterIdentifier=doc-1"
         "&DBClusterSnapshotIdentifier=snap-1&Tags.Tag.1.Key=_RQ_BACKUP_&Tags.Tag.1.Value=" +
             v},
        {AMAZON_OP_SNAP, tagged,
         "Action=CreateDBClusterSnapshot&DBClusterIdentifier=doc-1"
         "&DBClusterSnapshotIdentifier=snap-1&Tags.Tag.1.Key=Name&Tags.Tag.1.Value=SP_2_42_7"
         "&Tags.Tag.2.Key=Description&Tags.Tag.2.Value=d&Tags.Tag.3.Key=_RQ_BACKUP_"
         "&Tags.Tag.3.Value=" +
             v},
        {AMAZON_OP_VERIFY_SNAP, base,
         "Action=DescribeDBClusterSnapshots&DBClusterSnapshotIdentifier=snap-1" + v},
        {AMAZON_OP_DESCRIBE_SNAP, base,
         "Action=DescribeDBClusterSnapshots&DBClusterSnapshotIdentifier=snap-1" + v},
        {AMAZON_OP_DELETE_SNAP, base,
         "Action=DeleteDBClusterSnapshot&DBClusterSnapshotIdentifier=snap-1" + v},
        {AMAZON_OP_FIND_DB_CLUSTER, base,
         "Action=DescribeDBClusters&DBClusterIdentifier=doc-1" + v},
        {AMAZON_OP_DELETE_DB_CLUSTER, base,
         "Action=DeleteDBCluster&DBClusterIdentifier=doc-1&SkipFinalSnapshot=true" + v},
        // Every parameter of an instance is sent, even when empty.
        {AMAZON_OP_RESTORE, base,
         "Action=CreateDBInstance&DBClusterIdentifier=doc-1&DBInstanceClass="
         "&DBInstanceIdentifier=doc-1-1&Engine=" +
             v},
        {AMAZON_OP_MAP, restore,
         "Action=CreateDBInstance&DBClusterIdentifier=doc-1&DBInstanceClass=db.r5.large"
         "&DBInstanceIdentifier=doc-1-1&Engine=docdb" +
             v},
        {AMAZON_OP_LIST_DEVICES, base,
         "Action=DescribeDBInstances&DBInstanceIdentifier=doc-1-1" + v},
        {AMAZON_OP_UNMAP, base, "Action=DeleteDBInstance&DBInstanceIdentifier=doc-1-1" + v},
        {AMAZON_OP_CREATE_DB_CLUSTER, base,
         "Action=RestoreDBClusterFromSnapshot&DBClusterIdentifier=doc-1&Engine="
         "&SnapshotIdentifier=snap-1&Tags.Tag.1.Key=_RQ_BACKUP_&Tags.Tag.1.Value=" +
             v},
        {AMAZON_OP_CREATE_DB_CLUSTER, restore,
         "Action=RestoreDBClusterFromSnapshot&DBClusterIdentifier=doc-1&DBSubnetGroupName=sub"
         "&Engine=docdb&SnapshotIdentifier=snap-1&Tags.Tag.1.Key=_RQ_BACKUP_&Tags.Tag.1.Value=" +
             v + "&VpcSecurityGroupIds.VpcSecurityGroupId.1=sg-1%2Csg-2"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.query);
        CNuError err = client.FormAmazonRESTURLRequest(c.request, c.op, AMAZON_OP_NONE);
        ASSERT_TRUE(err.Success()) << err.AsString();
        EXPECT_EQ(c.request.queryString, c.query);
        EXPECT_EQ(c.request.endpointURL, "https://rds.us-east-1.amazonaws.com");
        ExpectSignableOrder(c.request.queryString);
    }
}

TEST_F(DocumentDBClientTest, RefusesWhatRedshiftAccepts) {
    ObjectRequestInfo r;
    for (AmazonOp op : {AMAZON_OP_DESCRIBE_DEVICE, AMAZON_OP_ATTACH_VOLUME, AMAZON_OP_DESCRIBE_SHARES}) {
        CNuError err = client.FormAmazonRESTURLRequest(r, op, AMAZON_OP_NONE);
        EXPECT_EQ(err.Message(), "Operation not supported for Amazon DocumentDB") << op;
        r.response = "<x/>";
        r.responseOK = 1;
        err = client.VerifyRESTResponse(r, op);
        EXPECT_EQ(err.Message(), "Operation not supported for Amazon DocumentDB") << op;
        EXPECT_EQ(r.responseOK, 0);
    }
    client.SetServiceRegion("us-iso-east-1");
    CNuError err = client.FormAmazonRESTURLRequest(r, AMAZON_OP_SNAP, AMAZON_OP_NONE);
    EXPECT_EQ(err.Code(), PARTIAL_SUCCESS_CODE);
    EXPECT_EQ(err.Message(), "Cannot find the service region : [us-iso-east-1]");
}

TEST_F(DocumentDBClientTest, JudgesEveryAnswer) {
    auto snapshot = [](const std::string& status, const std::string& storage) {
        return RdsAnswer("DescribeDBClusterSnapshots",
                         "<DBClusterSnapshots><DBClusterSnapshot><Status>" + status + "</Status>" +
                             storage + "</DBClusterSnapshot></DBClusterSnapshots>");
    };
    auto cluster = [](const std::string& status) {
        return RdsAnswer("DescribeDBClusters", "<DBClusters><DBCluster><Status>" + status +
                                                   "</Status></DBCluster>"
                                                   "</DBClusters>");
    };
    auto instance = [](const std::string& action, const std::string& status) {
        return RdsAnswer(
            action, "<DBInstance><DBInstanceStatus>" + status + "</DBInstanceStatus></DBInstance>");
    };
    auto instances = [](const std::string& status) {
        return RdsAnswer("DescribeDBInstances",
                         "<DBInstances><DBInstance><DBInstanceStatus>" + status +
                             "</DBInstanceStatus></DBInstance></DBInstances>");
    };
    struct Case {
        AmazonOp op;
        std::string body;
        int state;
        int ok;
        std::string error;
        uint64_t size = 0;
    } cases[] = {
        {AMAZON_OP_SNAP,
         RdsAnswer("CreateDBClusterSnapshot",
                   "<DBClusterSnapshot><Status>creating</Status></DBClusterSnapshot>"),
         0, 1, ""},
        {AMAZON_OP_SNAP, ErrorAnswer("DBClusterNotFoundFault", "no cluster"), 0, 0,
         "Could not create snap for Amazon DocumentDB cluster [doc-1] Error [no cluster]"},
        {AMAZON_OP_VERIFY_SNAP, snapshot("available", "<AllocatedStorage>10</AllocatedStorage>"), 1,
         1, "", 10737418240ull},
        {AMAZON_OP_VERIFY_SNAP, snapshot("available", "<AllocatedStorage>x</AllocatedStorage>"), 1,
         1, "", 0},
        {AMAZON_OP_VERIFY_SNAP, snapshot("available", ""), 1, 1, "", 0},
        {AMAZON_OP_VERIFY_SNAP, snapshot("pending", ""), 2, 1, ""},
        {AMAZON_OP_VERIFY_SNAP, snapshot("Copying", ""), 2, 1, ""},
        {AMAZON_OP_VERIFY_SNAP, snapshot("creating", ""), 2, 1, ""},
        {AMAZON_OP_VERIFY_SNAP, ErrorAnswer("DBClusterSnapshotNotFoundFault"), 0, 1, ""},
        // A refused describe says nothing about the snapshot: not "gone".
        {AMAZON_OP_VERIFY_SNAP, ErrorAnswer("InvalidParameterValue"), 0, 0,
         "Could not find Amazon Document DB cluster snapshot [snap-1]. Error [m]"},
        {AMAZON_OP_VERIFY_SNAP, snapshot("failed", ""), 0, 1, ""},
        {AMAZON_OP_VERIFY_SNAP, snapshot("a-state-added-later", ""), 2, 1, ""},
        {AMAZON_OP_FIND_DB_CLUSTER, cluster("available"), 1, 1, ""},
        {AMAZON_OP_FIND_DB_CLUSTER, cluster("migrating"), 2, 1, ""},
        // An existing cluster in a transitional (or unknown) state is waited on, not gone.
        {AMAZON_OP_FIND_DB_CLUSTER, cluster("backing-up"), 2, 1, ""},
        {AMAZON_OP_FIND_DB_CLUSTER, cluster("maintenance"), 2, 1, ""},
        {AMAZON_OP_FIND_DB_CLUSTER, cluster("a-state-added-later"), 2, 1, ""},
        {AMAZON_OP_FIND_DB_CLUSTER, cluster("inaccessible-encryption-credentials"), 0, 1, ""},
        {AMAZON_OP_FIND_DB_CLUSTER, ErrorAnswer("DBClusterNotFoundFault"), 0, 1, ""},
        {AMAZON_OP_FIND_DB_CLUSTER, ErrorAnswer("AccessDenied", "no"), 0, 0,
         "Amazon DocumentDB cluster [doc-1] not found. Error [no]"},
        // The deletion answer shows the snapshot as it was: only "available" is a success.
        {AMAZON_OP_DELETE_SNAP,
         RdsAnswer("DeleteDBClusterSnapshot",
                   "<DBClusterSnapshot><Status>available</Status></DBClusterSnapshot>"),
         1, 1, ""},
        {AMAZON_OP_DELETE_SNAP,
         RdsAnswer("DeleteDBClusterSnapshot",
                   "<DBClusterSnapshot><Status>deleted</Status></DBClusterSnapshot>"),
         0, 0, "Could not delete Amazon DocumentDB cluster snapshot [snap-1]. Response : [<"},
        {AMAZON_OP_RESTORE, instance("CreateDBInstance", "creating"), 0, 1, ""},
        {AMAZON_OP_MAP, ErrorAnswer("DBInstanceAlreadyExists", "dup"), 0, 0,
         "Could not create Amazon DocumentDB cluster instance [doc-1-1][dup]"},
        {AMAZON_OP_LIST_DEVICES, instances("available"), 1, 1, ""},
        {AMAZON_OP_LIST_DEVICES, instances("creating"), 2, 1, ""},
        {AMAZON_OP_LIST_DEVICES, instances("failed"), 0, 1, ""},
        {AMAZON_OP_LIST_DEVICES, instances("configuring-log-exports"), 2, 1, ""},
        {AMAZON_OP_LIST_DEVICES, instances("a-state-added-later"), 2, 1, ""},
        {AMAZON_OP_UNMAP, instance("DeleteDBInstance", "deleting"), 0, 1, ""},
        {AMAZON_OP_UNMAP, ErrorAnswer("X", "y"), 0, 0,
         "Could not delete Amazon DocumentDB cluster instance [doc-1-1][y]"},
        {AMAZON_OP_DELETE_DB_CLUSTER,
         RdsAnswer("DeleteDBCluster", "<DBCluster><Status>available</Status></DBCluster>"), 0, 1,
         ""},
        {AMAZON_OP_DELETE_DB_CLUSTER, ErrorAnswer("X", "z"), 0, 0,
         "Could not delete Amazon DocumentDB cluster instance [doc-1][z]"},
        {AMAZON_OP_CREATE_DB_CLUSTER,
         RdsAnswer("RestoreDBClusterFromSnapshot",
                   "<DBCluster><Status>creating</Status></DBCluster>"),
         0, 1, ""},
        {AMAZON_OP_CREATE_DB_CLUSTER, ErrorAnswer("DBClusterAlreadyExistsFault", "dup"), 0, 0,
         "Could not create Amazon DocumentDB cluster [doc-1]. Error [<ErrorResponse"},
        {AMAZON_OP_FIND_DB_CLUSTER, "", 0, 0, "Empty Response from AWS."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ObjectRequestInfo r;
        r.transMeta.dbClusterName = "doc-1";
        r.transMeta.targetInstance = "doc-1-1";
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
            EXPECT_EQ(err.Code(), -1);
            EXPECT_NE(err.AsString().find(c.error), std::string::npos) << err.AsString();
        }
        EXPECT_EQ(r.transMeta.snapshotSize, c.size);
    }
}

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

TEST(DocumentDBQueryProperty, AnyValueIsSentEncodedAndSignedAsBotocoreSignsIt) {
    ExpectEveryQueryLikeBotocore<AmazonAPIDocumentDB>("rds");
}

}  // namespace
