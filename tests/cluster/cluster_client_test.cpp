// The Redshift and DocumentDB clients, one table client over both services: the regional
// endpoints, every query byte for byte, the refusals and the judging of every answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "documentdb/amazon_api_documentdb.h"
#include "redshift/amazon_api_redshift.h"
#include "tests/cluster/cluster_test_support.h"

using namespace AmazonEngineDefines;
using namespace cluster_test;

namespace {

// One expected request: the operation handed to FormAmazonRESTURLRequest, the request info it
// reads and fills, and the exact query string it must leave in request.queryString, compared byte
// for byte.
struct BuildCase {
    AmazonOp op;
    ObjectRequestInfo request;
    std::string query;
};

// One expected verdict: body is set as the response and judged for op by VerifyRESTResponse.
// resultState must then equal state and responseOK must equal ok. A non-empty error must appear in
// the error text, and size is the expected transMeta.snapshotSize.
struct JudgeCase {
    AmazonOp op;
    std::string body;
    // In the tables below, 1 marks a resource that is ready and 2 one still changing that is
    // waited on. 0 covers the rest: gone or failed resources, and create or delete answers.
    int state;
    // 1 when the answer is accepted, which includes a NotFound code. 0 when it is judged an error.
    int ok;
    std::string error;  // fragment of the error message; empty: success
    // In bytes. It defaults to zero, so cases whose answer carries no size need not give it.
    uint64_t size = 0;
};

// Redshift's parameters for the typed suite: client type, signing name, service type and us-east-1
// endpoint. It also supplies the region, refusal, request and answer tables that each TYPED_TEST
// loops over.
struct Redshift {
    using Client = AmazonAPIRedshift;
    // The service name the query is signed under; it is handed to ExpectEveryQueryLikeBotocore.
    static constexpr const char* kSigningName = "redshift";
    // Must appear in the "Operation not supported for" message that refused operations return.
    static constexpr const char* kName = "Amazon Redshift";
    static constexpr int kServiceType = AMAZON_SERVICE_REDSHIFT;
    // Every BuildCase must resolve to this host, because the fixture sets the region to us-east-1.
    static constexpr const char* kEndpoint = "https://redshift.us-east-1.amazonaws.com";
    // Sample region-to-host pairs checked against the client's table, including a China host
    // ending in .com.cn and a GovCloud region.
    static std::vector<std::pair<std::string, std::string>> Hosts() {
        return {{"us-east-1", "https://redshift.us-east-1.amazonaws.com"},
                {"cn-northwest-1", "https://redshift.cn-northwest-1.amazonaws.com.cn"},
                {"me-south-1", "https://redshift.me-south-1.amazonaws.com"},
                {"af-south-1", "https://redshift.af-south-1.amazonaws.com"},
                {"il-central-1", "https://redshift.il-central-1.amazonaws.com"},
                {"us-gov-east-1", "https://redshift.us-gov-east-1.amazonaws.com"}};
    }
    // Each of these must be refused both when its request is built and when its answer is judged.
    static std::vector<AmazonOp> Unsupported() {
        return {AMAZON_OP_UNMAP, AMAZON_OP_ATTACH_VOLUME, AMAZON_OP_CREATE_DB_CLUSTER,
                AMAZON_OP_DESCRIBE_SNAP};
    }
    static std::vector<BuildCase> BuildCases() {
        // targetId is the cluster identifier and snapUUID the snapshot identifier. dbClusterName
        // is read only by the cluster delete, which is why that query names "old-1" and not
        // "rs-1".
        ObjectRequestInfo base;
        base.targetId = "rs-1";
        base.transMeta.snapUUID = "snap-1";
        base.transMeta.dbClusterName = "old-1";

        // A name tag and a description make the snapshot create send Name and Description tags,
        // numbered 1 and 2, ahead of the marker tag, which moves to 3.
        ObjectRequestInfo tagged = base;
        tagged.transMeta.nameTag = "SP_2_42_7";
        tagged.transMeta.description = "Snapshot_created_by_Quorvanta_for_job_42";

        // Fills every optional restore field so that the MAP query shows each one.
        ObjectRequestInfo restoreAll = base;
        AmazonSnapTransMetaInfo& t = restoreAll.transMeta;
        // Gives AllowVersionUpgrade=true; left at zero in base, it is sent as false.
        t.autoMinorVersionUpgrade = 1;
        // Expected as PubliclyAccessible=true, so any nonzero value counts as set, not only 1.
        t.publicAccess = 5;
        t.targetAvailibilityZone = "us-east-1b";
        t.targetParameterGroupName = "pg";
        t.targetSubnetGroupName = "sub";
        t.targetDBInstanceClass = "dc2.large";
        t.securityGroup = "sg-1,sg-2";

        // Every expected query is sorted by parameter name. That is why Version comes after the
        // Tags and before VpcSecurityGroupIds.
        const std::string v = "&Version=2012-12-01";
        // DESCRIBE_DEVICE, LIST_DEVICES and FIND_DB_CLUSTER share one query. LIST_SNAP_BY_NAME_TAG
        // is built like VERIFY_SNAP, by snapshot identifier and not by tag. REVERT is built like
        // RESTORE.
        return {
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
    }
    // Redshift answers. cluster and snapshot wrap a status in a describe answer built by Answer,
    // and mb forms the size element.
    static std::vector<JudgeCase> JudgeCases() {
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
        // The size is given in megabytes, and the cases expect its whole part times 1048576. So
        // 2048.5 gives 2048 × 1048576 = 2147483648 and 10 gives 10485760. A missing, non-numeric
        // or overflowing value leaves the size at 0.
        auto mb = [](const std::string& v) {
            return "<TotalBackupSizeInMegaBytes>" + v + "</TotalBackupSizeInMegaBytes>";
        };
        // "deleting" counts as gone, while "final snapshot" counts as available. ClusterNotFound,
        // ClusterSnapshotNotFound and InvalidClusterState on delete are accepted with ok 1, but
        // other error codes give ok 0. A snapshot delete succeeds only on "deleted". An empty body
        // or one holding just " <x/>" is an empty response, and plain text is quoted back in the
        // error.
        return {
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
    }
};

// DocumentDB's parameters: it signs as "rds" and is sent to the rds host.
struct DocumentDB {
    using Client = AmazonAPIDocumentDB;
    static constexpr const char* kSigningName = "rds";
    static constexpr const char* kName = "Amazon DocumentDB";
    static constexpr int kServiceType = AMAZON_SERVICE_DOCUMENTDB;
    // Every BuildCase must resolve here, because the fixture's region is us-east-1.
    static constexpr const char* kEndpoint = "https://rds.us-east-1.amazonaws.com";
    // Sample region-to-host pairs, including a China host ending in .com.cn.
    static std::vector<std::pair<std::string, std::string>> Hosts() {
        return {{"eu-central-1", "https://rds.eu-central-1.amazonaws.com"},
                {"cn-north-1", "https://rds.cn-north-1.amazonaws.com.cn"},
                {"me-central-1", "https://rds.me-central-1.amazonaws.com"}};
    }
    // What Redshift accepts.
    static std::vector<AmazonOp> Unsupported() {
        // Each must be refused by both FormAmazonRESTURLRequest and VerifyRESTResponse, which
        // resets responseOK to 0.
        return {AMAZON_OP_DESCRIBE_DEVICE, AMAZON_OP_ATTACH_VOLUME, AMAZON_OP_DESCRIBE_SHARES};
    }
    static std::vector<BuildCase> BuildCases() {
        // dbClusterName names the cluster, targetInstance the instance and snapUUID the snapshot.
        // targetId is left empty, and no query below reads it.
        ObjectRequestInfo base;
        base.transMeta.dbClusterName = "doc-1";
        base.transMeta.snapUUID = "snap-1";
        base.transMeta.targetInstance = "doc-1-1";
        ObjectRequestInfo tagged = base;
        tagged.transMeta.nameTag = "SP_2_42_7";
        tagged.transMeta.description = "d";
        // The subnet group and security groups show only in CREATE_DB_CLUSTER's query. The
        // instance create for MAP takes just the class and engine from this request.
        ObjectRequestInfo restore = base;
        restore.transMeta.targetSubnetGroupName = "sub";
        restore.transMeta.securityGroup = "sg-1,sg-2";
        restore.transMeta.targetEngine = "docdb";
        restore.transMeta.targetDBInstanceClass = "db.r5.large";

        // The RDS API version, sorted into place after the Tags like Redshift's.
        const std::string v = "&Version=2014-10-31";
        // RESTORE and MAP both send CreateDBInstance, LIST_DEVICES describes the instance and
        // UNMAP deletes it. CREATE_DB_CLUSTER restores the cluster from the snapshot and always
        // sends Engine, even when it is empty.
        return {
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
            // Every parameter of an instance is sent, even when empty; the instance is marked.
            {AMAZON_OP_RESTORE, base,
             "Action=CreateDBInstance&DBClusterIdentifier=doc-1&DBInstanceClass="
             "&DBInstanceIdentifier=doc-1-1&Engine=&Tags.Tag.1.Key=_RQ_BACKUP_&Tags.Tag.1.Value=" +
                 v},
            {AMAZON_OP_MAP, restore,
             "Action=CreateDBInstance&DBClusterIdentifier=doc-1&DBInstanceClass=db.r5.large"
             "&DBInstanceIdentifier=doc-1-1&Engine=docdb&Tags.Tag.1.Key=_RQ_BACKUP_"
             "&Tags.Tag.1.Value=" +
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
    }
    // DocumentDB answers, wrapped by RdsAnswer. Refusals reuse ErrorAnswer, as Redshift's do.
    static std::vector<JudgeCase> JudgeCases() {
        // storage is the AllocatedStorage element, read in gigabytes: 10 gives 10 × 1073741824 =
        // 10737418240. A non-numeric or missing value gives 0.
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
        // "pending", "Copying", "creating" and unknown snapshot states are waited on, and "failed"
        // is not. A snapshot delete succeeds only when the answer shows "available". A cluster
        // delete whose answer shows "available" is still accepted with state 0. NotFound faults
        // give state 0 with ok 1.
        return {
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
    }
};

// Each service struct gets a fresh client of its own type per test, set to us-east-1 with the test
// keys. A test that changes the region changes only that instance.
template <class Service>
class ClusterClientTest : public ClusterTest {
  protected:
    void SetUp() override {
        ClusterTest::SetUp();
        // us-east-1 makes every built request resolve to the service's kEndpoint.
        client.SetServiceRegion("us-east-1");
        client.SetAccessKey(kAccessKey);
        client.SetSecretAccessKey(kSecretKey);
    }
    // The client type is chosen by the service struct; it is built with the fixture before SetUp
    // configures it.
    typename Service::Client client;
};

using Services = ::testing::Types<Redshift, DocumentDB>;
// Every TYPED_TEST below runs once for Redshift and once for DocumentDB.
TYPED_TEST_SUITE(ClusterClientTest, Services);

TYPED_TEST(ClusterClientTest, EndpointTableHoldsTheRealHostsOfItsRegions) {
    const auto& table = this->client.GetServiceRegionURLMap();
    // Both services hold 38 regions.
    EXPECT_EQ(table.size(), 38u);
    // table.at throws for a region that is absent, which fails the test rather than comparing
    // against an empty host.
    for (const auto& [region, host] : TypeParam::Hosts()) EXPECT_EQ(table.at(region), host);
    // The refusal test relies on this region being absent.
    EXPECT_EQ(table.count("us-iso-east-1"), 0u);
    EXPECT_EQ(this->client.GetServiceType(), TypeParam::kServiceType);
}

TYPED_TEST(ClusterClientTest, BuildsEveryRequestInSignableOrder) {
    for (BuildCase& c : TypeParam::BuildCases()) {
        SCOPED_TRACE(c.query);
        // AMAZON_OP_NONE is passed as the third argument for every case.
        CNuError err = this->client.FormAmazonRESTURLRequest(c.request, c.op, AMAZON_OP_NONE);
        // ASSERT stops the loop at the first case that fails to build, so a broken request is not
        // compared.
        ASSERT_TRUE(err.Success()) << err.AsString();
        EXPECT_EQ(c.request.queryString, c.query);
        EXPECT_EQ(c.request.endpointURL, TypeParam::kEndpoint);
        // The order of the query's parameters is checked on top of the exact match.
        ExpectSignableOrder(c.request.queryString);
    }
}

TYPED_TEST(ClusterClientTest, RefusesUnknownRegionsAndOperations) {
    // The text every refused operation must return, for example "Operation not supported for
    // Amazon Redshift".
    const std::string notSupported = std::string("Operation not supported for ") + TypeParam::kName;
    ObjectRequestInfo r;
    this->client.SetServiceRegion("us-iso-east-1");
    CNuError err = this->client.FormAmazonRESTURLRequest(r, AMAZON_OP_SNAP, AMAZON_OP_NONE);
    // An unknown region is reported with PARTIAL_SUCCESS_CODE, not as a plain error, and no query
    // is written.
    EXPECT_EQ(err.Code(), PARTIAL_SUCCESS_CODE);
    EXPECT_EQ(err.Message(), "Cannot find the service region : [us-iso-east-1]");
    EXPECT_TRUE(r.queryString.empty());

    // The valid region is restored, so that only the operation can cause each refusal that
    // follows.
    this->client.SetServiceRegion("us-east-1");
    for (AmazonOp op : TypeParam::Unsupported()) {
        err = this->client.FormAmazonRESTURLRequest(r, op, AMAZON_OP_NONE);
        EXPECT_EQ(err.Message(), notSupported) << op;
        // responseOK is set to 1 with a non-empty body, so the judge must actively clear it to 0
        // on refusal.
        r.responseOK = 1;
        r.response = "<x/>";
        err = this->client.VerifyRESTResponse(r, op);
        EXPECT_EQ(err.Message(), notSupported) << op;
        EXPECT_EQ(r.responseOK, 0);
    }
}

// Each JudgeCase is judged on a fresh request.
TYPED_TEST(ClusterClientTest, JudgesEveryAnswer) {
    for (const JudgeCase& c : TypeParam::JudgeCases()) {
        SCOPED_TRACE(c.body);
        ObjectRequestInfo r;
        // Identifiers are set for both services, so each message's bracketed name matches: rs-1
        // for Redshift, doc-1 and doc-1-1 for DocumentDB, and snap-1 for both.
        r.targetId = "rs-1";
        r.transMeta.dbClusterName = "doc-1";
        r.transMeta.targetInstance = "doc-1-1";
        r.transMeta.snapUUID = "snap-1";
        // resultState and responseOK start at 7, so every case proves that the judge writes both.
        r.resultState = 7;
        r.responseOK = 7;
        r.response = c.body;
        CNuError err = this->client.VerifyRESTResponse(r, c.op);
        EXPECT_EQ(r.resultState, c.state);
        EXPECT_EQ(r.responseOK, c.ok);
        if (c.error.empty()) {
            EXPECT_TRUE(err.Success()) << err.AsString();
        } else {
            EXPECT_TRUE(err.IsError());
            // Every judged error carries code -1, unlike the region refusal's
            // PARTIAL_SUCCESS_CODE.
            EXPECT_EQ(err.Code(), -1);
            // Only a substring is matched, so the expected text may be a fragment such as
            // "Response : [<Delete".
            EXPECT_NE(err.AsString().find(c.error), std::string::npos) << err.AsString();
        }
        // Checked for every case, so answers without a size must leave snapshotSize at 0.
        EXPECT_EQ(r.transMeta.snapshotSize, c.size);
    }
}

TYPED_TEST(ClusterClientTest, AnyValueIsSentEncodedAndSignedAsBotocoreSignsIt) {
    // Runs the shared query-encoding and signing check for this client type under the service's
    // signing name.
    ExpectEveryQueryLikeBotocore<typename TypeParam::Client>(TypeParam::kSigningName);
}

}  // namespace
