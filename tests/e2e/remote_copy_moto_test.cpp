// Remote copies through the real zrso-host binary and plug-in against the emulator: an EBS and
// an RDS snapshot are prepared, copied to the region the job's region map names, and the copies
// deleted again. EC2 goes through the EC2 bridge and RDS through the RDS proxy of
// tests/support (they bridge moto's differences from AWS); results are checked with boto3.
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

using moto::Boto;

namespace {

using Json = nlohmann::json;

constexpr int kCopyId = 2;
constexpr int kEntityId = 11;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class RemoteCopyMoto : public ::testing::Test {
  protected:
    void SetUp() override {
        if (moto::Endpoint().empty()) GTEST_SKIP() << "moto_server is not running";
        char dir[] = "/tmp/zrso-remote-copy-XXXXXX";
        dir_ = mkdtemp(dir);
        // The account lookup reads the account id from an IAM entity's ARN.
        Boto(
            "iam = client('iam')\n"
            "try:\n"
            "    iam.create_user(UserName='zrso-remote-copy')\n"
            "except iam.exceptions.EntityAlreadyExistsException:\n"
            "    pass\n"
            "print('ok')");
    }
    void TearDown() override {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // The job of one device whose source snapshot is described by `sourceMeta`.
    Json Job(const std::string& flags, const std::string& source,
             const std::string& sourceMeta) const {
        Json job;
        job["settings"]["MediaAgent"]["sAmazonRequestPollTimeInSec"] = "1";
        job["arrays"]["acct"]["id"] = 7;
        job["arrays"]["acct"]["properties"] =
            std::string("{hostid:3,arrayId:7,hostUserName:") + moto::kAccessKey +
            ",hostPassword:" + moto::kSecretKey + ",engineName:Amazon,hostOption:0}";
        job["host"]["copyRegionMap"] = Json::array({Json{
            {"copyId", kCopyId}, {"sourceRegion", "us-east-1"}, {"targetRegion", "us-west-2"}}});
        job["devices"] = Json::array({Json{{"sourceDevice", source},
                                           {"snapFlags", flags},
                                           {"array", "acct"},
                                           {"appType", 33},
                                           {"subclientId", kEntityId},
                                           {"copyId", kCopyId},
                                           {"sourceSnapMetadata", sourceMeta}}});
        return job;
    }

    // Runs zrso-host OPERATION on `job` (written to a file), saving the records to `state`.
    // Returns the exit status; the output is kept for messages.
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
            setenv("AWS_ENDPOINT_URL_RDS", rdsUrl_.c_str(), 1);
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
    std::string ec2Url_;
    std::string rdsUrl_;
    std::string output_;
};

}  // namespace

TEST_F(RemoteCopyMoto, EbsSnapshotIsCopiedToTheMappedRegionAndTheCopyDeleted) {
    PythonServer bridge("ec2_moto_bridge.py", {"--moto", moto::Endpoint()}, dir_);
    ASSERT_FALSE(bridge.Port().empty());
    ec2Url_ = bridge.Url();
    const std::string ids = Boto(
        "ec2 = client('ec2')\n"
        "v = ec2.create_volume(AvailabilityZone='us-east-1a', Size=1)\n"
        "s = ec2.create_snapshot(VolumeId=v['VolumeId'], Description='remote-src')\n"
        "print(v['VolumeId'], s['SnapshotId'])");
    const std::string volume = ids.substr(0, ids.find(' '));
    const std::string snapshot = ids.substr(ids.find(' ') + 1);
    ASSERT_EQ(snapshot.rfind("snap-", 0), 0u) << ids;
    const std::string meta = "sourceRegion:us-east-1;sourceInstance:" + volume +
                             ";targetRegion:us-east-1;snapUUID:" + snapshot +
                             ";description:Snapshot_created_by_Quorvanta_for_job_7_" + volume +
                             ";reservedStr1:SP_7_1;opType:2;";
    Json job = Job("0x100000000", "/us-east-1/xvdf", meta);

    ASSERT_EQ(Host("remote-prepare", job, dir_ + "/prepared.json"), 0) << output_;
    ASSERT_EQ(Host("remote-create", job, dir_ + "/created.json"), 0) << output_;
    Json created = Json::parse(ReadAll(dir_ + "/created.json"));
    const std::string copy = created["devices"][0]["snapUUID"];
    ASSERT_NE(copy, snapshot);
    EXPECT_EQ(
        Boto("s = client('ec2', region='us-west-2').describe_snapshots(SnapshotIds=['" + copy +
             "'])['Snapshots'][0]\n"
             "tags = {t['Key']: t['Value'] for t in s.get('Tags', [])}\n"
             "print(s['State'], tags.get('Description'))"),
        "completed CopyOf_Snapshot_created_by_Quorvanta_for_job_7_" + volume);
    // The source stays where it was.
    EXPECT_EQ(Boto("print(len(client('ec2').describe_snapshots(SnapshotIds=['" + snapshot +
                   "'])['Snapshots']))"),
              "1");

    ASSERT_EQ(Host("remote-delete", created, dir_ + "/deleted.json"), 0) << output_;
    EXPECT_EQ(Boto("ec2 = client('ec2', region='us-west-2')\n"
                   "try:\n"
                   "    ec2.describe_snapshots(SnapshotIds=['" +
                   copy +
                   "'])\n"
                   "    print('still there')\n"
                   "except Exception as e:\n"
                   "    print('gone' if 'NotFound' in str(e) else str(e))"),
              "gone");
}

TEST_F(RemoteCopyMoto, RdsSnapshotIsCopiedAsCopyOfToTheMappedRegionAndTheCopyDeleted) {
    PythonServer proxy("rds_moto_proxy.py",
                       {"--upstream", moto::Endpoint(), "--log", dir_ + "/proxy.log", "--secret",
                        moto::kSecretKey},
                       dir_);
    ASSERT_FALSE(proxy.Port().empty());
    rdsUrl_ = proxy.Url();
    Boto(
        "rds = client('rds')\n"
        "rds.create_db_instance(DBInstanceIdentifier='remotedb1', DBInstanceClass='db.t3.micro',\n"
        "    Engine='postgres', MasterUsername='u', MasterUserPassword='password1',\n"
        "    AllocatedStorage=20)\n"
        "rds.create_db_snapshot(DBInstanceIdentifier='remotedb1',\n"
        "    DBSnapshotIdentifier='remotesnap1')\n"
        "print('ok')");
    const std::string meta =
        "sourceRegion:us-east-1;sourceInstance:remotedb1;targetRegion:us-east-1;"
        "snapUUID:remotesnap1;description:Snapshot_created_by_Quorvanta_for_job_7;"
        "reservedStr1:SP_7_1;opType:2;";
    Json job = Job("0x80000000", "/us-east-1/remotedb1", meta);

    ASSERT_EQ(Host("remote-prepare", job, dir_ + "/prepared.json"), 0) << output_;
    ASSERT_EQ(Host("remote-create", job, dir_ + "/created.json"), 0) << output_;
    Json created = Json::parse(ReadAll(dir_ + "/created.json"));
    EXPECT_EQ(created["devices"][0]["snapUUID"], "CopyOf-remotesnap1");
    EXPECT_EQ(Boto("print(client('rds', region='us-west-2').describe_db_snapshots("
                   "DBSnapshotIdentifier='CopyOf-remotesnap1')['DBSnapshots'][0]['Status'])"),
              "available");

    ASSERT_EQ(Host("remote-delete", created, dir_ + "/deleted.json"), 0) << output_;
    EXPECT_EQ(Boto("rds = client('rds', region='us-west-2')\n"
                   "ids = [s['DBSnapshotIdentifier'] for s in rds.describe_db_snapshots()"
                   "['DBSnapshots']]\n"
                   "print('CopyOf-remotesnap1' in ids)"),
              "False");
}
