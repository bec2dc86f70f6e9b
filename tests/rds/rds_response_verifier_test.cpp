// Judging RDS answers, on bodies shaped like the ones AWS sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rds/amazon_api_rds.h"

using namespace AmazonEngineDefines;

namespace {

// Namespace attribute spliced into every root tag so the verifier sees namespaced roots; its
// leading space lets it follow the element name directly.
const char* kNs = " xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\"";

// <Action>Response/<Action>Result/<inner>, the way RDS answers.
std::string Answer(const std::string& action, const std::string& inner) {
    // Example: Answer("DeleteDBInstance", "<X/>") gives "<DeleteDBInstanceResponse
    // xmlns=...><DeleteDBInstanceResult><X/></DeleteDBInstanceResult><ResponseMetadata>...</DeleteDBInstanceResponse>",
    // so a body always starts with "<" plus the action name, which is why several expected
    // messages end in a fragment such as "[<DeleteDBSnapshotResponse".
    return "<" + action + "Response" + kNs + "><" + action + "Result>" + inner + "</" + action +
           "Result><ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata></" + action +
           "Response>";
}

// Error body whose Code steers the not-found and already-deleting rows, and whose Message is what
// most expected error texts quote between brackets.
std::string ErrorAnswer(const std::string& code, const std::string& message) {
    return std::string("<ErrorResponse") + kNs + "><Error><Type>Sender</Type><Code>" + code +
           "</Code><Message>" + message +
           "</Message></Error><RequestId>r-2</RequestId></ErrorResponse>";
}

// One DBInstance, db1, carrying a DBInstanceStatus and a DBInstanceClass (db.t3.micro unless
// given), so a row can vary just the status or the class.
std::string Instances(const std::string& status, const std::string& cls = "db.t3.micro") {
    return Answer("DescribeDBInstances",
                  "<DBInstances><DBInstance><DBInstanceIdentifier>db1</DBInstanceIdentifier>"
                  "<DBInstanceClass>" +
                      cls + "</DBInstanceClass><DBInstanceStatus>" + status +
                      "</DBInstanceStatus></DBInstance></DBInstances>");
}

// One DBCluster, c1, whose state sits in a plain Status element rather than DBInstanceStatus; the
// rows that use it pass instanceType 1.
std::string Clusters(const std::string& status) {
    return Answer("DescribeDBClusters",
                  "<DBClusters><DBCluster><DBClusterIdentifier>c1</DBClusterIdentifier><Status>" +
                      status + "</Status></DBCluster></DBClusters>");
}

// A bare snapshot element with Status first and any extra fields after it; it is not wrapped in
// Answer, so it can go straight into a Result or into a DBSnapshots list.
std::string Snapshot(const std::string& element, const std::string& status,
                     const std::string& extra = "") {
    return "<" + element + "><Status>" + status + "</Status>" + extra + "</" + element + ">";
}

// One row of the table: the op and instanceType to verify with, the body to feed, and the
// resultState and responseOK values expected afterwards.
struct Case {
    const char* name;
    AmazonOp op;
    // Rows whose bodies are cluster answers pass 1 here, instance answers pass 0.
    int instanceType;
    std::string body;
    // Expected resultState: in this table 1 for a usable object, 2 for one still changing or in an
    // unlisted state, 0 for absent, stopped or not applicable.
    int state;
    // Expected responseOK: 1 when the answer is acceptable, including a not-found that the op
    // tolerates, 0 when an error is returned.
    int ok;
    std::string error;  // empty: success; else a fragment of the message
};

// Identifiers are fixed so they can be read back from error texts: src-db shows in status errors,
// new-db in create, delete and copy errors, snap-1 in snapshot errors.
class RDSVerifierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        r.sourceId = "src-db";
        r.targetId = "new-db";
        r.snapshotId = "snap-1";
        r.sourceRegion = "us-east-1";
        r.targetRegion = "us-east-1";
        // Account compared against the "restore" attribute values in the DESCRIBE_SHARES rows.
        r.copyOptions.targetAccountId = "444455556666";
    }
    // Writes 9 into resultState and responseOK before each call; no row expects 9, so a 9 left
    // behind shows the verifier did not touch that field. Every other field of r carries over from
    // earlier calls, which the later tests rely on.
    CNuError Verify(AmazonOp op, int instanceType, const std::string& body) {
        r.transMeta.instanceType = instanceType;
        r.response = body;
        r.resultState = 9;
        r.responseOK = 9;
        return rds.VerifyRESTResponse(r, op);
    }
    // Both members live for a whole test, so values the verifier writes in one Verify call are
    // still there for the next.
    AmazonAPIRDS rds;
    ObjectRequestInfo r;
};

TEST_F(RDSVerifierTest, StatusAndErrorTables) {
    const std::string modifying = Instances("modifying");
    // Rows are grouped by op: status reads, snapshot creation, create and restore, delete,
    // snapshot delete, snapshot describe, copy, and sharing.
    const std::vector<Case> cases = {
        {"empty", AMAZON_OP_LIST_DEVICES, 0, "", 0, 0,
         "Empty Response from AWS. Check request Limit or connectivity with AWS."},
        {"leading blank", AMAZON_OP_VERIFY_SNAP, 0, " <x/>", 0, 0, "Empty Response from AWS"},
        {"available any case", AMAZON_OP_LIST_DEVICES, 0, Instances("AVAILABLE"), 1, 1, ""},
        {"creating", AMAZON_OP_DESCRIBE_DEVICE, 0, Instances("creating"), 0, 1, ""},
        {"deleting", AMAZON_OP_LIST_DEVICES, 0, Instances("deleting"), 0, 1, ""},
        // A restored DB passes through backing up, configuring, modifying, ...: it exists
        // and is on its way.
        {"backing up", AMAZON_OP_LIST_DEVICES, 1, Clusters("backing-up"), 2, 1, ""},
        {"configuring", AMAZON_OP_LIST_DEVICES, 0, Instances("configuring-enhanced-monitoring"), 2,
         1, ""},
        {"state AWS adds later", AMAZON_OP_LIST_DEVICES, 0, Instances("reticulating"), 2, 1, ""},
        {"storage full", AMAZON_OP_LIST_DEVICES, 0, Instances("storage-full"), 1, 1, ""},
        {"stopped", AMAZON_OP_LIST_DEVICES, 0, Instances("stopped"), 0, 0,
         "Given RDS instance [src-db] is in stopped state."},
        // A restore left in a failure state still exists: an unmount can delete it.
        {"restore failed", AMAZON_OP_LIST_DEVICES, 0, Instances("incompatible-restore"), 1, 1, ""},
        {"cluster restore failed", AMAZON_OP_LIST_DEVICES, 1, Clusters("restore-error"), 1, 1, ""},
        {"instance not found", AMAZON_OP_LIST_DEVICES, 0,
         ErrorAnswer("DBInstanceNotFound", "DBInstance new-db not found."), 0, 1, ""},
        {"cluster not found", AMAZON_OP_LIST_DEVICES, 1,
         ErrorAnswer("DBClusterNotFoundFault", "DBCluster c1 not found."), 0, 1, ""},
        {"invalid parameter", AMAZON_OP_LIST_DEVICES, 0,
         ErrorAnswer("InvalidParameterValue", "bad id"), 0, 0,
         "Error in operation for amazon RDS instance[new-db] Error [bad id]"},
        {"modifying", AMAZON_OP_LIST_DEVICES, 0, modifying, 2, 1, ""},
        {"no status: whole body", AMAZON_OP_LIST_DEVICES, 0, Answer("DescribeDBInstances", ""), 0,
         0, "Amazon RDS instance[src-db] Error [" + Answer("DescribeDBInstances", "") + "]"},
        {"other code: message", AMAZON_OP_LIST_DEVICES, 0, ErrorAnswer("AccessDenied", "no"), 0, 0,
         "Amazon RDS instance[src-db] Error [no]"},

        {"snap creating", AMAZON_OP_SNAP, 0,
         Answer("CreateDBSnapshot", Snapshot("DBSnapshot", "creating")), 0, 1, ""},
        {"snap refused", AMAZON_OP_SNAP, 1, ErrorAnswer("InvalidDBClusterStateFault", "busy"), 0, 0,
         "Could not create snap for amazon RDS instance[new-db] Error [busy]"},

        {"restore creating", AMAZON_OP_RESTORE, 0,
         Answer("RestoreDBInstanceFromDBSnapshot",
                "<DBInstance><DBInstanceStatus>creating</DBInstanceStatus></DBInstance>"),
         0, 1, ""},
        {"cluster member creating", AMAZON_OP_MAP, 1,
         Answer("CreateDBInstance",
                "<DBInstance><DBInstanceStatus>Creating</DBInstanceStatus></DBInstance>"),
         0, 1, ""},
        {"cluster member answered as a restore", AMAZON_OP_RESTORE, 1,
         Answer("RestoreDBInstanceFromDBSnapshot",
                "<DBInstance><DBInstanceStatus>creating</DBInstanceStatus></DBInstance>"),
         0, 0, "Could not create amazon RDS instance [new-db] Error [<RestoreDBInstance"},
        {"revert refused", AMAZON_OP_REVERT, 0, ErrorAnswer("DBInstanceAlreadyExists", "exists"), 0,
         0, "Could not create amazon RDS instance [new-db] Error [<ErrorResponse"},
        {"cluster restore creating", AMAZON_OP_CREATE_DB_CLUSTER, 1,
         Answer("RestoreDBClusterFromSnapshot", "<DBCluster><Status>creating</Status></DBCluster>"),
         0, 1, ""},
        {"cluster restore refused", AMAZON_OP_CREATE_DB_CLUSTER, 1, ErrorAnswer("X", "y"), 0, 0,
         "Could not create amazon RDS cluster instance [new-db] Error [<ErrorResponse"},

        {"unmap deleting", AMAZON_OP_UNMAP, 0,
         Answer("DeleteDBInstance",
                "<DBInstance><DBInstanceStatus>deleting</DBInstanceStatus></DBInstance>"),
         0, 1, ""},
        {"unmap already going", AMAZON_OP_UNMAP, 0, ErrorAnswer("InvalidDBInstanceState", "x"), 0,
         1, ""},
        // Already gone is what a delete wants.
        {"unmap not found", AMAZON_OP_UNMAP, 0, ErrorAnswer("DBInstanceNotFound", "gone"), 0, 1,
         ""},
        {"unmap refused", AMAZON_OP_UNMAP, 0, ErrorAnswer("AccessDenied", "no"), 0, 0,
         "Could not delete amazon RDS instance [new-db][no]"},
        {"cluster delete available", AMAZON_OP_DELETE_DB_CLUSTER, 1,
         Answer("DeleteDBCluster", "<DBCluster><Status>available</Status></DBCluster>"), 0, 1, ""},
        {"cluster delete refused", AMAZON_OP_DELETE_DB_CLUSTER, 1, ErrorAnswer("C", "m"), 0, 0,
         "Could not delete amazon RDS instance [new-db] Error [m]"},
        {"cluster delete not found", AMAZON_OP_DELETE_DB_CLUSTER, 1,
         ErrorAnswer("DBClusterNotFoundFault", "gone"), 0, 1, ""},

        {"instance snapshot deleted", AMAZON_OP_DELETE_SNAP, 0,
         Answer("DeleteDBSnapshot", Snapshot("DBSnapshot", "deleted")), 1, 1, ""},
        {"instance snapshot answered available", AMAZON_OP_DELETE_SNAP, 0,
         Answer("DeleteDBSnapshot", Snapshot("DBSnapshot", "available")), 0, 0,
         "Could not delete amazon RDS snapshot [snap-1] [<DeleteDBSnapshotResponse"},
        {"cluster snapshot answered available", AMAZON_OP_DELETE_SNAP, 1,
         Answer("DeleteDBClusterSnapshot", Snapshot("DBClusterSnapshot", "available")), 1, 1, ""},

        {"snapshot pending", AMAZON_OP_VERIFY_SNAP, 0,
         Answer("DescribeDBSnapshots",
                "<DBSnapshots>" + Snapshot("DBSnapshot", "pending") + "</DBSnapshots>"),
         2, 1, ""},
        {"cluster snapshot copying", AMAZON_OP_DESCRIBE_SNAP, 1,
         Answer("DescribeDBClusterSnapshots", "<DBClusterSnapshots>" +
                                                  Snapshot("DBClusterSnapshot", "copying") +
                                                  "</DBClusterSnapshots>"),
         2, 1, ""},
        {"first snapshot counts", AMAZON_OP_LIST_SNAP_BY_NAME_TAG, 0,
         Answer("DescribeDBSnapshots", "<DBSnapshots>" + Snapshot("DBSnapshot", "creating") +
                                           Snapshot("DBSnapshot", "available") + "</DBSnapshots>"),
         2, 1, ""},
        {"snapshot not found", AMAZON_OP_VERIFY_SNAP, 0, ErrorAnswer("DBSnapshotNotFound", "no"), 0,
         1, ""},
        {"cluster snapshot not found", AMAZON_OP_VERIFY_SNAP, 1,
         ErrorAnswer("DBClusterSnapshotNotFoundFault", "no"), 0, 1, ""},
        {"snapshot failed", AMAZON_OP_VERIFY_SNAP, 0,
         Answer("DescribeDBSnapshots",
                "<DBSnapshots>" + Snapshot("DBSnapshot", "failed") + "</DBSnapshots>"),
         0, 0, "Could not find amazon RDS or RDS cluster snapshot [snap-1] Error [<Describe"},

        {"copy pending", AMAZON_OP_REMOTE_COPY, 0,
         Answer("CopyDBSnapshot", Snapshot("DBSnapshot", "pending")), 0, 1, ""},
        {"cluster copy creating", AMAZON_OP_REMOTE_COPY, 1,
         Answer("CopyDBClusterSnapshot", Snapshot("DBClusterSnapshot", "creating")), 0, 1, ""},
        {"copy refused", AMAZON_OP_REMOTE_COPY, 0, ErrorAnswer("KMSKeyNotAccessibleFault", "key"),
         0, 0, "Could not copy snap for amazon RDS or RDS cluster instance[new-db] Error [key]"},

        {"shared", AMAZON_OP_SHARE_SNAP, 0,
         Answer("ModifyDBSnapshotAttribute",
                "<DBSnapshotAttributesResult><DBSnapshotAttributes><DBSnapshotAttribute>"
                "<AttributeName>restore</AttributeName></DBSnapshotAttribute>"
                "</DBSnapshotAttributes></DBSnapshotAttributesResult>"),
         1, 1, ""},
        {"cluster unshared", AMAZON_OP_UNSHARE_SNAP, 1,
         Answer("ModifyDBClusterSnapshotAttribute",
                "<DBClusterSnapshotAttributesResult><DBClusterSnapshotAttributes>"
                "<DBClusterSnapshotAttribute><AttributeName>restore</AttributeName>"
                "</DBClusterSnapshotAttribute></DBClusterSnapshotAttributes>"
                "</DBClusterSnapshotAttributesResult>"),
         1, 1, ""},
        // Whether the snapshot is shared with the account already: only the "restore"
        // attribute's values count, and only the account itself.
        {"already shared", AMAZON_OP_DESCRIBE_SHARES, 0,
         Answer("DescribeDBSnapshotAttributes",
                "<DBSnapshotAttributesResult><DBSnapshotIdentifier>snap-1</DBSnapshotIdentifier>"
                "<DBSnapshotAttributes><DBSnapshotAttribute><AttributeName>restore</AttributeName>"
                "<AttributeValues><AttributeValue>111122223333</AttributeValue>"
                "<AttributeValue>444455556666</AttributeValue></AttributeValues>"
                "</DBSnapshotAttribute></DBSnapshotAttributes></DBSnapshotAttributesResult>"),
         1, 1, ""},
        {"cluster snapshot shared elsewhere", AMAZON_OP_DESCRIBE_SHARES, 1,
         Answer("DescribeDBClusterSnapshotAttributes",
                "<DBClusterSnapshotAttributesResult><DBClusterSnapshotIdentifier>snap-1"
                "</DBClusterSnapshotIdentifier><DBClusterSnapshotAttributes>"
                "<DBClusterSnapshotAttribute><AttributeName>copy</AttributeName><AttributeValues>"
                "<AttributeValue>444455556666</AttributeValue></AttributeValues>"
                "</DBClusterSnapshotAttribute><DBClusterSnapshotAttribute><AttributeName>restore"
                "</AttributeName><AttributeValues><AttributeValue>111122223333</AttributeValue>"
                "</AttributeValues></DBClusterSnapshotAttribute></DBClusterSnapshotAttributes>"
                "</DBClusterSnapshotAttributesResult>"),
         0, 1, ""},
        {"shares unreadable", AMAZON_OP_DESCRIBE_SHARES, 0,
         ErrorAnswer("DBSnapshotNotFound", "no snap-1"), 0, 0,
         "Could not read the shares of amazon RDS snapshot [snap-1] Error [no snap-1]"},
        {"share other attribute", AMAZON_OP_SHARE_SNAP, 0,
         Answer("ModifyDBSnapshotAttribute",
                "<DBSnapshotAttributesResult><DBSnapshotAttributes><DBSnapshotAttribute>"
                "<AttributeName>copy</AttributeName></DBSnapshotAttribute>"
                "</DBSnapshotAttributes></DBSnapshotAttributesResult>"),
         0, 0, "Could not share amazon RDS snapshot [snap-1] Error [<Modify"},
    };
    // Each row runs on the same fixture; only instanceType, response and the two seeded fields are
    // reset by Verify.
    for (const Case& c : cases) {
        // Names the failing row in gtest output, since all rows share one test.
        SCOPED_TRACE(c.name);
        CNuError err = Verify(c.op, c.instanceType, c.body);
        EXPECT_EQ(r.resultState, c.state);
        EXPECT_EQ(r.responseOK, c.ok);
        // An empty expected error means the call must succeed; the status fields are still checked
        // above for every row.
        if (c.error.empty()) {
            EXPECT_TRUE(err.Success()) << err.AsString();
        } else {
            ASSERT_TRUE(err.IsError());
            // Every failure in the table carries code -1.
            EXPECT_EQ(err.Code(), -1);
            // rfind(fragment, 0) returns 0 only when the message starts with the fragment, so rows
            // need give just a prefix, e.g. "Empty Response from AWS" for the leading-blank body "
            // <x/>".
            EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << err.Message();
        }
    }
}

// Ops outside the verifier's set are rejected with one fixed message even when the body is a valid
// "available" answer.
TEST_F(RDSVerifierTest, UnsupportedOpsFail) {
    for (AmazonOp op : {AMAZON_OP_DISCOVER_VOLUMES, AMAZON_OP_REMOTE_COPY_PRESIGN, AMAZON_OP_ATTACH_VOLUME,
                        AMAZON_OP_CREATE_SNAPSHOTS}) {
        CNuError err = Verify(op, 0, Instances("available"));
        ASSERT_TRUE(err.IsError());
        EXPECT_EQ(err.Message(), "Operation not supported for Amazon RDS");
        // responseOK is set to 0, not left at the seeded 9.
        EXPECT_EQ(r.responseOK, 0);
    }
}

// Creating a snapshot copies zone, region and KMS key out of the answer into r before the status
// is judged.
TEST_F(RDSVerifierTest, SnapshotCreationCopiesZoneRegionAndKey) {
    // Its colons are turned into "$" on the way into encryptKey, as the expectation below shows.
    const std::string key = "arn:aws:kms:us-east-1:111122223333:key/abcd-ef";
    ASSERT_TRUE(Verify(AMAZON_OP_SNAP, 0,
                       Answer("CreateDBSnapshot",
                              Snapshot("DBSnapshot", "creating",
                                       "<AvailabilityZone>us-west-2c</AvailabilityZone><KmsKeyId>" +
                                           key + "</KmsKeyId>")))
                    .Success());
    // Region comes from the zone by dropping the final letter: "us-west-2c" gives "us-west-2".
    EXPECT_EQ(r.availabilityZone, "us-west-2c");
    EXPECT_EQ(r.targetRegion, "us-west-2");
    // A KmsKeyId in the answer sets encrypt to 1.
    EXPECT_EQ(r.transMeta.encrypt, 1);
    EXPECT_EQ(r.transMeta.encryptKey, "arn$aws$kms$us-east-1$111122223333$key/abcd-ef");

    // A cluster snapshot has no zone of its own: both become the source region.
    r.sourceRegion = "eu-west-1";
    // Cluster snapshot answer with no zone and no key; sourceRegion was changed first to show
    // where both values come from.
    ASSERT_TRUE(Verify(AMAZON_OP_SNAP, 1,
                       Answer("CreateDBClusterSnapshot", Snapshot("DBClusterSnapshot", "creating")))
                    .Success());
    EXPECT_EQ(r.availabilityZone, "eu-west-1");
    EXPECT_EQ(r.targetRegion, "eu-west-1");
    // The previous call left encrypt at 1, so 0 here shows a keyless answer writes 0 rather than
    // leaving the old value.
    EXPECT_EQ(r.transMeta.encrypt, 0);

    // The copies happen before the status is judged, and a failure keeps them.
    r.sourceRegion = "ap-south-1";
    // Quota error on a cluster snapshot: the call fails yet targetRegion still becomes the new
    // sourceRegion.
    EXPECT_TRUE(Verify(AMAZON_OP_SNAP, 1, ErrorAnswer("SnapshotQuotaExceeded", "q")).IsError());
    EXPECT_EQ(r.targetRegion, "ap-south-1");
    // An answer without a zone never leaves an instance snapshot without its region.
    r.targetRegion = "us-east-1";
    // Instance snapshot with an error body and no zone: targetRegion keeps us-east-1.
    EXPECT_TRUE(Verify(AMAZON_OP_SNAP, 0, ErrorAnswer("SnapshotQuotaExceeded", "q")).IsError());
    EXPECT_EQ(r.targetRegion, "us-east-1");
    // availabilityZone held "eu-west-1" from the cluster call above, so the instance path
    // overwrites it with the empty zone.
    EXPECT_EQ(r.availabilityZone, "");
}

TEST_F(RDSVerifierTest, DescribedSnapshotGivesEngineAndOptionGroupDefaults) {
    // Builds an available cluster snapshot description carrying engine, engine version, option
    // group and key, varying only the group and key.
    auto described = [](const std::string& optionGroup, const std::string& key) {
        return Answer(
            "DescribeDBClusterSnapshots",
            "<DBClusterSnapshots>" +
                Snapshot("DBClusterSnapshot", "available",
                         "<Engine>aurora-mysql</Engine><EngineVersion>8.0.mysql_aurora.3.02.0"
                         "</EngineVersion><OptionGroupName>" +
                             optionGroup + "</OptionGroupName><KmsKeyId>" + key + "</KmsKeyId>") +
                "</DBClusterSnapshots>");
    };
    // A group named "default:..." is not copied and an empty key gives encrypt 0, while engine and
    // version are filled in.
    ASSERT_TRUE(
        Verify(AMAZON_OP_VERIFY_SNAP, 1, described("default:aurora-mysql-8-0", "")).Success());
    EXPECT_EQ(r.resultState, 1);
    EXPECT_EQ(r.transMeta.targetEngine, "aurora-mysql");
    EXPECT_EQ(r.transMeta.engineVersion, "8.0.mysql_aurora.3.02.0");
    EXPECT_EQ(r.transMeta.targetOptionGroupName, "");  // default groups never carried over
    EXPECT_EQ(r.transMeta.encrypt, 0);

    // A custom group is copied as is; the key "k:1" becomes "k$1".
    ASSERT_TRUE(Verify(AMAZON_OP_VERIFY_SNAP, 1, described("custom-og", "k:1")).Success());
    EXPECT_EQ(r.transMeta.targetOptionGroupName, "custom-og");
    EXPECT_EQ(r.transMeta.encryptKey, "k$1");

    // Values the caller chose are kept.
    r.transMeta.targetEngine = "aurora-postgresql";
    r.transMeta.engineVersion = "x";
    r.transMeta.targetOptionGroupName = "mine";
    ASSERT_TRUE(Verify(AMAZON_OP_VERIFY_SNAP, 1, described("custom-og", "")).Success());
    EXPECT_EQ(r.transMeta.targetEngine, "aurora-postgresql");
    EXPECT_EQ(r.transMeta.engineVersion, "x");
    EXPECT_EQ(r.transMeta.targetOptionGroupName, "mine");

    // An instance snapshot gives no engine default.
    r.transMeta = AmazonSnapTransMetaInfo();
    ASSERT_TRUE(
        Verify(AMAZON_OP_VERIFY_SNAP, 0,
               Answer("DescribeDBSnapshots",
                      "<DBSnapshots>" +
                          Snapshot("DBSnapshot", "available",
                                   "<Engine>mysql</Engine><OptionGroupName>DEFAULT:mysql-8-0"
                                   "</OptionGroupName>") +
                          "</DBSnapshots>"))
            .Success());
    // Engine and option group stay empty for an instance snapshot even though the body names both.
    EXPECT_EQ(r.transMeta.targetEngine, "");
    EXPECT_EQ(r.transMeta.targetOptionGroupName, "");
}

TEST_F(RDSVerifierTest, DescribedInstanceGivesItsClassAndCopyItsZone) {
    // A described instance hands its DBInstanceClass over to transMeta.
    ASSERT_TRUE(Verify(AMAZON_OP_LIST_DEVICES, 0, Instances("available", "db.r5.large")).Success());
    EXPECT_EQ(r.transMeta.dbInstanceClass, "db.r5.large");

    // Marker to show whether a copy answer without a zone leaves the zone alone.
    r.availabilityZone = "keep";
    ASSERT_TRUE(Verify(AMAZON_OP_REMOTE_COPY, 0,
                       Answer("CopyDBSnapshot", Snapshot("DBSnapshot", "pending",
                                                         "<KmsKeyId>a:b:c:d:e:f</KmsKeyId>")))
                    .Success());
    // Unlike the instance snapshot creation above, a zoneless copy answer keeps the existing zone.
    EXPECT_EQ(r.availabilityZone, "keep");
    EXPECT_EQ(r.transMeta.encryptKey, "a$b$c$d$e$f");
    // Second copy answer with a zone and no key: the zone is copied and encrypt drops back to 0.
    ASSERT_TRUE(Verify(AMAZON_OP_REMOTE_COPY, 0,
                       Answer("CopyDBSnapshot",
                              Snapshot("DBSnapshot", "creating",
                                       "<AvailabilityZone>eu-west-1b</AvailabilityZone>")))
                    .Success());
    EXPECT_EQ(r.availabilityZone, "eu-west-1b");
    EXPECT_EQ(r.transMeta.encrypt, 0);
}

// Finding an instance's cluster means picking the DBCluster whose member list holds sourceId and
// writing its identifier to dbClusterName.
TEST_F(RDSVerifierTest, ClusterOfAnInstance) {
    // Builds one DBCluster with the given members, putting its identifier before or after the
    // member list as idFirst says, so the match cannot depend on element order.
    auto cluster = [](const std::string& id, const std::vector<std::string>& members,
                      bool idFirst) {
        std::string list = "<DBClusterMembers>";
        for (const auto& m : members) {
            list +=
                "<DBClusterMember><DBInstanceIdentifier>" + m +
                "</DBInstanceIdentifier><IsClusterWriter>true</IsClusterWriter></DBClusterMember>";
        }
        list += "</DBClusterMembers>";
        std::string name = "<DBClusterIdentifier>" + id + "</DBClusterIdentifier>";
        return "<DBCluster>" + (idFirst ? name + list : list + name) + "</DBCluster>";
    };
    // db-b sits in c-two as the second member; c-three holds db-b2, a name that only starts with
    // db-b.
    r.sourceId = "db-b";
    for (bool idFirst : {true, false}) {
        SCOPED_TRACE(idFirst);
        // Cleared each round because a name already present is kept, as the last lines of this
        // test show, and would hide a failed lookup.
        r.transMeta.dbClusterName.clear();
        std::string body = Answer("DescribeDBClusters",
                                  "<DBClusters>" + cluster("c-one", {"db-a"}, idFirst) +
                                      cluster("c-two", {"db-x", "db-b"}, idFirst) +
                                      cluster("c-three", {"db-b2"}, idFirst) + "</DBClusters>");
        CNuError err = Verify(AMAZON_OP_FIND_DB_CLUSTER, 0, body);
        ASSERT_TRUE(err.Success()) << err.AsString();
        EXPECT_EQ(r.transMeta.dbClusterName, "c-two");
        // The cluster lookup leaves resultState at the seeded 9.
        EXPECT_EQ(r.resultState, 9);  // left as it was
    }
    // Body in which no cluster lists db-b.
    const std::string none = Answer(
        "DescribeDBClusters", "<DBClusters>" + cluster("c-one", {"db-a"}, true) + "</DBClusters>");
    r.transMeta.dbClusterName.clear();
    // With no match and no name already set, the lookup fails and names the instance it looked
    // for.
    CNuError err = Verify(AMAZON_OP_FIND_DB_CLUSTER, 0, none);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.Message(), "Could not capture Cluster name for RDS cluster DB [db-b]");
    // With a name already set, the same unmatched body succeeds and the name stays unchanged.
    r.transMeta.dbClusterName = "given";
    EXPECT_TRUE(Verify(AMAZON_OP_FIND_DB_CLUSTER, 0, none).Success());
    EXPECT_EQ(r.transMeta.dbClusterName, "given");
}

}  // namespace
