// Mount: EBS snapshots become volumes attached to the proxy (or, for a virtual-machine restore,
// volumes in a target zone, optionally attached to a given instance); RDS snapshots become
// DB instances or Aurora clusters. Devices are started a window at a time and the started
// resources are then polled in passes until ready (one pause and one describe per kind for
// the whole window), so many snapshots are mapped in parallel.

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "api/idempotent_create.h"
#include "api/poll_passes.h"
#include "api/resume_leftovers.h"
#include "common/ownership_tags.h"
#include "common/array_settings.h"
#include "common/device_naming.h"
#include "common/device_utils.h"
#include "common/op_type.h"
#include "common/regions.h"
#include "common/snap_metadata.h"
#include "common/wait_budget.h"
#include "copies/copy_to_account.h"
#include "entry/made_volumes.h"
#include "entry/record_reads.h"
#include "entry/restore_operations.h"
#include "entry/snapshot_jobs.h"
#include "host/fx_string.h"
#include "host/nu_sleep.h"
#include "host/snap_constants.h"
#include "rds/amazon_api_rds.h"

ResourceStates::Reading ReadRestoredDb(const std::string& status, bool cluster) {
    return cluster ? ResourceStates::DbCluster(status) : ResourceStates::DbInstance(status);
}

namespace {

using namespace ZRSO;
using AmazonCommonUtils::FindFirstValueFromXML;

constexpr unsigned int kPauseAfterStartMs = 100;
constexpr unsigned int kClusterSettleMs = 5000;
constexpr int kIntermediateCopyDeleteAttempts = 10;

// Whether the DB or cluster the describe in `r.response` found under the restore's target name
// carries the marker and the ownership tags this restore gives what it makes: a dead earlier
// run of the same job made it, and the restore's create takes it over (or removes and makes it
// again) rather than the mount refusing the name.
bool LeftByThisJob(SnapInfo* device, const ObjectRequestInfo& r) {
    std::vector<std::string> found =
        IdempotentCreate::ElementsAt(r.response, "//DBInstances/DBInstance");
    if (found.empty()) found = IdempotentCreate::ElementsAt(r.response, "//DBClusters/DBCluster");
    if (found.empty()) return false;
    ResumeLeftovers::Wanted wanted;
    std::map<std::string, std::string> tags = OwnershipTags::For(
        device, r.restoreTestId.empty() ? OwnershipTags::Operation::MOUNT
                                        : OwnershipTags::Operation::RESTORE_TEST);
    tags[OwnershipTags::MARKER] = "";
    wanted.ownership = tags;
    wanted.sources = {std::string()};
    const ResumeLeftovers::Leftover leftover{r.targetId, std::string(), std::string(),
                                             ResumeLeftovers::TagsOfItem(found.front()),
                                             found.front()};
    return ResumeLeftovers::Judge(leftover, wanted) != ResumeLeftovers::Verdict::NOT_OURS;
}
constexpr const char* kDefaultVolumeType = "gp2";
// EC2's refusal of an attachment name another volume holds ("Attachment point /dev/sdf is
// already in use").
constexpr const char* kNameInUse = "already in use";
constexpr const char* kClusterStatusPath =
    "./DescribeDBClustersResponse/DescribeDBClustersResult/DBClusters/DBCluster/Status";
constexpr const char* kInstanceStatusPath =
    "./DescribeDBInstancesResponse/DescribeDBInstancesResult/DBInstances/DBInstance/"
    "DBInstanceStatus";

std::string Lower(std::string word) {
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return word;
}

double Now() { return AmazonCommonUtils::MonotonicSeconds(); }
double SecondsSince(double then) { return Now() - then; }

bool Contains(const std::string& text, const char* fragment) {
    return text.find(fragment) != std::string::npos;
}

// Where a started device stands after its start.
enum class Started { Finished, Pending, Failed };

class MapRun {
  public:
    MapRun(ExportFrame& frame, int64_t flags)
        : frame_(frame),
          flags_(flags),
          rds_(RecordReads::IsRDS(flags)),
          ebs_((flags & SNAP_FLAG_EBS) != 0 || !RecordReads::IsRDS(flags)) {}

    void Run() {
        pollSeconds_ = AmazonCommonUtils::GetPollTimeInSec();
        lastPass_ = Now();
        const int raw =
            AmazonCommonUtils::GetRegKeyValueInt(AmazonCommonUtils::KEY_PARALLEL_VOL_MAP);
        window_ = AmazonCommonUtils::GetParallelVolMapLimit();
        frame_.OpenEngine(flags_, SNAP_STATUS_MAP_FAILED);
        frame_.Log(1, "Mapping [%d] snaps at a time. [%d]", window_, raw);
        runArray_ = frame_.ArrayInfo();
        restoreTestId_ = AmazonCommonUtils::GetRegKeyValue(AmazonCommonUtils::KEY_RESTORE_TEST_ID);

        const int count = frame_.Count();
        while (done_ < count && (inFlight_ > 0 || !stop_)) {
            while (index_ < count && inFlight_ < window_ && !stop_) {
                // Starting a large window takes a while (each create is a round trip, and
                // AWS's bucket for creates paces them): what was started is polled, and its
                // volumes attached, at the poll cadence meanwhile rather than after the last
                // start. The time since the last pass stands for the pass's pause.
                if (inFlight_ > 0 && SecondsSince(lastPass_) >= pollSeconds_) PollPass(false);
                if (stop_) break;
                Start(index_);
                ++index_;
            }
            // Nothing left to start or to wait for: every device has had its turn.
            if (inFlight_ == 0 && (index_ >= count || stop_)) break;
            PollPass();
        }
    }

  private:
    // A failure of one device: reported with the stop flag and the failure status.
    void Fail(SnapInfo* device, int code, const std::string& message) {
        AmazonCommonUtils::SetError(device, code, frame_.Tag().c_str(), message.c_str(), &stop_);
        device->SetStatus(SNAP_STATUS_MAP_FAILED);
    }

    void Mapped(SnapInfo* device, const std::string& snapDevice) {
        device->SetStatus(SNAP_STATUS_MAPPED);
        device->SetStatus(SNAP_STATUS_MAP_COMPLETE);
        device->SetSnapDevice(snapDevice.c_str());
        frame_.Log(1, "SnapDeviceName = [%s]", snapDevice.c_str());
        ++done_;
        frame_.CountSuccess();
    }

    // The client of the device at hand: the run's (shared, its describes batched) while the
    // device works with the run's credentials; one of its own, kept with its entry, while they
    // are another account's (a restore array, a restore's target keys or role).
    AmazonAPIBase& Client() { return *client_; }
    void Use(const ObjectRequestInfo& r) {
        auto own = clients_.find(r.device);
        client_ = own != clients_.end() ? own->second.get() : &frame_.Client();
    }
    bool OwnClient(const ObjectRequestInfo& r) const { return clients_.count(r.device) > 0; }
    // The keys the device's client works with.
    const AmazonArrayInfo& KeysOf(const ObjectRequestInfo& r) const {
        return OwnClient(r) ? r.arrayInfo : runArray_;
    }
    static bool SameCredentials(const AmazonArrayInfo& a, const AmazonArrayInfo& b) {
        return a.accessKey == b.accessKey && a.secretKey == b.secretKey && a.roleARN == b.roleARN &&
               a.hostUserName == b.hostUserName && a.hostPassword == b.hostPassword;
    }
    // Gives the device a client of its own for `keys`, from now on and while it is pending.
    void OwnClientFor(SnapInfo* device, const AmazonArrayInfo& keys) {
        std::unique_ptr<AmazonAPIBase> client =
            RecordReads::NewClient(flags_, keys, frame_.First());
        if (!client) {
            frame_.Fail(device, SNAP_ERR_MAP, SNAP_STATUS_MAP_FAILED,
                        "Unable to get amazon API object.");
        }
        client_ = client.get();
        clients_[device] = std::move(client);
    }

    void PointClient(const std::string& region, const AmazonArrayInfo& keys) {
        Client().SetServiceRegion(region);
        Client().SetAccessKey(keys.accessKey);
        Client().SetSecretAccessKey(keys.secretKey);
        Client().SetLogger(frame_.First());
        Client().SetDebug(true);
    }

    void Start(int i) {
        SnapInfo* device = frame_.Device(i);
        device->SetStatus(SNAP_STATUS_MAP_FAILED);
        ObjectRequestInfo r = frame_.NewRequest(device);
        r.arrayInfo = runArray_;
        r.restoreTestId = restoreTestId_;
        client_ = &frame_.Client();
        const int appType =
            SnapshotJobSteps::ReadAppType(frame_, device, SNAP_ERR_MAP, SNAP_STATUS_MAP_FAILED);

        std::string snapDevice;
        if (RecordReads::ReadSnapDevice(device, snapDevice) && !snapDevice.empty()) {
            device->SetStatus(SNAP_STATUS_MAPPED);
            device->SetStatus(SNAP_STATUS_MAP_COMPLETE);
            frame_.Log(1, "SnapDeviceName is set. Return mapped = [%s]", snapDevice.c_str());
            ++done_;
            frame_.CountSuccess();
            return;
        }
        Started started = Prepare(i, device, appType, r);
        // A pending entry keeps the credentials (and the client) it was started with: its
        // resource lives in the account they reach.
        if (started != Started::Pending) clients_.erase(device);
        if (started == Started::Pending) {
            r.transMeta.appType = appType;
            pending_.emplace(flags_, r);
            restoreWaits_[device] = AmazonCommonUtils::WaitBudget();
            ++inFlight_;
        }
        if (started != Started::Failed) NUSLEEP(kPauseAfterStartMs);
    }

    Started Prepare(int i, SnapInfo* device, int appType, ObjectRequestInfo& r) {
        const bool vmRestore = ebs_ && !rds_ && appType == APP_TYPE_VIRTUAL_SERVER;
        std::string source;
        if (!RecordReads::ReadSourceDevice(device, source)) {
            Fail(device, SNAP_ERR_SOURCE_DEVICE, "Unable to get source device name.");
            return Started::Failed;
        }
        frame_.Log(1, "Source device[%d] name [%s] appType[%d].", i, source.c_str(), appType);
        AmazonCommonUtils::SplitSourceDeviceName(source, r.sourceRegion, r.sourceId);
        r.targetId = r.sourceId;

        std::string metaText;
        if (!RecordReads::ReadValueBuffer(device, GET_VALUE_SNAP_METADATA, metaText) ||
            metaText.empty()) {
            Fail(device, SNAP_ERR_MAP, "Error:SnapUUID metadata is empty");
            return Started::Failed;
        }
        frame_.Log(1, "SnapMetadata=[%s]", metaText.c_str());
        if (!AmazonCommonUtils::ParseSnapMetaData(metaText, r.snapMeta)) {
            Fail(device, SNAP_ERR_MAP,
                 "Failed to parse Snap Metadata[" + metaText + "] for device[" + source + "]");
            return Started::Failed;
        }
        const AmazonSnapMetaInfo& meta = r.snapMeta;

        if (rds_) {
            if (!PrepareRDS(device, source, r)) return Started::Failed;
            if (!SameCredentials(r.arrayInfo, runArray_)) OwnClientFor(device, r.arrayInfo);
            if (!CommonRestore(device, vmRestore, r)) return Started::Failed;
        } else if (vmRestore) {
            PrepareVirtualMachine(device, source, r);
            if (!SameCredentials(r.arrayInfo, runArray_)) OwnClientFor(device, r.arrayInfo);
            if (!CommonRestore(device, vmRestore, r)) return Started::Failed;
        } else if (!PrepareProxyVolume(device, r)) {
            return Started::Failed;
        }

        if (!RecordReads::ReadSnapUUID(device, r.snapshotId)) {
            Fail(device, SNAP_ERR_MAP, "Unable to get snapshot UUID.");
            return Started::Failed;
        }
        const AmazonSnapTransMetaInfo transAtStart = r.transMeta;
        AmazonArrayInfo restoreArray;

        // The snapshot was taken under another array: the restore happens in that array's
        // account, out of a copy made there first. Metadata without an array name is this
        // account's own.
        if (rds_ && !meta.sourceArrayName.empty() && meta.sourceArrayName != runArray_.arrayId) {
            frame_.Log(1, " Restoring snapshot to [%s] from account [%s].",
                       meta.sourceArrayName.c_str(), runArray_.arrayId.c_str());
            std::string errorText;
            if (!AmazonCommonUtils::GetAmazonArrayInfo(device, frame_.Util(), restoreArray,
                                                       errorText, 0, meta.sourceArrayName)) {
                AmazonCommonUtils::SetError(
                    frame_.First(), SNAP_ERR_ARRAY_INFO, frame_.Tag().c_str(),
                    ("GetAmazonArrayInfo failed for target - Err[" + errorText + "]").c_str(),
                    &stop_);
                frame_.First()->SetStatus(SNAP_STATUS_MAP_FAILED);
                return Started::Failed;
            }
            // This device's choice only: the next device chooses its own array.
            r.homeArrayInfo = runArray_;
            r.arrayInfo = restoreArray;
            OwnClientFor(device, restoreArray);
            PointClient(r.targetRegion, restoreArray);
            r.copyOptions.copyRequired = true;
            r.copyOptions.copyState = 0;
        }

        if (rds_) {
            CNuError err = Client().ListAndVerifyAmazonDevices(r);
            if (err.IsError()) {
                Fail(device, SNAP_ERR_MAP,
                     FXString::Format("Error while listing instance Snap[%s], vol[%s]",
                                      r.snapshotId.c_str(), r.sourceId.c_str()));
                return Started::Failed;
            }
            if (r.resultState == RESULT_STATE_READY && LeftByThisJob(device, r)) {
                frame_.Log(1, " [%s] exists, restored by an earlier run of the job: the restore "
                              "takes it over or replaces it.", r.targetId.c_str());
            } else if (r.resultState == RESULT_STATE_READY) {
                Fail(device, SNAP_ERR_MAP,
                     FXString::Format("Error: Amazon Instance already exists. inputs Snap[%s], "
                                      "vol[%s]",
                                      r.snapshotId.c_str(), r.sourceId.c_str()));
                return Started::Failed;
            }
            if (r.copyOptions.copyRequired) {
                r.transMeta = transAtStart;
                err = AmazonCommonUtils::CopySnapshotToAccount(r, restoreArray, flags_);
                if (err.IsError()) {
                    Fail(device, SNAP_ERR_MAP,
                         "Error while copying snapshot to target account [" + meta.sourceArrayName +
                             "]");
                    CleanupIntermediateCopy(r);
                    return Started::Failed;
                }
            }
        }

        if (!AwaitSnapshot(device, r)) return Started::Failed;

        if (ebs_ && !rds_) {
            if (vmRestore) {
                if (!r.transMeta.targetAvailibilityZone.empty()) {
                    r.availabilityZone = r.transMeta.targetAvailibilityZone;
                } else if (r.availabilityZone.empty()) {
                    r.availabilityZone = r.targetRegion + "a";
                }
                // The restore's own encryption choice, not the snapshot's.
                r.transMeta.encrypt = transAtStart.encrypt;
                r.transMeta.encryptKey = transAtStart.encryptKey;
            } else if (r.availabilityZone.empty()) {
                r.availabilityZone = r.targetRegion + "a";
            }
        }

        const bool cluster = IsRdsCluster(r);
        const bool awaited = ebs_ || r.transMeta.opType == OP_TYPE_WAIT;
        if (cluster && !CreateCluster(device, awaited, r)) return Started::Failed;

        if (!(cluster && r.transMeta.dbInstanceClass.empty())) {
            CNuError err = Client().MapAmazonDeviceSnapshot(r);
            if (err.IsError()) {
                // The cluster restored for the refused instance goes with it.
                Fail(device, SNAP_ERR_MAP,
                     "Instance Restore failed - Err[" + err.AsString() + "]" +
                         (cluster ? RemoveCluster(r) : std::string()));
                CleanupIntermediateCopy(r);
                return Started::Failed;
            }
        }

        if (!awaited) {
            Mapped(device, "/" + r.targetRegion + "/" + r.targetId);
            return Started::Finished;
        }
        return Started::Pending;
    }

    bool ReadTransient(SnapInfo* device, const std::string& source, AmazonSnapTransMetaInfo& t) {
        std::string text;
        if (!RecordReads::ReadValueBuffer(device, GET_VALUE_TRANSIENT_METADATA, text)) {
            Fail(device, SNAP_ERR_MAP,
                 "Failed to get Amazon Transient Metadata for device[" + source + "] - Err[" +
                     AmazonCommonUtils::RedactTransientSecrets(text) + "]");
            return false;
        }
        if (text.empty()) {
            Fail(device, SNAP_ERR_MAP,
                 "Failed to get Amazon Transient Metadata for device[" + source + "]");
            return false;
        }
        if (!AmazonCommonUtils::ParseTransientSnapMetaData(text, t)) {
            // The text may carry a target account's secret key.
            Fail(device, SNAP_ERR_MAP,
                 "Failed to parse Transient Metadata[" +
                     AmazonCommonUtils::RedactTransientSecrets(text) + "] for device[" + source +
                     "]");
            return false;
        }
        return true;
    }

    // Credentials of a restore, from its transient options.
    static void RestoreCredentials(const AmazonSnapTransMetaInfo& t, AmazonArrayInfo& array) {
        if (!t.targetAccessKey.empty() && !t.targetSecretKey.empty()) {
            array.accessKey = t.targetAccessKey;
            array.secretKey = t.targetSecretKey;
            array.roleARN.clear();
        } else if (!t.targetRoleARN.empty()) {
            array.accessKey.clear();
            array.secretKey.clear();
            array.roleARN = t.targetRoleARN;
        } else if (t.crossAccountOp == 1) {
            array.accessKey.clear();
            array.secretKey.clear();
            array.roleARN.clear();
        }
    }

    static void TakeTarget(const AmazonSnapTransMetaInfo& t, ObjectRequestInfo& r) {
        r.targetId = t.targetInstance;
        r.targetRegion = t.targetRegion;
        if (!t.isMultiAZ) r.availabilityZone = t.targetAvailibilityZone;
        r.securityGroups = t.securityGroup;
    }

    bool PrepareRDS(SnapInfo* device, const std::string& source, ObjectRequestInfo& r) {
        AmazonSnapTransMetaInfo t;
        if (!ReadTransient(device, source, t)) return false;
        r.transMeta = t;
        TakeTarget(t, r);
        r.transMeta.dbClusterName = t.targetInstance;
        r.transMeta.instanceType = r.snapMeta.instanceType;
        r.transMeta.dbInstanceClass =
            t.targetDBInstanceClass.empty() ? r.snapMeta.dbInstanceClass : t.targetDBInstanceClass;
        r.transMeta.snapUUID = r.snapMeta.snapUUID;
        r.transMeta.encrypt = r.snapMeta.encrypt;
        RestoreCredentials(t, r.arrayInfo);
        return true;
    }

    void PrepareVirtualMachine(SnapInfo* device, const std::string& source, ObjectRequestInfo& r) {
        std::string text;
        if (!RecordReads::ReadValueBuffer(device, GET_VALUE_TRANSIENT_METADATA, text)) {
            frame_.Log(1, "Amazon Transient Metadata for device[%s] - not set.", source.c_str());
            int mountJobId = 0, snapJobId = 0;
            if (device->GetValueInt(GET_VALUE_MOUNT_JOB_ID, &mountJobId) != 0 || mountJobId < 1) {
                frame_.Log(1, "Failed to fetch the mountJobId from ZRSO SnapInfo [%d]", mountJobId);
            }
            if (device->GetValueInt(GET_VALUE_SNAP_JOB_ID, &snapJobId) != 0 || snapJobId < 1) {
                frame_.Log(1, "Failed to fetch the snapJobId from ZRSO SnapInfo [%d]", snapJobId);
            }
            char host[MOUNT_HOST_BUFFER_SIZE] = {};
            uint16_t hostLength = sizeof host;
            if (device->GetMountHost(host, &hostLength) != 0) {
                frame_.Log(1, "Failed to fetch the mountHostName from ZRSO SnapInfo [%s]", "");
            }
            host[sizeof host - 1] = '\0';
            char path[MOUNT_HOST_BUFFER_SIZE] = {};
            uint16_t pathLength = sizeof path;
            if (device->GetValue(GET_VALUE_VOL_MOUNT_PATH, path, &pathLength) != 0) {
                frame_.Log(1,
                           "Failed to fetch the GET_VALUE_VOL_MOUNT_PATH from ZRSO SnapInfo [%s]",
                           host);
            }
            path[sizeof path - 1] = '\0';
            frame_.Log(1, "Fetched GET_VALUE_VOL_MOUNT_PATH from ZRSO SnapInfo [%s]", path);
            AmazonCommonUtils::GetVSAMountOptions(path, r.transMeta.targetAvailibilityZone);
            r.transMeta.nameTag =
                FXString::Format("_RQ_BACKUP_%d_%s", snapJobId, r.sourceId.c_str());
            frame_.Log(1, "nameTeg = [%s]", r.transMeta.nameTag.c_str());
            r.transMeta.description =
                FXString::Format("Volume_created_by_Quorvanta_for_job_%d_at_%d", mountJobId,
                                 static_cast<int>(std::time(nullptr)));
            frame_.Log(1, "description = [%s]", r.transMeta.description.c_str());
            r.transMeta.encrypt = r.snapMeta.encrypt;
        } else if (text.empty()) {
            frame_.Log(1, "Amazon Transient Metadata for device[%s] - is empty.", source.c_str());
        }
        AmazonSnapTransMetaInfo parsed;
        if (!AmazonCommonUtils::ParseTransientSnapMetaData(text, parsed)) {
            frame_.Log(1, "Did not Parse Transient Metadata[%s] for device[%s]",
                       AmazonCommonUtils::RedactTransientSecrets(text).c_str(), source.c_str());
        } else if (!parsed.description.empty()) {
            r.transMeta = parsed;
            TakeTarget(parsed, r);
            RestoreCredentials(parsed, r.arrayInfo);
        }
    }

    bool PrepareProxyVolume(SnapInfo* device, ObjectRequestInfo& r) {
        if (!proxy_.known) {
            CNuError err = Client().DiscoverVolumes(r, proxy_.instance, proxy_.attached,
                                                    proxy_.zone, proxy_.region);
            // A proxy with nothing but its root volume has no data volume to list.
            if (err.IsError() && !Contains(err.AsString(), "Empty device")) {
                Fail(device, SNAP_ERR_MAP, "DiscoverVolumes failed - Err[" + err.AsString() + "]");
                return false;
            }
            proxy_.known = true;
        } else {
            // The proxy stays the same machine for the whole job; the names its volumes are
            // attached under are asked for again at each attach.
            r.instanceId = proxy_.instance;
            Client().SetServiceRegion(proxy_.region);
        }
        const std::string& instance = proxy_.instance;
        const std::string& zone = proxy_.zone;
        const std::string& region = proxy_.region;
        const DeviceVolumeId& attached = proxy_.attached;
        r.targetRegion = region;
        r.instanceId = instance;
        r.sourceRegion = r.snapMeta.sourceRegion;
        r.sourceId = r.snapMeta.sourceInstance;
        r.attachDevice = AmazonCommonUtils::GetFreeEBSDevice(attached);
        if (r.attachDevice.empty()) r.attachDevice = r.snapMeta.sourceSDDevice;
        r.availabilityZone = zone;
        r.transMeta.volumeType = r.snapMeta.volumeType;
        r.transMeta.iops = r.snapMeta.volumeIops;
        if (r.transMeta.volumeType.empty()) r.transMeta.volumeType = kDefaultVolumeType;
        return true;
    }

    bool CommonRestore(SnapInfo* device, bool vmRestore, ObjectRequestInfo& r) {
        if (r.targetRegion.empty()) r.targetRegion = r.snapMeta.targetRegion;
        PointClient(r.targetRegion, r.arrayInfo);
        if (vmRestore && r.transMeta.doAttachVol != 0) {
            r.targetRegion = r.snapMeta.targetRegion;
            r.instanceId = r.transMeta.ec2Instance;
            r.sourceRegion = r.snapMeta.sourceRegion;
            r.sourceId = r.snapMeta.sourceInstance;
            std::string free;
            CNuError err = Client().DiscoverEmptyVolume(r, free);
            if (err.IsError()) {
                Fail(device, SNAP_ERR_MAP,
                     "DiscoverEmptyVolume failed - Err[" + err.AsString() + "][" + r.instanceId +
                         "]");
                return false;
            }
            r.attachDevice = free.empty() ? r.snapMeta.sourceSDDevice : free;
        }
        return true;
    }

    bool AwaitSnapshot(SnapInfo* device, ObjectRequestInfo& r) {
        if (!OwnClient(r)) ShareSnapshotDescribes(r);
        CNuError err = SnapshotJobSteps::AwaitSnapshot(Client(), r, pollSeconds_);
        if (AmazonCommonUtils::IsWaitBudgetSpent(err)) {
            Fail(device, SNAP_ERR_MAP, err.Message());
            CleanupIntermediateCopy(r);
            return false;
        }
        if (err.IsError()) {
            Fail(device, SNAP_ERR_MAP,
                 FXString::Format("Error while describing snapshot. Snap[%s], vol[%s]",
                                  r.snapshotId.c_str(), r.sourceId.c_str()));
            CleanupIntermediateCopy(r);
            return false;
        }
        if (r.resultState == RESULT_STATE_NONE) {
            Fail(device, SNAP_ERR_MAP,
                 FXString::Format("Error: Snapshot with given name doesnt exist for amazon "
                                  "account. Snap [%s], vol[%s]",
                                  r.snapshotId.c_str(), r.sourceId.c_str()));
            CleanupIntermediateCopy(r);
            return false;
        }
        frame_.Log(1, " Snap [%s] [%s] ready to map.", r.snapshotId.c_str(),
                   r.targetRegion.c_str());
        return true;
    }

    ObjectRequestInfo Probe(const ObjectRequestInfo& r) const {
        ObjectRequestInfo probe;
        probe.arrayInfo = r.arrayInfo;
        probe.device = r.device;
        probe.sourceRegion = r.sourceRegion;
        probe.sourceId = probe.targetId = r.targetId;
        probe.attachDevice = r.attachDevice;
        // The probe describes what was restored: the cluster, or the DB instance.
        probe.transMeta.instanceType = r.transMeta.instanceType;
        probe.transMeta.dbClusterName = r.transMeta.dbClusterName;
        return probe;
    }

    bool CreateCluster(SnapInfo* device, bool awaited, ObjectRequestInfo& r) {
        CNuError err = Client().CreateRDSDBCluster(r);
        if (err.IsError()) {
            Fail(device, SNAP_ERR_MAP, "CreateRDSDBCluster failed - Err[" + err.AsString() + "]");
            CleanupIntermediateCopy(r);
            return false;
        }
        if (!awaited) return true;
        NUSLEEP(kClusterSettleMs);
        ObjectRequestInfo probe = Probe(r);
        probe.transMeta.instanceType = RDS_INSTANCE_TYPE_CLUSTER;
        probe.transMeta.dbClusterName = r.targetId;
        const AmazonCommonUtils::WaitBudget budget;
        std::string leftover;
        for (;;) {
            if (budget.Spent()) {
                err = budget.Error(FXLOC, "DB cluster [" + probe.sourceId + "]",
                                   AmazonCommonUtils::WaitStateOf(probe));
                leftover = LeftInPlace("DB cluster", r.targetId);
                break;
            }
            RecordReads::SleepSeconds(pollSeconds_);
            err = Client().ListAndVerifyAmazonDevices(probe);
            std::string status;
            FindFirstValueFromXML(probe.response, kClusterStatusPath, status);
            status = Lower(status);
            const ResourceStates::Reading reading =
                status.empty() ? ResourceStates::Reading::Done : ReadRestoredDb(status, true);
            if (reading == ResourceStates::Reading::Wait) continue;
            if (reading == ResourceStates::Reading::Failed) {
                Fail(device, SNAP_ERR_MAP, EndedInErrorState("DB cluster", r.targetId, status));
                CleanupIntermediateCopy(r);
                return false;
            }
            if (err.IsError()) {
                frame_.Log(2, " Error during map [%s]", err.AsString().c_str());
                leftover = LeftInPlace("DB cluster", r.targetId);
                break;
            }
            if (probe.responseOK == 0) {
                err = FXErrorUtil::ErrorErrNo(FXLOC, -1, "Given entity [%s] doesnt exist.",
                                              probe.sourceId.c_str());
                break;
            }
            if (probe.resultState == RESULT_STATE_READY) {
                frame_.Log(1, " Cluster [%s] [%s] ready to map.", probe.sourceId.c_str(),
                           probe.sourceRegion.c_str());
                return true;
            }
        }
        Fail(device, SNAP_ERR_MAP, err.AsString() + leftover);
        CleanupIntermediateCopy(r);
        return false;
    }

    // A restore that ended in one of AWS's failure states: the resource stays for the user to
    // look at, and the device fails naming it.
    static std::string EndedInErrorState(const char* kind, const std::string& id,
                                         const std::string& state) {
        return FXString::Format(
            "Restored %s [%s] ended in state [%s]; it is left in place for "
            "inspection.",
            kind, id.c_str(), state.c_str());
    }

    // An attach that answered "attaching" and then did not take.
    static std::string AttachNotTaken(const ObjectRequestInfo& entry, const std::string& volume,
                                      const std::string& attachment) {
        return FXString::Format(
            "Volume [%s] did not attach under [%s] on [%s]: volume [%s], "
            "attachment [%s].",
            entry.targetId.c_str(), entry.attachDevice.c_str(), entry.instanceId.c_str(),
            volume.c_str(), attachment.empty() ? "none" : attachment.c_str());
    }

    // What a failed mount made and did not remove, for the end of the device's error.
    static std::string LeftInPlace(const char* kind, const std::string& id) {
        return FXString::Format(" The %s [%s] restored for it is left in place.", kind, id.c_str());
    }

    // The RDS resource of an entry, for its error: the cluster, else the DB instance.
    static const char* RdsKind(const ObjectRequestInfo& r) {
        return IsRdsCluster(r) ? "DB cluster" : "DB instance";
    }

    // Deletes the volume a failed mount made; empty when it is gone, otherwise the text that
    // names it for the device's error.
    std::string RemoveVolume(const ObjectRequestInfo& entry, bool mayBeAttached) {
        return MadeVolumes::Remove(frame_, Client(), entry, mayBeAttached, pollSeconds_);
    }

    // Deletes the cluster a failed mount restored before its instance was refused; empty when
    // gone, otherwise the text that names it.
    std::string RemoveCluster(const ObjectRequestInfo& r) {
        ObjectRequestInfo del = r;
        CNuError err = Client().DeleteRDSDBCluster(del);
        if (err.Success()) {
            frame_.Log(1, "cluster [%s] deleted.", r.targetId.c_str());
            return {};
        }
        return LeftInPlace("DB cluster", r.targetId);
    }

    // What an entry's failure leaves: an EBS volume is removed, a restored DB is named.
    std::string Leftover(int64_t flags, const ObjectRequestInfo& entry, bool mayBeAttached) {
        if (RecordReads::IsRDS(flags)) return LeftInPlace(RdsKind(entry), entry.targetId);
        return RemoveVolume(entry, mayBeAttached);
    }

    void Retire(ObjectRequestInfo& entry) {
        ++done_;
        --inFlight_;
        Forget(entry);
    }

    // The entry leaves the table: no more attach under way, its name no longer reserved.
    void Forget(ObjectRequestInfo& entry) {
        attaching_.erase(entry.device);
        unseen_.erase(entry.device);
        reservedNames_.erase(entry.device);
        if (OwnClient(entry)) {
            // Kept until the pass is over: a caller up the stack may still hold it.
            retiredClients_.push_back(std::move(clients_[entry.device]));
            clients_.erase(entry.device);
        }
        entry.device = nullptr;
    }

    void FailEntry(ObjectRequestInfo& entry, const std::string& message) {
        Fail(entry.device, SNAP_ERR_MAP, message);
        CleanupIntermediateCopy(entry);
        Retire(entry);
    }

    // ---- one pass over the pending table ----
    // One pause for the whole table, then one shared describe per kind of resource and region
    // (the restored volumes, DB instances or clusters, and the attachments under way), each
    // entry judged on its own part; then the ready volumes are attached, under names chosen
    // from one describe of their instance, and their attachments looked at once. The pass
    // pauses the poll time first unless `pause` is false (that time has passed in starts).
    void PollPass(bool pause = true) {
        if (pause) RecordReads::SleepSeconds(pollSeconds_);

        std::vector<std::pair<int64_t, ObjectRequestInfo*>> live;
        for (auto& [flags, entry] : pending_) {
            if (entry.device) live.emplace_back(flags, &entry);
        }
        // What each entry is asked about: the restored resource, or its attachment.
        std::map<ObjectRequestInfo*, ObjectRequestInfo> probes;
        std::vector<ObjectRequestInfo*> asked;
        std::map<const ObjectRequestInfo*, std::string> regions;
        for (auto& [flags, entry] : live) {
            ObjectRequestInfo* request =
                attaching_.count(entry->device) ? entry : &(probes[entry] = Probe(*entry));
            // Another account's entries cannot share the run's describes.
            if (!OwnClient(*entry)) asked.push_back(request);
            regions[request] = entry->targetRegion;
        }
        Share(AmazonEngineDefines::AMAZON_OP_LIST_DEVICES, asked, regions);

        std::vector<std::pair<int64_t, ObjectRequestInfo*>> ready;
        for (auto& [flags, entry] : live) {
            if (attaching_.count(entry->device)) {
                CheckAttachment(flags, *entry);
            } else if (Judge(flags, *entry, probes[entry])) {
                ready.emplace_back(flags, entry);
            }
        }
        frame_.Client().DropPrefetched();

        std::vector<ObjectRequestInfo*> toAttach;
        for (auto& [flags, entry] : ready) {
            if (NeedsAttach(flags, *entry) && !OwnClient(*entry)) toAttach.push_back(entry);
        }
        Share(AmazonEngineDefines::AMAZON_OP_DISCOVER_VOLUMES, toAttach);
        std::vector<std::pair<int64_t, ObjectRequestInfo*>> attached;
        for (auto& [flags, entry] : ready) {
            if (!NeedsAttach(flags, *entry)) {
                Use(*entry);
                PointClient(entry->targetRegion, KeysOf(*entry));
                if (!RecordReads::IsRDS(flags)) TagNewVolume(*entry);
                Finish(flags, *entry);
            } else if (Attach(*entry)) {
                attached.emplace_back(flags, entry);
            }
        }
        frame_.Client().DropPrefetched();

        // The first look at a new attachment comes right after it was asked for.
        std::vector<ObjectRequestInfo*> justAttached;
        for (auto& entry : attached) {
            if (!OwnClient(*entry.second)) justAttached.push_back(entry.second);
        }
        Share(AmazonEngineDefines::AMAZON_OP_LIST_DEVICES, justAttached);
        for (auto& [flags, entry] : attached) CheckAttachment(flags, *entry);
        frame_.Client().DropPrefetched();
        sharedSnapshots_.clear();
        retiredClients_.clear();
        lastPass_ = Now();
    }

    // Shared describes of `requests`, region by region (each its entry's, from `regions`
    // when given, else its own), with the run's keys.
    void Share(AmazonEngineDefines::AmazonOp op, const std::vector<ObjectRequestInfo*>& requests,
               const std::map<const ObjectRequestInfo*, std::string>& regions = {}) {
        if (requests.empty()) return;
        client_ = &frame_.Client();
        const auto regionOf = [&regions](const ObjectRequestInfo& r) {
            auto found = regions.find(&r);
            return found == regions.end() ? r.targetRegion : found->second;
        };
        AmazonPolling::ShareDescribes(
            frame_.Client(), op, requests, regionOf,
            [this, &regionOf](AmazonAPIBase&, const ObjectRequestInfo& r) {
                PointClient(regionOf(r), runArray_);
            });
    }

    // Whether the restored resource of a pending entry is ready. Failures retire the entry.
    bool Judge(int64_t flags, ObjectRequestInfo& entry, ObjectRequestInfo& probe) {
        Use(entry);
        PointClient(entry.targetRegion, KeysOf(entry));
        const bool entryEBS = !RecordReads::IsRDS(flags);
        CNuError err = Client().ListAndVerifyAmazonDevices(probe);
        if (err.Success() && NotVisibleYet(flags, entry, probe)) return false;

        if (!entryEBS) {
            std::string status;
            FindFirstValueFromXML(probe.response,
                                  entry.transMeta.instanceType == RDS_INSTANCE_TYPE_CLUSTER
                                      ? kClusterStatusPath
                                      : kInstanceStatusPath,
                                  status);
            status = Lower(status);
            const ResourceStates::Reading reading =
                status.empty() ? ResourceStates::Reading::Done
                               : ReadRestoredDb(status, entry.transMeta.instanceType ==
                                                            RDS_INSTANCE_TYPE_CLUSTER);
            if (reading == ResourceStates::Reading::Wait) {
                RestoreWaitSpent(flags, entry, probe);
                return false;
            }
            if (reading == ResourceStates::Reading::Failed) {
                FailEntry(entry, EndedInErrorState(RdsKind(entry), entry.targetId, status));
                return false;
            }
        }
        if (entryEBS && err.Success()) {
            std::string volume, attachment;
            ResourceStates::Ec2VolumeWords(probe.response, volume, attachment);
            if (!volume.empty() &&
                ResourceStates::Ec2Volume(volume) == ResourceStates::Reading::Failed) {
                FailEntry(entry, FXString::Format("Restored volume [%s] ended in state [%s].",
                                                  entry.targetId.c_str(), volume.c_str()) +
                                     Leftover(flags, entry, false));
                return false;
            }
        }
        if (err.IsError()) {
            frame_.Log(2, " Error during map [%s]", err.AsString().c_str());
            FailEntry(entry, err.AsString() + Leftover(flags, entry, false));
            return false;
        }
        if (probe.responseOK == 0) {
            FailEntry(entry,
                      FXString::Format("Given entity [%s] doesnt exist.", probe.sourceId.c_str()));
            return false;
        }
        if (probe.resultState != RESULT_STATE_READY) {  // next pass
            RestoreWaitSpent(flags, entry, probe);
            return false;
        }
        if (entryEBS) {
            frame_.Log(1, " Device [%s] [%s] ready to map.", probe.sourceId.c_str(),
                       entry.targetRegion.c_str());
        }
        return true;
    }

    static bool IsVmRestore(const ObjectRequestInfo& entry) {
        return entry.transMeta.appType == APP_TYPE_VIRTUAL_SERVER;
    }

    // A ready EBS volume is attached unless it is a virtual-machine restore that asked for no
    // attach.
    static bool NeedsAttach(int64_t flags, const ObjectRequestInfo& entry) {
        if (RecordReads::IsRDS(flags)) return false;
        return !(IsVmRestore(entry) && entry.transMeta.doAttachVol != 1);
    }

    void TagNewVolume(ObjectRequestInfo& entry) {
        frame_.Log(1, "doAttachVol=%d description =%s", entry.transMeta.doAttachVol,
                   entry.transMeta.description.c_str());
        if (!entry.transMeta.description.empty()) {
            Client().CreateTag(entry, AmazonEngineDefines::AMAZON_OP_MAP);
        }
    }

    // The names handed to attachments still under way, and those EC2 refused as in use.
    std::set<std::string> TakenNames() const {
        std::set<std::string> taken = refusedNames_;
        for (const auto& held : reservedNames_) taken.insert(held.second);
        return taken;
    }

    // Tags the new volume and attaches it under the first free name; an attach refused
    // because the name is in use is tried again with the next one. False when the entry
    // failed (and was retired).
    bool Attach(ObjectRequestInfo& entry) {
        Use(entry);
        PointClient(entry.targetRegion, KeysOf(entry));
        TagNewVolume(entry);
        for (;;) {
            std::string free;
            CNuError err = Client().DiscoverEmptyVolumeExcept(entry, TakenNames(), free);
            if (err.IsError()) {
                FailEntry(entry, "DiscoverEmptyVolume failed - Err[" + err.AsString() + "][" +
                                     entry.instanceId + "]" + RemoveVolume(entry, false));
                return false;
            }
            entry.attachDevice = free;
            reservedNames_[entry.device] = free;
            err = Client().AttachVolume(entry);
            if (err.IsError() && Contains(err.AsString(), kNameInUse)) {
                frame_.Log(2, "Device [%s] is in use on [%s]; trying the next free name.",
                           free.c_str(), entry.instanceId.c_str());
                refusedNames_.insert(free);
                continue;
            }
            if (err.IsError()) {
                FailEntry(entry, err.AsString() + RemoveVolume(entry, true));
                return false;
            }
            attaching_.insert(entry.device);
            attachWaits_[entry.device] = AmazonCommonUtils::WaitBudget();
            return true;
        }
    }

    // One look at an attachment under way: mapped once it is no longer attaching, failed on
    // an error or a spent wait budget, else left for the next pass.
    void CheckAttachment(int64_t flags, ObjectRequestInfo& entry) {
        Use(entry);
        PointClient(entry.targetRegion, KeysOf(entry));
        CNuError err = Client().ListAndVerifyAmazonDevices(entry);
        if (err.IsError()) {
            FailEntry(entry, FXString::Format("Error encountered while describing restored "
                                              "instance. Region[%s], vol[%s]",
                                              entry.targetRegion.c_str(), entry.sourceId.c_str()) +
                                 RemoveVolume(entry, true));
            return;
        }
        std::string volume, attachment;
        ResourceStates::Ec2VolumeWords(entry.response, volume, attachment);
        const ResourceStates::Reading reading = ResourceStates::Ec2Attaching(volume, attachment);
        if (reading == ResourceStates::Reading::Done) {
            Finish(flags, entry);
            return;
        }
        if (reading == ResourceStates::Reading::Failed) {
            // The attach did not take (the volume is available again, or its attachment is
            // going): nothing is at the device name.
            FailEntry(entry, AttachNotTaken(entry, volume, attachment) + RemoveVolume(entry, true));
            return;
        }
        const AmazonCommonUtils::WaitBudget& budget = attachWaits_[entry.device];
        if (budget.Spent()) {
            // The message first: the removal pauses, and the budget counts pauses.
            const std::string message = budget.Message("volume [" + entry.targetId + "]",
                                                       AmazonCommonUtils::WaitStateOf(entry));
            FailEntry(entry, message + RemoveVolume(entry, true));
        }
    }

    // A ready entry is mapped.
    void Finish(int64_t flags, ObjectRequestInfo& entry) {
        SnapInfo* device = entry.device;
        CleanupIntermediateCopy(entry);
        std::string snapDevice;
        if (!RecordReads::IsRDS(flags) && !IsVmRestore(entry)) {
            std::string source;
            device->GetSourceDeviceString(source);
            snapDevice = AmazonCommonUtils::GetNVMEDeviceName(entry.targetId, source);
            if (snapDevice.empty()) {
                snapDevice = "/dev/" + AmazonCommonUtils::GetXenDeviceName(entry.attachDevice);
            }
        } else {
            snapDevice = "/" + entry.targetRegion + "/" + entry.targetId;
        }
        Mapped(device, snapDevice);
        --inFlight_;
        Forget(entry);
    }

    // AWS is eventually consistent: a describe right after a create may not find what was
    // just made. Such an entry is looked at again on the next passes, for a bounded time, and
    // then fails naming (and, for a volume, removing) what was made. True while the resource
    // is not found (the entry is not ready).
    bool NotVisibleYet(int64_t flags, ObjectRequestInfo& entry, const ObjectRequestInfo& probe) {
        std::string code;
        FindFirstValueFromXML(probe.response, "(//Code)[1]", code);
        if (code.find("NotFound") == std::string::npos) {
            unseen_.erase(entry.device);
            return false;
        }
        AmazonCommonUtils::VisibilityWait& unseen = unseen_[entry.device];
        if (unseen.StillHidden()) return true;
        const std::string message =
            FXString::Format("Restored %s [%s] still not found [%d] seconds after it was made.",
                             RecordReads::IsRDS(flags) ? RdsKind(entry) : "volume",
                             entry.targetId.c_str(), unseen.WaitedSeconds());
        FailEntry(entry, message + Leftover(flags, entry, false));
        return true;
    }

    // Fails the entry when its wait for the restored resource has run out of budget.
    void RestoreWaitSpent(int64_t flags, ObjectRequestInfo& entry, const ObjectRequestInfo& probe) {
        auto budget = restoreWaits_.find(entry.device);
        if (budget == restoreWaits_.end() || !budget->second.Spent()) return;
        const std::string message = budget->second.Message(
            "restored resource [" + probe.sourceId + "]", AmazonCommonUtils::WaitStateOf(probe));
        FailEntry(entry, message + Leftover(flags, entry, false));
    }

    // Before the first snapshot describe of a window's starts: one describe for the snapshots
    // of the devices still to start in it (EBS runs, in the proxy's region with the run's
    // keys; a device that turns out to ask elsewhere asks for itself).
    void ShareSnapshotDescribes(const ObjectRequestInfo& r) {
        if (rds_ || sharedSnapshots_.count(r.snapshotId)) return;
        std::vector<ObjectRequestInfo> upcoming{r};
        const int free = std::max(window_ - inFlight_, 1);
        for (int i = index_ + 1; i < frame_.Count() && i < index_ + free; ++i) {
            std::string uuid, mapped;
            if (RecordReads::ReadSnapDevice(frame_.Device(i), mapped) && !mapped.empty()) continue;
            if (!RecordReads::ReadSnapUUID(frame_.Device(i), uuid) || uuid.empty()) continue;
            upcoming.push_back(r);
            upcoming.back().snapshotId = uuid;
        }
        std::vector<ObjectRequestInfo*> requests;
        for (ObjectRequestInfo& u : upcoming) {
            sharedSnapshots_.insert(u.snapshotId);
            requests.push_back(&u);
        }
        if (requests.size() > 1) {
            frame_.Client().PrefetchDescribes(AmazonEngineDefines::AMAZON_OP_VERIFY_SNAP, requests);
        }
    }

    void CleanupIntermediateCopy(ObjectRequestInfo& r) {
        Use(r);
        DeleteIntermediateCopy(frame_, Client(), r);
    }

    ExportFrame& frame_;
    const int64_t flags_;
    const bool rds_;
    const bool ebs_;
    int pollSeconds_ = 0;
    double lastPass_ = 0;  // steady seconds at the end of the last pass (or the run's start)
    int window_ = 0;
    AmazonArrayInfo runArray_;
    std::string restoreTestId_;  // empty unless the host runs this mount as a restore test
    AmazonAPIBase* client_ = nullptr;
    std::map<SnapInfo*, std::unique_ptr<AmazonAPIBase>> clients_;  // of another account
    std::vector<std::unique_ptr<AmazonAPIBase>> retiredClients_;   // until the pass is over
    ObjectRequestFlagMap pending_;
    std::map<SnapInfo*, AmazonCommonUtils::WaitBudget> restoreWaits_;  // one per pending entry
    // Since when each entry's new resource has not been found.
    std::map<SnapInfo*, AmazonCommonUtils::VisibilityWait> unseen_;
    std::set<SnapInfo*> attaching_;                                   // attach under way
    std::map<SnapInfo*, AmazonCommonUtils::WaitBudget> attachWaits_;  // from the attach
    std::map<SnapInfo*, std::string> reservedNames_;  // until the attach completes or fails
    std::set<std::string> refusedNames_;              // refused by EC2 as in use
    std::set<std::string> sharedSnapshots_;           // asked for in this round of starts
    struct {
        bool known = false;
        std::string instance, zone, region;
        DeviceVolumeId attached;
    } proxy_;  // the instance this runs on, discovered once
    int index_ = 0;
    int done_ = 0;
    int inFlight_ = 0;
    bool stop_ = false;
};

}  // namespace

void DeleteIntermediateCopy(ExportFrame& frame, AmazonAPIBase& client, ObjectRequestInfo& r) {
    if (!r.copyOptions.copyRequired || r.copyOptions.copyState <= 0) return;
    // Only the copy this mount made, in the account it made it in: a snapshot found there
    // (an RDS copy keeps the original's name) may be the user's own.
    const SnapshotCopyOptions& made = r.copyOptions;
    if (made.madeCopyId.empty() || made.madeCopyId != r.snapshotId) {
        frame.Log(1, "Snapshot [%s] was not made by this mount: it is not deleted",
                  r.snapshotId.c_str());
        return;
    }
    ObjectRequestInfo account = r;
    account.accountId.clear();
    account.sourceRegion = AmazonRegions::GlobalRegionOf(r.targetRegion);
    CNuError err = client.GetAmazonAccount(account);
    if (err.IsError() || account.accountId != made.madeCopyAccountId) {
        frame.Log(2,
                  " Intermediate snapshot [%s] of account [%s] not deleted: the account could "
                  "not be confirmed [%s][%s]",
                  r.snapshotId.c_str(), made.madeCopyAccountId.c_str(), account.accountId.c_str(),
                  err.AsString().c_str());
        return;
    }
    for (int attempt = 0; attempt < kIntermediateCopyDeleteAttempts; ++attempt) {
        CNuError err = client.DeleteAmazonDeviceSnapshot(r);
        if (err.Success()) return;
        frame.Log(2, " Error while deleting intermediate snapshot [%s]", r.snapshotId.c_str());
        if (Contains(err.AsString(), "not found")) return;
    }
}

ZRSO::ResultCode RunMapSnaps(ExportFrame& frame, int64_t flags) {
    frame.SetCleanEndPartial("End Map with partial errors");
    return frame.Run([&] { MapRun(frame, flags).Run(); });
}
