// The RDS client against moto_server, through the RDS rewriting proxy (the differences
// between moto and AWS it bridges are listed in tests/support/rds_moto_proxy.py); every
// outcome is checked with boto3.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "host/nu_sleep.h"
#include "rds/amazon_api_rds.h"
#include "tests/support/emulator_audit.h"
#include "tests/support/moto_env.h"
#include "tests/support/recording_snap_info.h"

extern char** environ;

namespace {

// The account that owns the copy's source; the encrypted copy test builds the KMS alias ARN from
// it, and both copy tests pass it as the request's accountId.
constexpr const char* kAccount = "123456789012";  // moto's account
// The account each copy is shared with; the sharing checks expect exactly this value back in the
// snapshot's 'restore' attribute, and expect an empty list once it is unshared.
constexpr const char* kShareAccount = "444455556666";

// The proxy process for this test program.
class RdsProxy {
  public:
    // Starts the proxy and learns its port from a file that the proxy writes. The directory is
    // keyed by this process's pid, so two test programs running at once use separate port files
    // and logs. Returns false if the spawn fails or no port shows up in time. In the timeout case
    // pid_ is still set, so Stop still terminates the child.
    bool Start() {
        dir_ = "/tmp/zrso-rds-proxy-" + std::to_string(getpid());
        // The result is not checked, so a directory left behind by an earlier run with the same
        // pid is simply reused.
        mkdir(dir_.c_str(), 0700);
        const std::string portFile = dir_ + "/port";
        // Removes any stale port file first, so the loop below cannot read a port left over from a
        // previous proxy.
        unlink(portFile.c_str());
        std::string script = ZRSO_RDS_MOTO_PROXY;
        std::string upstream = moto::Endpoint();
        std::string log = LogPath();
        std::string secret = moto::kSecretKey;
        // The proxy is given the upstream endpoint, where to write its port, where to log, and the
        // secret key. The argv array ends with nullptr, as posix_spawnp requires.
        const char* argv[] = {"python3",     script.c_str(),   "--upstream", upstream.c_str(),
                              "--port-file", portFile.c_str(), "--log",      log.c_str(),
                              "--secret",    secret.c_str(),   nullptr};
        // Passing environ lets the proxy inherit this process's environment unchanged.
        if (posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            return false;
        }
        // Polls 100 times at 50 ms, so the proxy has about five seconds to write its port.
        for (int i = 0; i < 100; ++i) {
            std::ifstream in(portFile);
            std::string port;
            // The read fails while the file is missing or empty, so the loop keeps waiting until
            // the proxy has written a token.
            if (in >> port) {
                endpoint_ = "http://127.0.0.1:" + port;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Sends SIGTERM and then reaps the child, so no zombie is left and the log is closed before it
    // is removed. Cleanup covers only the two files this class names; rmdir fails if anything else
    // is in the directory.
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
        if (!dir_.empty()) {
            unlink((dir_ + "/port").c_str());
            unlink(LogPath().c_str());
            rmdir(dir_.c_str());
        }
    }
    std::string LogPath() const { return dir_ + "/proxy.log"; }
    // Reads the whole proxy log. The tests print it on failure and search it for the line
    // confirming a pre-signed request.
    std::string Log() const {
        std::ifstream in(LogPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    const std::string& Endpoint() const { return endpoint_; }

  private:
    pid_t pid_ = 0;
    std::string dir_;
    std::string endpoint_;
};

// One proxy serves every test in the suite. It is started once in SetUpTestSuite and stopped in
// TearDownTestSuite, and each test only repoints the client's environment at it.
class RDSMotoTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Without a moto endpoint no proxy is created and ready stays false. SetUp checks the moto
        // requirement before it asserts ready.
        if (moto::Endpoint().empty()) return;
        proxy = new RdsProxy();
        ready = proxy->Start();
    }
    static void TearDownTestSuite() {
        // proxy is null when moto was not configured, so the check comes before Stop; deleting a
        // null pointer is harmless.
        if (proxy) proxy->Stop();
        delete proxy;
        proxy = nullptr;
    }
    // The RDS-specific endpoint variable names the proxy and the general endpoint variable is
    // cleared, so the only endpoint override offered is the proxy. The sleeper is swapped for a
    // no-op so the client's waits cost no time; TearDown restores the previous one.
    void SetUp() override {
        ZRSO_REQUIRE_MOTO();
        ASSERT_TRUE(ready) << "the RDS proxy did not start";
        setenv("AWS_ENDPOINT_URL_RDS", proxy->Endpoint().c_str(), 1);
        unsetenv("AWS_ENDPOINT_URL");
        previousSleeper = SetSleeper([](unsigned int) {});
        rds.SetAccessKey(moto::kAccessKey);
        rds.SetSecretAccessKey(moto::kSecretKey);
        rds.SetServiceRegion("us-east-1");
    }
    void TearDown() override {
        SetSleeper(previousSleeper);
        // Whatever the client logged during the test must not contain the secret key.
        EXPECT_EQ(device.AllLogText().find(moto::kSecretKey), std::string::npos);
    }
    // The success check uses EXPECT, not ASSERT, so a failing script still hands its output to the
    // caller's comparison and that output appears in the failure. Trailing newlines and carriage
    // returns are stripped, so print('ok') compares equal to "ok".
    static std::string Boto(const std::string& script) {
        bool ok = false;
        std::string out = moto::RunBoto(script, &ok);
        EXPECT_TRUE(ok) << out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    // Builds a request whose source and target are the same id in us-east-1. instanceType 0
    // describes a DB instance; the Aurora tests pass 1.
    ObjectRequestInfo Request(const std::string& id, int instanceType = 0) {
        ObjectRequestInfo r;
        r.sourceId = r.targetId = id;
        r.sourceRegion = r.targetRegion = "us-east-1";
        r.transMeta.instanceType = instanceType;
        return r;
    }
    static RdsProxy* proxy;
    static bool ready;
    // Collects every log line the client writes; TearDown scans it for the secret key.
    RecordingSnapInfo device;
    AmazonAPIRDS rds{&device};
    Sleeper previousSleeper;
};
RdsProxy* RDSMotoTest::proxy = nullptr;
bool RDSMotoTest::ready = false;

// Seeds: a DB instance with a tag, and an Aurora cluster with one member instance.
const char* kSeed = R"PY(
rds = client('rds')
def ensure(fn, **kw):
    try:
        fn(**kw)
    except rds.exceptions.ClientError as e:
        if 'AlreadyExists' not in str(e): raise
ensure(rds.create_db_instance, DBInstanceIdentifier='rds-src', Engine='postgres',
       DBInstanceClass='db.t3.micro', AllocatedStorage=20, MasterUsername='u',
       MasterUserPassword='password1', Tags=[{'Key': 'team', 'Value': 'db:core'}])
ensure(rds.create_db_cluster, DBClusterIdentifier='aurora-src', Engine='aurora-postgresql',
       MasterUsername='u', MasterUserPassword='password1',
       Tags=[{'Key': 'Name', 'Value': 'aurora source'}])
ensure(rds.create_db_instance, DBInstanceIdentifier='aurora-src-1', Engine='aurora-postgresql',
       DBInstanceClass='db.r5.large', DBClusterIdentifier='aurora-src')
print('ok')
)PY";

// Runs the full instance life cycle in order: fetch the source's details, snapshot it, wait for
// the snapshot, restore from it, wait for the restored instance, then delete the instance and the
// snapshot.
TEST_F(RDSMotoTest, SnapshotRestoreAndDeleteAnInstance) {
    ASSERT_EQ(Boto(kSeed), "ok");

    // Snapshot, with the source's own tags.
    ObjectRequestInfo r = Request("rds-src");
    r.snapshotId = "rds-src-snap";
    r.transMeta.description = "Snapshot_created_by_Quorvanta_for_job_7";
    r.transMeta.nameTag = "nightly";
    // Fills r.tags, r.tagString and the security group from the live instance. The restore below
    // reuses the latter two.
    ASSERT_TRUE(rds.FetchInstanceDetails(r).Success());
    EXPECT_EQ(r.tags.at("team"), "db:core");
    EXPECT_EQ(r.transMeta.securityGroup.rfind("sg-", 0), 0u) << r.transMeta.securityGroup;
    // The boto check after this expects four tags on the snapshot: the source's own 'team' tag,
    // Name from nameTag, Description from the description, and the _RQ_BACKUP_ marker.
    CNuError err = rds.SnapAmazonDevice(r);
    ASSERT_TRUE(err.Success()) << err.AsString();
    EXPECT_EQ(r.responseOK, 1);
    EXPECT_EQ(r.targetRegion, "us-east-1");
    EXPECT_EQ(r.availabilityZone.rfind("us-east-1", 0), 0u);
    EXPECT_EQ(Boto(R"PY(
s = client('rds').describe_db_snapshots(DBSnapshotIdentifier='rds-src-snap')['DBSnapshots'][0]
tags = {t['Key']: t['Value'] for t in s['TagList']}
print(s['DBInstanceIdentifier'], tags.get('team'), tags.get('Name'), tags.get('Description'), '_RQ_BACKUP_' in tags)
)PY"),
              "rds-src db:core nightly Snapshot_created_by_Quorvanta_for_job_7 True");

    // The new snapshot shows "creating" for a while, as a flow's wait sees it.
    ASSERT_TRUE(moto::AwaitReady([&] { return rds.VerifyAmazonSnapShot(r); }, r.resultState)
                    .Success());
    // resultState 1 means the snapshot finished creating.
    EXPECT_EQ(r.resultState, 1);

    // Restore into a new instance, with the recorded security groups.
    ObjectRequestInfo restore = Request("rds-restored");
    restore.snapshotId = "rds-src-snap";
    // The restore gets the source's security group and tag string as they were recorded when the
    // snapshot was taken.
    restore.snapMeta.securityGroup = r.transMeta.securityGroup;
    restore.snapMeta.tags = r.tagString;
    // The restored instance takes this class, not the source's db.t3.micro; both the request and
    // boto report db.t3.small.
    restore.transMeta.targetDBInstanceClass = "db.t3.small";
    err = rds.MapAmazonDeviceSnapshot(restore);
    ASSERT_TRUE(err.Success()) << err.AsString();
    // Restored: not visible at once, then creating, backing up and configuring.
    ASSERT_TRUE(moto::AwaitReady([&] { return rds.ListAndVerifyAmazonDevices(restore); },
                                 restore.resultState)
                    .Success());
    EXPECT_EQ(restore.resultState, 1);
    EXPECT_EQ(restore.transMeta.dbInstanceClass, "db.t3.small");
    EXPECT_EQ(Boto(R"PY(
i = client('rds').describe_db_instances(DBInstanceIdentifier='rds-restored')['DBInstances'][0]
tags = {t['Key']: t['Value'] for t in i['TagList']}
print(i['DBInstanceClass'], '_RQ_BACKUP_' in tags, tags.get('team'))
)PY"),
              "db.t3.small True db:core");

    // Delete the restored instance and the snapshot.
    ASSERT_TRUE(rds.UnMapAmazonDeviceSnapshot(restore).Success());
    // Once the instance is deleted, listing it still succeeds but reports resultState 0. A missing
    // instance counts as "gone", not as an error.
    ASSERT_TRUE(rds.ListAndVerifyAmazonDevices(restore).Success());  // not found: gone
    EXPECT_EQ(restore.resultState, 0);
    EXPECT_EQ(restore.responseOK, 1);
    err = rds.DeleteAmazonDeviceSnapshot(r);
    ASSERT_TRUE(err.Success()) << err.AsString();
    // The same applies to snapshots: verifying a deleted one succeeds and leaves resultState 0.
    ASSERT_TRUE(rds.VerifyAmazonSnapShot(r).Success());
    EXPECT_EQ(r.resultState, 0);
    EXPECT_EQ(Boto(R"PY(
rds = client('rds')
print([i['DBInstanceIdentifier'] for i in rds.describe_db_instances()['DBInstances']
       if i['DBInstanceIdentifier'] == 'rds-restored'],
      [s['DBSnapshotIdentifier'] for s in rds.describe_db_snapshots()['DBSnapshots']
       if s['DBSnapshotIdentifier'] == 'rds-src-snap'])
)PY"),
              "[] []");
}

TEST_F(RDSMotoTest, SnapshotRestoreAndDeleteACluster) {
    ASSERT_EQ(Boto(kSeed), "ok");

    // The request names the cluster's member instance. instanceType 1 makes the client work at
    // cluster level.
    ObjectRequestInfo r = Request("aurora-src-1", 1);
    // Resolves the member instance to its cluster, aurora-src. The cluster calls that follow use
    // that name.
    ASSERT_TRUE(rds.FindDBClusterName(r).Success());
    EXPECT_EQ(r.transMeta.dbClusterName, "aurora-src");
    ASSERT_TRUE(rds.ListAndVerifyAmazonDevices(r).Success());
    EXPECT_EQ(r.resultState, 1);
    ASSERT_TRUE(rds.FetchInstanceDetails(r).Success());
    r.snapshotId = "aurora-src-snap";
    r.transMeta.description = "Snapshot_created_by_Quorvanta_for_job_8";
    // The cluster already carries a Name tag, so this value is not applied; boto still reads
    // 'aurora source' on the snapshot.
    r.transMeta.nameTag = "ignored: the cluster has a Name";
    CNuError err = rds.SnapAmazonDevice(r);
    ASSERT_TRUE(err.Success()) << err.AsString();
    EXPECT_EQ(r.targetRegion, "us-east-1");
    EXPECT_EQ(Boto(R"PY(
s = client('rds').describe_db_cluster_snapshots(DBClusterSnapshotIdentifier='aurora-src-snap')['DBClusterSnapshots'][0]
tags = {t['Key']: t['Value'] for t in s['TagList']}
print(s['DBClusterIdentifier'], tags.get('Name'), '_RQ_BACKUP_' in tags)
)PY"),
              "aurora-src aurora source True");

    // Restore: the cluster, then its one member instance, both named for the target.
    ObjectRequestInfo restore = Request("aurora-restored", 1);
    restore.snapshotId = "aurora-src-snap";
    // The restored cluster and its member instance both take the target name, as the member list
    // check below shows.
    restore.transMeta.dbClusterName = "aurora-restored";
    restore.transMeta.dbInstanceClass = "db.r5.large";
    // Verifying the source cluster snapshot through the restore request fills targetEngine. The
    // test does this before CreateRDSDBCluster, and the restored cluster comes out
    // aurora-postgresql.
    ASSERT_TRUE(moto::AwaitReady([&] { return rds.VerifyAmazonSnapShot(restore); },
                                 restore.resultState)
                    .Success());
    EXPECT_EQ(restore.resultState, 1);
    EXPECT_EQ(restore.transMeta.targetEngine, "aurora-postgresql");
    // The cluster is created first, then RestoreAmazonDeviceSnapshot adds its single member
    // instance.
    err = rds.CreateRDSDBCluster(restore);
    ASSERT_TRUE(err.Success()) << err.AsString();
    err = rds.RestoreAmazonDeviceSnapshot(restore);
    ASSERT_TRUE(err.Success()) << err.AsString();
    ASSERT_TRUE(moto::AwaitReady([&] { return rds.ListAndVerifyAmazonDevices(restore); },
                                 restore.resultState)
                    .Success());
    EXPECT_EQ(restore.resultState, 1);
    EXPECT_EQ(Boto(R"PY(
c = client('rds').describe_db_clusters(DBClusterIdentifier='aurora-restored')['DBClusters'][0]
print(c['Engine'], [m['DBInstanceIdentifier'] for m in c['DBClusterMembers']])
)PY"),
              "aurora-postgresql ['aurora-restored']");

    // Delete the member, the cluster and the snapshot.
    ASSERT_TRUE(rds.UnMapAmazonDeviceSnapshot(restore).Success());
    ASSERT_TRUE(rds.DeleteRDSDBCluster(restore).Success());
    ASSERT_TRUE(rds.DeleteAmazonDeviceSnapshot(r).Success());
    EXPECT_EQ(Boto(R"PY(
rds = client('rds')
print([c['DBClusterIdentifier'] for c in rds.describe_db_clusters()['DBClusters']
       if c['DBClusterIdentifier'] == 'aurora-restored'],
      [s['DBClusterSnapshotIdentifier'] for s in rds.describe_db_cluster_snapshots()['DBClusterSnapshots']
       if s['DBClusterSnapshotIdentifier'] == 'aurora-src-snap'])
)PY"),
              "[] []");
}

TEST_F(RDSMotoTest, CopyToAnotherRegionAndShare) {
    ASSERT_EQ(Boto(kSeed), "ok");
    // Creates a KMS key and alias in the target region, and a source snapshot tagged origin=seed.
    // The alias is deleted first, ignoring any error, so a rerun against the same moto server can
    // create it again.
    const std::string keyArn = Boto(R"PY(
kms = client('kms', 'us-west-2')
key = kms.create_key(Description='copy target')['KeyMetadata']['Arn']
try:
    kms.delete_alias(AliasName='alias/rds-copy')
except Exception:
    pass
kms.create_alias(AliasName='alias/rds-copy', TargetKeyId=key)
client('rds').create_db_snapshot(DBInstanceIdentifier='rds-src', DBSnapshotIdentifier='copy-source',
                                 Tags=[{'Key': 'origin', 'Value': 'seed'}])
print(key)
)PY");
    ASSERT_EQ(keyArn.rfind("arn:aws:kms:us-west-2:", 0), 0u) << keyArn;

    // Encrypted copy into us-west-2: a pre-signed us-east-1 request rides along.
    ObjectRequestInfo r = Request("rds-src");
    // A target region different from the source makes this a cross-region copy. Because it is
    // encrypted, it carries a pre-signed request for the source region.
    r.targetRegion = "us-west-2";
    r.accountId = kAccount;
    r.snapshotId = "copy-in-west";
    emulator_audit::Keep(r.snapshotId);
    // snapUUID names the existing snapshot to copy; snapshotId names the new copy.
    r.transMeta.snapUUID = "copy-source";
    r.transMeta.encrypt = 1;
    r.transMeta.nameTag = "replica";
    // Tags are carried as key, "<$>", value. The copy comes back with origin=seed, and Name comes
    // from nameTag.
    r.snapMeta.tags = "origin<$>seed";
    // The copy is requested under the alias ARN, but what gets stored is the key ARN that the
    // answer reports.
    r.targetKey.aliasArn = std::string("arn:aws:kms:us-west-2:") + kAccount + ":alias/rds-copy";
    CNuError err = rds.CreateRemoteSnap(r);
    ASSERT_TRUE(err.Success()) << err.AsString() << "\n" << proxy->Log();
    EXPECT_EQ(r.responseOK, 1);
    // The proxy writes this line when the pre-signed request it received checks out.
    EXPECT_NE(proxy->Log().find("presigned ok CopyDBSnapshot"), std::string::npos) << proxy->Log();
    // After the copy, the client stays in the copy's region.
    EXPECT_EQ(std::string(rds.GetServiceRegion()), "us-west-2");
    std::string stored = keyArn;
    // The stored key has every ':' replaced by '$', so "arn:aws:kms:us-west-2:…" becomes
    // "arn$aws$kms$us-west-2$…".
    for (char& c : stored) c = c == ':' ? '$' : c;
    EXPECT_EQ(r.transMeta.encryptKey, stored);
    EXPECT_EQ(Boto(R"PY(
s = client('rds', 'us-west-2').describe_db_snapshots(DBSnapshotIdentifier='copy-in-west')['DBSnapshots'][0]
tags = {t['Key']: t['Value'] for t in s['TagList']}
print(s['Encrypted'], s['KmsKeyId'] == ')PY" +
                   keyArn + R"PY(', tags.get('origin'), tags.get('Name'))
)PY"),
              "True True seed replica");

    // The copy is described and shared in its own region.
    ObjectRequestInfo copy = Request("rds-src");
    copy.snapshotId = "copy-in-west";
    copy.copyOptions.targetAccountId = kShareAccount;
    // The copy request keeps Request's us-east-1 target, yet the snapshot is found in us-west-2,
    // the region CreateRemoteSnap left the client in. encrypt is filled from the snapshot's
    // description.
    ASSERT_TRUE(moto::AwaitReady([&] { return rds.VerifyAmazonSnapShot(copy); }, copy.resultState)
                    .Success());
    EXPECT_EQ(copy.resultState, 1);
    EXPECT_EQ(copy.transMeta.encrypt, 1);
    err = rds.ShareSnapshot(copy);
    ASSERT_TRUE(err.Success()) << err.AsString();
    const char* shared = R"PY(
a = client('rds', 'us-west-2').describe_db_snapshot_attributes(DBSnapshotIdentifier='copy-in-west')
print([v for x in a['DBSnapshotAttributesResult']['DBSnapshotAttributes']
       if x['AttributeName'] == 'restore' for v in x['AttributeValues']])
)PY";
    EXPECT_EQ(Boto(shared), "['444455556666']");
    err = rds.UnShareSnapshot(copy);
    ASSERT_TRUE(err.Success()) << err.AsString();
    // Unsharing removes the account again, leaving the 'restore' attribute empty.
    EXPECT_EQ(Boto(shared), "[]");
}

TEST_F(RDSMotoTest, UnencryptedClusterCopyAndShare) {
    ASSERT_EQ(Boto(kSeed), "ok");
    // Deletes any leftover copy source first, ignoring errors, so the create call cannot fail on a
    // rerun.
    ASSERT_EQ(Boto(R"PY(
rds = client('rds')
try:
    rds.delete_db_cluster_snapshot(DBClusterSnapshotIdentifier='cluster-copy-source')
except Exception:
    pass
rds.create_db_cluster_snapshot(DBClusterIdentifier='aurora-src',
                               DBClusterSnapshotIdentifier='cluster-copy-source')
print('ok')
)PY"),
              "ok");
    ObjectRequestInfo r = Request("aurora-src-1", 1);
    r.targetRegion = "eu-west-1";
    r.accountId = kAccount;
    r.snapshotId = "cluster-copy-in-eu";
    emulator_audit::Keep(r.snapshotId);
    r.transMeta.snapUUID = "cluster-copy-source";
    // A sentinel value: an unencrypted copy must neither build nor clear a pre-signed URL.
    r.preSignedUrl = "untouched";
    CNuError err = rds.CreateRemoteSnap(r);
    ASSERT_TRUE(err.Success()) << err.AsString();
    EXPECT_EQ(r.preSignedUrl, "untouched");
    // The cluster copy lands in eu-west-1 with the source's engine and the _RQ_BACKUP_ marker tag.
    EXPECT_EQ(Boto(R"PY(
s = client('rds', 'eu-west-1').describe_db_cluster_snapshots(DBClusterSnapshotIdentifier='cluster-copy-in-eu')['DBClusterSnapshots'][0]
tags = {t['Key']: t['Value'] for t in s['TagList']}
print(s['Engine'], '_RQ_BACKUP_' in tags)
)PY"),
              "aurora-postgresql True");

    ObjectRequestInfo copy = Request("aurora-src-1", 1);
    copy.snapshotId = "cluster-copy-in-eu";
    copy.copyOptions.targetAccountId = kShareAccount;
    // Sharing goes through the client, which is still in eu-west-1 after the copy; the attribute
    // is read there.
    ASSERT_TRUE(rds.ShareSnapshot(copy).Success());
    EXPECT_EQ(Boto(R"PY(
a = client('rds', 'eu-west-1').describe_db_cluster_snapshot_attributes(DBClusterSnapshotIdentifier='cluster-copy-in-eu')
print([v for x in a['DBClusterSnapshotAttributesResult']['DBClusterSnapshotAttributes']
       if x['AttributeName'] == 'restore' for v in x['AttributeValues']])
)PY"),
              "['444455556666']");
}

}  // namespace
