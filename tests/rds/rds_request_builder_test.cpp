// Query strings of the RDS client, checked byte for byte, and the parameter order every
// signed query needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/snap_metadata.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "rds/amazon_api_rds.h"
#include "tests/support/botocore_reference.h"
#include "tests/support/query_property.h"
#include "tests/support/query_text.h"
#include "tests/support/recording_snap_info.h"
#include "tests/support/scripted_transport.h"

using namespace AmazonEngineDefines;

namespace {

class TestRDS : public AmazonAPIRDS {
  public:
    // Temporary keys configured as such: the token goes with them.
    void SetSessionToken(const std::string& token) {
        sessionToken = token;
        configuredKeys.sessionToken = token;
    }
};

// Splits a query on '&' and keeps the text before each first '='. For example,
// "Action=X&Version=Y" gives {"Action", "Version"}: the loop ends when begin passes size() after
// the last item. An empty query, or one ending in '&', adds an empty name, and that name then
// takes part in the order and duplicate checks.
std::vector<std::string> ParameterNames(const std::string& query) {
    std::vector<std::string> names;
    size_t begin = 0;
    while (begin <= query.size()) {
        size_t end = query.find('&', begin);
        if (end == std::string::npos) end = query.size();
        std::string item = query.substr(begin, end - begin);
        names.push_back(item.substr(0, item.find('=')));
        begin = end + 1;
    }
    return names;
}

// The signature is computed over the query as written, so names must already be in byte order.
void ExpectSignableOrder(const std::string& query) {
    // std::string's operator< compares char by char, so "Tags.member.10" sorts before
    // "Tags.member.2". The builder must emit that byte order, not numeric order.
    std::vector<std::string> names = ParameterNames(query);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << query;
    // A set drops repeated names, so a size mismatch means some parameter was written twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << query;
}

// Every query these tests build (but the pre-signed source-region request, which carries the
// signature's own fields) is also checked against botocore (the RDS model and its serializer),
// so no expected string here can hold a request AWS would not take.
auto* const kRdsRequests =
    ::testing::AddGlobalTestEnvironment(new botocore_ref::RequestCheck("rds"));

// Each test starts from one fixture: service, source and target region all us-east-1, plus fixed
// identifiers. Many expected strings below rely on these values, such as new-db in every restore
// and snap-1 in every snapshot parameter.
class RDSBuilderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rds.SetServiceRegion("us-east-1");
        r.sourceId = "src-db";
        r.targetId = "new-db";
        r.snapshotId = "snap-1";
        r.sourceRegion = "us-east-1";
        r.targetRegion = "us-east-1";
        r.transMeta.dbClusterName = "aurora-1";
    }
    // Forms the request for op, fails the test if forming fails, and checks the byte order of the
    // result. It also hands the query to the botocore check and returns it. In the cases below
    // instanceType 1 gives the cluster forms, and 0 and 2 give the instance forms. The value is
    // stored in r, so it also stays in place for any later direct call.
    std::string Build(AmazonOp op, int instanceType = 0) {
        r.transMeta.instanceType = instanceType;
        CNuError err = rds.FormAmazonRESTURLRequest(r, op, AMAZON_OP_NONE);
        EXPECT_TRUE(err.Success()) << err.AsString();
        ExpectSignableOrder(r.queryString);
        // The pre-signed request carries X-Amz-* fields that are not in the RDS operation model,
        // so only the other queries go to the model check.
        if (op != AMAZON_OP_REMOTE_COPY_PRESIGN) {
            // The cast is valid because kRdsRequests was created as a RequestCheck. Each noted
            // query is checked against botocore later by that environment.
            static_cast<botocore_ref::RequestCheck*>(kRdsRequests)->Note(r.queryString);
        }
        return r.queryString;
    }
    TestRDS rds;
    ObjectRequestInfo r;
};

// Checks the endpoint table, the China hosts under amazonaws.com.cn, and that a region missing
// from the table fails before any output field is written.
TEST_F(RDSBuilderTest, RegionTableHoldsTheRealHostsAndRejectsUnknownRegions) {
    const auto& map = rds.GetServiceRegionURLMap();
    // The table must hold 38 entries. Adding or removing a region changes this count.
    EXPECT_EQ(map.size(), 38u);
    EXPECT_EQ(map.at("us-east-1"), "https://rds.us-east-1.amazonaws.com");
    EXPECT_EQ(map.at("eu-south-1"), "https://rds.eu-south-1.amazonaws.com");
    EXPECT_EQ(map.at("ap-southeast-7"), "https://rds.ap-southeast-7.amazonaws.com");
    EXPECT_EQ(map.at("us-gov-west-1"), "https://rds.us-gov-west-1.amazonaws.com");
    EXPECT_EQ(map.at("cn-north-1"), "https://rds.cn-north-1.amazonaws.com.cn");
    EXPECT_EQ(map.at("cn-northwest-1"), "https://rds.cn-northwest-1.amazonaws.com.cn");
    EXPECT_EQ(rds.GetServiceType(), AMAZON_SERVICE_RDS);

    rds.SetServiceRegion("us-iso-east-1");  // a partition the plug-in does not serve
    // A sentinel value: after the failed call it proves the query was not overwritten, and the
    // empty endpointURL proves no host was chosen.
    r.queryString = "untouched";
    CNuError err = rds.FormAmazonRESTURLRequest(r, AMAZON_OP_LIST_DEVICES, AMAZON_OP_NONE);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.Message().find("us-iso-east-1"), std::string::npos) << err.Message();
    EXPECT_EQ(r.queryString, "untouched");
    EXPECT_TRUE(r.endpointURL.empty());

    // The pre-signed request names the source region's endpoint: an unknown one fails too.
    rds.SetServiceRegion("us-east-1");
    // The service region is valid again, so only the source region can cause this second failure.
    r.sourceRegion = "xx-nowhere-1";
    err = rds.FormAmazonRESTURLRequest(r, AMAZON_OP_REMOTE_COPY_PRESIGN, AMAZON_OP_NONE);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.Message().find("xx-nowhere-1"), std::string::npos);
}

// A target account is set so that the share and unshare cases have a ValuesToAdd or ValuesToRemove
// member to write.
TEST_F(RDSBuilderTest, FixedRequestsInInstanceAndClusterForm) {
    r.copyOptions.targetAccountId = "123456789012";
    struct Case {
        AmazonOp op;
        int instanceType;
        std::string query;
    };
    // Each query ends with the API version, since "Version" sorts after every other name used in
    // these cases.
    const std::string v = "&Version=2014-10-31";
    const std::vector<Case> cases = {
        {AMAZON_OP_DESCRIBE_DEVICE, 0,
         "Action=DescribeDBInstances&DBInstanceIdentifier=new-db" + v},
        {AMAZON_OP_LIST_DEVICES, 2, "Action=DescribeDBInstances&DBInstanceIdentifier=new-db" + v},
        {AMAZON_OP_LIST_DEVICES, 1, "Action=DescribeDBClusters&DBClusterIdentifier=aurora-1" + v},
        {AMAZON_OP_UNMAP, 0,
         "Action=DeleteDBInstance&DBInstanceIdentifier=new-db&SkipFinalSnapshot=true" + v},
        {AMAZON_OP_UNMAP, 1,
         "Action=DeleteDBInstance&DBInstanceIdentifier=new-db&SkipFinalSnapshot=true" + v},
        {AMAZON_OP_REVERT, 1,
         "Action=RestoreDBInstanceFromDBSnapshot&DBInstanceIdentifier=src-db"
         "&DBSnapshotIdentifier=snap-1" +
             v},
        {AMAZON_OP_DELETE_SNAP, 0, "Action=DeleteDBSnapshot&DBSnapshotIdentifier=snap-1" + v},
        {AMAZON_OP_DELETE_SNAP, 1,
         "Action=DeleteDBClusterSnapshot&DBClusterSnapshotIdentifier=snap-1" + v},
        {AMAZON_OP_VERIFY_SNAP, 0,
         "Action=DescribeDBSnapshots&DBSnapshotIdentifier=snap-1&IncludeShared=true"
         "&MaxRecords=100" +
             v},
        {AMAZON_OP_DESCRIBE_SNAP, 1,
         "Action=DescribeDBClusterSnapshots&DBClusterSnapshotIdentifier=snap-1"
         "&IncludeShared=true&MaxRecords=100" +
             v},
        {AMAZON_OP_LIST_SNAP_BY_NAME_TAG, 0,
         "Action=DescribeDBSnapshots&DBSnapshotIdentifier=snap-1&MaxRecords=100" + v},
        {AMAZON_OP_LIST_SNAP_BY_NAME_TAG, 1,
         "Action=DescribeDBClusterSnapshots&DBClusterSnapshotIdentifier=snap-1&MaxRecords=100" + v},
        {AMAZON_OP_FIND_DB_CLUSTER, 0, "Action=DescribeDBClusters" + v},
        {AMAZON_OP_DELETE_DB_CLUSTER, 1,
         "Action=DeleteDBCluster&DBClusterIdentifier=new-db&SkipFinalSnapshot=true" + v},
        {AMAZON_OP_SHARE_SNAP, 0,
         "Action=ModifyDBSnapshotAttribute&AttributeName=restore&DBSnapshotIdentifier=snap-1"
         "&ValuesToAdd.member.1=123456789012" +
             v},
        {AMAZON_OP_DESCRIBE_SHARES, 0,
         "Action=DescribeDBSnapshotAttributes&DBSnapshotIdentifier=snap-1" + v},
        {AMAZON_OP_DESCRIBE_SHARES, 1,
         "Action=DescribeDBClusterSnapshotAttributes&DBClusterSnapshotIdentifier=snap-1" + v},
        {AMAZON_OP_UNSHARE_SNAP, 1,
         "Action=ModifyDBClusterSnapshotAttribute&AttributeName=restore"
         "&DBClusterSnapshotIdentifier=snap-1&ValuesToRemove.member.1=123456789012" +
             v},
    };
    // The ops run one after another on the same fixture r, so each case's expected query depends
    // only on SetUp and the target account set above.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "op " << c.op << " type " << c.instanceType);
        EXPECT_EQ(Build(c.op, c.instanceType), c.query);
        // Every fixed request goes to the service region's host, here us-east-1 from SetUp.
        EXPECT_EQ(r.endpointURL, "https://rds.us-east-1.amazonaws.com");
    }
}

// Raw op values the RDS client must refuse. Each must give code -1 and the fixed message, and must
// leave the query as it was.
TEST_F(RDSBuilderTest, UnsupportedOpsFailAndLeaveTheQuery) {
    for (int op : {0, 12, 13, 14, 15, 21, 22, 23, 24, 25, 28, 29}) {
        // The query is reset each round, so a write by any one op would show up as a mismatch.
        r.queryString = "before";
        CNuError err = rds.FormAmazonRESTURLRequest(r, static_cast<AmazonOp>(op), AMAZON_OP_NONE);
        ASSERT_TRUE(err.IsError()) << op;
        EXPECT_EQ(err.Message(), "Operation not supported for Amazon RDS");
        EXPECT_EQ(err.Code(), -1);
        EXPECT_EQ(r.queryString, "before");
    }
}

// The four snapshot tags sort as Description, Name, _RQ_BACKUP_, env because 'D' (0x44) < 'N'
// (0x4E) < '_' (0x5F) < 'e' (0x65). The source's Name tag replaces nameTag. The aws: key is
// dropped without leaving a gap, and "a&b=c" is percent-encoded to a%26b%3Dc.
TEST_F(RDSBuilderTest, SnapshotTagsInMemberFormWithSourceTagsWinning) {
    r.transMeta.description = "Snapshot_created_by_Quorvanta_for_job_42";
    r.transMeta.nameTag = "job name";
    r.tags = {{"Name", "source name"}, {"aws:cloudformation:stack", "x"}, {"env", "a&b=c"}};
    EXPECT_EQ(Build(AMAZON_OP_SNAP),
              "Action=CreateDBSnapshot&DBInstanceIdentifier=src-db&DBSnapshotIdentifier=snap-1"
              "&Tags.member.1.Key=Description"
              "&Tags.member.1.Value=Snapshot_created_by_Quorvanta_for_job_42"
              "&Tags.member.2.Key=Name&Tags.member.2.Value=source%20name"
              "&Tags.member.3.Key=_RQ_BACKUP_&Tags.member.3.Value="
              "&Tags.member.4.Key=env&Tags.member.4.Value=a%26b%3Dc"
              "&Version=2014-10-31");

    // With no source tags, Name falls back to transMeta.nameTag, and the space is encoded as %20.
    r.tags.clear();
    EXPECT_EQ(Build(AMAZON_OP_SNAP, 1),
              "Action=CreateDBClusterSnapshot&DBClusterIdentifier=aurora-1"
              "&DBClusterSnapshotIdentifier=snap-1"
              "&Tags.member.1.Key=Description"
              "&Tags.member.1.Value=Snapshot_created_by_Quorvanta_for_job_42"
              "&Tags.member.2.Key=Name&Tags.member.2.Value=job%20name"
              "&Tags.member.3.Key=_RQ_BACKUP_&Tags.member.3.Value="
              "&Version=2014-10-31");
}

// Each create names the job that made it, the source device and the operation; a restore or
// copy names its own run, not the snap run whose tags its snapshot carries.
TEST_F(RDSBuilderTest, CreatesCarryTheOwnershipTagsOfTheirJob) {
    // The recording device supplies a snap job id of 42 and a mount job id of 77, and these pick
    // which run a request is tagged with.
    RecordingSnapInfo device;
    device.intValues[ZRSO::GET_VALUE_SNAP_JOB_ID] = 42;
    device.intValues[ZRSO::GET_VALUE_MOUNT_JOB_ID] = 77;
    device.sourceDevice = "/us-east-1/src-db";
    r.device = &device;
    r.accountId = "111122223333";
    r.transMeta.snapUUID = "src-snap";
    r.transMeta.targetEngine = "aurora-mysql";
    // The snapshot metadata already carries the snap run's _RQ_ tags. The expected restore tags
    // show 77/mount instead, so the request's own job replaces them.
    r.snapMeta.tags = AmazonCommonUtils::TagsToString(
        {{"_RQ_JOB_", "42"}, {"_RQ_OPERATION_", "snap"}, {"_RQ_SOURCE_", "/us-east-1/src-db"}});
    // Builds the three ownership tags (_RQ_JOB_, _RQ_OPERATION_, _RQ_SOURCE_) in the given list
    // form, numbered from first. For example, first 4 gives members 4, 5 and 6. The source path is
    // encoded with %2F for '/'.
    auto owned = [](const std::string& form, int first, const char* job, const char* operation) {
        auto n = [&](int k) { return std::to_string(first + k); };
        return form + n(0) + ".Key=_RQ_JOB_" + form + n(0) + ".Value=" + job + form + n(1) +
               ".Key=_RQ_OPERATION_" + form + n(1) + ".Value=" + operation + form + n(2) +
               ".Key=_RQ_SOURCE_" + form + n(2) + ".Value=%2Fus-east-1%2Fsrc-db";
    };
    struct Case {
        const char* name;
        AmazonOp op;
        int instanceType;
        std::string tags;
    };
    // Snapshot and copy requests use Tags.member.N after three tags of their own. Restores,
    // cluster restores and cluster members use Tags.Tag.N after _RQ_BACKUP_. A copy takes the snap
    // job id 42 but names its operation "copy".
    const Case cases[] = {
        {"instance snapshot", AMAZON_OP_SNAP, 0,
         "&Tags.member.1.Key=Description&Tags.member.1.Value=&Tags.member.2.Key=Name"
         "&Tags.member.2.Value=&Tags.member.3.Key=_RQ_BACKUP_&Tags.member.3.Value=" +
             owned("&Tags.member.", 4, "42", "snap")},
        {"cluster snapshot", AMAZON_OP_SNAP, 1,
         "&Tags.member.1.Key=Description&Tags.member.1.Value=&Tags.member.2.Key=Name"
         "&Tags.member.2.Value=&Tags.member.3.Key=_RQ_BACKUP_&Tags.member.3.Value=" +
             owned("&Tags.member.", 4, "42", "snap")},
        {"instance restore", AMAZON_OP_RESTORE, 0,
         "&Tags.Tag.1.Key=_RQ_BACKUP_&Tags.Tag.1.Value=" + owned("&Tags.Tag.", 2, "77", "mount")},
        {"cluster restore", AMAZON_OP_CREATE_DB_CLUSTER, 1,
         "&Tags.Tag.1.Key=_RQ_BACKUP_&Tags.Tag.1.Value=" + owned("&Tags.Tag.", 2, "77", "mount")},
        {"cluster member", AMAZON_OP_MAP, 1,
         "&Tags.Tag.1.Key=_RQ_BACKUP_&Tags.Tag.1.Value=" + owned("&Tags.Tag.", 2, "77", "mount")},
        {"copy", AMAZON_OP_REMOTE_COPY, 0,
         "&Tags.member.1.Key=Description&Tags.member.1.Value=&Tags.member.2.Key=Name"
         "&Tags.member.2.Value=&Tags.member.3.Key=_RQ_BACKUP_&Tags.member.3.Value=" +
             owned("&Tags.member.", 4, "42", "copy")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture tags are cleared so that only the job's tags and the request's own tags
        // appear in the span.
        r.tags.clear();
        const std::string q = Build(c.op, c.instanceType);
        const size_t at = q.find("&Tags.");
        ASSERT_NE(at, std::string::npos) << q;
        // end finds the '&' that starts the _RQ_SOURCE_ value parameter. The next '&' after it
        // closes that value, so the compared span runs from the first tag through the source
        // value.
        const size_t end = q.find("&", q.rfind("_RQ_SOURCE_"));
        EXPECT_EQ(q.substr(at, q.find("&", end + 1) - at), c.tags) << q;
    }
}

// Calls PrepareTags directly, then goes through a full snapshot request. Together they check the
// numbering and byte order of double-digit tag indexes.
TEST_F(RDSBuilderTest, TwelveTagsKeepByteOrderAndReservedKeysLeaveNoGap) {
    for (int i = 1; i <= 12; ++i) {
        // Eight bytes hold "k01" to "k12" and the terminator. Zero padding makes the keys sort k01
        // to k12, so key kNN gets index NN.
        char key[8];
        snprintf(key, sizeof key, "k%02d", i);
        r.tags[key] = "v" + std::to_string(i);
    }
    r.tags["aws:reserved"] = "never";
    std::set<std::string> fragments;
    // The fragments go into a std::set, so joining them follows byte order, not numeric order.
    rds.PrepareTags(r, fragments, AMAZON_OP_MAP);
    ASSERT_EQ(fragments.size(), 12u);
    std::string joined;
    for (const auto& f : fragments) joined += f;
    // The aws:reserved key must be absent entirely.
    EXPECT_EQ(joined.find("aws"), std::string::npos);
    EXPECT_NE(joined.find("&Tags.Tag.12.Key=k12&Tags.Tag.12.Value=v12"), std::string::npos);
    EXPECT_LT(joined.find("&Tags.Tag.10.Key=k10"), joined.find("&Tags.Tag.2.Key=k02"));
    // Reserved keys take no index: twelve user tags use indexes 1 to 12, and nothing goes past 12.
    EXPECT_EQ(joined.find("Tags.Tag.13"), std::string::npos);

    // Through a whole snapshot request (three tags of its own: fifteen in all).
    std::string q = Build(AMAZON_OP_SNAP);
    // The same byte order holds inside the whole query: member 10 comes before member 2.
    EXPECT_LT(q.find("&Tags.member.10.Key="), q.find("&Tags.member.2.Key="));
    EXPECT_NE(q.find("&Tags.member.15."), std::string::npos);
    EXPECT_EQ(q.find("&Tags.member.16."), std::string::npos);
}

// Every optional instance-restore field is set. Flags set to 1 are sent as "true", and '/', ' '
// and ':' are percent-encoded. The empty entry in "sg-1,,sg-2" is skipped without using an index.
// The snapshot's aws:x tag is dropped while team is kept. The VPC group IDs come after Version
// because 'e' < 'p'.
TEST_F(RDSBuilderTest, InstanceRestoreWithEveryOption) {
    r.availabilityZone = "us-east-1b";
    r.snapMeta.tags = AmazonCommonUtils::TagsToString({{"team", "db"}, {"aws:x", "y"}});
    AmazonSnapTransMetaInfo& t = r.transMeta;
    t.autoMinorVersionUpgrade = 1;
    t.copyTagsToSnapshot = 1;
    t.targetDBInstanceClass = "db.m5.large";
    t.targetDatabaseName = "orders";
    t.targetParameterGroupName = "pg/1";
    t.targetSubnetGroupName = "subnet group";
    t.deletionProtection = 1;
    t.targetDomain = "d-123";
    t.targetDomainIAMRoleName = "role1";
    t.enableIAMDatabaseAuthentication = 1;
    t.targetEngine = "postgres";
    t.targetIops = 3000;
    t.targetLicenseModel = "postgresql-license";
    t.targetOptionGroupName = "og:1";
    t.targetPort = 5433;
    t.publicAccess = 1;
    t.targetStorageType = "io1";
    t.securityGroup = "sg-1,,sg-2";
    EXPECT_EQ(Build(AMAZON_OP_RESTORE),
              "Action=RestoreDBInstanceFromDBSnapshot&AutoMinorVersionUpgrade=true"
              "&AvailabilityZone=us-east-1b&CopyTagsToSnapshot=true&DBInstanceClass=db.m5.large"
              "&DBInstanceIdentifier=new-db&DBName=orders&DBParameterGroupName=pg%2F1"
              "&DBSnapshotIdentifier=snap-1&DBSubnetGroupName=subnet%20group"
              "&DeletionProtection=true&Domain=d-123&DomainIAMRoleName=role1"
              "&EnableIAMDatabaseAuthentication=true&Engine=postgres&Iops=3000"
              "&LicenseModel=postgresql-license&OptionGroupName=og%3A1&Port=5433"
              "&PubliclyAccessible=true&StorageType=io1"
              "&Tags.Tag.1.Key=_RQ_BACKUP_&Tags.Tag.1.Value="
              "&Tags.Tag.2.Key=team&Tags.Tag.2.Value=db&Version=2014-10-31"
              "&VpcSecurityGroupIds.VpcSecurityGroupId.1=sg-1"
              "&VpcSecurityGroupIds.VpcSecurityGroupId.2=sg-2");
    // The map restores exactly the same way.
    std::string restore = r.queryString;
    // For instanceType 0, the map op must give the very same query as the restore op.
    EXPECT_EQ(Build(AMAZON_OP_MAP), restore);
}

// With no optional fields set, PubliclyAccessible=false is still sent, while the other flags set
// to zero are left out.
TEST_F(RDSBuilderTest, InstanceRestoreMinimalFormAndMultiAZ) {
    r.availabilityZone = "us-east-1a";
    EXPECT_EQ(Build(AMAZON_OP_RESTORE),
              "Action=RestoreDBInstanceFromDBSnapshot&AvailabilityZone=us-east-1a"
              "&DBInstanceIdentifier=new-db&DBSnapshotIdentifier=snap-1"
              "&PubliclyAccessible=false&Tags.Tag.1.Key=_RQ_BACKUP_&Tags.Tag.1.Value="
              "&Version=2014-10-31");
    // Multi-AZ removes AvailabilityZone and adds MultiAZ=true. The MultiAZ parameter sorts just
    // before PubliclyAccessible.
    r.transMeta.isMultiAZ = 1;
    std::string q = Build(AMAZON_OP_RESTORE);
    EXPECT_EQ(q.find("AvailabilityZone"), std::string::npos);
    EXPECT_NE(q.find("&MultiAZ=true&PubliclyAccessible=false&"), std::string::npos);
}

// The trailing '&' in the pattern makes sure the test id is the whole value. _RQ_RESTORE_TEST_
// follows _RQ_BACKUP_ because 'B' < 'R'.
TEST_F(RDSBuilderTest, ARestoreTestTagsEveryRestoreForItsRun) {
    const std::string tags =
        "&Tags.Tag.1.Key=_RQ_BACKUP_&Tags.Tag.1.Value=&Tags.Tag.2.Key=_RQ_RESTORE_TEST_"
        "&Tags.Tag.2.Value=0a1b2c3d&";
    r.restoreTestId = "0a1b2c3d";
    for (int instanceType : {0, 1}) {
        EXPECT_NE(Build(AMAZON_OP_MAP, instanceType).find(tags), std::string::npos);
    }
    EXPECT_NE(Build(AMAZON_OP_CREATE_DB_CLUSTER, 1).find(tags), std::string::npos);
    // Once restoreTestId is cleared, the restore-test tag must not be written at all.
    r.restoreTestId.clear();
    EXPECT_EQ(Build(AMAZON_OP_MAP).find("_RQ_RESTORE_TEST_"), std::string::npos);
}

// The groups on the request win. Groups recorded with the snapshot are used only when the source
// region is us-east-1, the same region as the service and target in SetUp. Leading, trailing and
// doubled commas are skipped without using an index.
TEST_F(RDSBuilderTest, SecurityGroupsInheritedOnlyInTheSameRegion) {
    struct Case {
        std::string transient, recorded, sourceRegion;
        std::string expected;  // security group parameters
    };
    const std::string p = "&VpcSecurityGroupIds.VpcSecurityGroupId.";
    const std::vector<Case> cases = {
        {"", "sg-a,sg-b", "us-east-1", p + "1=sg-a" + p + "2=sg-b"},
        {"", "sg-a,sg-b", "us-west-2", ""},
        {"sg-x", "sg-a", "us-east-1", p + "1=sg-x"},
        {",sg-x,,sg-y,", "", "us-west-2", p + "1=sg-x" + p + "2=sg-y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transient + "|" + c.recorded + "|" + c.sourceRegion);
        r.transMeta.securityGroup = c.transient;
        r.snapMeta.securityGroup = c.recorded;
        r.sourceRegion = c.sourceRegion;
        // The VPC group IDs sort last, so everything after the Version parameter is exactly the
        // group list. An empty expected string means no group parameter was written.
        std::string q = Build(AMAZON_OP_RESTORE);
        size_t at = q.find("&Version=2014-10-31");
        EXPECT_EQ(q.substr(at + std::string("&Version=2014-10-31").size()), c.expected);
        // The transient groups are set again, so the cluster restore starts from the same input as
        // the instance restore.
        r.transMeta.securityGroup = c.transient;
        q = Build(AMAZON_OP_CREATE_DB_CLUSTER);
        at = q.find("&Version=2014-10-31");
        EXPECT_EQ(q.substr(at + std::string("&Version=2014-10-31").size()), c.expected);
    }
    // Ten or more groups are still written in the byte order the signature needs.
    r.transMeta.securityGroup = "g1,g2,g3,g4,g5,g6,g7,g8,g9,g10";
    // Ten groups come out as 1, 10, 2, …: byte order, as the signature needs.
    std::string q = Build(AMAZON_OP_RESTORE);
    EXPECT_NE(q.find(p + "1=g1" + p + "10=g10" + p + "2=g2"), std::string::npos) << q;
}

// With instanceType 1, the restore op becomes CreateDBInstance into the cluster named by targetId.
// Recorded security groups are not passed to a cluster member, so sg-never must not appear.
TEST_F(RDSBuilderTest, ClusterMemberInstanceRequest) {
    r.snapMeta.securityGroup = "sg-never";
    r.transMeta.dbInstanceClass = "db.r5.large";
    r.transMeta.targetEngine = "aurora-mysql";
    r.transMeta.targetSubnetGroupName = "sub";
    r.transMeta.targetIops = 1000;
    EXPECT_EQ(Build(AMAZON_OP_RESTORE, 1),
              "Action=CreateDBInstance&DBClusterIdentifier=new-db&DBInstanceClass=db.r5.large"
              "&DBInstanceIdentifier=new-db&DBSubnetGroupName=sub&Engine=aurora-mysql"
              "&Iops=1000&Tags.Tag.1.Key=_RQ_BACKUP_&Tags.Tag.1.Value=&Version=2014-10-31");
    // targetDBInstanceClass takes the place of dbInstanceClass. An empty engine is still written
    // as "Engine=".
    r.transMeta.targetDBInstanceClass = "db.r6g.xlarge";
    r.transMeta.targetEngine.clear();
    std::string q = Build(AMAZON_OP_MAP, 1);
    EXPECT_NE(q.find("&DBInstanceClass=db.r6g.xlarge&"), std::string::npos);
    EXPECT_NE(q.find("&Engine=&"), std::string::npos);  // always sent
}

// A cluster restore sends the parameter group as DBClusterParameterGroupName and the name as
// DatabaseName. The snapshot goes in SnapshotIdentifier, and no DBInstanceClass is sent. The
// source Name tag sorts before _RQ_BACKUP_.
TEST_F(RDSBuilderTest, ClusterRestore) {
    r.transMeta.dbInstanceClass = "db.r5.large";
    r.transMeta.targetEngine = "aurora-postgresql";
    r.transMeta.engineVersion = "13.7";
    r.transMeta.targetParameterGroupName = "cpg";
    r.transMeta.targetSubnetGroupName = "sub";
    r.transMeta.targetDatabaseName = "app";
    r.transMeta.copyTagsToSnapshot = 1;
    r.transMeta.deletionProtection = 1;
    r.transMeta.enableIAMDatabaseAuthentication = 1;
    r.transMeta.targetOptionGroupName = "og";
    r.transMeta.targetPort = 5432;
    r.snapMeta.tags = AmazonCommonUtils::TagsToString({{"Name", "prod"}});
    EXPECT_EQ(Build(AMAZON_OP_CREATE_DB_CLUSTER, 1),
              "Action=RestoreDBClusterFromSnapshot&CopyTagsToSnapshot=true"
              "&DBClusterIdentifier=new-db&DBClusterParameterGroupName=cpg"
              "&DBSubnetGroupName=sub&DatabaseName=app&DeletionProtection=true"
              "&EnableIAMDatabaseAuthentication=true&Engine=aurora-postgresql"
              "&EngineVersion=13.7&OptionGroupName=og&Port=5432&SnapshotIdentifier=snap-1"
              "&Tags.Tag.1.Key=Name&Tags.Tag.1.Value=prod"
              "&Tags.Tag.2.Key=_RQ_BACKUP_&Tags.Tag.2.Value=&Version=2014-10-31");
    // No instance class recorded: the source was serverless.
    r.transMeta.dbInstanceClass.clear();
    // An empty dbInstanceClass adds EngineMode=serverless right after Engine.
    EXPECT_NE(Build(AMAZON_OP_CREATE_DB_CLUSTER, 1)
                  .find("&Engine=aurora-postgresql&EngineMode=serverless&"),
              std::string::npos);
}

// The copy is made in us-west-2 from the us-east-1 source in SetUp. The source ARN is built from
// the source region, accountId and snapUUID. The source Name tag "orig" wins over nameTag.
TEST_F(RDSBuilderTest, RemoteCopies) {
    rds.SetServiceRegion("us-west-2");
    r.targetRegion = "us-west-2";
    r.accountId = "111122223333";
    r.transMeta.snapUUID = "src-snap";
    r.transMeta.targetOptionGroupName = "og-1";
    r.targetKey.aliasArn = "arn:aws:kms:us-west-2:111122223333:alias/copy";
    r.preSignedUrl = "PRESIGNED";
    r.snapMeta.tags = AmazonCommonUtils::TagsToString({{"Name", "orig"}});
    r.transMeta.nameTag = "ignored";
    r.transMeta.description = "d";
    const std::string tags =
        "&Tags.member.1.Key=Description&Tags.member.1.Value=d"
        "&Tags.member.2.Key=Name&Tags.member.2.Value=orig"
        "&Tags.member.3.Key=_RQ_BACKUP_&Tags.member.3.Value=";
    const std::string key = "&KmsKeyId=arn%3Aaws%3Akms%3Aus-west-2%3A111122223333%3Aalias%2Fcopy";

    // An unencrypted copy sends neither KmsKeyId nor PreSignedUrl. OptionGroupName is part of the
    // instance form only.
    EXPECT_EQ(Build(AMAZON_OP_REMOTE_COPY),
              "Action=CopyDBSnapshot&OptionGroupName=og-1"
              "&SourceDBSnapshotIdentifier=arn%3Aaws%3Ards%3Aus-east-1%3A111122223333%3Asnapshot%"
              "3Asrc-snap" +
                  tags + "&TargetDBSnapshotIdentifier=snap-1&Version=2014-10-31");
    // The copy request goes to the target region's host, which is the service region here.
    EXPECT_EQ(r.endpointURL, "https://rds.us-west-2.amazonaws.com");
    EXPECT_EQ(Build(AMAZON_OP_REMOTE_COPY, 1),
              "Action=CopyDBClusterSnapshot"
              "&SourceDBClusterSnapshotIdentifier=arn%3Aaws%3Ards%3Aus-east-1%3A111122223333"
              "%3Acluster-snapshot%3Asrc-snap" +
                  tags + "&TargetDBClusterSnapshotIdentifier=snap-1&Version=2014-10-31");

    // Encryption adds KmsKeyId and PreSignedUrl. KmsKeyId sorts straight after Action because 'A'
    // < 'K' < 'O'.
    r.transMeta.encrypt = 1;
    EXPECT_EQ(Build(AMAZON_OP_REMOTE_COPY),
              "Action=CopyDBSnapshot" + key +
                  "&OptionGroupName=og-1&PreSignedUrl=PRESIGNED"
                  "&SourceDBSnapshotIdentifier=arn%3Aaws%3Ards%3Aus-east-1%3A111122223333%"
                  "3Asnapshot%3Asrc-snap" +
                  tags + "&TargetDBSnapshotIdentifier=snap-1&Version=2014-10-31");
    EXPECT_EQ(Build(AMAZON_OP_REMOTE_COPY, 1),
              "Action=CopyDBClusterSnapshot" + key +
                  "&PreSignedUrl=PRESIGNED"
                  "&SourceDBClusterSnapshotIdentifier=arn%3Aaws%3Ards%3Aus-east-1%3A111122223333"
                  "%3Acluster-snapshot%3Asrc-snap" +
                  tags + "&TargetDBClusterSnapshotIdentifier=snap-1&Version=2014-10-31");

    // The source ARN names the source region's partition.
    const std::pair<const char*, const char*> partitions[] = {
        {"cn-north-1", "aws-cn"},        {"cn-northwest-1", "aws-cn"},
        {"us-gov-west-1", "aws-us-gov"}, {"us-gov-east-1", "aws-us-gov"},
        {"il-central-1", "aws"},
    };
    // The source ARN's partition follows the source region. Each run below changes only
    // r.sourceRegion.
    for (const auto& [region, partition] : partitions) {
        r.sourceRegion = region;
        EXPECT_NE(Build(AMAZON_OP_REMOTE_COPY)
                      .find(std::string("=arn%3A") + partition + "%3Ards%3A" + region + "%3A"),
                  std::string::npos)
            << region;
    }
}

// The pre-signed copy is built for the source region: DestinationRegion names the target region,
// and the credential scope and the endpoint name us-east-1. The fixed date fields make the X-Amz-*
// values exact.
TEST_F(RDSBuilderTest, PresignedCopyRequestGoesToTheSourceRegion) {
    rds.SetServiceRegion("us-east-1");
    rds.SetAccessKey("AKIDEXAMPLE");
    r.targetRegion = "eu-west-1";
    r.accountId = "111122223333";
    r.transMeta.snapUUID = "s1";
    r.targetKey.aliasArn = "arn:aws:kms:eu-west-1:111122223333:alias/k";
    r.dateStamp = "20261205";
    r.amzDate = "20261205T090633Z";
    const std::string expected =
        "Action=CopyDBSnapshot&DestinationRegion=eu-west-1"
        "&KmsKeyId=arn%3Aaws%3Akms%3Aeu-west-1%3A111122223333%3Aalias%2Fk"
        "&SourceDBSnapshotIdentifier=arn%3Aaws%3Ards%3Aus-east-1%3A111122223333%3Asnapshot%3As1"
        "&Version=2014-10-31&X-Amz-Algorithm=AWS4-HMAC-SHA256"
        "&X-Amz-Credential=AKIDEXAMPLE/20261205/us-east-1/rds/aws4_request"
        "&X-Amz-Date=20261205T090633Z&X-Amz-Expires=3600";
    // SignedHeaders=host is the last parameter, because it sorts after every other name.
    EXPECT_EQ(Build(AMAZON_OP_REMOTE_COPY_PRESIGN), expected + "&X-Amz-SignedHeaders=host");
    EXPECT_EQ(r.endpointURL, "https://rds.us-east-1.amazonaws.com");

    // The session token is sent as X-Amz-Security-Token, which is percent-encoded and sorts
    // between X-Amz-Expires and X-Amz-SignedHeaders ('E' < 'S', and "Se" < "Si").
    rds.SetSessionToken("tok/en+=");
    // The cluster form of the pre-signed copy uses CopyDBClusterSnapshot and the cluster-snapshot
    // ARN.
    std::string q = Build(AMAZON_OP_REMOTE_COPY_PRESIGN, 1);
    EXPECT_NE(q.find("Action=CopyDBClusterSnapshot&"), std::string::npos);
    EXPECT_NE(q.find("&SourceDBClusterSnapshotIdentifier=arn%3Aaws%3Ards%3Aus-east-1%3A111122223333"
                     "%3Acluster-snapshot%3As1&"),
              std::string::npos);
    EXPECT_NE(q.find("&X-Amz-Expires=3600&X-Amz-Security-Token=tok%2Fen%2B%3D"
                     "&X-Amz-SignedHeaders=host"),
              std::string::npos);
}

// Whatever the free fields hold, every request goes out encoded and signed as botocore signs
// it: op by op in the instance and cluster forms, and an encrypted copy end to end (its
// presigned source-region URL and the copy request that carries it).
TEST(RDSQueryProperty, AnyValueIsSentEncodedAndSignedAsBotocoreSignsIt) {
    constexpr const char* kAccess = "AKIDRDSPROPERTY00001";
    constexpr const char* kSecret = "rdsPropertySecret/+=";
    const uint32_t seed = query_property::Seed();
    // Waits taken through the sleeper return at once during the property run. The previous sleeper
    // is put back at the end of the test.
    Sleeper previous = SetSleeper([](unsigned) {});
    std::vector<query_property::Built> built;
    for (int round = 0; round < query_property::kRounds; ++round) {
        // Each op in the range runs in both the instance and cluster forms, every round, and each
        // run gets a fresh client and request.
        for (int op = AMAZON_OP_DESCRIBE_DEVICE; op <= AMAZON_OP_UNSHARE_SNAP; ++op) {
            for (int instanceType : {0, RDS_INSTANCE_TYPE_CLUSTER}) {
                // The values come from the seed and the round, so a failing round can be replayed
                // from the same seed.
                query_property::Values v(seed, round);
                TestRDS rds;
                rds.SetDebug(false);
                rds.SetServiceRegion("eu-west-1");
                rds.SetAccessKey(kAccess);
                rds.SetSecretAccessKey(kSecret);
                rds.SetSessionToken(v.Next());
                // A fixed clock gives every request the same service time, which
                // FillCurrentServiceTime copies into r.
                rds.SetClock([] { return int64_t{1796461593}; });

                ObjectRequestInfo r;
                ASSERT_TRUE(rds.FillCurrentServiceTime(r).Success());
                // Even and odd rounds flip all boolean options and pick opposite numeric defaults,
                // so both the present and the absent form of each parameter are covered.
                const int flag = round % 2;
                AmazonSnapTransMetaInfo& t = r.transMeta;
                t.instanceType = instanceType;
                r.sourceId = v.Next();
                r.targetId = v.Next();
                r.snapshotId = v.Next();
                r.availabilityZone = v.Next();
                r.accountId = v.Next();
                r.copyOptions.targetAccountId = v.Next();
                r.targetKey.aliasArn = v.Next();
                r.tags[v.Next()] = v.Next();
                r.snapMeta.tags = AmazonCommonUtils::TagsToString(
                    {{v.Next(), v.Next()}, {"k-" + v.Next(), v.Next()}});
                r.snapMeta.securityGroup = v.Next() + "," + v.Next();
                // Odd rounds leave the transient groups empty, so the recorded groups can be
                // inherited.
                t.securityGroup = flag ? std::string() : v.Next() + "," + v.Next();
                t.dbClusterName = v.Next();
                t.description = v.Next();
                t.nameTag = v.Next();
                t.snapUUID = v.Next();
                t.dbInstanceClass = v.Next();
                t.targetParameterGroupName = v.Next();
                t.targetSubnetGroupName = v.Next();
                t.targetDBInstanceClass = v.Next();
                t.targetDatabaseName = v.Next();
                t.targetDomain = v.Next();
                t.targetDomainIAMRoleName = v.Next();
                t.targetEngine = v.Next();
                t.targetStorageType = v.Next();
                t.targetOptionGroupName = v.Next();
                t.targetLicenseModel = v.Next();
                t.engineVersion = v.Next();
                t.encrypt = flag;
                t.isMultiAZ = t.publicAccess = t.deletionProtection = flag;
                t.autoMinorVersionUpgrade = t.copyTagsToSnapshot = 1 - flag;
                t.enableIAMDatabaseAuthentication = flag;
                t.targetIops = flag ? 1000 : 0;
                t.targetPort = flag ? 0 : 5432;
                const std::string label = "round " + std::to_string(round) + " op " +
                                          std::to_string(op) + " type " +
                                          std::to_string(instanceType);
                // The pre-signed op is not formed directly. A whole encrypted copy runs against a
                // scripted response, and every request it sends plus its decoded pre-signed URL
                // are checked. The pre-signed URL is signed for the us-west-2 source region.
                if (op == AMAZON_OP_REMOTE_COPY_PRESIGN) {
                    // Made and sent the way a copy makes and sends it.
                    ScriptedTransport http;
                    http.SetResponder([](const HttpRequest&) {
                        return ScriptedTransport::Body(
                            "<CopyDBSnapshotResponse><CopyDBSnapshotResult><DBSnapshot><Status>"
                            "creating</Status></DBSnapshot></CopyDBSnapshotResult>"
                            "</CopyDBSnapshotResponse>");
                    });
                    r.sourceRegion = "us-west-2";
                    r.targetRegion = "eu-west-1";
                    t.encrypt = 1;
                    rds.CreateRemoteSnap(r);
                    ASSERT_FALSE(http.Requests().empty()) << label;
                    for (const HttpRequest& q : http.Requests()) {
                        built.push_back(
                            query_property::Sent(q, label, kSecret, "eu-west-1", "rds"));
                    }
                    built.push_back(query_property::Presigned(query_text::Decode(r.preSignedUrl),
                                                              label + " presigned", kSecret,
                                                              "us-west-2", "rds"));
                    continue;
                }
                r.sourceRegion = v.Next();
                // Odd rounds use the same region for source and target, and even rounds use a
                // fresh random target region.
                r.targetRegion = flag ? r.sourceRegion : v.Next();
                r.preSignedUrl = v.Next();
                // The pre-signed URL is encoded before use, as the copy path makes it.
                AmazonAPIBase::URLEncode3986Pure(r.preSignedUrl);  // made encoded
                // Ops that random values make impossible to form are skipped. The size check at
                // the end makes sure most runs still produce a request.
                if (rds.FormAmazonRESTURLRequest(r, static_cast<AmazonOp>(op), AMAZON_OP_NONE)
                        .IsError()) {
                    continue;
                }
                // The canonical request and the signature are made here, so each query is compared
                // with botocore as signed.
                rds.FormCanonicalRequest(r, true);
                rds.GenerateAmazonV4Signature(r, "");
                built.push_back({label, r.endpointURL + "/?" + r.queryString, r.amzDate,
                                 r.canonicalRequest, r.signature, kAccess, kSecret, "eu-west-1",
                                 "rds"});
            }
        }
    }
    SetSleeper(previous);
    // More than 1000 built requests show that the loops ran and that few runs were skipped.
    ASSERT_GT(built.size(), 1000u);
    query_property::ExpectLikeBotocore(built);
}

}  // namespace
