// Query strings of the EC2 client, byte for byte, and the parameter order a signature needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ebs/amazon_api_ebs.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "tests/support/botocore_reference.h"
#include "tests/support/query_property.h"
#include "tests/support/query_text.h"
#include "tests/support/recording_snap_info.h"
#include "tests/support/scripted_transport.h"

using namespace AmazonEngineDefines;

namespace {

// Exposes the session token to tests. The token is written into both fields the base class keeps,
// so every later request the client builds sees the same token, whichever of the two it reads.
class TestEBS : public AmazonAPIEBS {
  public:
    using AmazonAPIEBS::AmazonAPIEBS;
    // Temporary keys configured as such: the token goes with them.
    void SetSessionToken(const std::string& token) {
        sessionToken = token;
        configuredKeys.sessionToken = token;
    }
};

// Returns each parameter's name, meaning the text before its first '='. An item with no '=' is
// kept whole because find gives npos. Example: "A=1&B&C=x=y" gives {"A", "B", "C"}. An empty query
// gives one empty name, and a trailing '&' adds a final empty name.
std::vector<std::string> ParameterNames(const std::string& query) {
    std::vector<std::string> names;
    size_t begin = 0;
    // The test uses <= so the segment after the last '&' is still read. When no '&' remains, end
    // becomes size() and begin becomes size()+1, which stops the loop.
    while (begin <= query.size()) {
        size_t end = query.find('&', begin);
        if (end == std::string::npos) end = query.size();
        std::string item = query.substr(begin, end - begin);
        names.push_back(item.substr(0, item.find('=')));
        begin = end + 1;
    }
    return names;
}

// A query passes only when its names are in non-decreasing byte order under std::string comparison
// and none repeats. is_sorted alone would accept two equal neighbours, so the set-size check is
// what catches a duplicate. Example: "Tag.10.Key" correctly sorts before "Tag.2.Key".
void ExpectSignableOrder(const std::string& query) {
    std::vector<std::string> names = ParameterNames(query);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << query;
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << query;
}

// Every query these tests build (but the pre-signed source-region request, which carries the
// signature's own fields) is also checked against botocore (the EC2 model and its
// serializer), so no expected string here can hold a request AWS would not take.
auto* const kEc2Requests =
    ::testing::AddGlobalTestEnvironment(new botocore_ref::RequestCheck("ec2"));

// Each test gets its own client and request. The client records through the fixture's
// RecordingSnapInfo, and tests read that device's log afterwards.
class EBSBuilderTest : public ::testing::Test {
  protected:
    // Fills every id, region and date the builder may read, so a case only sets what differs. The
    // service region fixes the endpoint each case expects. The fixed dates make the presigned
    // credential scope and X-Amz-Date come out the same on every run.
    void SetUp() override {
        ebs.SetServiceRegion("us-east-1");
        ebs.SetAccessKey("AKIDEXAMPLE");
        r.sourceId = "vol-src";
        r.targetId = "vol-tgt";
        r.snapshotId = "snap-1";
        r.instanceId = "i-proxy";
        r.sourceInstanceId = "i-src";
        r.availabilityZone = "us-east-1a";
        r.sourceRegion = "us-east-1";
        r.targetRegion = "us-west-2";
        r.attachDevice = "/dev/sdf";
        r.imageId = "ami-1";
        r.dateStamp = "20261205";
        r.amzDate = "20261205T090633Z";
    }
    // A create's ClientToken is random: "T" stands for it in expected queries.
    static std::string WithTokenT(std::string query) {
        // Replaces exactly kTokenLength characters after the first "&ClientToken=" with "T". A
        // query without that key comes back unchanged. Example: "...&ClientToken=<36
        // chars>&SnapshotId=..." becomes "...&ClientToken=T&SnapshotId=...".
        const std::string key = "&ClientToken=";
        const size_t at = query.find(key);
        if (at != std::string::npos) query.replace(at + key.size(), kTokenLength, "T");
        return query;
    }
    // Expected strings match only when the generated token has exactly this many characters.
    static constexpr size_t kTokenLength = 36;
    // Builds one request, requires success and checks the order of the parameter names. It returns
    // the query and leaves endpointURL and the other outputs in r for the caller. subOp defaults
    // to none for the operations that take none.
    std::string Build(AmazonOp op, AmazonOp subOp = AMAZON_OP_NONE) {
        CNuError err = ebs.FormAmazonRESTURLRequest(r, op, subOp);
        EXPECT_TRUE(err.Success()) << err.AsString();
        ExpectSignableOrder(r.queryString);
        if (op != AMAZON_OP_REMOTE_COPY_PRESIGN) {
            // The environment object was created above as a RequestCheck, so the static_cast from
            // the base Environment pointer that AddGlobalTestEnvironment returns is to the real
            // type.
            static_cast<botocore_ref::RequestCheck*>(kEc2Requests)->Note(r.queryString);
        }
        return r.queryString;
    }
    // Declared before ebs, so it is already constructed when ebs receives its address; members are
    // initialised in declaration order.
    RecordingSnapInfo device;
    TestEBS ebs{&device};
    // One request shared by every build in a test. Table loops copy it and restore it so that
    // setup from one case cannot leak into the next.
    ObjectRequestInfo r;
};

TEST_F(EBSBuilderTest, RegionTableHoldsTheRealEc2HostsAndRejectsOthers) {
    const auto& map = ebs.GetServiceRegionURLMap();
    EXPECT_EQ(map.size(), 38u);
    EXPECT_EQ(map.at("us-east-1"), "https://ec2.us-east-1.amazonaws.com");
    EXPECT_EQ(map.at("eu-south-1"), "https://ec2.eu-south-1.amazonaws.com");
    EXPECT_EQ(map.at("il-central-1"), "https://ec2.il-central-1.amazonaws.com");
    EXPECT_EQ(map.at("us-gov-east-1"), "https://ec2.us-gov-east-1.amazonaws.com");
    EXPECT_EQ(map.at("cn-north-1"), "https://ec2.cn-north-1.amazonaws.com.cn");
    EXPECT_EQ(map.at("cn-northwest-1"), "https://ec2.cn-northwest-1.amazonaws.com.cn");
    EXPECT_EQ(ebs.GetServiceType(), AMAZON_SERVICE_EBS);

    ebs.SetServiceRegion("mx-central-1");
    EXPECT_TRUE(ebs.FormAmazonRESTURLRequest(r, AMAZON_OP_LIST_DEVICES, AMAZON_OP_NONE).Success());
    EXPECT_EQ(r.endpointURL, "https://ec2.mx-central-1.amazonaws.com");

    // A partition the plug-in does not serve.
    ebs.SetServiceRegion("us-iso-east-1");
    // A sentinel that proves a refused region writes no query.
    r.queryString = "untouched";
    CNuError err = ebs.FormAmazonRESTURLRequest(r, AMAZON_OP_LIST_DEVICES, AMAZON_OP_NONE);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.Message(), "Region currently not supported for Amazon EBS");
    EXPECT_EQ(r.queryString, "untouched");
    // The mx-central-1 build above set an endpoint. The refused call leaves it empty while the
    // query keeps its sentinel, so the failure resets the endpoint but never touches the query.
    EXPECT_TRUE(r.endpointURL.empty());
}

// Raw values cast to AmazonOp. Each must come back with the same error text, and the value is
// streamed into the failure message so a failing one is named.
TEST_F(EBSBuilderTest, UnsupportedOperationsAreRefused) {
    for (int op : {0, 18, 19, 20, 31}) {
        CNuError err = ebs.FormAmazonRESTURLRequest(r, static_cast<AmazonOp>(op), AMAZON_OP_NONE);
        ASSERT_TRUE(err.IsError()) << op;
        EXPECT_EQ(err.Message(), "Operation not supported for Amazon EBS") << op;
    }
}

// One table row. setup changes the fixture's request before the build, and expected is the whole
// query with any ClientToken shown as "T".
struct QueryCase {
    const char* name;
    AmazonOp op;
    AmazonOp subOp;
    std::function<void(ObjectRequestInfo&)> setup;
    std::string expected;
};

// Expected queries are written in byte order, as ExpectSignableOrder demands. Because "Ver" <
// "Vol", Version comes before VolumeId and VolumeType. Because '_' (0x5F) sorts above every
// upper-case letter, the _RQ_BACKUP_ marker tag is numbered after the Description and Name tags.
TEST_F(EBSBuilderTest, EveryOperationWritesItsQuery) {
    const std::string V = "Version=2016-11-15";
    // none keeps the SetUp values. described sets the free text that creates, tags and searches
    // copy from.
    auto none = [](ObjectRequestInfo&) {};
    auto described = [](ObjectRequestInfo& q) {
        q.transMeta.description = "Snapshot_created_by_Quorvanta_for_job_42";
        q.transMeta.nameTag = "nm";
    };
    // Ids are picked per operation: the describe, delete, attach and detach calls name targetId,
    // and a snapshot names sourceId. DeleteSnapshot indexes SnapshotId.1, while DescribeSnapshots
    // sends it bare. CREATE_TAG tags targetId under MAP and snapshotId under SNAP. GET_TAGS
    // filters on sourceId under SNAP and on snapshotId under REMOTE_COPY. An image search by name
    // looks for "AMI_FOR_" plus nameTag.
    const std::vector<QueryCase> cases = {
        {"describe volume", AMAZON_OP_LIST_DEVICES, AMAZON_OP_NONE, none,
         "Action=DescribeVolumes&" + V + "&VolumeId.1=vol-tgt"},
        {"describe device", AMAZON_OP_DESCRIBE_DEVICE, AMAZON_OP_NONE, none,
         "Action=DescribeVolumes&" + V + "&VolumeId.1=vol-tgt"},
        {"snapshot without description still carries the marker", AMAZON_OP_SNAP, AMAZON_OP_NONE,
         none,
         "Action=CreateSnapshot&TagSpecification.1.ResourceType=snapshot"
         "&TagSpecification.1.Tag.1.Key=_RQ_BACKUP_&TagSpecification.1.Tag.1.Value=&" +
             V + "&VolumeId=vol-src"},
        {"snapshot with description", AMAZON_OP_SNAP, AMAZON_OP_NONE, described,
         "Action=CreateSnapshot&Description=Snapshot_created_by_Quorvanta_for_job_42"
         "&TagSpecification.1.ResourceType=snapshot&TagSpecification.1.Tag.1.Key=Description"
         "&TagSpecification.1.Tag.1.Value=Snapshot_created_by_Quorvanta_for_job_42"
         "&TagSpecification.1.Tag.2.Key=Name&TagSpecification.1.Tag.2.Value=nm"
         "&TagSpecification.1.Tag.3.Key=_RQ_BACKUP_&TagSpecification.1.Tag.3.Value=&" +
             V + "&VolumeId=vol-src"},
        {"delete volume", AMAZON_OP_UNMAP, AMAZON_OP_NONE, none,
         "Action=DeleteVolume&" + V + "&VolumeId=vol-tgt"},
        {"delete snapshot", AMAZON_OP_DELETE_SNAP, AMAZON_OP_NONE, none,
         "Action=DeleteSnapshot&SnapshotId.1=snap-1&" + V},
        {"describe snapshot", AMAZON_OP_VERIFY_SNAP, AMAZON_OP_NONE, none,
         "Action=DescribeSnapshots&SnapshotId=snap-1&" + V},
        {"snapshot by description", AMAZON_OP_LIST_SNAP_BY_NAME_TAG, AMAZON_OP_NONE, described,
         "Action=DescribeSnapshots&Filter.1.Name=tag%3ADescription"
         "&Filter.1.Value.1=Snapshot_created_by_Quorvanta_for_job_42&" +
             V},
        {"attach", AMAZON_OP_ATTACH_VOLUME, AMAZON_OP_NONE, none,
         "Action=AttachVolume&Device=%2Fdev%2Fsdf&InstanceId=i-proxy&" + V + "&VolumeId=vol-tgt"},
        {"detach", AMAZON_OP_DETACH_VOLUME, AMAZON_OP_NONE, none,
         "Action=DetachVolume&" + V + "&VolumeId=vol-tgt"},
        {"describe instance", AMAZON_OP_DISCOVER_VOLUMES, AMAZON_OP_NONE, none,
         "Action=DescribeInstances&InstanceId.1=i-proxy&" + V},
        {"tag the volume", AMAZON_OP_CREATE_TAG, AMAZON_OP_MAP, described,
         "Action=CreateTags&ResourceId.1=vol-tgt&Tag.1.Key=Description"
         "&Tag.1.Value=Snapshot_created_by_Quorvanta_for_job_42&Tag.2.Key=Name&Tag.2.Value=nm"
         "&Tag.3.Key=_RQ_BACKUP_&Tag.3.Value=&" +
             V},
        {"tag the snapshot", AMAZON_OP_CREATE_TAG, AMAZON_OP_SNAP, described,
         "Action=CreateTags&ResourceId.1=snap-1&Tag.1.Key=Description"
         "&Tag.1.Value=Snapshot_created_by_Quorvanta_for_job_42&Tag.2.Key=Name&Tag.2.Value=nm"
         "&Tag.3.Key=_RQ_BACKUP_&Tag.3.Value=&" +
             V},
        {"deregister", AMAZON_OP_DEREGISTER_IMAGE, AMAZON_OP_NONE, none,
         "Action=DeregisterImage&ImageId=ami-1&" + V},
        {"describe image", AMAZON_OP_DESCRIBE_IMAGE, AMAZON_OP_NONE, none,
         "Action=DescribeImages&ImageId.1=ami-1&" + V},
        {"tags of the source volume", AMAZON_OP_GET_TAGS, AMAZON_OP_SNAP, none,
         "Action=DescribeTags&Filter.1.Name=resource-id&Filter.1.Value.1=vol-src&" + V},
        {"tags of the snapshot", AMAZON_OP_GET_TAGS, AMAZON_OP_REMOTE_COPY, none,
         "Action=DescribeTags&Filter.1.Name=resource-id&Filter.1.Value.1=snap-1&" + V},
        {"share", AMAZON_OP_SHARE_SNAP, AMAZON_OP_NONE,
         [](ObjectRequestInfo& q) { q.copyOptions.targetAccountId = "111122223333"; },
         "Action=ModifySnapshotAttribute&CreateVolumePermission.Add.1.UserId=111122223333"
         "&SnapshotId=snap-1&" +
             V},
        {"unshare", AMAZON_OP_UNSHARE_SNAP, AMAZON_OP_NONE,
         [](ObjectRequestInfo& q) { q.copyOptions.targetAccountId = "111122223333"; },
         "Action=ModifySnapshotAttribute&CreateVolumePermission.Remove.1.UserId=111122223333"
         "&SnapshotId=snap-1&" +
             V},
        {"who the snapshot is shared with", AMAZON_OP_DESCRIBE_SHARES, AMAZON_OP_NONE, none,
         "Action=DescribeSnapshotAttribute&Attribute=createVolumePermission&SnapshotId=snap-1&" +
             V},
        {"image by name finds the name CreateImage gives", AMAZON_OP_DESCRIBE_IMAGE_BY_NAME,
         AMAZON_OP_NONE, described,
         "Action=DescribeImages&Filter.1.Name=name&Filter.1.Value.1=AMI_FOR_nm&" + V},
        {"volume from snapshot, plain", AMAZON_OP_RESTORE, AMAZON_OP_NONE,
         [](ObjectRequestInfo& q) { q.transMeta.description = "Vol_d"; },
         "Action=CreateVolume&AvailabilityZone=us-east-1a&ClientToken=T&SnapshotId=snap-1"
         "&TagSpecification.1.ResourceType=volume&TagSpecification.1.Tag.1.Key=Description"
         "&TagSpecification.1.Tag.1.Value=Vol_d&TagSpecification.1.Tag.2.Key=_RQ_BACKUP_"
         "&TagSpecification.1.Tag.2.Value=&" +
             V},
        {"volume: Iops before KmsKeyId and OutpostArn, VolumeType after Version", AMAZON_OP_RESTORE,
         AMAZON_OP_NONE,
         [](ObjectRequestInfo& q) {
             // With every option set, Encrypted, Iops, KmsKeyId (taken from targetEncryptionKey)
             // and OutpostArn fall between ClientToken and SnapshotId. The ARNs' ':' and '/' are
             // encoded as %3A and %2F, and VolumeType lands after Version.
             q.transMeta.description = "Vol_d";
             q.transMeta.volumeType = "io1";
             q.transMeta.iops = 3000;
             q.transMeta.encrypt = 1;
             q.transMeta.targetEncryptionKey = "arn:aws:kms:us-east-1:1:key/k";
             q.transMeta.outpostsARN = "arn:aws:outposts:us-east-1:1:outpost/op-1";
         },
         "Action=CreateVolume&AvailabilityZone=us-east-1a&ClientToken=T&Encrypted=true&Iops=3000"
         "&KmsKeyId=arn%3Aaws%3Akms%3Aus-east-1%3A1%3Akey%2Fk"
         "&OutpostArn=arn%3Aaws%3Aoutposts%3Aus-east-1%3A1%3Aoutpost%2Fop-1&SnapshotId=snap-1"
         "&TagSpecification.1.ResourceType=volume&TagSpecification.1.Tag.1.Key=Description"
         "&TagSpecification.1.Tag.1.Value=Vol_d&TagSpecification.1.Tag.2.Key=_RQ_BACKUP_"
         "&TagSpecification.1.Tag.2.Value=&" +
             V + "&VolumeType=io1"},
        {"revert never names an Outpost", AMAZON_OP_REVERT, AMAZON_OP_NONE,
         [](ObjectRequestInfo& q) {
             // An Outpost ARN is set, yet the revert query carries no OutpostArn. The volume type
             // still goes out.
             q.transMeta.description = "Vol_d";
             q.transMeta.volumeType = "gp3";
             q.transMeta.outpostsARN = "arn:aws:outposts:us-east-1:1:outpost/op-1";
         },
         "Action=CreateVolume&AvailabilityZone=us-east-1a&ClientToken=T&SnapshotId=snap-1"
         "&TagSpecification.1.ResourceType=volume&TagSpecification.1.Tag.1.Key=Description"
         "&TagSpecification.1.Tag.1.Value=Vol_d&TagSpecification.1.Tag.2.Key=_RQ_BACKUP_"
         "&TagSpecification.1.Tag.2.Value=&" +
             V + "&VolumeType=gp3"},
        {"a restore test's volume is named and tagged for its run", AMAZON_OP_MAP, AMAZON_OP_NONE,
         [](ObjectRequestInfo& q) {
             // A restore-test id adds a Name tag built as "restore-test-" + id + "-" + sourceId,
             // plus a _RQ_RESTORE_TEST_ tag holding the id. Both are numbered after _RQ_BACKUP_.
             q.transMeta.description = "Vol_d";
             q.restoreTestId = "0a1b2c3d";
         },
         "Action=CreateVolume&AvailabilityZone=us-east-1a&ClientToken=T&SnapshotId=snap-1"
         "&TagSpecification.1.ResourceType=volume&TagSpecification.1.Tag.1.Key=Description"
         "&TagSpecification.1.Tag.1.Value=Vol_d&TagSpecification.1.Tag.2.Key=_RQ_BACKUP_"
         "&TagSpecification.1.Tag.2.Value=&TagSpecification.1.Tag.3.Key=Name"
         "&TagSpecification.1.Tag.3.Value=restore-test-0a1b2c3d-vol-src"
         "&TagSpecification.1.Tag.4.Key=_RQ_RESTORE_TEST_"
         "&TagSpecification.1.Tag.4.Value=0a1b2c3d&" +
             V},
        {"apply tags: aws: keys skipped, the rest numbered from 1", AMAZON_OP_APPLY_TAGS,
         AMAZON_OP_MAP,
         [](ObjectRequestInfo& q) {
             // The "aws:" key is dropped and Owner is renumbered to Tag.1. Its value "a b/c" is
             // sent as a%20b%2Fc, so a space becomes %20 rather than '+'.
             q.tags = {{"aws:cloudformation:stack", "s"}, {"Owner", "a b/c"}};
         },
         "Action=CreateTags&ResourceId.1=vol-tgt&Tag.1.Key=Owner&Tag.1.Value=a%20b%2Fc&" + V},
        {"apply tags: the source's job, source and operation stay off the copy",
         AMAZON_OP_APPLY_TAGS, AMAZON_OP_REMOTE_COPY,
         [](ObjectRequestInfo& q) {
             // Under REMOTE_COPY the job, operation and source tags are dropped. _RQ_BACKUP_
             // survives and follows Owner, numbered 2.
             q.tags = {{"_RQ_BACKUP_", ""},
                       {"_RQ_JOB_", "4241"},
                       {"_RQ_OPERATION_", "snap"},
                       {"_RQ_SOURCE_", "/dev/xvdf"},
                       {"Owner", "a"}};
         },
         "Action=CreateTags&ResourceId.1=snap-1&Tag.1.Key=Owner&Tag.1.Value=a"
         "&Tag.2.Key=_RQ_BACKUP_&Tag.2.Value=&" +
             V},
        {"multi-volume snapshot", AMAZON_OP_CREATE_SNAPSHOTS, AMAZON_OP_NONE,
         [](ObjectRequestInfo& q) {
             // CreateSnapshots names the instance by sourceInstanceId ("i-src"), not instanceId,
             // and copies volume tags. Of the given tags the "aws:" one is dropped, and Name and
             // _RQ_BACKUP_ go into the snapshot TagSpecification.
             q.transMeta.description = "d";
             q.tags = {{"_RQ_BACKUP_", ""}, {"Name", "web"}, {"aws:x", "y"}};
         },
         "Action=CreateSnapshots&CopyTagsFromSource=volume&Description=d"
         "&InstanceSpecification.InstanceId=i-src&TagSpecification.1.ResourceType=snapshot"
         "&TagSpecification.1.Tag.1.Key=Name&TagSpecification.1.Tag.1.Value=web"
         "&TagSpecification.1.Tag.2.Key=_RQ_BACKUP_&TagSpecification.1.Tag.2.Value=&" +
             V},
        {"copy, unencrypted", AMAZON_OP_REMOTE_COPY, AMAZON_OP_NONE, described,
         "Action=CopySnapshot&Description=Snapshot_created_by_Quorvanta_for_job_42"
         "&SourceRegion=us-east-1&SourceSnapshotId=snap-1"
         "&TagSpecification.1.ResourceType=snapshot&TagSpecification.1.Tag.1.Key=Description"
         "&TagSpecification.1.Tag.1.Value=Snapshot_created_by_Quorvanta_for_job_42"
         "&TagSpecification.1.Tag.2.Key=Name&TagSpecification.1.Tag.2.Value=nm"
         "&TagSpecification.1.Tag.3.Key=_RQ_BACKUP_&TagSpecification.1.Tag.3.Value=&" +
             V},
        {"copy, encrypted", AMAZON_OP_REMOTE_COPY, AMAZON_OP_NONE,
         [](ObjectRequestInfo& q) {
             // KmsKeyId comes from targetKey.aliasArn, not transMeta. The presigned URL is already
             // encoded and goes out exactly as given, not encoded twice. Without a description, a
             // copy still sends Description and Name tags with empty values, unlike a plain
             // snapshot, which then sends only the marker.
             q.transMeta.encrypt = 1;
             q.targetKey.aliasArn = "arn:aws:kms:us-west-2:1:alias/k";
             q.preSignedUrl = "https%3A%2F%2Fp";
         },
         "Action=CopySnapshot&Encrypted=true&KmsKeyId=arn%3Aaws%3Akms%3Aus-west-2%3A1%3Aalias%2Fk"
         "&PresignedUrl=https%3A%2F%2Fp&SourceRegion=us-east-1&SourceSnapshotId=snap-1"
         "&TagSpecification.1.ResourceType=snapshot&TagSpecification.1.Tag.1.Key=Description"
         "&TagSpecification.1.Tag.1.Value=&TagSpecification.1.Tag.2.Key=Name"
         "&TagSpecification.1.Tag.2.Value=&TagSpecification.1.Tag.3.Key=_RQ_BACKUP_"
         "&TagSpecification.1.Tag.3.Value=&" +
             V},
    };
    // Each case runs on a copy of the SetUp request and is restored after it. SCOPED_TRACE names
    // the failing row. Every operation, whatever its sub-operation, must target the service
    // region's endpoint.
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectRequestInfo saved = r;
        c.setup(r);
        EXPECT_EQ(WithTokenT(Build(c.op, c.subOp)), c.expected);
        EXPECT_EQ(r.endpointURL, "https://ec2.us-east-1.amazonaws.com");
        r = saved;
    }
}

// Spaces, '&' and '=' in free text are encoded as %20, %26 and %3D, so "web & db=1" stays inside
// one value. The name lands in Tag.2 because Description takes Tag.1. An unencoded '&' would also
// have added a name that ExpectSignableOrder inside Build would reject.
TEST_F(EBSBuilderTest, FreeTextIsEncodedSoItCannotAddParameters) {
    r.transMeta.description = "web & db=1";
    r.transMeta.nameTag = "My Server";
    std::string q = Build(AMAZON_OP_SNAP);
    EXPECT_NE(q.find("&Description=web%20%26%20db%3D1&"), std::string::npos) << q;
    EXPECT_NE(q.find("Tag.2.Value=My%20Server&"), std::string::npos) << q;
    EXPECT_EQ(q.find(' '), std::string::npos);
}

// When no description is set, a mounted volume's description is built from the mount job id the
// device returns. With 77 stored, the value ends in "_for_job_77".
TEST_F(EBSBuilderTest, VolumeDescriptionFallsBackToTheMountJob) {
    device.intValues[ZRSO::GET_VALUE_MOUNT_JOB_ID] = 77;
    EXPECT_NE(Build(AMAZON_OP_MAP)
                  .find("TagSpecification.1.Tag.1.Value=Volume_created_by_Quorvanta_for_job_77&"),
              std::string::npos);
    // A successful lookup writes no failure line.
    EXPECT_FALSE(device.Logged("Failed to fetch the mountJobId"));

    // With the value gone the lookup fails. The description then uses 0, and the log line reports
    // [0].
    device.intValues.erase(ZRSO::GET_VALUE_MOUNT_JOB_ID);
    EXPECT_NE(Build(AMAZON_OP_MAP).find("Volume_created_by_Quorvanta_for_job_0&"),
              std::string::npos);
    EXPECT_TRUE(device.Logged("Failed to fetch the mountJobId from ZRSO SnapInfo [0]"));
}

// Each create names, in its own request, the job that made the resource (the snap job for
// snapshots and copies, the mount job for volumes), the source device and the operation.
TEST_F(EBSBuilderTest, CreatesCarryTheOwnershipTagsOfTheirJob) {
    // Snapshots, copies and images take their job from the snap job id (42). Volumes take theirs
    // from the mount job id (77). The source device is sent encoded as %2Fus-east-1%2Fvol-src.
    device.intValues[ZRSO::GET_VALUE_SNAP_JOB_ID] = 42;
    device.intValues[ZRSO::GET_VALUE_MOUNT_JOB_ID] = 77;
    device.sourceDevice = "/us-east-1/vol-src";
    const std::string V = "&Version=2016-11-15";
    // Builds the three ownership tags, numbered first, first+1 and first+2 inside TagSpecification
    // spec. Example: owned(4, "42", "snap") gives Tag.4 _RQ_JOB_=42, Tag.5 _RQ_OPERATION_=snap and
    // Tag.6 _RQ_SOURCE_ holding the encoded device.
    auto owned = [](int first, const char* job, const char* operation, int spec = 1) {
        const std::string t = "&TagSpecification." + std::to_string(spec) + ".Tag.";
        // n captures first by reference; the lambda is used only inside this call of owned, while
        // first is alive.
        auto n = [&](int k) { return std::to_string(first + k); };
        return t + n(0) + ".Key=_RQ_JOB_" + t + n(0) + ".Value=" + job + t + n(1) +
               ".Key=_RQ_OPERATION_" + t + n(1) + ".Value=" + operation + t + n(2) +
               ".Key=_RQ_SOURCE_" + t + n(2) + ".Value=%2Fus-east-1%2Fvol-src";
    };
    struct Case {
        const char* name;
        AmazonOp op;
        std::function<void(ObjectRequestInfo&)> setup;
        std::string expected;  // the query from its TagSpecification on
    };
    auto none = [](ObjectRequestInfo&) {};
    auto described = [](ObjectRequestInfo& q) {
        q.transMeta.description = "d";
        q.transMeta.nameTag = "nm";
    };
    // first is always one past the tags a create writes itself: 4 after Description, Name and
    // _RQ_BACKUP_, 2 after the marker alone. The operation value tells the creates apart: snap,
    // mount, revert, restore-test or copy. An image repeats the same set in its image spec and its
    // snapshot spec.
    const std::vector<Case> cases = {
        {"snapshot", AMAZON_OP_SNAP, described,
         "&TagSpecification.1.ResourceType=snapshot&TagSpecification.1.Tag.1.Key=Description"
         "&TagSpecification.1.Tag.1.Value=d&TagSpecification.1.Tag.2.Key=Name"
         "&TagSpecification.1.Tag.2.Value=nm&TagSpecification.1.Tag.3.Key=_RQ_BACKUP_"
         "&TagSpecification.1.Tag.3.Value=" +
             owned(4, "42", "snap") + V + "&VolumeId=vol-src"},
        {"snapshot without description", AMAZON_OP_SNAP, none,
         "&TagSpecification.1.ResourceType=snapshot&TagSpecification.1.Tag.1.Key=_RQ_BACKUP_"
         "&TagSpecification.1.Tag.1.Value=" +
             owned(2, "42", "snap") + V + "&VolumeId=vol-src"},
        {"mount volume", AMAZON_OP_MAP, [](ObjectRequestInfo& q) { q.transMeta.description = "v"; },
         "&TagSpecification.1.ResourceType=volume&TagSpecification.1.Tag.1.Key=Description"
         "&TagSpecification.1.Tag.1.Value=v&TagSpecification.1.Tag.2.Key=_RQ_BACKUP_"
         "&TagSpecification.1.Tag.2.Value=" +
             owned(3, "77", "mount") + V},
        {"revert volume", AMAZON_OP_REVERT,
         [](ObjectRequestInfo& q) { q.transMeta.description = "v"; },
         "&TagSpecification.1.ResourceType=volume&TagSpecification.1.Tag.1.Key=Description"
         "&TagSpecification.1.Tag.1.Value=v&TagSpecification.1.Tag.2.Key=_RQ_BACKUP_"
         "&TagSpecification.1.Tag.2.Value=" +
             owned(3, "77", "revert") + V},
        {"restore test volume", AMAZON_OP_MAP,
         [](ObjectRequestInfo& q) {
             // A restore-test id changes the operation from "mount" to "restore-test". It also
             // pushes the ownership tags to 5, after Name and _RQ_RESTORE_TEST_.
             q.transMeta.description = "v";
             q.restoreTestId = "rt";
         },
         "&TagSpecification.1.ResourceType=volume&TagSpecification.1.Tag.1.Key=Description"
         "&TagSpecification.1.Tag.1.Value=v&TagSpecification.1.Tag.2.Key=_RQ_BACKUP_"
         "&TagSpecification.1.Tag.2.Value=&TagSpecification.1.Tag.3.Key=Name"
         "&TagSpecification.1.Tag.3.Value=restore-test-rt-vol-src"
         "&TagSpecification.1.Tag.4.Key=_RQ_RESTORE_TEST_&TagSpecification.1.Tag.4.Value=rt" +
             owned(5, "77", "restore-test") + V},
        {"copy", AMAZON_OP_REMOTE_COPY, described,
         "&TagSpecification.1.ResourceType=snapshot&TagSpecification.1.Tag.1.Key=Description"
         "&TagSpecification.1.Tag.1.Value=d&TagSpecification.1.Tag.2.Key=Name"
         "&TagSpecification.1.Tag.2.Value=nm&TagSpecification.1.Tag.3.Key=_RQ_BACKUP_"
         "&TagSpecification.1.Tag.3.Value=" +
             owned(4, "42", "copy") + V},
        {"image and its snapshots", AMAZON_OP_CREATE_IMAGE, described,
         "&TagSpecification.1.ResourceType=image&TagSpecification.1.Tag.1.Key=_RQ_BACKUP_"
         "&TagSpecification.1.Tag.1.Value=" +
             owned(2, "42", "snap") +
             "&TagSpecification.2.ResourceType=snapshot&TagSpecification.2.Tag.1.Key=_RQ_BACKUP_"
             "&TagSpecification.2.Tag.1.Value=" +
             owned(2, "42", "snap", 2) + V},
    };
    // Only the text from the first TagSpecification on is compared. The parameters before it are
    // covered by EveryOperationWritesItsQuery.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectRequestInfo saved = r;
        c.setup(r);
        const std::string q = Build(c.op);
        const size_t at = q.find("&TagSpecification.1.ResourceType");
        ASSERT_NE(at, std::string::npos) << q;
        EXPECT_EQ(q.substr(at), c.expected);
        r = saved;
    }

    // The request's own device wins over the one the client logs for.
    RecordingSnapInfo other;
    // A second device with its own snap job. With no description the marker is Tag.1 and _RQ_JOB_
    // is Tag.2, so "Tag.2.Value=9&" shows this device's job was used instead of 42-less fixture
    // defaults.
    other.intValues[ZRSO::GET_VALUE_SNAP_JOB_ID] = 9;
    other.sourceDevice = "/us-east-1/vol-9";
    r.device = &other;
    EXPECT_NE(Build(AMAZON_OP_SNAP).find("Tag.2.Value=9&"), std::string::npos) << r.queryString;
    EXPECT_NE(r.queryString.find("%2Fus-east-1%2Fvol-9"), std::string::npos);
}

// An empty tag map is refused and the query is cleared to empty, unlike a refused region, which
// leaves the query as it was.
TEST_F(EBSBuilderTest, ApplyTagsWithoutTagsClearsTheQuery) {
    r.queryString = "old";
    CNuError err = ebs.FormAmazonRESTURLRequest(r, AMAZON_OP_APPLY_TAGS, AMAZON_OP_SNAP);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.Message(), "Empty Key Value map");
    EXPECT_TRUE(r.queryString.empty());
}

// Building a tag lookup empties r.tags, so entries left from earlier calls never mix with what the
// lookup returns.
TEST_F(EBSBuilderTest, GetTagsForgetsTheTagsItHad) {
    r.tags = {{"stale", "1"}};
    Build(AMAZON_OP_GET_TAGS, AMAZON_OP_SNAP);
    EXPECT_TRUE(r.tags.empty());
}

// Numbers are compared as text. "Tag.1." comes before "Tag.10." because '.' (0x2E) < '0' (0x30),
// and "Tag.10" comes before "Tag.2" because '1' < '2'. So Tag.10 sits between Tag.1 and Tag.2.
TEST_F(EBSBuilderTest, TenTagsAndMappingsAreOrderedAsByteStrings) {
    for (int i = 0; i < 10; ++i) r.tags["k" + std::to_string(i)] = "v";
    std::string q = Build(AMAZON_OP_APPLY_TAGS, AMAZON_OP_SNAP);
    EXPECT_LT(q.find("Tag.1.Key=k0"), q.find("Tag.10.Key=k9"));
    EXPECT_LT(q.find("Tag.10.Key=k9"), q.find("Tag.2.Key=k1"));

    EC2InstanceEBSVolumeMap chosen;
    DeviceVolumeId attached;
    for (int i = 0; i < 10; ++i) {
        // 'f' + i gives /dev/sdf through /dev/sdo, all chosen under i-src and all attached.
        std::string dev = std::string("/dev/sd") + static_cast<char>('f' + i);
        chosen.emplace("i-src", dev);
        attached[dev] = "vol-" + std::to_string(i);
    }
    // The device of another instance and the root device must not be mapped. /dev/sdy is attached
    // but not chosen, so it is mapped as NoDevice.
    chosen.emplace("i-other", "/dev/sdz");
    attached["/dev/sda1"] = "vol-root";
    attached["/dev/sdy"] = "vol-extra";
    ebs.SetInstanceDeviceMap(chosen);
    ebs.SetDeviceVolumeMap(attached);
    ebs.SetRootDeviceName("/dev/sda1");
    r.transMeta.description = "d";
    r.transMeta.nameTag = "n";
    // Chosen volumes keep DeleteOnTermination=false. The image's Description and Name are prefixed
    // "AMI_FOR_", and the instance is sourceInstanceId.
    q = Build(AMAZON_OP_CREATE_IMAGE);
    // Mappings 1..10 are the chosen volumes, 11 the excluded extra one; the root is implicit.
    EXPECT_EQ(q.rfind("Action=CreateImage&BlockDeviceMapping.1.DeviceName=%2Fdev%2Fsdf"
                      "&BlockDeviceMapping.1.Ebs.DeleteOnTermination=false"
                      "&BlockDeviceMapping.10.DeviceName=%2Fdev%2Fsdo",
                      0),
              0u)
        << q;
    // Mapping 11 sits between 10 and 2 by the same byte rule. NoDevice is sent with an empty
    // value.
    EXPECT_NE(q.find("&BlockDeviceMapping.11.DeviceName=%2Fdev%2Fsdy"
                     "&BlockDeviceMapping.11.NoDevice="
                     "&BlockDeviceMapping.2.DeviceName=%2Fdev%2Fsdg"),
              std::string::npos)
        << q;
    // Neither the root device nor the other instance's device appears anywhere in the query.
    EXPECT_EQ(q.find("sda1"), std::string::npos);
    EXPECT_EQ(q.find("sdz"), std::string::npos);
    // The image and its snapshots are marked by the create itself.
    EXPECT_NE(q.find("&Description=AMI_FOR_d&InstanceId=i-src&Name=AMI_FOR_n&NoReboot=true"
                     "&TagSpecification.1.ResourceType=image"
                     "&TagSpecification.1.Tag.1.Key=_RQ_BACKUP_&TagSpecification.1.Tag.1.Value="
                     "&TagSpecification.2.ResourceType=snapshot"
                     "&TagSpecification.2.Tag.1.Key=_RQ_BACKUP_&TagSpecification.2.Tag.1.Value="
                     "&Version=2016-11-15"),
              std::string::npos)
        << q;
}

// A presigned copy is built for the source region's endpoint, with DestinationRegion taken from
// targetRegion. The credential scope is access key / dateStamp / source region / ec2 /
// aws4_request. The token "tok/en+1" goes out as tok%2Fen%2B1. Version precedes the X-Amz- fields
// since 'V' < 'X', and the query holds no X-Amz-Signature.
TEST_F(EBSBuilderTest, PresignedCopyIsBuiltForTheSourceRegion) {
    ebs.SetSessionToken("tok/en+1");
    r.sourceRegion = "eu-west-1";
    std::string q = Build(AMAZON_OP_REMOTE_COPY_PRESIGN);
    EXPECT_EQ(r.endpointURL, "https://ec2.eu-west-1.amazonaws.com");
    EXPECT_EQ(q,
              "Action=CopySnapshot&DestinationRegion=us-west-2&SourceRegion=eu-west-1"
              "&SourceSnapshotId=snap-1&TagSpecification.1.ResourceType=snapshot"
              "&TagSpecification.1.Tag.1.Key=Description&TagSpecification.1.Tag.1.Value="
              "&TagSpecification.1.Tag.2.Key=Name&TagSpecification.1.Tag.2.Value="
              "&TagSpecification.1.Tag.3.Key=_RQ_BACKUP_&TagSpecification.1.Tag.3.Value="
              "&Version=2016-11-15&X-Amz-Algorithm=AWS4-HMAC-SHA256"
              "&X-Amz-Credential=AKIDEXAMPLE/20261205/eu-west-1/ec2/aws4_request"
              "&X-Amz-Date=20261205T090633Z&X-Amz-Expires=3600"
              "&X-Amz-Security-Token=tok%2Fen%2B1&X-Amz-SignedHeaders=host");

    // A source region the builder refuses fails the presigned build as well.
    r.sourceRegion = "us-iso-east-1";
    EXPECT_TRUE(
        ebs.FormAmazonRESTURLRequest(r, AMAZON_OP_REMOTE_COPY_PRESIGN, AMAZON_OP_NONE).IsError());
}

// Whatever the free fields hold, every request goes out encoded and signed as botocore signs
// it: EC2 op by op with every sub-operation that changes the query, and an encrypted copy end
// to end (its presigned source-region URL and the copy request that carries it).
TEST(EBSQueryProperty, AnyValueIsSentEncodedAndSignedAsBotocoreSignsIt) {
    constexpr const char* kAccess = "AKIDEBSPROPERTY00001";
    constexpr const char* kSecret = "ebsPropertySecret/+=";
    // All values come from this seed, so a run can be repeated with the same inputs.
    const uint32_t seed = query_property::Seed();
    // Waits between attempts are replaced by a no-op for the duration of the test. The previous
    // sleeper is put back before the final checks.
    Sleeper previous = SetSleeper([](unsigned) {});
    std::vector<query_property::Built> built;
    for (int round = 0; round < query_property::kRounds; ++round) {
        // Every enum value from DESCRIBE_DEVICE to UNSHARE_SNAP is tried with three
        // sub-operations. Combinations the builder refuses are skipped below.
        for (int op = AMAZON_OP_DESCRIBE_DEVICE; op <= AMAZON_OP_UNSHARE_SNAP; ++op) {
            for (AmazonOp subOp : {AMAZON_OP_NONE, AMAZON_OP_MAP, AMAZON_OP_SNAP}) {
                // A fresh generator, keyed by seed and round, feeds each client and request.
                query_property::Values v(seed, round);
                RecordingSnapInfo device;
                device.intValues[ZRSO::GET_VALUE_MOUNT_JOB_ID] = 7;
                TestEBS ebs{&device};
                ebs.SetDebug(false);
                ebs.SetServiceRegion("eu-west-1");
                ebs.SetAccessKey(kAccess);
                ebs.SetSecretAccessKey(kSecret);
                ebs.SetSessionToken(v.Next());
                // A fixed clock. FillCurrentServiceTime copies it into r, so dates and signatures
                // do not depend on when the test runs.
                ebs.SetClock([] { return int64_t{1796461593}; });
                EC2InstanceEBSVolumeMap chosen;
                // Two chosen devices under the same instance, both with random names. The
                // attached-device names below are random too.
                chosen.emplace("i-src", v.Next());
                chosen.emplace("i-src", v.Next());
                ebs.SetInstanceDeviceMap(chosen);
                DeviceVolumeId attached;
                attached[v.Next()] = "vol-a";
                attached[v.Next()] = "vol-b";
                ebs.SetDeviceVolumeMap(attached);
                ebs.SetRootDeviceName(v.Next());

                ObjectRequestInfo r;
                ASSERT_TRUE(ebs.FillCurrentServiceTime(r).Success());
                r.sourceId = v.Next();
                r.targetId = v.Next();
                r.snapshotId = v.Next();
                r.instanceId = v.Next();
                r.sourceInstanceId = "i-src";
                r.availabilityZone = v.Next();
                r.attachDevice = v.Next();
                r.imageId = v.Next();
                // Fixed regions for the copy path, so its presigned URL is signed for us-west-2
                // and sent to eu-west-1. Other operations overwrite them with random values.
                r.sourceRegion = "us-west-2";
                r.targetRegion = "eu-west-1";
                r.targetKey.aliasArn = v.Next();
                r.copyOptions.targetAccountId = v.Next();
                r.tags[v.Next()] = v.Next();
                r.tags["k-" + v.Next()] = v.Next();
                r.transMeta.description = v.Next();
                r.transMeta.nameTag = v.Next();
                r.transMeta.volumeType = round % 3 == 0 ? "io2" : v.Next();
                r.transMeta.iops = 3000;
                r.transMeta.targetEncryptionKey = v.Next();
                r.transMeta.outpostsARN = v.Next();
                // Alternates unencrypted and encrypted rounds for every operation except the
                // presigned copy, which forces encryption.
                r.transMeta.encrypt = round % 2;
                const std::string label = "round " + std::to_string(round) + " op " +
                                          std::to_string(op) + " sub-op " + std::to_string(subOp);
                // The presigned copy runs once per round, under sub-operation none only.
                if (op == AMAZON_OP_REMOTE_COPY_PRESIGN) {
                    if (subOp != AMAZON_OP_NONE) continue;
                    // Made and sent the way a copy makes and sends it.
                    ScriptedTransport http;
                    http.SetResponder([](const HttpRequest&) {
                        return ScriptedTransport::Body(
                            "<CopySnapshotResponse><snapshotId>snap-c</snapshotId>"
                            "</CopySnapshotResponse>");
                    });
                    // Forced on, so the copy carries a presigned URL, which is read back from
                    // r.preSignedUrl below.
                    r.transMeta.encrypt = 1;
                    ebs.CreateRemoteSnap(r);
                    ASSERT_FALSE(http.Requests().empty()) << label;
                    // Each request the scripted transport received must be signed for eu-west-1,
                    // the client's region.
                    for (const HttpRequest& q : http.Requests()) {
                        built.push_back(
                            query_property::Sent(q, label, kSecret, "eu-west-1", "ec2"));
                    }
                    // The stored URL is encoded, so it is decoded first. It is then checked as
                    // presigned for us-west-2, the source region.
                    built.push_back(query_property::Presigned(query_text::Decode(r.preSignedUrl),
                                                              label + " presigned", kSecret,
                                                              "us-west-2", "ec2"));
                    continue;
                }
                r.sourceRegion = v.Next();
                r.targetRegion = v.Next();
                r.preSignedUrl = v.Next();
                // Encoded here because the builder inserts the presigned URL into the query as
                // given.
                AmazonAPIBase::URLEncode3986Pure(r.preSignedUrl);  // made encoded
                // Combinations the builder refuses add nothing to the list.
                if (ebs.FormAmazonRESTURLRequest(r, static_cast<AmazonOp>(op), subOp).IsError()) {
                    continue;
                }
                // The canonical request is formed before signing because the signature is computed
                // from it. Both are stored in r and recorded below.
                ebs.FormCanonicalRequest(r, true);
                ebs.GenerateAmazonV4Signature(r, "");
                built.push_back({label, r.endpointURL + "/?" + r.queryString, r.amzDate,
                                 r.canonicalRequest, r.signature, kAccess, kSecret, "eu-west-1",
                                 "ec2"});
            }
        }
    }
    SetSleeper(previous);
    // Requiring more than 1000 signed requests keeps a run in which nearly everything was refused
    // from passing the botocore comparison with nothing to compare.
    ASSERT_GT(built.size(), 1000u);
    query_property::ExpectLikeBotocore(built);
}

}  // namespace
