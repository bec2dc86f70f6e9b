// zrso-host doctor through the real binary against the emulator: a healthy job passes every
// check and leaves the emulator as it was; faults played by the fixtures (an EC2 call denied,
// a simulated IAM deny, a token PUT that never gets its answer, a skewed Date) give the row,
// the result and the fix an operator needs. EC2 goes through the EC2 bridge, STS and IAM
// through the identity bridge (moto has no SimulatePrincipalPolicy), the instance metadata
// through the metadata fixture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/moto_env.h"
#include "tests/support/python_server.h"

namespace {

using Json = nlohmann::json;
using moto::Boto;

constexpr int kCopyId = 2;
constexpr int kEntityId = 11;
constexpr int kDestClientId = 5;
constexpr const char* kTargetAccount = "222233334444";
constexpr const char* kTargetRole = "arn:aws:iam::222233334444:role/zrso-doctor-target";
constexpr const char* kRole = "zrso-doctor-role";
constexpr const char* kRoleKey = "AKIDDOCTORROLE000001";
constexpr const char* kRoleSecret = "doctorRoleSecret/000000000000000000000000";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Properties(const std::string& user, const std::string& password) {
    return "{hostid:3,arrayId:7,hostUserName:" + user + ",hostPassword:" + password +
           ",engineName:Amazon,hostOption:0}";
}

// Everything a job could make or change, in both regions the tests use: equal before and
// after a doctor run, or the doctor changed something. Snapshots are listed by the volumes
// they come from (any volume of either region: a copy keeps its source's volume id), which
// finds every snapshot a job could make without listing moto's 1,200 public ones.
std::string Inventory() {
    return Boto(
        "out = {}\n"
        "regions = ('us-east-1', 'us-west-2')\n"
        "volumes = {r: client('ec2', r).describe_volumes()['Volumes'] for r in regions}\n"
        "ids = sorted(v['VolumeId'] for r in regions for v in volumes[r])\n"
        "for region in regions:\n"
        "    ec2 = client('ec2', region)\n"
        "    out[region + ' volumes'] = sorted((v['VolumeId'], v['State'],\n"
        "        [(a['InstanceId'], a['Device']) for a in v.get('Attachments', [])],\n"
        "        sorted((t['Key'], t['Value']) for t in v.get('Tags', [])))\n"
        "        for v in volumes[region])\n"
        "    snaps = []\n"
        "    for at in range(0, len(ids), 100):\n"
        "        snaps += ec2.describe_snapshots(Filters=[{'Name': 'volume-id',\n"
        "            'Values': ids[at:at + 100]}])['Snapshots']\n"
        "    out[region + ' snapshots'] = sorted((s['SnapshotId'],\n"
        "        sorted((t['Key'], t['Value']) for t in s.get('Tags', []))) for s in snaps)\n"
        "    out[region + ' images'] = sorted(i['ImageId'] for i in\n"
        "        ec2.describe_images(Owners=['self'])['Images'])\n"
        "    out[region + ' instances'] = sorted((i['InstanceId'], i['State']['Name'])\n"
        "        for r in ec2.describe_instances()['Reservations'] for i in r['Instances'])\n"
        "    rds = client('rds', region)\n"
        "    out[region + ' db instances'] = sorted((d['DBInstanceIdentifier'],\n"
        "        d['DBInstanceStatus']) for d in rds.describe_db_instances()['DBInstances'])\n"
        "    out[region + ' db clusters'] = sorted((d['DBClusterIdentifier'], d['Status'])\n"
        "        for d in rds.describe_db_clusters()['DBClusters'])\n"
        "    out[region + ' db snapshots'] = sorted(s['DBSnapshotIdentifier'] for s in\n"
        "        rds.describe_db_snapshots()['DBSnapshots'])\n"
        "    out[region + ' cluster snapshots'] = sorted(s['DBClusterSnapshotIdentifier']\n"
        "        for s in rds.describe_db_cluster_snapshots()['DBClusterSnapshots'])\n"
        "    rs = client('redshift', region)\n"
        "    out[region + ' redshift'] = sorted((c['ClusterIdentifier'], c['ClusterStatus'])\n"
        "        for c in rs.describe_clusters()['Clusters'])\n"
        "    out[region + ' redshift snapshots'] = sorted(s['SnapshotIdentifier'] for s in\n"
        "        rs.describe_cluster_snapshots()['Snapshots'])\n"
        "print(json.dumps(out, sort_keys=True, default=str))");
}

struct DoctorRun {
    int exitCode = -1;
    Json report;
    std::string out;
    std::string err;
    std::string log;
    double seconds = 0;

    // The rows of one check family.
    std::vector<Json> Rows(const std::string& check) const {
        std::vector<Json> rows;
        for (const Json& row : report["checks"]) {
            if (row["check"] == check) rows.push_back(row);
        }
        return rows;
    }
    // The one row of `check` for `target`; fails the test when there is not exactly one.
    Json Row(const std::string& check, const std::string& target) const {
        std::vector<Json> found;
        for (const Json& row : Rows(check)) {
            if (row["target"] == target) found.push_back(row);
        }
        EXPECT_EQ(found.size(), 1u) << check << " " << target << "\n" << out;
        return found.empty() ? Json() : found.front();
    }
    std::set<std::string> Families() const {
        std::set<std::string> families;
        for (const Json& row : report["checks"]) families.insert(row["check"]);
        return families;
    }
};

// The helpers are public: the cases' set-up functions use them.
class DoctorMoto : public ::testing::Test {
  public:
    void SetUp() override {
        ZRSO_REQUIRE_MOTO();
        char dir[] = "/tmp/zrso-doctor-XXXXXX";
        dir_ = mkdtemp(dir);
        suffix_ = std::to_string(getpid()) + "-" +
                  std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  std::to_string(++counter_);
    }
    void TearDown() override {
        servers_.clear();
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Starts a fixture of tests/support with `args`; its URL.
    std::string Start(const std::string& script, std::vector<std::string> args) {
        servers_.push_back(std::make_unique<PythonServer>(script, std::move(args), dir_));
        EXPECT_FALSE(servers_.back()->Port().empty()) << script;
        return servers_.back()->Url();
    }

    // The fixtures every doctor run talks to; extra arguments play the faults.
    void StartFixtures(const std::vector<std::string>& ec2Args,
                       const std::vector<std::string>& identityArgs,
                       const std::vector<std::string>& metadataArgs) {
        servers_.clear();
        std::vector<std::string> ec2 = {"--moto", moto::Endpoint()};
        ec2.insert(ec2.end(), ec2Args.begin(), ec2Args.end());
        ec2Url_ = Start("ec2_moto_bridge.py", ec2);
        std::vector<std::string> identity = {"--moto", moto::Endpoint()};
        identity.insert(identity.end(), identityArgs.begin(), identityArgs.end());
        identityUrl_ = Start("identity_moto_bridge.py", identity);
        metadataUrl_ =
            metadataArgs.empty() ? std::string() : Start("metadata_fixture.py", metadataArgs);
    }

    // An instance (the proxy) with two data volumes attached at /dev/sdf and /dev/sdg, seen
    // locally as /dev/xvdf and /dev/xvdg. Its id.
    std::string SeedProxy() {
        return Boto(
            "ec2 = client('ec2')\n"
            "i = ec2.run_instances(ImageId='ami-12c6146b', MinCount=1, MaxCount=1,\n"
            "    Placement={'AvailabilityZone': 'us-east-1a'})['Instances'][0]['InstanceId']\n"
            "for device in ('/dev/sdf', '/dev/sdg'):\n"
            "    v = ec2.create_volume(AvailabilityZone='us-east-1a', Size=1)['VolumeId']\n"
            "    ec2.attach_volume(VolumeId=v, InstanceId=i, Device=device)\n"
            "print(i)");
    }

    std::string SeedDatabase() {
        const std::string name = "doctordb-" + suffix_;
        Boto("client('rds').create_db_instance(DBInstanceIdentifier='" + name +
             "', DBInstanceClass='db.t3.micro', Engine='postgres', MasterUsername='u',\n"
             "    MasterUserPassword='password1', AllocatedStorage=20)\n"
             "print('ok')");
        return name;
    }

    Json BaseJob(const std::string& properties) const {
        Json job;
        job["arrays"]["acct"]["id"] = 7;
        job["arrays"]["acct"]["properties"] = properties;
        job["devices"] = Json::array();
        return job;
    }

    static Json Device(const std::string& source, const std::string& flags) {
        return Json{
            {"sourceDevice", source}, {"snapFlags", flags}, {"array", "acct"}, {"appType", 33}};
    }

    Json EbsJob(const std::string& properties) const {
        Json job = BaseJob(properties);
        for (const char* local : {"/dev/xvdf", "/dev/xvdg"}) {
            job["devices"].push_back(Device(local, "0x100000000"));
        }
        return job;
    }

    Json RdsJob(const std::string& database) const {
        Json job = BaseJob(Properties(moto::kAccessKey, moto::kSecretKey));
        job["devices"].push_back(Device("/us-east-1/" + database, "0x80000000"));
        return job;
    }

    DoctorRun Doctor(const Json& job, const std::vector<std::string>& env = {}) {
        const std::string jobPath = dir_ + "/job.json";
        std::ofstream(jobPath) << job.dump(2);
        const std::string out = dir_ + "/out", err = dir_ + "/err", log = dir_ + "/log";
        std::remove(log.c_str());
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            unsetenv("ZRSO_SETTINGS_FILE");
            unsetenv("ZRSO_DEBUG_LOG");
            unsetenv("AWS_METADATA_SERVICE_TIMEOUT");
            setenv("AWS_ENDPOINT_URL", moto::Endpoint().c_str(), 1);
            setenv("AWS_ENDPOINT_URL_EC2", ec2Url_.c_str(), 1);
            setenv("AWS_ENDPOINT_URL_STS", identityUrl_.c_str(), 1);
            setenv("AWS_ENDPOINT_URL_IAM", identityUrl_.c_str(), 1);
            // Without the fixture, nothing answers there: the metadata check then fails fast.
            setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT",
                   metadataUrl_.empty() ? "http://127.0.0.1:9" : metadataUrl_.c_str(), 1);
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<std::string> args = {ZRSO_HOST_BINARY, "doctor", jobPath,
                                             "--json",         "--log",  log};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ZRSO_HOST_BINARY, argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        DoctorRun r;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        r.log = ReadAll(log);
        r.report = Json::parse(r.out, nullptr, false);
        EXPECT_TRUE(r.report.is_object() && r.report.contains("checks")) << r.out << r.err;
        return r;
    }

    std::string dir_;
    std::string suffix_;
    std::string ec2Url_, identityUrl_, metadataUrl_;
    std::vector<std::unique_ptr<PythonServer>> servers_;
    static int counter_;
};

int DoctorMoto::counter_ = 0;

struct HealthyCase {
    const char* name;
    std::set<std::string> families;  // the check families its rows must cover
    std::vector<std::string> secrets;
    // Seeds the emulator, starts the fixtures and gives the job.
    std::function<Json(DoctorMoto&)> setUp;
};

}  // namespace

TEST_F(DoctorMoto, AHealthyJobPassesEveryCheckAndChangesNothing) {
    const std::set<std::string> common = {"plug-in", "credentials", "clock",
                                          "reach",   "permissions", "device"};
    auto with = [&common](std::set<std::string> more) {
        more.insert(common.begin(), common.end());
        return more;
    };
    const std::vector<HealthyCase> cases = {
        {"EBS volumes of the proxy with keys, copied to a second region",
         with({"metadata", "copy"}),
         {moto::kSecretKey},
         [](DoctorMoto& t) {
             const std::string instance = t.SeedProxy();
             t.StartFixtures({}, {}, {"--instance-id", instance, "--zone", "us-east-1a"});
             Json job = t.EbsJob(Properties(moto::kAccessKey, moto::kSecretKey));
             job["host"]["copyRegionMap"] = Json::array({Json{{"copyId", kCopyId},
                                                              {"sourceRegion", "us-east-1"},
                                                              {"targetRegion", "us-west-2"}}});
             for (Json& d : job["devices"]) d["copyId"] = kCopyId;
             return job;
         }},
        {"EBS volumes of the proxy with its instance role",
         with({"metadata"}),
         {kRoleSecret},
         [](DoctorMoto& t) {
             const std::string instance = t.SeedProxy();
             t.StartFixtures({}, {},
                             {"--instance-id", instance, "--zone", "us-east-1a", "--role", kRole,
                              "--role-access-key", kRoleKey, "--role-secret-key", kRoleSecret});
             return t.EbsJob(Properties("", ""));
         }},
        {"EBS volumes with a full copy into another account",
         with({"metadata", "copy"}),
         {moto::kSecretKey, kRoleSecret},
         [](DoctorMoto& t) {
             // The account lookups read an IAM entity's ARN: each account needs one.
             Boto(
                 "sts = client('sts')\n"
                 "c = sts.assume_role(RoleArn='" +
                 std::string(kTargetRole) +
                 "', RoleSessionName='seed')['Credentials']\n"
                 "for iam in (client('iam'), boto3.client('iam', region_name='us-east-1',\n"
                 "        endpoint_url=EP, aws_access_key_id=c['AccessKeyId'],\n"
                 "        aws_secret_access_key=c['SecretAccessKey'],\n"
                 "        aws_session_token=c['SessionToken'])):\n"
                 "    try:\n"
                 "        iam.create_user(UserName='zrso-doctor')\n"
                 "    except iam.exceptions.EntityAlreadyExistsException:\n"
                 "        pass\n"
                 "print('ok')");
             const std::string instance = t.SeedProxy();
             t.StartFixtures({}, {},
                             {"--instance-id", instance, "--zone", "us-east-1a", "--role", kRole,
                              "--role-access-key", kRoleKey, "--role-secret-key", kRoleSecret});
             Json job = t.EbsJob(Properties(moto::kAccessKey, moto::kSecretKey));
             job["host"]["crossAccount"]["subclients"] =
                 Json::array({Json{{"id", kEntityId},
                                   {"enableCrossAccount", true},
                                   {"fullCopy", true},
                                   {"destClientId", kDestClientId}}});
             job["host"]["crossAccount"]["clients"] = Json::array({Json{
                 {"id", kDestClientId},
                 {"vsaSnapControlHostId", 8},
                 {"instances",
                  Json::array({Json{{"id", 1}, {"appType", 106}, {"accessKey", kTargetRole}}})}}});
             for (Json& d : job["devices"]) d["subclientId"] = kEntityId;
             return job;
         }},
        {"an RDS DB instance and an Aurora cluster",
         common,
         {moto::kSecretKey},
         [](DoctorMoto& t) {
             const std::string database = t.SeedDatabase();
             const std::string cluster = "doctorcluster-" + t.suffix_;
             Boto("client('rds').create_db_cluster(DBClusterIdentifier='" + cluster +
                  "', Engine='aurora-postgresql', MasterUsername='u',\n"
                  "    MasterUserPassword='password1')\n"
                  "print('ok')");
             t.StartFixtures({}, {}, {});
             Json job = t.RdsJob(database);
             job["devices"].push_back(t.Device("/us-east-1/" + cluster, "0x80000000"));
             job["devices"][1]["transientMetadata"] =
                 "instanceType:1;dbClusterName:" + cluster + ";";
             return job;
         }},
        {"a Redshift cluster",
         common,
         {moto::kSecretKey},
         [](DoctorMoto& t) {
             const std::string cluster = "doctorwarehouse-" + t.suffix_;
             Boto("client('redshift').create_cluster(ClusterIdentifier='" + cluster +
                  "', NodeType='dc2.large', MasterUsername='admin',\n"
                  "    MasterUserPassword='Passw0rd1', ClusterType='single-node')\n"
                  "print('ok')");
             t.StartFixtures({}, {}, {});
             Json job = t.BaseJob(Properties(moto::kAccessKey, moto::kSecretKey));
             job["devices"].push_back(t.Device("/us-east-1/" + cluster, "0x20000000000"));
             return job;
         }},
    };
    for (const HealthyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Json job = c.setUp(*this);
        const std::string before = Inventory();
        DoctorRun r = Doctor(job);
        EXPECT_EQ(Inventory(), before) << "the doctor changed the emulator";
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        for (const Json& row : r.report["checks"]) {
            EXPECT_EQ(row["result"], "pass") << row.dump();
        }
        EXPECT_EQ(r.Families(), c.families) << r.out;
        EXPECT_EQ(r.Rows("device").size(), job["devices"].size()) << r.out;
        // Dry runs were made (a DryRun=true query in the log) and nothing else mutating.
        if (job["devices"][0]["snapFlags"] == "0x100000000") {
            EXPECT_NE(r.log.find("Action=CreateSnapshots&DryRun=true"), std::string::npos);
        }
        for (const std::string& secret : c.secrets) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << "secret in the report";
            EXPECT_EQ(r.err.find(secret), std::string::npos) << "secret on stderr";
            EXPECT_EQ(r.log.find(secret), std::string::npos) << "secret in the log";
        }
    }
}

struct PermissionFault {
    const char* name;
    std::vector<std::string> ec2Args, identityArgs;
    bool ebs;  // an EBS job, else an RDS one
    const char* target;
    const char* result;
    const char* action;  // named in the row's fix
    int exitCode;
};

TEST_F(DoctorMoto, PermissionProblemsNameTheIamActionToAllow) {
    const std::vector<PermissionFault> faults = {
        {"EC2 dry run answered UnauthorizedOperation",
         {"--deny-action", "CreateSnapshots"},
         {},
         true,
         "ec2 us-east-1",
         "fail",
         "ec2:CreateSnapshots",
         1},
        {"RDS call denied by the IAM simulation",
         {},
         {"--deny", "rds:CreateDBSnapshot"},
         false,
         "rds us-east-1",
         "fail",
         "rds:CreateDBSnapshot",
         1},
        {"deletes not limited to resources with the marker tag",
         {},
         {"--open-deletes"},
         true,
         "ec2 us-east-1 deletes",
         "warn",
         "zrso-host policy",
         0},
        {"IAM simulation not allowed",
         {},
         {"--refuse-simulation"},
         false,
         "rds us-east-1",
         "warn",
         "iam:SimulatePrincipalPolicy",
         0},
    };
    const std::string instance = SeedProxy();
    const std::string database = SeedDatabase();
    for (const PermissionFault& f : faults) {
        SCOPED_TRACE(f.name);
        StartFixtures(f.ec2Args, f.identityArgs,
                      {"--instance-id", instance, "--zone", "us-east-1a"});
        DoctorRun r = Doctor(f.ebs ? EbsJob(Properties(moto::kAccessKey, moto::kSecretKey))
                                   : RdsJob(database));
        EXPECT_EQ(r.exitCode, f.exitCode) << r.out;
        Json row = r.Row("permissions", f.target);
        EXPECT_EQ(row["result"], f.result) << row.dump();
        EXPECT_NE(row["fix"].get<std::string>().find(f.action), std::string::npos) << row.dump();
        // Only the permissions row reports the fault.
        for (const Json& other : r.report["checks"]) {
            if (other["check"] != "permissions") {
                EXPECT_EQ(other["result"], "pass") << other.dump();
            }
        }
    }
    // The denied dry run is reported with what AWS answered.
    StartFixtures({"--deny-action", "CreateSnapshots"}, {},
                  {"--instance-id", instance, "--zone", "us-east-1a"});
    DoctorRun r = Doctor(EbsJob(Properties(moto::kAccessKey, moto::kSecretKey)));
    EXPECT_NE(r.Row("permissions", "ec2 us-east-1")["detail"].get<std::string>().find(
                  "ec2:CreateSnapshots (dry run: UnauthorizedOperation)"),
              std::string::npos);
}

TEST_F(DoctorMoto, AnUnansweredTokenPutIsTheHopLimitWarningAfterOneMetadataTimeOut) {
    const std::string instance = SeedProxy();
    const std::string requests = dir_ + "/metadata-requests";
    StartFixtures({}, {},
                  {"--instance-id", instance, "--zone", "us-east-1a", "--no-token-answer",
                   "--request-log", requests});
    DoctorRun r = Doctor(EbsJob(Properties(moto::kAccessKey, moto::kSecretKey)),
                         {"AWS_METADATA_SERVICE_TIMEOUT=1"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    Json row = r.Rows("metadata").at(0);
    EXPECT_EQ(row["result"], "warn");
    EXPECT_NE(row["detail"].get<std::string>().find("no answer within 1 s"), std::string::npos);
    EXPECT_NE(row["fix"].get<std::string>().find("HttpPutResponseHopLimit to 2"),
              std::string::npos);
    // IMDSv1 still served the instance: the devices resolve.
    for (const Json& device : r.Rows("device")) EXPECT_EQ(device["result"], "pass");
    // One token PUT for the whole run: every later request goes without a token at once. The
    // run is bounded by that one 1 s wait, not by the 20 s request time-out.
    const std::string log = ReadAll(requests);
    size_t puts = 0;
    for (size_t at = log.find("PUT "); at != std::string::npos; at = log.find("PUT ", at + 1)) {
        ++puts;
    }
    EXPECT_EQ(puts, 1u) << log;
    EXPECT_LT(r.seconds, 10.0);
}

TEST_F(DoctorMoto, ASkewedDateIsAClockWarningAboveOneMinuteAndAFailureAboveFive) {
    struct Skew {
        const char* offset;  // seconds added to the Date of every STS and IAM answer
        const char* result;
        const char* detail;
        int exitCode;
    };
    const std::vector<Skew> skews = {
        {"0", "pass", "local clock the same as AWS's", 0},
        {"120", "warn", "2 min behind AWS: more than 1 minute", 0},
        {"-90", "warn", "1 min 30 s ahead of AWS: more than 1 minute", 0},
        {"400", "fail", "6 min 40 s behind AWS: more than 5 minutes", 1},
        {"-3600", "fail", "60 min ahead of AWS: more than 5 minutes", 1},
    };
    const std::string database = SeedDatabase();
    for (const Skew& s : skews) {
        SCOPED_TRACE(s.offset);
        StartFixtures({}, {"--date-offset", s.offset}, {});
        DoctorRun r = Doctor(RdsJob(database));
        EXPECT_EQ(r.exitCode, s.exitCode) << r.out;
        Json row = r.Row("clock", "sts us-east-1");
        EXPECT_EQ(row["result"], s.result);
        EXPECT_NE(row["detail"].get<std::string>().find(s.detail), std::string::npos) << row;
        if (std::string(s.result) != "pass") {
            EXPECT_NE(row["fix"].get<std::string>().find("synchronise the clock"),
                      std::string::npos);
        }
    }
}

TEST_F(DoctorMoto, AnUnknownRegionFailsWithItsName) {
    StartFixtures({}, {}, {});
    Json job = RdsJob("somedb");
    job["devices"][0]["sourceDevice"] = "/xx-nowhere-1/somedb";
    DoctorRun r = Doctor(job);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    Json row = r.Row("reach", "rds xx-nowhere-1");
    EXPECT_EQ(row["result"], "fail");
    EXPECT_NE(row["detail"].get<std::string>().find("unknown region \"xx-nowhere-1\""),
              std::string::npos);
    // The device is not looked for where no endpoint exists.
    EXPECT_EQ(r.Row("device", "/xx-nowhere-1/somedb")["result"], "warn");
}
