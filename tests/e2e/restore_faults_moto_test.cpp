// Mount, unmount and revert failing half-way, against the emulator: one AWS call is refused on
// purpose by the EC2 bridge or the RDS proxy (their --fail rules) after the operation has
// already made something (a volume, a cluster) or attached it. Each row checks the device's
// status and message and, with boto3, what is left in the emulator: what the operation made is
// removed, the user's source stays attached under its name, and a failed unmount can be run
// again to its end. The emulator audit then checks that nothing the plug-in made is left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "common/snap_metadata.h"
#include "entry/zrso_exports.h"
#include "host/nu_sleep.h"
#include "host/platform_info.h"
#include "host/snap_constants.h"
#include "tests/support/moto_env.h"
#include "tests/support/python_server.h"
#include "tests/support/recording_snap_info.h"

using moto::Boto;
using namespace ZRSO;

namespace {

constexpr const char* kZone = "us-east-1a";
constexpr int kAppFileSystem = 33;

// What a row starts from: an EBS proxy with a data volume at /dev/sdf and a snapshot of it,
// or an Aurora cluster with a cluster snapshot. Ids as the emulator gave them.
struct Seeded {
    std::string instance, volume, snapshot;  // EBS
    std::string cluster, clusterSnapshot, restored;  // Aurora
};

enum class Kind { Ebs, Aurora };
enum class Flow { Map, Unmap, Revert };

struct Row {
    const char* name;
    Kind kind;
    Flow flow;  // Unmap: after a mount without faults
    std::vector<std::string> faults;
    int status;
    // The message begins with `messageStart` and holds `messagePart` later on; "{instance}"
    // and "{restored}" stand for the ids.
    std::string messageStart, messagePart;
    std::string left;                      // what the leftover check prints
    std::string leftAfterRetry;            // Unmap: after a second unmount without faults
};

std::string Fill(std::string text, const Seeded& s) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{instance}", s.instance},
                                     {"{restored}", s.restored}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

std::vector<Row> Rows() {
    const int mapFailed = SNAP_STATUS_MAP_FAILED, unmapFailed = SNAP_STATUS_UNMAP_FAILED,
              revertFailed = SNAP_STATUS_REVERT_FAILED;
    const std::string untouched = "sdf=source made= source=in-use";
    return {
        {"EBS map: attach refused after the create", Kind::Ebs, Flow::Map, {"AttachVolume"},
         mapFailed, "Could not attach Amazon EBS volume [vol-",
         "] ec2instance [{instance}] Error[Injected failure of AttachVolume]", untouched, ""},
        {"EBS map: attachment not seen after the attach", Kind::Ebs, Flow::Map,
         {"DescribeVolumes@AttachVolume#1"}, mapFailed,
         "Error encountered while describing restored instance. Region[us-east-1], vol[", "]",
         untouched, ""},
        // AttachVolume answers "attaching" and the volume is then available again: nothing is
        // at the device name, so the mount fails and removes its volume.
        {"EBS map: attach that does not take", Kind::Ebs, Flow::Map, {"AttachVolume:undone"},
         mapFailed, "Volume [vol-", "] did not attach under [", untouched, ""},
        // The volume is attached again, so that the unmount can be run again.
        {"EBS unmap: delete refused after the detach", Kind::Ebs, Flow::Unmap, {"DeleteVolume"},
         unmapFailed, "Failed to delete instance. - Err[Could not delete Amazon EBS volume [",
         "] is attached again under [", "sdf=source made=in-use source=in-use",
         untouched},
        {"EBS revert: new volume's attach refused after the detach", Kind::Ebs, Flow::Revert,
         {"AttachVolume#1"}, revertFailed,
         "AttachVolume failed - Err[Could not attach Amazon EBS volume [vol-",
         "Injected failure of AttachVolume]] The source volume [vol-", untouched, ""},
        {"EBS revert: attachment not seen after the attach", Kind::Ebs, Flow::Revert,
         {"DescribeVolumes@AttachVolume#1"}, revertFailed,
         "Error in calling ListAndVerifyAmazonDevices with inputs region[us-east-1], vol[vol-",
         "] is attached again under [/dev/sdf].", untouched, ""},
        // The replacement never took its place: the user's source is not deleted but attached
        // again, the new volume removed.
        {"EBS revert: new volume's attach does not take", Kind::Ebs, Flow::Revert,
         {"AttachVolume#1:undone"}, revertFailed, "Volume [vol-",
         "] did not attach under [/dev/sdf]", untouched, ""},
        // The replacement is in place: the revert is done, the source stays detached.
        {"EBS revert: source delete refused after the replacement", Kind::Ebs, Flow::Revert,
         {"DeleteVolume"}, SNAP_STATUS_REVERTED, "", "", "sdf=made made=in-use source=available",
         ""},
        {"Aurora map: instance refused after the cluster", Kind::Aurora, Flow::Map,
         {"CreateDBInstance"}, mapFailed,
         "Instance Restore failed - Err[Could not create amazon RDS instance [{restored}] Error [",
         "]", "cluster=gone instance=gone", ""},
        {"Aurora unmap: cluster delete refused after the instance", Kind::Aurora, Flow::Unmap,
         {"DeleteDBCluster"}, unmapFailed,
         "Failed to delete RDS cluster instance. - Err[Could not delete amazon RDS instance "
         "[{restored}] Error [Injected failure of DeleteDBCluster]]",
         "", "cluster=available instance=gone", "cluster=gone instance=gone"},
    };
}

class RestoreFaultsMoto : public ::testing::Test {
  protected:
    void SetUp() override {
        ZRSO_REQUIRE_MOTO();
        previous_ = SetSleeper([](unsigned int) {});
        ZRPlatformInfo::Instance().Reset();
        char dir[] = "/tmp/zrso-restore-faults-XXXXXX";
        dir_ = mkdtemp(dir);
    }
    void TearDown() override {
        ec2_.reset();
        rds_.reset();
        metadata_.reset();
        if (previous_) SetSleeper(previous_);
        for (const char* name : {"AWS_ENDPOINT_URL_EC2", "AWS_ENDPOINT_URL_RDS",
                                 "AWS_EC2_METADATA_SERVICE_ENDPOINT"}) {
            unsetenv(name);
        }
        ZRPlatformInfo::Instance().Reset();
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    Seeded SeedEbs() {
        const std::string ids = Boto(
            "ec2 = client('ec2')\n"
            "i = ec2.run_instances(ImageId='ami-12c6146b', MinCount=1, MaxCount=1,\n"
            "    Placement={'AvailabilityZone': '" +
            std::string(kZone) +
            "'})['Instances'][0]['InstanceId']\n"
            "v = ec2.create_volume(AvailabilityZone='" +
            kZone +
            "', Size=1)['VolumeId']\n"
            "ec2.attach_volume(VolumeId=v, InstanceId=i, Device='/dev/sdf')\n"
            "s = ec2.create_snapshot(VolumeId=v)['SnapshotId']\n"
            "print(i, v, s)");
        Seeded s;
        std::istringstream in(ids);
        in >> s.instance >> s.volume >> s.snapshot;
        metadata_ = std::make_unique<PythonServer>(
            "metadata_fixture.py", std::vector<std::string>{"--instance-id", s.instance, "--zone",
                                                            kZone});
        setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata_->Url().c_str(), 1);
        return s;
    }

    Seeded SeedAurora(int row) {
        Seeded s;
        // Unique in an emulator that earlier runs may have used.
        s.cluster = "faultaurora-" + std::to_string(getpid()) + "-" + std::to_string(row);
        s.clusterSnapshot = s.cluster + "-snap";
        s.restored = s.cluster + "-restored";
        Boto("rds = client('rds')\n"
             "rds.create_db_cluster(DBClusterIdentifier='" +
             s.cluster +
             "', Engine='aurora-postgresql',\n"
             "    MasterUsername='u', MasterUserPassword='password1')\n"
             "rds.create_db_cluster_snapshot(DBClusterIdentifier='" +
             s.cluster + "', DBClusterSnapshotIdentifier='" + s.clusterSnapshot +
             "')\n"
             "print('ok')");
        return s;
    }

    // The EC2 bridge and the RDS proxy, refusing what `faults` name.
    void Bridges(const std::vector<std::string>& faults) {
        ec2_.reset();
        rds_.reset();
        std::vector<std::string> ec2Args = {"--moto", moto::Endpoint(), "--log", dir_ + "/ec2.log"};
        std::vector<std::string> rdsArgs = {"--upstream", moto::Endpoint(), "--log",
                                            dir_ + "/rds.log", "--secret", moto::kSecretKey};
        for (const std::string& f : faults) {
            for (auto* args : {&ec2Args, &rdsArgs}) {
                args->push_back("--fail");
                args->push_back(f);
            }
        }
        ec2_ = std::make_unique<PythonServer>("ec2_moto_bridge.py", ec2Args);
        rds_ = std::make_unique<PythonServer>("rds_moto_proxy.py", rdsArgs);
        ASSERT_FALSE(ec2_->Port().empty());
        ASSERT_FALSE(rds_->Port().empty());
        setenv("AWS_ENDPOINT_URL_EC2", ec2_->Url().c_str(), 1);
        setenv("AWS_ENDPOINT_URL_RDS", rds_->Url().c_str(), 1);
    }

    static std::unique_ptr<RecordingSnapInfo> Device(Kind kind, const Seeded& s) {
        auto d = std::make_unique<RecordingSnapInfo>();
        d->intValues[GET_VALUE_APP_TYPE] = kAppFileSystem;
        d->arrayProperties = ArrayPropertiesText(moto::kAccessKey, moto::kSecretKey);
        AmazonSnapMetaInfo m;
        m.sourceRegion = m.targetRegion = "us-east-1";
        m.targetAvailibilityZone = kZone;
        if (kind == Kind::Ebs) {
            d->flags = SNAP_FLAG_EBS;
            d->sourceDevice = "/us-east-1/xvdf";
            d->snapUUID = s.snapshot;
            m.sourceInstance = s.volume;
            m.snapUUID = s.snapshot;
            m.sourceSDDevice = "/dev/sdf";
            m.sourceEC2Instance = s.instance;
        } else {
            d->flags = SNAP_FLAG_RDS;
            d->sourceDevice = "/us-east-1/" + s.cluster;
            d->snapUUID = s.clusterSnapshot;
            m.sourceInstance = s.cluster;
            m.snapUUID = s.clusterSnapshot;
            m.instanceType = 1;
            m.dbClusterName = s.cluster;
            m.dbInstanceClass = "db.r5.large";
            d->textValues[GET_VALUE_TRANSIENT_METADATA] =
                "targetInstance:" + s.restored + ";targetRegion:us-east-1;opType:2;";
        }
        AmazonCommonUtils::FormatSnapMetaData(m, d->textValues[GET_VALUE_SNAP_METADATA]);
        return d;
    }

    ResultCode Run(zrso_operation_fn operation, RecordingSnapInfo& d) {
        SnapInfo* devices[] = {&d};
        return operation(devices, 1, &util_);
    }

    // What is left: where /dev/sdf of the proxy points, the states of the volumes made from
    // the snapshot, the source volume's state (EBS); the restored cluster and instance (Aurora).
    static std::string Left(Kind kind, const Seeded& s) {
        if (kind == Kind::Ebs) {
            return Boto("ec2 = client('ec2')\n"
                        "inst = ec2.describe_instances(InstanceIds=['" +
                        s.instance +
                        "'])['Reservations'][0]['Instances'][0]\n"
                        "sdf = [b['Ebs']['VolumeId'] for b in inst['BlockDeviceMappings']\n"
                        "       if b['DeviceName'] == '/dev/sdf']\n"
                        "made = ec2.describe_volumes(Filters=[{'Name': 'snapshot-id',\n"
                        "    'Values': ['" +
                        s.snapshot +
                        "']}])['Volumes']\n"
                        "src = ec2.describe_volumes(Filters=[{'Name': 'volume-id',\n"
                        "    'Values': ['" +
                        s.volume +
                        "']}])['Volumes']\n"
                        "ids = [m['VolumeId'] for m in made]\n"
                        "where = 'source' if sdf == ['" +
                        s.volume +
                        "'] else 'made' if sdf and sdf[0] in ids else str(sdf)\n"
                        "print('sdf=' + where, 'made=' + ','.join(m['State'] for m in made),\n"
                        "      'source=' + (src[0]['State'] if src else 'gone'))");
        }
        return Boto("rds = client('rds')\n"
                    "def state(call, key, name):\n"
                    "    try:\n"
                    "        return call(**{key: name})[0]['Status' if 'Cluster' in key else\n"
                    "                                       'DBInstanceStatus']\n"
                    "    except Exception as e:\n"
                    "        return 'gone' if 'NotFound' in str(e) else str(e)\n"
                    "c = state(lambda **k: rds.describe_db_clusters(**k)['DBClusters'],\n"
                    "          'DBClusterIdentifier', '" +
                    s.restored +
                    "')\n"
                    "i = state(lambda **k: rds.describe_db_instances(**k)['DBInstances'],\n"
                    "          'DBInstanceIdentifier', '" +
                    s.restored +
                    "')\n"
                    "print('cluster=' + c, 'instance=' + i)");
    }

  private:
    std::string dir_;
    Sleeper previous_;
    std::unique_ptr<PythonServer> ec2_, rds_, metadata_;
    ZROSUtil util_;
};

}  // namespace

TEST_F(RestoreFaultsMoto, OperationFailingHalfWayReportsItAndLeavesNothingItMade) {
    int index = 0;
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        const Seeded seeded = row.kind == Kind::Ebs ? SeedEbs() : SeedAurora(++index);
        std::unique_ptr<RecordingSnapInfo> d = Device(row.kind, seeded);

        if (row.flow == Flow::Unmap) {
            Bridges({});
            ASSERT_EQ(Run(zrso_mapSnaps, *d), RESULT_SUCCESS) << d->AllLogText();
            // An RDS restore with transient options is the user's to keep: this one is not.
            d->textValues.erase(GET_VALUE_TRANSIENT_METADATA);
        }
        Bridges(row.faults);
        zrso_operation_fn operation = row.flow == Flow::Map     ? zrso_mapSnaps
                                      : row.flow == Flow::Unmap ? zrso_unmapSnaps
                                                                : zrso_revertSnaps;
        const bool succeeds = row.status == SNAP_STATUS_REVERTED;
        EXPECT_EQ(Run(operation, *d), succeeds ? RESULT_SUCCESS : RESULT_FAILURE)
            << d->AllLogText();
        ASSERT_FALSE(d->statuses.empty());
        EXPECT_EQ(d->statuses.back(), row.status);
        if (succeeds) {
            EXPECT_TRUE(d->errors.empty()) << d->AllLogText();
        } else {
            ASSERT_EQ(d->errors.size(), 1u) << d->AllLogText();
            const std::string& message = d->errors[0].message;
            const std::string start = Fill(row.messageStart, seeded);
            const std::string part = Fill(row.messagePart, seeded);
            EXPECT_EQ(message.rfind(start, 0), 0u) << message;
            EXPECT_NE(message.find(part, start.size()), std::string::npos) << message;
        }
        EXPECT_EQ(Left(row.kind, seeded), row.left);

        if (row.flow == Flow::Unmap) {
            // What the record still holds is enough to finish the unmount.
            Bridges({});
            d->errors.clear();
            EXPECT_EQ(Run(zrso_unmapSnaps, *d), RESULT_SUCCESS) << d->AllLogText();
            EXPECT_EQ(d->statuses.back(), SNAP_STATUS_UNMAPPED);
            EXPECT_EQ(Left(row.kind, seeded), row.leftAfterRetry);
        }
    }
}
