/*
 * Lists the AWS actions each plug-in operation calls for each kind of resource, and the role each
 * call plays, then answers questions on that list for building IAM policies. The table is kListed
 * followed by rows that BuildTable generates once at static initialization: three EC2 lookups for
 * each of eight volume operations, and the KMS calls that EC2 and RDS make for four operations on
 * encrypted data. A row whose operation is "*" applies to whatever operations are asked. Row order
 * matters, because ActionsFor returns each action once, where it first appears.
 */
#include "tools/policy/action_table.h"

#include <algorithm>

namespace zrsohost {
namespace {

using K = ResourceKind;
using U = Use;

// Restores and copies of RDS name groups of the account besides the snapshot; IAM asks for
// each of them on the same action.
constexpr const char* kRdsRestoreFrom = "snapshot subgrp og pg";
// Has the same space-separated form as kRdsRestoreFrom, for a cluster restored from a cluster
// snapshot. It is the Source of rds:RestoreDBClusterFromSnapshot in both the Aurora and the
// DocumentDB map rows.
constexpr const char* kRdsClusterRestoreFrom = "cluster-snapshot subgrp cluster-pg og";
// Covers the DB instance created inside a restored cluster. It is the Source of
// rds:CreateDBInstance in the Aurora and DocumentDB map rows.
constexpr const char* kRdsClusterInstanceFrom = "cluster subgrp pg og";

// Each row holds an operation, a kind, an action, a use, and the resource types that use touches,
// separated by spaces; Read rows name none. One action can take several rows for one operation,
// one per use: under snap for volumes, ec2:CreateSnapshot is both Create on "snapshot" and Source
// on "volume". Replace appears only in the two revert rows for DetachVolume and DeleteVolume. The
// CrossAccount rows are repeated under both remote-create and map. These rows come before the
// generated ones, so their actions lead ActionsFor's lists.
const std::vector<ActionUse> kListed = {
    // Identity: the account id and who the credentials are, for every operation.
    {"*", K::Any, "sts:GetCallerIdentity", U::Read, ""},
    {"*", K::Any, "iam:GetUser", U::Read, ""},

    // EBS volumes of the proxy instance.
    {"snap", K::Volume, "ec2:CreateSnapshots", U::Create, "snapshot"},
    {"snap", K::Volume, "ec2:CreateSnapshots", U::Source, "instance volume"},
    {"snap", K::Volume, "ec2:CreateSnapshot", U::Create, "snapshot"},
    {"snap", K::Volume, "ec2:CreateSnapshot", U::Source, "volume"},
    {"snap", K::Volume, "ec2:CreateTags", U::TagOnCreate, "snapshot"},
    // The job's description and name, tagged again after the create.
    {"snap", K::Volume, "ec2:CreateTags", U::Retag, "snapshot"},
    // The snapshots of a multi-volume call that the job did not ask for.
    {"snap", K::Volume, "ec2:DeleteSnapshot", U::Owned, "snapshot"},
    {"postsnap", K::Volume, "ec2:DeleteSnapshot", U::Owned, "snapshot"},
    {"map", K::Volume, "ec2:CreateVolume", U::Create, "volume"},
    {"map", K::Volume, "ec2:CreateVolume", U::Source, "snapshot"},
    {"map", K::Volume, "ec2:CreateTags", U::TagOnCreate, "volume"},
    {"map", K::Volume, "ec2:CreateTags", U::Retag, "volume"},
    {"map", K::Volume, "ec2:AttachVolume", U::Source, "instance"},
    {"map", K::Volume, "ec2:AttachVolume", U::Owned, "volume"},
    // A mount that fails half-way removes the volumes it made.
    {"map", K::Volume, "ec2:DetachVolume", U::Source, "instance"},
    {"map", K::Volume, "ec2:DetachVolume", U::Owned, "volume"},
    {"map", K::Volume, "ec2:DeleteVolume", U::Owned, "volume"},
    {"unmap", K::Volume, "ec2:DetachVolume", U::Source, "instance"},
    {"unmap", K::Volume, "ec2:DetachVolume", U::Owned, "volume"},
    {"unmap", K::Volume, "ec2:DeleteVolume", U::Owned, "volume"},
    {"delete", K::Volume, "ec2:DeleteSnapshot", U::Owned, "snapshot"},
    {"revert", K::Volume, "ec2:CreateVolume", U::Create, "volume"},
    {"revert", K::Volume, "ec2:CreateVolume", U::Source, "snapshot"},
    {"revert", K::Volume, "ec2:CreateTags", U::TagOnCreate, "volume"},
    {"revert", K::Volume, "ec2:AttachVolume", U::Source, "instance"},
    {"revert", K::Volume, "ec2:AttachVolume", U::Owned, "volume"},
    {"revert", K::Volume, "ec2:DetachVolume", U::Source, "instance"},
    {"revert", K::Volume, "ec2:DetachVolume", U::Replace, "volume"},
    {"revert", K::Volume, "ec2:DeleteVolume", U::Replace, "volume"},
    // A revert that fails half-way removes the volume it made.
    {"revert", K::Volume, "ec2:DeleteVolume", U::Owned, "volume"},
    {"remote-prepare", K::Volume, "ec2:DescribeSnapshots", U::Read, ""},
    {"remote-create", K::Volume, "ec2:DescribeSnapshots", U::Read, ""},
    // The source snapshot's tags, for the copy.
    {"remote-create", K::Volume, "ec2:DescribeTags", U::Read, ""},
    {"remote-create", K::Volume, "ec2:CopySnapshot", U::Create, "snapshot"},
    {"remote-create", K::Volume, "ec2:CopySnapshot", U::Source, "snapshot"},
    {"remote-create", K::Volume, "ec2:CreateTags", U::TagOnCreate, "snapshot"},
    // The source snapshot's tags, copied onto the copy.
    {"remote-create", K::Volume, "ec2:CreateTags", U::Retag, "snapshot"},
    {"remote-delete", K::Volume, "ec2:DescribeSnapshots", U::Read, ""},
    {"remote-delete", K::Volume, "ec2:DeleteSnapshot", U::Owned, "snapshot"},

    // Whole EC2 instances: images and their snapshots.
    {"prepare", K::Instance, "ec2:DescribeInstances", U::Read, ""},
    {"snap", K::Instance, "ec2:DescribeInstances", U::Read, ""},
    {"snap", K::Instance, "ec2:DescribeImages", U::Read, ""},
    {"snap", K::Instance, "ec2:CreateImage", U::Create, "image snapshot"},
    {"snap", K::Instance, "ec2:CreateImage", U::Source, "instance"},
    {"snap", K::Instance, "ec2:CreateTags", U::TagOnCreate, "image snapshot"},
    {"postsnap", K::Instance, "ec2:DescribeImages", U::Read, ""},
    {"delete", K::Instance, "ec2:DescribeImages", U::Read, ""},
    {"delete", K::Instance, "ec2:DeregisterImage", U::Owned, "image"},
    {"delete", K::Instance, "ec2:DeleteSnapshot", U::Owned, "snapshot"},
    {"reconcile", K::Instance, "ec2:DescribeImages", U::Read, ""},

    // RDS DB instances.
    {"prepare", K::DbInstance, "rds:DescribeDBInstances", U::Read, ""},
    {"snap", K::DbInstance, "rds:DescribeDBInstances", U::Read, ""},
    {"snap", K::DbInstance, "rds:CreateDBSnapshot", U::Create, "snapshot"},
    {"snap", K::DbInstance, "rds:CreateDBSnapshot", U::Source, "db"},
    {"snap", K::DbInstance, "rds:AddTagsToResource", U::TagOnCreate, "snapshot"},
    {"snap", K::DbInstance, "rds:DescribeDBSnapshots", U::Read, ""},
    {"postsnap", K::DbInstance, "rds:DescribeDBSnapshots", U::Read, ""},
    {"map", K::DbInstance, "rds:DescribeDBSnapshots", U::Read, ""},
    {"map", K::DbInstance, "rds:DescribeDBInstances", U::Read, ""},
    {"map", K::DbInstance, "rds:RestoreDBInstanceFromDBSnapshot", U::Create, "db"},
    {"map", K::DbInstance, "rds:RestoreDBInstanceFromDBSnapshot", U::Source, kRdsRestoreFrom},
    {"map", K::DbInstance, "rds:AddTagsToResource", U::TagOnCreate, "db"},
    {"map", K::DbInstance, "rds:DeleteDBInstance", U::Owned, "db"},
    {"unmap", K::DbInstance, "rds:DescribeDBInstances", U::Read, ""},
    {"unmap", K::DbInstance, "rds:DeleteDBInstance", U::Owned, "db"},
    {"delete", K::DbInstance, "rds:DescribeDBSnapshots", U::Read, ""},
    {"delete", K::DbInstance, "rds:DeleteDBSnapshot", U::Owned, "snapshot"},
    {"reconcile", K::DbInstance, "rds:DescribeDBSnapshots", U::Read, ""},
    {"revert", K::DbInstance, "rds:DescribeDBInstances", U::Read, ""},
    {"revert", K::DbInstance, "rds:DescribeDBSnapshots", U::Read, ""},
    {"revert", K::DbInstance, "rds:RestoreDBInstanceFromDBSnapshot", U::Create, "db"},
    {"revert", K::DbInstance, "rds:RestoreDBInstanceFromDBSnapshot", U::Source, kRdsRestoreFrom},
    {"revert", K::DbInstance, "rds:AddTagsToResource", U::TagOnCreate, "db"},
    {"remote-prepare", K::DbInstance, "rds:DescribeDBSnapshots", U::Read, ""},
    {"remote-create", K::DbInstance, "rds:DescribeDBSnapshots", U::Read, ""},
    {"remote-create", K::DbInstance, "rds:CopyDBSnapshot", U::Create, "snapshot"},
    {"remote-create", K::DbInstance, "rds:CopyDBSnapshot", U::Source, "snapshot"},
    {"remote-create", K::DbInstance, "rds:AddTagsToResource", U::TagOnCreate, "snapshot"},
    {"remote-delete", K::DbInstance, "rds:DescribeDBSnapshots", U::Read, ""},
    {"remote-delete", K::DbInstance, "rds:DeleteDBSnapshot", U::Owned, "snapshot"},

    // Aurora DB clusters: the cluster restored, then its one DB instance.
    {"prepare", K::DbCluster, "rds:DescribeDBClusters", U::Read, ""},
    {"prepare", K::DbCluster, "rds:DescribeDBInstances", U::Read, ""},
    {"snap", K::DbCluster, "rds:DescribeDBClusters", U::Read, ""},
    {"snap", K::DbCluster, "rds:DescribeDBInstances", U::Read, ""},
    {"snap", K::DbCluster, "rds:CreateDBClusterSnapshot", U::Create, "cluster-snapshot"},
    {"snap", K::DbCluster, "rds:CreateDBClusterSnapshot", U::Source, "cluster"},
    {"snap", K::DbCluster, "rds:AddTagsToResource", U::TagOnCreate, "cluster-snapshot"},
    {"snap", K::DbCluster, "rds:DescribeDBClusterSnapshots", U::Read, ""},
    {"postsnap", K::DbCluster, "rds:DescribeDBClusterSnapshots", U::Read, ""},
    {"map", K::DbCluster, "rds:DescribeDBClusterSnapshots", U::Read, ""},
    {"map", K::DbCluster, "rds:DescribeDBClusters", U::Read, ""},
    {"map", K::DbCluster, "rds:DescribeDBInstances", U::Read, ""},
    {"map", K::DbCluster, "rds:RestoreDBClusterFromSnapshot", U::Create, "cluster"},
    {"map", K::DbCluster, "rds:RestoreDBClusterFromSnapshot", U::Source, kRdsClusterRestoreFrom},
    {"map", K::DbCluster, "rds:CreateDBInstance", U::Create, "db"},
    {"map", K::DbCluster, "rds:CreateDBInstance", U::Source, kRdsClusterInstanceFrom},
    {"map", K::DbCluster, "rds:AddTagsToResource", U::TagOnCreate, "cluster db"},
    {"map", K::DbCluster, "rds:DeleteDBInstance", U::Owned, "db"},
    {"map", K::DbCluster, "rds:DeleteDBCluster", U::Owned, "cluster"},
    {"unmap", K::DbCluster, "rds:DescribeDBClusters", U::Read, ""},
    {"unmap", K::DbCluster, "rds:DescribeDBInstances", U::Read, ""},
    {"unmap", K::DbCluster, "rds:DeleteDBInstance", U::Owned, "db"},
    {"unmap", K::DbCluster, "rds:DeleteDBCluster", U::Owned, "cluster"},
    {"delete", K::DbCluster, "rds:DescribeDBClusterSnapshots", U::Read, ""},
    {"delete", K::DbCluster, "rds:DeleteDBClusterSnapshot", U::Owned, "cluster-snapshot"},
    {"reconcile", K::DbCluster, "rds:DescribeDBClusterSnapshots", U::Read, ""},
    {"remote-prepare", K::DbCluster, "rds:DescribeDBClusterSnapshots", U::Read, ""},
    {"remote-create", K::DbCluster, "rds:DescribeDBClusterSnapshots", U::Read, ""},
    {"remote-create", K::DbCluster, "rds:CopyDBClusterSnapshot", U::Create, "cluster-snapshot"},
    {"remote-create", K::DbCluster, "rds:CopyDBClusterSnapshot", U::Source, "cluster-snapshot"},
    {"remote-create", K::DbCluster, "rds:AddTagsToResource", U::TagOnCreate, "cluster-snapshot"},
    {"remote-delete", K::DbCluster, "rds:DescribeDBClusterSnapshots", U::Read, ""},
    {"remote-delete", K::DbCluster, "rds:DeleteDBClusterSnapshot", U::Owned, "cluster-snapshot"},

    // DocumentDB clusters speak the RDS API.
    {"prepare", K::DocumentDb, "rds:DescribeDBClusters", U::Read, ""},
    {"snap", K::DocumentDb, "rds:DescribeDBClusters", U::Read, ""},
    {"snap", K::DocumentDb, "rds:CreateDBClusterSnapshot", U::Create, "cluster-snapshot"},
    {"snap", K::DocumentDb, "rds:CreateDBClusterSnapshot", U::Source, "cluster"},
    {"snap", K::DocumentDb, "rds:AddTagsToResource", U::TagOnCreate, "cluster-snapshot"},
    {"snap", K::DocumentDb, "rds:DescribeDBClusterSnapshots", U::Read, ""},
    {"postsnap", K::DocumentDb, "rds:DescribeDBClusterSnapshots", U::Read, ""},
    {"map", K::DocumentDb, "rds:DescribeDBClusterSnapshots", U::Read, ""},
    {"map", K::DocumentDb, "rds:DescribeDBClusters", U::Read, ""},
    {"map", K::DocumentDb, "rds:DescribeDBInstances", U::Read, ""},
    // A restore test reads a restored cluster's tags before it deletes it.
    {"map", K::DocumentDb, "rds:ListTagsForResource", U::Read, ""},
    {"map", K::DocumentDb, "rds:RestoreDBClusterFromSnapshot", U::Create, "cluster"},
    {"map", K::DocumentDb, "rds:RestoreDBClusterFromSnapshot", U::Source, kRdsClusterRestoreFrom},
    {"map", K::DocumentDb, "rds:CreateDBInstance", U::Create, "db"},
    {"map", K::DocumentDb, "rds:CreateDBInstance", U::Source, kRdsClusterInstanceFrom},
    {"map", K::DocumentDb, "rds:AddTagsToResource", U::TagOnCreate, "cluster db"},
    {"map", K::DocumentDb, "rds:DeleteDBInstance", U::Owned, "db"},
    {"map", K::DocumentDb, "rds:DeleteDBCluster", U::Owned, "cluster"},
    {"unmap", K::DocumentDb, "rds:DescribeDBClusters", U::Read, ""},
    {"unmap", K::DocumentDb, "rds:DescribeDBInstances", U::Read, ""},
    {"unmap", K::DocumentDb, "rds:DeleteDBInstance", U::Owned, "db"},
    {"unmap", K::DocumentDb, "rds:DeleteDBCluster", U::Owned, "cluster"},
    {"delete", K::DocumentDb, "rds:DescribeDBClusterSnapshots", U::Read, ""},
    {"delete", K::DocumentDb, "rds:DeleteDBClusterSnapshot", U::Owned, "cluster-snapshot"},
    {"reconcile", K::DocumentDb, "rds:DescribeDBClusterSnapshots", U::Read, ""},

    // Redshift clusters.
    {"prepare", K::Redshift, "redshift:DescribeClusters", U::Read, ""},
    {"snap", K::Redshift, "redshift:DescribeClusters", U::Read, ""},
    {"snap", K::Redshift, "redshift:CreateClusterSnapshot", U::Create, "snapshot"},
    {"snap", K::Redshift, "redshift:CreateClusterSnapshot", U::Source, "cluster"},
    {"snap", K::Redshift, "redshift:CreateTags", U::TagOnCreate, "snapshot"},
    {"snap", K::Redshift, "redshift:DescribeClusterSnapshots", U::Read, ""},
    {"postsnap", K::Redshift, "redshift:DescribeClusterSnapshots", U::Read, ""},
    {"map", K::Redshift, "redshift:DescribeClusterSnapshots", U::Read, ""},
    {"map", K::Redshift, "redshift:DescribeClusters", U::Read, ""},
    {"map", K::Redshift, "redshift:RestoreFromClusterSnapshot", U::Create, "cluster"},
    {"map", K::Redshift, "redshift:RestoreFromClusterSnapshot", U::Source, "snapshot"},
    {"map", K::Redshift, "redshift:CreateTags", U::TagOnCreate, "cluster"},
    {"map", K::Redshift, "redshift:DeleteCluster", U::Owned, "cluster"},
    {"unmap", K::Redshift, "redshift:DescribeClusters", U::Read, ""},
    {"unmap", K::Redshift, "redshift:DeleteCluster", U::Owned, "cluster"},
    {"delete", K::Redshift, "redshift:DescribeClusterSnapshots", U::Read, ""},
    {"delete", K::Redshift, "redshift:DeleteClusterSnapshot", U::Owned, "snapshot"},
    {"reconcile", K::Redshift, "redshift:DescribeClusterSnapshots", U::Read, ""},

    // Encrypted snapshots copied: the target region's key, found by alias or tag.
    {"remote-create", K::Encrypted, "kms:ListAliases", U::Read, ""},
    {"remote-create", K::Encrypted, "kms:DescribeKey", U::KeyRead, "key"},
    {"remote-create", K::Encrypted, "kms:ListResourceTags", U::KeyRead, "key"},

    // Copies and shares into another account: the snapshot shared with it, and its key
    // granted to the target account's role for the copy (the grant retired after it).
    {"remote-create", K::CrossAccount, "ec2:DescribeSnapshotAttribute", U::Read, ""},
    {"remote-create", K::CrossAccount, "rds:DescribeDBSnapshotAttributes", U::Read, ""},
    {"remote-create", K::CrossAccount, "rds:DescribeDBClusterSnapshotAttributes", U::Read, ""},
    {"remote-create", K::CrossAccount, "ec2:ModifySnapshotAttribute", U::Owned, "snapshot"},
    {"remote-create", K::CrossAccount, "rds:ModifyDBSnapshotAttribute", U::Owned, "snapshot"},
    {"remote-create", K::CrossAccount, "rds:ModifyDBClusterSnapshotAttribute", U::Owned,
     "cluster-snapshot"},
    {"remote-create", K::CrossAccount, "kms:ListGrants", U::KeyRead, "key"},
    {"remote-create", K::CrossAccount, "kms:CreateGrant", U::KeyGrant, "key"},
    {"remote-create", K::CrossAccount, "kms:RetireGrant", U::KeyRetire, "key"},
    {"remote-create", K::CrossAccount, "iam:GetAccountAuthorizationDetails", U::Read, ""},
    // A mount into the account that restores: the home snapshot shared with it while it makes
    // its own copy, and the home key granted for that copy (retired after it).
    {"map", K::CrossAccount, "ec2:DescribeSnapshotAttribute", U::Read, ""},
    {"map", K::CrossAccount, "rds:DescribeDBSnapshotAttributes", U::Read, ""},
    {"map", K::CrossAccount, "rds:DescribeDBClusterSnapshotAttributes", U::Read, ""},
    {"map", K::CrossAccount, "ec2:ModifySnapshotAttribute", U::Owned, "snapshot"},
    {"map", K::CrossAccount, "rds:ModifyDBSnapshotAttribute", U::Owned, "snapshot"},
    {"map", K::CrossAccount, "rds:ModifyDBClusterSnapshotAttribute", U::Owned, "cluster-snapshot"},
    {"map", K::CrossAccount, "kms:ListGrants", U::KeyRead, "key"},
    {"map", K::CrossAccount, "kms:CreateGrant", U::KeyGrant, "key"},
    {"map", K::CrossAccount, "kms:RetireGrant", U::KeyRetire, "key"},

    // The other account's side of a copy: it copies what was shared with it, tags the copy,
    // shares it back to the owner, and deletes it when the copy expires.
    {"*", K::CopyTargetEbs, "sts:GetCallerIdentity", U::Read, ""},
    {"remote-create", K::CopyTargetEbs, "ec2:DescribeSnapshots", U::Read, ""},
    {"remote-create", K::CopyTargetEbs, "ec2:DescribeTags", U::Read, ""},
    {"remote-create", K::CopyTargetEbs, "ec2:CopySnapshot", U::Create, "snapshot"},
    {"remote-create", K::CopyTargetEbs, "ec2:CopySnapshot", U::Source, "snapshot"},
    {"remote-create", K::CopyTargetEbs, "ec2:CreateTags", U::TagOnCreate, "snapshot"},
    {"remote-create", K::CopyTargetEbs, "ec2:CreateTags", U::Retag, "snapshot"},
    {"remote-create", K::CopyTargetEbs, "ec2:ModifySnapshotAttribute", U::Owned, "snapshot"},
    {"remote-create", K::CopyTargetEbs, "kms:ListAliases", U::Read, ""},
    {"remote-create", K::CopyTargetEbs, "kms:DescribeKey", U::KeyRead, "key"},
    {"remote-create", K::CopyTargetEbs, "kms:ListResourceTags", U::KeyRead, "key"},
    {"remote-delete", K::CopyTargetEbs, "ec2:DescribeSnapshots", U::Read, ""},
    {"remote-delete", K::CopyTargetEbs, "ec2:DeleteSnapshot", U::Owned, "snapshot"},
    {"*", K::CopyTargetRds, "sts:GetCallerIdentity", U::Read, ""},
    {"remote-create", K::CopyTargetRds, "rds:DescribeDBSnapshots", U::Read, ""},
    {"remote-create", K::CopyTargetRds, "rds:CopyDBSnapshot", U::Create, "snapshot"},
    {"remote-create", K::CopyTargetRds, "rds:CopyDBSnapshot", U::Source, "snapshot"},
    {"remote-create", K::CopyTargetRds, "rds:AddTagsToResource", U::TagOnCreate, "snapshot"},
    {"remote-create", K::CopyTargetRds, "rds:ModifyDBSnapshotAttribute", U::Owned, "snapshot"},
    {"remote-create", K::CopyTargetRds, "kms:ListAliases", U::Read, ""},
    {"remote-create", K::CopyTargetRds, "kms:DescribeKey", U::KeyRead, "key"},
    {"remote-create", K::CopyTargetRds, "kms:ListResourceTags", U::KeyRead, "key"},
    {"remote-delete", K::CopyTargetRds, "rds:DescribeDBSnapshots", U::Read, ""},
    {"remote-delete", K::CopyTargetRds, "rds:DeleteDBSnapshot", U::Owned, "snapshot"},

    // The doctor's own questions: it asks IAM whether the calls it cannot dry-run are allowed.
    {"doctor", K::Any, "iam:SimulatePrincipalPolicy", U::Read, ""},
};

// The calls every operation on EBS volumes starts with: the proxy instance and its volumes.
const char* const kVolumeLookups[] = {"ec2:DescribeInstances", "ec2:DescribeVolumes",
                                      "ec2:DescribeSnapshots"};
// Every volume operation except the remote ones gets all three lookups, which makes 8 × 3 = 24
// Read rows of kind Volume. remote-prepare, remote-create and remote-delete on volumes get only
// the ec2:DescribeSnapshots of their kListed rows.
const char* const kVolumeLookupOperations[] = {"prepare", "snap",   "postsnap",  "map",
                                               "unmap",   "delete", "reconcile", "revert"};

// What EC2 and RDS do with the keys of encrypted snapshots when they make, copy or restore
// them for the job; they act with the job's rights.
const char* const kKeysViaService[] = {"kms:DescribeKey", "kms:Decrypt",
                                       "kms:GenerateDataKeyWithoutPlaintext", "kms:ReEncryptFrom",
                                       "kms:ReEncryptTo"};
// Each of these four operations gets the five actions above as ViaService rows and kms:CreateGrant
// as a ServiceGrant row, all of kind Encrypted on "key": 4 × 6 = 24 rows. For remote-create,
// kms:DescribeKey is also a KeyRead row in kListed, and ActionsFor lists it only once.
const char* const kKeyOperations[] = {"snap", "map", "revert", "remote-create"};

// Copies kListed and appends the generated rows after it, volume lookups first and key rows
// second, so the table holds kListed's rows plus 48, in that order.
std::vector<ActionUse> BuildTable() {
    std::vector<ActionUse> table = kListed;
    // Operations form the outer loop and actions the inner one, so the rows run prepare's three
    // lookups, then snap's, and so on in kVolumeLookupOperations order.
    for (const char* op : kVolumeLookupOperations) {
        for (const char* action : kVolumeLookups) {
            table.push_back({op, ResourceKind::Volume, action, Use::Read, ""});
        }
    }
    for (const char* op : kKeyOperations) {
        for (const char* action : kKeysViaService) {
            table.push_back({op, ResourceKind::Encrypted, action, Use::ViaService, "key"});
        }
        table.push_back({op, ResourceKind::Encrypted, "kms:CreateGrant", Use::ServiceGrant, "key"});
    }
    return table;
}

// Built at static initialization from kListed and the arrays above. Within this file they are
// initialized first because they are defined first; defined above them, kTable would copy an empty
// kListed. Nothing changes it afterwards, so the reference ActionTable returns stays the same for
// the whole run.
const std::vector<ActionUse> kTable = BuildTable();

// The twelve operations a policy can name, in the order DefaultPolicyOperations keeps. "*" is not
// one of them; it only marks rows that apply to any operation.
const std::vector<std::string> kOperations = {
    "prepare", "snap",      "postsnap",       "map",           "unmap",         "delete",
    "revert",  "reconcile", "remote-prepare", "remote-create", "remote-delete", "doctor"};

// Matches the kind exactly, so K::Any rows apply only when K::Any itself is asked. ActionsFor adds
// those rows itself, and UseApplies counts them only if its set holds K::Any. A "*" row applies
// even to an empty operation list. u.operation is a C string, made into a std::string so it is
// compared by content, not by pointer. Example: {"snap", Volume, ...} with kind Volume and
// operations {"map"} is false; with {"map", "snap"} it is true.
bool Applies(const ActionUse& u, ResourceKind kind, const std::vector<std::string>& operations) {
    if (u.kind != kind) return false;
    if (std::string(u.operation) == "*") return true;
    // Any other operation must be named in `operations`; duplicates there change nothing.
    return std::find(operations.begin(), operations.end(), u.operation) != operations.end();
}

}  // namespace

const std::vector<ActionUse>& ActionTable() {
    return kTable;
}

// Returns a reference to the static list, which holds revert and doctor as well.
const std::vector<std::string>& PolicyOperations() {
    return kOperations;
}

// Keeps every operation but revert, in kOperations order: 11 names. A policy built from them lacks
// the revert rows, among them the only Replace rows, unless revert is named explicitly.
std::vector<std::string> DefaultPolicyOperations() {
    std::vector<std::string> out;
    for (const auto& op : kOperations) {
        if (op != "revert") out.push_back(op);
    }
    return out;
}

// True when any kind in the set matches; an empty set matches nothing. K::Any rows count only when
// the set holds K::Any, since Applies compares kinds exactly.
bool UseApplies(const ActionUse& u, const std::set<ResourceKind>& kinds,
                const std::vector<std::string>& operations) {
    for (ResourceKind k : kinds) {
        if (Applies(u, k, operations)) return true;
    }
    return false;
}

// Walks the table in order and keeps the rows of `kind` and of K::Any. An action already in `out`
// is skipped, so each appears once, where it first applies. Example: Volume with {"delete"} gives
// sts:GetCallerIdentity, iam:GetUser and ec2:DeleteSnapshot, then the generated
// ec2:DescribeInstances, ec2:DescribeVolumes and ec2:DescribeSnapshots. Operations that match
// nothing leave only "*" rows: those of K::Any and, for the copy-target kinds, their own
// sts:GetCallerIdentity.
std::vector<std::string> ActionsFor(ResourceKind kind, const std::vector<std::string>& operations) {
    std::vector<std::string> out;
    for (const ActionUse& u : kTable) {
        if (!Applies(u, kind, operations) && !Applies(u, ResourceKind::Any, operations)) continue;
        // A linear search keeps the order of first appearance, which sorting the actions into a
        // set would lose.
        if (std::find(out.begin(), out.end(), u.action) == out.end()) out.push_back(u.action);
    }
    return out;
}

// Returns the text before the first colon: "kms:CreateGrant" gives "kms". With no colon, find
// returns npos and substr(0, npos) returns the whole text.
std::string ServiceOfAction(const std::string& action) {
    return action.substr(0, action.find(':'));
}

// Returns the text after the first colon: "kms:CreateGrant" gives "CreateGrant". With no colon it
// returns the whole text, so this function and ServiceOfAction then return the same string.
std::string NameOfAction(const std::string& action) {
    const size_t colon = action.find(':');
    return colon == std::string::npos ? action : action.substr(colon + 1);
}

}  // namespace zrsohost
