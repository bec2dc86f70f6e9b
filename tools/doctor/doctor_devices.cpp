// The device check: each device of the job resolves to its resource, and the resource is in a
// state a snapshot can start from; an encrypted source's KMS key is usable.

#include <map>

#include "api/api_versions.h"
#include "common/device_naming.h"
#include "host/snap_constants.h"
#include "tools/doctor/doctor_context.h"
#include "tools/doctor/doctor_permissions.h"

namespace zrsohost {
namespace {

// The code an RDS DescribeDBInstances answer carries for an unknown identifier. On this code
// CheckDatabase retries the name as a cluster.
constexpr const char* kRdsInstanceNotFound = "DBInstanceNotFound";

// A read made for real: its verdict is kept for the permissions row of its service and region.
AwsAnswer Read(DoctorContext& c, const std::string& service, const std::string& region,
               QueryParams params) {
    // Every AWS read in this file goes through here, signed with c.identity.credentials. The
    // verdict is filed under "service region" whether the read succeeded or not. For example, a
    // DocumentDB DescribeDBClusters in eu-west-1 is recorded in c.reads["rds eu-west-1"] as
    // rds:DescribeDBClusters.
    const std::string action = params["Action"];
    AwsAnswer a = c.aws.Call(service, region, params, c.identity.credentials);
    // DocumentDB speaks the RDS API: its actions are rds: actions.
    const std::string prefix = service == "docdb" ? "rds" : service;
    c.reads[prefix + " " + region].push_back(ReadVerdict(prefix + ":" + action, a));
    return a;
}

// An empty key id still reports encryption, as "encrypted with an unnamed key".
std::string Encryption(bool encrypted, const std::string& key) {
    if (!encrypted) return "not encrypted";
    return "encrypted with " + (key.empty() ? std::string("an unnamed key") : key);
}

// The attached volumes of the proxy instance (attachment name -> volume id), asked once.
bool AttachedVolumes(DoctorContext& c, DeviceVolumeId& attached, std::string& problem) {
    // Reads this proxy instance's block device mappings in c.instanceRegion. Each mapping becomes
    // attached[deviceName] = volumeId, the map that ResolveAttachedVolume matches the device's
    // source name against.
    static const char* const kFields[] = {"deviceName", "ebs/volumeId"};
    AwsAnswer a = Read(c, "ec2", c.instanceRegion,
                       {{"Action", "DescribeInstances"},
                        {"InstanceId.1", c.instanceId},
                        {"Version", EC2_API_VERSION}});
    if (!a.Ok()) {
        problem = "DescribeInstances of " + c.instanceId + ": " + a.Problem();
        return false;
    }
    for (const auto& r :
         XmlRecords(a.body, "//blockDeviceMapping/item", {kFields[0], kFields[1]})) {
        attached[r.at(kFields[0])] = r.at(kFields[1]);
    }
    return true;
}

void CheckVolume(DoctorContext& c, DoctorDevice& d, const DeviceVolumeId& attached) {
    AmazonCommonUtils::AttachedVolumeOptions options;
    AmazonCommonUtils::AttachedVolume found;
    // The device's source name is matched against the attachment map. On failure the row lists
    // every attachment, so the user can see which names would resolve.
    CNuError err =
        AmazonCommonUtils::ResolveAttachedVolume(d.source, attached, found, nullptr, "", options);
    if (err.IsError()) {
        std::string list;
        for (const auto& [name, volume] : attached) {
            // Builds text such as "/dev/sda1=vol-1, /dev/xvdf=vol-2": the separator is added only
            // once list is non-empty.
            list += (list.empty() ? "" : ", ") + name + "=" + volume;
        }
        c.Add(Family::DEVICE, d.source, CheckResult::Fail,
              err.Message() + ": no volume attached to " + c.instanceId + " answers to it (" +
                  (list.empty() ? "nothing attached" : "attached: " + list) + ")",
              "name a device attached to this instance: its local path (/dev/xvdf) or its "
              "attachment name");
        return;
    }
    // The volume is described in the device's own region, which can differ from c.instanceRegion
    // used for the attachment list.
    AwsAnswer a = Read(c, "ec2", d.region,
                       {{"Action", "DescribeVolumes"},
                        {"Version", EC2_API_VERSION},
                        {"VolumeId.1", found.volumeId}});
    const std::string state = XmlValue(a.body, "//volumeSet/item/status");
    // A successful answer without a status means the id was not listed. Only a failed call points
    // to the permissions rows; otherwise the advice text is empty.
    if (!a.Ok() || state.empty()) {
        c.Add(Family::DEVICE, d.source, CheckResult::Fail,
              "DescribeVolumes of " + found.volumeId + ": " +
                  (a.Ok() ? "the volume is not listed" : a.Problem()),
              a.Ok() ? "" : "see the permissions rows");
        return;
    }
    // From here the device counts as resolved, which lets CheckDevices go on to the key check when
    // the volume is encrypted.
    d.resolved = true;
    d.resourceId = found.volumeId;
    d.encrypted = XmlValue(a.body, "//volumeSet/item/encrypted") == "true";
    d.kmsKeyId = XmlValue(a.body, "//volumeSet/item/kmsKeyId");
    // The snapshot read's outcome is not checked. d.snapshotId takes the first listed snapshot id,
    // and Read still records the verdict for the permissions row.
    AwsAnswer snaps = Read(c, "ec2", d.region,
                           {{"Action", "DescribeSnapshots"},
                            {"Filter.1.Name", "volume-id"},
                            {"Filter.1.Value.1", found.volumeId},
                            {"Owner.1", "self"},
                            {"Version", EC2_API_VERSION}});
    d.snapshotId = XmlValue(snaps.body, "//snapshotSet/item/snapshotId");
    const std::string text = found.volumeId + " attached as " + found.attachDevice + " to " +
                             c.instanceId + ", " + state + ", " +
                             XmlValue(a.body, "//volumeSet/item/size") + " GiB, " +
                             Encryption(d.encrypted, d.kmsKeyId);
    // Only in-use and available pass; every other volume state fails.
    if (state == "in-use" || state == "available") {
        c.Add(Family::DEVICE, d.source, CheckResult::Pass, text);
    } else {
        c.Add(Family::DEVICE, d.source, CheckResult::Fail, text,
              "a snapshot needs the volume in-use or available; wait for it or replace it");
    }
}

// Whole EC2 instances (application type 106): the instance is named by the device or by its
// transient options.
void CheckInstance(DoctorContext& c, DoctorDevice& d) {
    // A device name starting with i- is taken as the instance id. Otherwise the transient options
    // must supply it.
    const std::string id = d.name.rfind("i-", 0) == 0 ? d.name : d.transient.ec2Instance;
    if (id.empty()) {
        c.Add(Family::DEVICE, d.source, CheckResult::Warn,
              "whole-instance device without an instance id in its name or transient options",
              "name the instance: /REGION/i-...");
        return;
    }
    AwsAnswer a =
        Read(c, "ec2", d.region,
             {{"Action", "DescribeInstances"}, {"InstanceId.1", id}, {"Version", EC2_API_VERSION}});
    const std::string state = XmlValue(a.body, "//instancesSet/item/instanceState/name");
    if (!a.Ok() || state.empty()) {
        c.Add(Family::DEVICE, d.source, CheckResult::Fail,
              "DescribeInstances of " + id + ": " + (a.Ok() ? "no such instance" : a.Problem()),
              "name an instance of the account in " + d.region);
        return;
    }
    d.resolved = true;
    d.resourceId = id;
    // Running and stopped both pass; any other instance state fails.
    const bool ok = state == "running" || state == "stopped";
    c.Add(Family::DEVICE, d.source, ok ? CheckResult::Pass : CheckResult::Fail,
          "instance " + id + " is " + state,
          ok ? "" : "an image needs the instance running or stopped");
}

// A DB instance, an Aurora cluster (RDS flag) or a DocumentDB cluster.
void CheckDatabase(DoctorContext& c, DoctorDevice& d) {
    const std::string service = ServiceOf(d.kind);
    // DocumentDB devices, and devices whose transient instanceType is 1, go straight to
    // DescribeDBClusters. Every other device tries DescribeDBInstances first and falls back to
    // clusters only on DBInstanceNotFound.
    const bool clusterFirst = d.kind == DeviceKind::DocumentDb || d.transient.instanceType == 1;
    AwsAnswer a;
    if (!clusterFirst) {
        a = Read(c, service, d.region,
                 {{"Action", "DescribeDBInstances"},
                  {"DBInstanceIdentifier", d.name},
                  {"Version", RDS_API_VERSION}});
    }
    std::string status, what;
    // If the instance read failed with any other code, neither branch runs. status then stays
    // empty, and the failure row below reports a.Problem().
    if (!clusterFirst && a.Ok()) {
        status = XmlValue(a.body, "//DBInstances/DBInstance/DBInstanceStatus");
        d.encrypted = XmlValue(a.body, "//DBInstances/DBInstance/StorageEncrypted") == "true";
        d.kmsKeyId = XmlValue(a.body, "//DBInstances/DBInstance/KmsKeyId");
        what = "DB instance";
    } else if (clusterFirst || a.code == kRdsInstanceNotFound) {
        a = Read(c, service, d.region,
                 {{"Action", "DescribeDBClusters"},
                  {"DBClusterIdentifier", d.name},
                  {"Version", RDS_API_VERSION}});
        status = XmlValue(a.body, "//DBClusters/DBCluster/Status");
        d.encrypted = XmlValue(a.body, "//DBClusters/DBCluster/StorageEncrypted") == "true";
        d.kmsKeyId = XmlValue(a.body, "//DBClusters/DBCluster/KmsKeyId");
        d.cluster = true;
        what = d.kind == DeviceKind::DocumentDb ? "DocumentDB cluster" : "DB cluster";
    }
    if (!a.Ok() || status.empty()) {
        // missing needs a delivered answer whose code contains NotFound, such as
        // DBInstanceNotFound or a cluster-not-found code from the fallback. Any other failure
        // points to the permissions and reach rows.
        const bool missing = a.delivered && a.code.find("NotFound") != std::string::npos;
        c.Add(Family::DEVICE, d.source, CheckResult::Fail,
              missing ? "no DB instance or cluster \"" + d.name + "\" in " + d.region
                      : "cannot be described: " + a.Problem(),
              missing ? "correct the device name: /REGION/NAME of an existing DB instance or "
                        "cluster"
                      : "see the permissions and reach rows");
        return;
    }
    d.resolved = true;
    d.resourceId = d.name;
    const std::string text =
        what + " " + d.name + " is " + status + ", " + Encryption(d.encrypted, d.kmsKeyId);
    // A stopped DB instance passes, but a stopped cluster does not. deleting, failed and any
    // status starting with incompatible or inaccessible fail. Every other status, such as
    // backing-up, only warns.
    if (status == "available" || (!d.cluster && status == "stopped")) {
        c.Add(Family::DEVICE, d.source, CheckResult::Pass, text);
    } else if (status == "deleting" || status == "failed" || status.rfind("incompatible", 0) == 0 ||
               status.rfind("inaccessible", 0) == 0) {
        c.Add(Family::DEVICE, d.source, CheckResult::Fail, text,
              "a snapshot starts only from an available " + what);
    } else {
        c.Add(Family::DEVICE, d.source, CheckResult::Warn, text,
              "a snapshot starts once it is available again");
    }
}

// A single DescribeClusters read. An available Redshift cluster passes, and any other status it
// reports only warns.
void CheckCluster(DoctorContext& c, DoctorDevice& d) {
    AwsAnswer a = Read(c, "redshift", d.region,
                       {{"Action", "DescribeClusters"},
                        {"ClusterIdentifier", d.name},
                        {"Version", REDSHIFT_API_VERSION}});
    const std::string status = XmlValue(a.body, "//Clusters/Cluster/ClusterStatus");
    if (!a.Ok() || status.empty()) {
        // As in CheckDatabase, a NotFound code in a delivered answer means the name is wrong.
        // Other failures point to the permissions rows.
        const bool missing = a.delivered && a.code.find("NotFound") != std::string::npos;
        c.Add(Family::DEVICE, d.source, CheckResult::Fail,
              missing ? "no Redshift cluster \"" + d.name + "\" in " + d.region
                      : "cannot be described: " + a.Problem(),
              missing ? "correct the device name: /REGION/CLUSTER" : "see the permissions rows");
        return;
    }
    d.resolved = true;
    d.resourceId = d.name;
    d.encrypted = XmlValue(a.body, "//Clusters/Cluster/Encrypted") == "true";
    d.kmsKeyId = XmlValue(a.body, "//Clusters/Cluster/KmsKeyId");
    const std::string text =
        "Redshift cluster " + d.name + " is " + status + ", " + Encryption(d.encrypted, d.kmsKeyId);
    c.Add(Family::DEVICE, d.source, status == "available" ? CheckResult::Pass : CheckResult::Warn,
          text, status == "available" ? "" : "a snapshot starts once the cluster is available");
}

// The source's key: DescribeKey, and the grant the copies need.
void CheckKey(DoctorContext& c, const DoctorDevice& d) {
    // The row is filed under the key id, or under the device when AWS named no key. A key without
    // an id cannot be described, so that case only warns.
    const std::string target = d.kmsKeyId.empty() ? d.source : d.kmsKeyId;
    if (d.kmsKeyId.empty()) {
        c.Add(Family::KMS_KEY, target, CheckResult::Warn,
              "encrypted, but AWS names no key for " + d.source, "");
        return;
    }
    AwsAnswer a = Read(c, "kms", d.region, {{"Action", "DescribeKey"}, {"KeyId", d.kmsKeyId}});
    const std::string state = XmlValue(a.body, "//KeyMetadata/KeyState");
    // A delivered code containing Denied fails. An undelivered call, another error, or an answer
    // without KeyState only warns.
    if (!a.Ok() || state.empty()) {
        c.Add(Family::KMS_KEY, target,
              a.delivered && a.code.find("Denied") != std::string::npos ? CheckResult::Fail
                                                                        : CheckResult::Warn,
              "DescribeKey: " + (a.Ok() ? "no key state in the answer" : a.Problem()),
              "allow kms:DescribeKey on the key for " + c.identity.principalArn);
        return;
    }
    const std::string manager = XmlValue(a.body, "//KeyMetadata/KeyManager");
    // EC2 and RDS make the grants of encrypted snapshots on the job's behalf: the grant is
    // for an AWS resource, the only kind the policy `zrso-host policy` writes allows.
    std::vector<CallVerdict> grant = Simulate(c, c.identity, {"kms:CreateGrant"}, d.kmsKeyId,
                                              {{"kms:GrantIsForAWSResource", "boolean", "true"}});
    std::string text = "key of " + d.source + " is " + state +
                       (manager.empty() ? "" : " (" + manager + " managed)");
    // The checks run in order. A key that is not Enabled fails whatever the grant. Then a denied
    // grant fails and an unverified one warns. Only an enabled key with an allowed grant passes.
    if (state != "Enabled") {
        c.Add(Family::KMS_KEY, target, CheckResult::Fail, text,
              "enable the key: snapshots of the source cannot be made or read otherwise");
    } else if (grant[0].verdict == Verdict::Denied) {
        c.Add(Family::KMS_KEY, target, CheckResult::Fail,
              text + "; kms:CreateGrant is denied (" + grant[0].reason + ")",
              "allow kms:CreateGrant on the key for " + c.identity.principalArn +
                  ": copies of the snapshots need a grant");
    } else if (grant[0].verdict == Verdict::Unverified) {
        c.Add(
            Family::KMS_KEY, target, CheckResult::Warn,
            text + "; kms:CreateGrant not verified (" + grant[0].reason + ")",
            "check by hand that the key policy lets " + c.identity.principalArn + " create grants");
    } else {
        c.Add(Family::KMS_KEY, target, CheckResult::Pass, text + "; kms:CreateGrant allowed");
    }
}

}  // namespace

// Needs c.identity from CheckCredentials and the reach and metadata results in the context. Each
// device gets a device row, and each resolved, encrypted device also gets a key row.
void CheckDevices(DoctorContext& c) {
    DeviceVolumeId attached;
    std::string attachedProblem;
    bool attachedTried = false;
    for (DoctorDevice& d : c.devices) {
        // Without usable credentials every read would fail, so each device gets a warning instead
        // of rows of denials.
        if (!c.identity.ok) {
            c.Add(Family::DEVICE, d.source, CheckResult::Warn,
                  "not checked: the job's credentials cannot be used (see credentials)",
                  "fix the credentials first");
            continue;
        }
        // A device is skipped when its region is unknown, when no endpoint exists for its service
        // there, or when that service and region are in c.unreachable.
        if (d.region.empty() || c.aws.Endpoint(ServiceOf(d.kind), d.region).empty() ||
            c.unreachable.count({ServiceOf(d.kind), d.region})) {
            c.Add(Family::DEVICE, d.source, CheckResult::Warn,
                  d.region.empty() && d.kind == DeviceKind::Ebs
                      ? "not checked: the instance metadata did not name this machine's region"
                      : "not checked: " + std::string(ServiceOf(d.kind)) + " " + d.region +
                            " cannot be used (see reach)",
                  "fix the reach or metadata problem first");
            continue;
        }
        switch (d.kind) {
            case DeviceKind::Ebs:
                // An EBS device of the virtual-server application type stands for a whole
                // instance, not an attached volume.
                if (d.appType == ZRSO::APP_TYPE_VIRTUAL_SERVER) {
                    CheckInstance(c, d);
                    break;
                }
                // The attachment list is fetched at most once, for the first volume device. If
                // that fetch failed, attachedProblem stays set, and every later volume device gets
                // the same Fail row without another call.
                if (!attachedTried) {
                    attachedTried = true;
                    AttachedVolumes(c, attached, attachedProblem);
                }
                if (!attachedProblem.empty()) {
                    c.Add(Family::DEVICE, d.source, CheckResult::Fail,
                          "the volumes of this instance cannot be listed: " + attachedProblem,
                          "see the permissions rows (ec2:DescribeInstances)");
                    break;
                }
                CheckVolume(c, d, attached);
                break;
            case DeviceKind::Rds:
            case DeviceKind::DocumentDb:
                CheckDatabase(c, d);
                break;
            case DeviceKind::Redshift:
                CheckCluster(c, d);
                break;
        }
        // The key check runs only on resolved devices, because only then were encrypted and
        // kmsKeyId filled from an answer.
        if (d.resolved && d.encrypted) CheckKey(c, d);
    }
}

}  // namespace zrsohost
