// A remote copy kept in a second AWS account, through the real zrso-host binary and plug-in
// against the emulator. The protected entity asks for a full cross-account copy; its
// destination client's virtual-server instance names a role in the target account, which the
// plug-in assumes with the credentials of the proxy's instance role (served by the metadata
// fixture). moto keeps separate state per account, so the copy, the shares and the deletion
// are checked with boto3 in both accounts.
//
// The snapshot is unencrypted: it is shared as it is (no intermediate copy) and no KMS call is
// made. moto cannot copy a snapshot shared from another account; the EC2 bridge does that
// (checking the share first, as AWS does) when started with --snapshot-owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/emulator_audit.h"
#include "tests/support/moto_env.h"
#include "tests/support/python_server.h"

extern char** environ;

namespace {

using Json = nlohmann::json;

constexpr int kCopyId = 2;
constexpr int kEntityId = 11;
constexpr int kDestClientId = 5;
constexpr int kTargetArrayId = 8;
constexpr const char* kTargetAccount = "222233334444";
constexpr const char* kTargetRole = "arn:aws:iam::222233334444:role/zrso-xacct-target";
constexpr const char* kInstanceRole = "zrso-proxy-role";
constexpr const char* kInstanceKey = "AKIDINSTANCEROLE0001";
constexpr const char* kInstanceSecret = "instanceRoleSecret/xacct0000000000000000";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// boto3 with `target(service, region)`: a client of the target account, reached the way the
// plug-in reaches it (AssumeRole of the target role).
std::string Boto(const std::string& script) {
    const std::string prelude =
        std::string(
            "def target(service, region='us-east-1'):\n"
            "    c = client('sts').assume_role(RoleArn='") +
        kTargetRole +
        "', RoleSessionName='boto-check')['Credentials']\n"
        "    return boto3.client(service, region_name=region, endpoint_url=EP,\n"
        "        aws_access_key_id=c['AccessKeyId'], aws_secret_access_key=c['SecretAccessKey'],\n"
        "        aws_session_token=c['SessionToken'])\n"
        "def gone(ec2, snap):\n"
        "    try:\n"
        "        ec2.describe_snapshots(SnapshotIds=[snap])\n"
        "        return 'present'\n"
        "    except Exception as e:\n"
        "        return 'gone' if 'NotFound' in str(e) else str(e)\n";
    bool ok = false;
    std::string out = moto::RunBoto(prelude + script, &ok);
    EXPECT_TRUE(ok) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

class CrossAccountMoto : public ::testing::Test {
  protected:
    void SetUp() override {
        if (moto::Endpoint().empty()) GTEST_SKIP() << "moto_server is not running";
        char dir[] = "/tmp/zrso-xacct-XXXXXX";
        dir_ = mkdtemp(dir);
        // The account lookup reads the account id from an IAM entity's ARN: each account needs
        // one (a fresh assumed account has none).
        ownerAccount_ = Boto(
            "for iam in (client('iam'), target('iam')):\n"
            "    try:\n"
            "        iam.create_user(UserName='zrso-xacct')\n"
            "    except iam.exceptions.EntityAlreadyExistsException:\n"
            "        pass\n"
            "print(client('sts').get_caller_identity()['Account'])");
        ASSERT_NE(ownerAccount_, kTargetAccount);
    }
    void TearDown() override {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // One EBS device whose source snapshot is described by `sourceMeta`, in the owner's array;
    // its protected entity wants a full copy into the account of the destination client's
    // virtual-server instance, whose access key without a secret names the role to assume.
    Json Job(const std::string& source, const std::string& sourceMeta) const {
        Json job;
        job["settings"]["MediaAgent"]["sAmazonRequestPollTimeInSec"] = "1";
        job["arrays"]["owner"]["id"] = 7;
        job["arrays"]["owner"]["properties"] =
            std::string("{hostid:3,arrayId:7,hostUserName:") + moto::kAccessKey +
            ",hostPassword:" + moto::kSecretKey + ",engineName:Amazon,hostOption:0}";
        job["arrays"]["target"]["id"] = kTargetArrayId;
        job["arrays"]["target"]["properties"] =
            "{hostid:3,arrayId:" + std::to_string(kTargetArrayId) + ",hostUserName:" + kTargetRole +
            ",hostPassword:,engineName:Amazon,hostOption:0}";
        job["host"]["copyRegionMap"] = Json::array({Json{
            {"copyId", kCopyId}, {"sourceRegion", "us-east-1"}, {"targetRegion", "us-west-2"}}});
        job["host"]["crossAccount"]["subclients"] =
            Json::array({Json{{"id", kEntityId},
                              {"enableCrossAccount", true},
                              {"fullCopy", true},
                              {"destClientId", kDestClientId}}});
        job["host"]["crossAccount"]["clients"] = Json::array(
            {Json{{"id", kDestClientId},
                  {"vsaSnapControlHostId", kTargetArrayId},
                  {"instances",
                   Json::array({Json{{"id", 1}, {"appType", 106}, {"accessKey", kTargetRole}}})}}});
        job["devices"] = Json::array({Json{{"sourceDevice", source},
                                           {"snapFlags", "0x100000000"},
                                           {"array", "owner"},
                                           {"appType", 33},
                                           {"subclientId", kEntityId},
                                           {"copyId", kCopyId},
                                           {"sourceSnapMetadata", sourceMeta}}});
        return job;
    }

    // Runs zrso-host OPERATION on `job`, saving the records to `state`; the exit status.
    int Host(const std::string& operation, const Json& job, const std::string& state) {
        const std::string jobPath = dir_ + "/" + operation + ".json";
        std::ofstream(jobPath) << job.dump(2);
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            unsetenv("ZRSO_SETTINGS_FILE");
            unsetenv("ZRSO_DEBUG_LOG");
            setenv("AWS_ENDPOINT_URL", moto::Endpoint().c_str(), 1);
            setenv("AWS_ENDPOINT_URL_EC2", ec2Url_.c_str(), 1);
            if (!rdsUrl_.empty()) setenv("AWS_ENDPOINT_URL_RDS", rdsUrl_.c_str(), 1);
            setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", metadataUrl_.c_str(), 1);
            std::vector<std::string> args = {ZRSO_HOST_BINARY, operation, jobPath,
                                             "--state",        state,     "--json"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ZRSO_HOST_BINARY, argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        output_ = ReadAll(out) + ReadAll(err);
        emulator_audit::NoteStateFile(state);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir_;
    std::string ownerAccount_;
    std::string ec2Url_;
    std::string rdsUrl_;
    std::string metadataUrl_;
    std::string output_;
};

}  // namespace

TEST_F(CrossAccountMoto, EbsSnapshotIsCopiedIntoTheAssumedAccountSharedBackAndDeletedThere) {
    const std::string bridgeLog = dir_ + "/bridge.log";
    PythonServer bridge(
        "ec2_moto_bridge.py",
        {"--moto", moto::Endpoint(), "--log", bridgeLog, "--snapshot-owner", ownerAccount_}, dir_);
    PythonServer metadata("metadata_fixture.py",
                          {"--role", kInstanceRole, "--role-access-key", kInstanceKey,
                           "--role-secret-key", kInstanceSecret},
                          dir_);
    ASSERT_FALSE(bridge.Port().empty());
    ASSERT_FALSE(metadata.Port().empty());
    ec2Url_ = bridge.Url();
    metadataUrl_ = metadata.Url();

    const std::string ids = Boto(
        "ec2 = client('ec2')\n"
        "v = ec2.create_volume(AvailabilityZone='us-east-1a', Size=2)\n"
        "s = ec2.create_snapshot(VolumeId=v['VolumeId'], Description='xacct-src')\n"
        "print(v['VolumeId'], s['SnapshotId'])");
    const std::string volume = ids.substr(0, ids.find(' '));
    const std::string source = ids.substr(ids.find(' ') + 1);
    ASSERT_EQ(source.rfind("snap-", 0), 0u) << ids;
    const std::string description = "Snapshot_created_by_Quorvanta_for_job_9_" + volume;
    const std::string meta = "sourceRegion:us-east-1;sourceInstance:" + volume +
                             ";targetRegion:us-east-1;snapUUID:" + source +
                             ";description:" + description + ";reservedStr1:SP_9_1;opType:2;";
    Json job = Job("/us-east-1/xvdf", meta);

    ASSERT_EQ(Host("remote-prepare", job, dir_ + "/prepared.json"), 0) << output_;
    ASSERT_EQ(Host("remote-create", job, dir_ + "/created.json"), 0) << output_;
    EXPECT_EQ(output_.find(kInstanceSecret), std::string::npos) << "instance role secret logged";

    Json created = Json::parse(ReadAll(dir_ + "/created.json"));
    const Json& device = created["devices"][0];
    const std::string copy = device["snapUUID"];
    ASSERT_EQ(copy.rfind("snap-", 0), 0u) << device.dump();
    ASSERT_NE(copy, source);
    EXPECT_EQ(device["status"], 5) << device.dump();
    EXPECT_EQ(device["targetArrayName"], std::to_string(kTargetArrayId));
    const std::string copyMeta = device["snapMetadata"];
    EXPECT_NE(copyMeta.find("snapUUID:" + copy + ";"), std::string::npos) << copyMeta;
    EXPECT_NE(copyMeta.find("targetRegion:us-west-2;"), std::string::npos) << copyMeta;

    // The bridge made the copy only because the source was shared with the target account
    // when the target account asked for it.
    EXPECT_NE(ReadAll(bridgeLog).find("CopySnapshot: " + source + " shared by " + ownerAccount_ +
                                      " copied into " + kTargetAccount),
              std::string::npos)
        << ReadAll(bridgeLog);

    // Target account: the copy is its own, complete, tagged, and shared back with the owner.
    EXPECT_EQ(Boto("ec2 = target('ec2', 'us-west-2')\n"
                   "s = ec2.describe_snapshots(SnapshotIds=['" +
                   copy +
                   "'])['Snapshots'][0]\n"
                   "tags = {t['Key']: t['Value'] for t in s.get('Tags', [])}\n"
                   "perm = ec2.describe_snapshot_attribute(SnapshotId='" +
                   copy +
                   "', Attribute='createVolumePermission')['CreateVolumePermissions']\n"
                   "print(s['State'], s['OwnerId'], tags.get('Description'), tags.get('Name'),\n"
                   "      '_RQ_BACKUP_' in tags, [p.get('UserId') for p in perm])"),
              "completed " + std::string(kTargetAccount) + " CopyOf_" + description +
                  " CopyOf_SP_9_1 True ['" + ownerAccount_ + "']");

    // Owner account: the source is still there and no longer shared; no copy was left in the
    // mapped region (an unencrypted snapshot needs no intermediate copy).
    EXPECT_EQ(Boto("ec2 = client('ec2')\n"
                   "perm = ec2.describe_snapshot_attribute(SnapshotId='" +
                   source +
                   "', Attribute='createVolumePermission')['CreateVolumePermissions']\n"
                   "west = client('ec2', 'us-west-2')\n"
                   "left = west.describe_snapshots(Filters=[{'Name': 'tag:Name',\n"
                   "    'Values': ['CopyOf_SP_9_1']}])['Snapshots']\n"
                   "print(gone(ec2, '" +
                   source + "'), perm, gone(west, '" + copy + "'), len(left))"),
              "present [] gone 0");

    // The copy is deleted through the array of the account it lives in: a role, assumed with
    // the instance role's credentials.
    created["devices"][0]["array"] = "target";
    ASSERT_EQ(Host("remote-delete", created, dir_ + "/deleted.json"), 0) << output_;
    EXPECT_EQ(output_.find("does not exist on the account"), std::string::npos) << output_;
    EXPECT_EQ(Boto("print(gone(target('ec2', 'us-west-2'), '" + copy + "'), gone(client('ec2'), '" +
                   source + "'))"),
              "gone present");
}

// A mount of two RDS snapshots of the owner's account into the account of another array (the
// array their metadata names): each device copies its snapshot into that account and restores
// it there; the owner's snapshots stay, shared no longer; the copies are removed once the
// restores are ready. moto cannot copy a DB snapshot shared from another account; the RDS
// proxy does that (checking the share first, as AWS does) when started with --snapshot-owner.
TEST_F(CrossAccountMoto, RdsMountOfTwoDevicesRestoresEachInTheArraysAccount) {
    PythonServer proxy("rds_moto_proxy.py",
                       {"--upstream", moto::Endpoint(), "--log", dir_ + "/proxy.log", "--secret",
                        moto::kSecretKey, "--snapshot-owner", ownerAccount_},
                       dir_);
    PythonServer metadata("metadata_fixture.py",
                          {"--role", kInstanceRole, "--role-access-key", kInstanceKey,
                           "--role-secret-key", kInstanceSecret},
                          dir_);
    ASSERT_FALSE(proxy.Port().empty());
    ASSERT_FALSE(metadata.Port().empty());
    ec2Url_ = moto::Endpoint();
    rdsUrl_ = proxy.Url();
    metadataUrl_ = metadata.Url();

    const std::string tag = std::to_string(getpid());
    std::vector<std::string> dbs, snaps, restored;
    for (int i = 0; i < 2; ++i) {
        dbs.push_back("xacctdb-" + tag + "-" + std::to_string(i));
        snaps.push_back("xacctsnap-" + tag + "-" + std::to_string(i));
        restored.push_back("xacctrestored-" + tag + "-" + std::to_string(i));
        Boto("rds = client('rds')\n"
             "rds.create_db_instance(DBInstanceIdentifier='" +
             dbs[i] +
             "', DBInstanceClass='db.t3.micro',\n"
             "    Engine='postgres', MasterUsername='u', MasterUserPassword='password1',\n"
             "    AllocatedStorage=20)\n"
             "rds.create_db_snapshot(DBInstanceIdentifier='" +
             dbs[i] + "', DBSnapshotIdentifier='" + snaps[i] +
             "')\n"
             "print('ok')");
    }
    Json job;
    job["settings"]["MediaAgent"]["sAmazonRequestPollTimeInSec"] = "1";
    job["arrays"]["owner"]["id"] = 7;
    job["arrays"]["owner"]["properties"] =
        std::string("{hostid:3,arrayId:7,hostUserName:") + moto::kAccessKey +
        ",hostPassword:" + moto::kSecretKey + ",engineName:Amazon,hostOption:0}";
    // The array of the restoring account, known by its id: a role there, assumed with the
    // instance role's credentials.
    job["arrays"][std::to_string(kTargetArrayId)]["id"] = kTargetArrayId;
    job["arrays"][std::to_string(kTargetArrayId)]["properties"] =
        "{hostid:3,arrayId:" + std::to_string(kTargetArrayId) + ",hostUserName:" + kTargetRole +
        ",hostPassword:,engineName:Amazon,hostOption:0}";
    job["devices"] = Json::array();
    for (int i = 0; i < 2; ++i) {
        const std::string meta = "sourceRegion:us-east-1;sourceInstance:" + dbs[i] +
                                 ";targetRegion:us-east-1;snapUUID:" + snaps[i] +
                                 ";dbInstanceClass:db.t3.micro;sourceArrayName:" +
                                 std::to_string(kTargetArrayId) + ";";
        job["devices"].push_back(
            Json{{"sourceDevice", "/us-east-1/" + dbs[i]},
                 {"snapFlags", "0x80000000"},
                 {"array", "owner"},
                 {"appType", 33},
                 {"snapUUID", snaps[i]},
                 {"snapMetadata", meta},
                 {"transientMetadata",
                  "targetInstance:" + restored[i] + ";targetRegion:us-east-1;opType:2;"}});
    }

    ASSERT_EQ(Host("map", job, dir_ + "/mapped.json"), 0) << output_;
    EXPECT_EQ(output_.find(kInstanceSecret), std::string::npos) << "instance role secret logged";
    Json mapped = Json::parse(ReadAll(dir_ + "/mapped.json"));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Json& device = mapped["devices"][i];
        EXPECT_EQ(device["status"], 12) << device.dump();
        EXPECT_EQ(device["snapDevice"], "/us-east-1/" + restored[i]);
        // The restoring account holds the restore and no copy; the owner's snapshot stays,
        // shared with nobody.
        EXPECT_EQ(Boto("rds = target('rds')\n"
                       "print(rds.describe_db_instances(DBInstanceIdentifier='" +
                       restored[i] +
                       "')['DBInstances'][0]['DBInstanceIdentifier'],\n"
                       "      '" +
                       snaps[i] +
                       "' in [s['DBSnapshotIdentifier'] for s in rds.describe_db_snapshots()"
                       "['DBSnapshots']])"),
                  restored[i] + " False");
        EXPECT_EQ(Boto("rds = client('rds')\n"
                       "a = rds.describe_db_snapshot_attributes(DBSnapshotIdentifier='" +
                       snaps[i] +
                       "')['DBSnapshotAttributesResult']['DBSnapshotAttributes']\n"
                       "print([v for x in a for v in x['AttributeValues']])"),
                  "[]");
        EXPECT_NE(ReadAll(dir_ + "/proxy.log")
                      .find("CopyDBSnapshot: " + snaps[i] + " shared by " + ownerAccount_ +
                            " copied into " + kTargetAccount),
                  std::string::npos)
            << ReadAll(dir_ + "/proxy.log");
    }
}

// A full copy into the target account that fails (here: the target cannot copy the shared
// snapshot) while the region map keeps the copy in the source's region, followed by the
// deletion of that copy: the record names no copy, and the primary snapshot survives.
TEST_F(CrossAccountMoto, FailedCopyFollowedByRemoteDeleteLeavesThePrimarySnapshot) {
    // Without --snapshot-owner the emulator cannot copy a snapshot shared from another
    // account, which is the failure this test needs.
    PythonServer bridge("ec2_moto_bridge.py", {"--moto", moto::Endpoint()}, dir_);
    PythonServer metadata("metadata_fixture.py",
                          {"--role", kInstanceRole, "--role-access-key", kInstanceKey,
                           "--role-secret-key", kInstanceSecret},
                          dir_);
    ASSERT_FALSE(bridge.Port().empty());
    ASSERT_FALSE(metadata.Port().empty());
    ec2Url_ = bridge.Url();
    metadataUrl_ = metadata.Url();

    const std::string ids = Boto(
        "ec2 = client('ec2')\n"
        "v = ec2.create_volume(AvailabilityZone='us-east-1a', Size=2)\n"
        "s = ec2.create_snapshot(VolumeId=v['VolumeId'], Description='xacct-primary')\n"
        "print(v['VolumeId'], s['SnapshotId'])");
    const std::string volume = ids.substr(0, ids.find(' '));
    const std::string primary = ids.substr(ids.find(' ') + 1);
    ASSERT_EQ(primary.rfind("snap-", 0), 0u) << ids;
    const std::string meta = "sourceRegion:us-east-1;sourceInstance:" + volume +
                             ";targetRegion:us-east-1;snapUUID:" + primary +
                             ";description:Snapshot_created_by_Quorvanta_for_job_9_" + volume +
                             ";reservedStr1:SP_9_2;opType:2;";
    Json job = Job("/us-east-1/xvdf", meta);
    job["host"]["copyRegionMap"] = Json::array({Json{
        {"copyId", kCopyId}, {"sourceRegion", "us-east-1"}, {"targetRegion", "us-east-1"}}});

    EXPECT_EQ(Host("remote-create", job, dir_ + "/created.json"), 1) << output_;
    Json created = Json::parse(ReadAll(dir_ + "/created.json"));
    const Json& device = created["devices"][0];
    EXPECT_EQ(device["status"], 6) << device.dump();
    EXPECT_EQ(device.value("snapMetadata", ""), "") << device.dump();

    EXPECT_EQ(Host("remote-delete", created, dir_ + "/deleted.json"), 0) << output_;
    EXPECT_EQ(Boto("ec2 = client('ec2')\n"
                   "perm = ec2.describe_snapshot_attribute(SnapshotId='" +
                   primary +
                   "', Attribute='createVolumePermission')['CreateVolumePermissions']\n"
                   "print(gone(ec2, '" +
                   primary + "'), perm)"),
              "present []");
}
