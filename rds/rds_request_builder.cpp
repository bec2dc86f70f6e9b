// Query strings of the RDS requests. Parameters are written in the byte order of their
// names: the signature is computed over the query exactly as written.
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/ownership_tags.h"
#include "common/regions.h"
#include "common/snap_metadata.h"
#include "host/fx_string.h"
#include "rds/amazon_api_rds.h"

using namespace AmazonEngineDefines;

namespace {

// Tag keys starting with this prefix are skipped when tags are written out; the caller's map keeps
// them.
constexpr const char* kAwsReservedTagPrefix = "aws:";

// Every value goes out percent-encoded (RFC 3986): a "+", "&", "=" or "%" sent raw would be
// read differently by AWS than it was signed; plain values are unchanged by the encoding.
std::string Encoded(std::string text) {
    // The string is taken by value, so the caller's text is left alone and the encoded copy is
    // returned.
    AmazonAPIBase::URLEncode3986Pure(text);
    return text;
}

std::string Version() {
    // Every query ends its own parameters with this fragment; "Version" sorts after "Tags" and
    // "TargetDB…", so it comes after them.
    return std::string("&Version=") + RDS_API_VERSION;
}

// Adds the entry only when the key is absent: a tag the source already carries wins.
void AddTag(std::map<std::string, std::string>& tags, const std::string& key,
            const std::string& value) {
    // emplace leaves an existing value alone. For example, if the map already has Name=db1, adding
    // Name=snap-x keeps db1.
    tags.emplace(key, value);
}

// The ownership tags of what the request makes; they replace what a copied source carries
// (a restore or copy of a snapshot is made by this run, not by the snap's).
void AddOwnership(std::map<std::string, std::string>& tags, const ObjectRequestInfo& r,
                  ZRSO::SnapInfo* logger, const char* operation) {
    // Ownership is worked out from the request's device when it has one, otherwise from the
    // client's logger.
    for (const auto& [key, value] :
         OwnershipTags::For(r.device != nullptr ? r.device : logger, operation)) {
        // Unlike AddTag, this assigns, so an ownership key copied from a source snapshot's tags is
        // overwritten.
        tags[key] = value;
    }
}

// The source snapshot of a copy by ARN (in the source region's partition), percent-encoded.
std::string SourceSnapshotArn(const ObjectRequestInfo& r) {
    // Builds "arn:<partition>:rds:<source region>:<account>:snapshot:<snapUUID>" (or
    // ":cluster-snapshot:" for a cluster), then encodes the whole ARN as one value.
    return Encoded("arn:" + AmazonRegions::PartitionOf(r.sourceRegion) + ":rds:" + r.sourceRegion +
                   ":" + r.accountId + (IsRdsCluster(r) ? ":cluster-snapshot:" : ":snapshot:") +
                   r.transMeta.snapUUID);
}

// Restores inherit the snapshot's recorded security groups only within its own region.
std::vector<std::string> RestoreSecurityGroups(ObjectRequestInfo& r) {
    // This writes into r.transMeta, so the inherited list stays on the request after the call. A
    // caller-supplied list, or a restore into another region, keeps transMeta's own value, which
    // may be empty.
    if (r.transMeta.securityGroup.empty() && r.sourceRegion == r.targetRegion) {
        r.transMeta.securityGroup = r.snapMeta.securityGroup;
    }
    // The list is split on commas with no trimming, so "sg-1,,sg-2" gives an empty middle entry.
    // SecurityGroupParameters drops empty entries.
    std::vector<std::string> ids;
    std::stringstream list(r.transMeta.securityGroup);
    std::string id;
    while (std::getline(list, id, ',')) ids.push_back(id);
    return ids;
}

// "&VpcSecurityGroupIds.VpcSecurityGroupId.M=id" for every non-empty id, M counting from 1,
// ordered by parameter name like every numbered parameter, so ten or more ids still sign.
std::string SecurityGroupParameters(const std::vector<std::string>& ids) {
    // The map sorts by the full parameter name, so the numbers sort as text. With eleven ids the
    // order is …1, …10, …11, …2, … which is the byte order the signature expects.
    std::map<std::string, std::string> byName;
    int m = 0;
    for (const std::string& id : ids) {
        // An empty id uses no number, so numbering stays contiguous. For example, ["sg-1", "",
        // "sg-2"] gives …1=sg-1 and …2=sg-2.
        if (id.empty()) continue;
        byName["&VpcSecurityGroupIds.VpcSecurityGroupId." + std::to_string(++m)] = Encoded(id);
    }
    std::string out;
    for (const auto& [name, value] : byName) out += name + "=" + value;
    return out;
}

// "&<kind>Identifier=<the request's snapshot>".
std::string SnapshotId(const std::string& kind, const ObjectRequestInfo& r) {
    // For example, kind "DBSnapshot" gives "&DBSnapshotIdentifier=<encoded snapshotId>". Only the
    // request's snapshotId is ever used here.
    return "&" + kind + "Identifier=" + Encoded(r.snapshotId);
}

// A std::set iterates in sorted order, so the fragments are joined in byte order no matter the
// order they were inserted.
std::string Join(const std::set<std::string>& fragments) {
    std::string out;
    for (const std::string& f : fragments) out += f;
    return out;
}

}  // namespace

// Appends one Key/Value fragment pair per tag to the caller's set. Creating a snapshot and copying
// one use the "Tags.member" form; the restore requests use "Tags.Tag".
void AmazonAPIRDS::PrepareTags(const ObjectRequestInfo& r, std::set<std::string>& fragments,
                               AmazonOp op) const {
    const char* form =
        (op == AMAZON_OP_SNAP || op == AMAZON_OP_REMOTE_COPY) ? "&Tags.member." : "&Tags.Tag.";
    int n = 0;
    for (const auto& [key, value] : r.tags) {
        // Skipped keys do not use up an index, so the numbers written stay 1..n.
        if (key.rfind(kAwsReservedTagPrefix, 0) == 0) continue;
        std::string index = std::to_string(++n);
        // The key and value of each tag share one fragment, so sorting the set keeps each pair
        // together.
        fragments.insert(form + index + ".Key=" + Encoded(key) + form + index +
                         ".Value=" + Encoded(value));
    }
}

// Builds r.queryString and r.endpointURL for one operation, without signing. Signing is done
// afterwards by the callers (FormCanonicalRequest, then GenerateAmazonV4Signature). Any operation
// without a case returns an error, and r.queryString is left as it was.
CNuError AmazonAPIRDS::FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp op, AmazonOp) {
    // The region is the client's current service region, not a field of the request. Callers
    // switch it first: to the source region for the pre-signed request, and back to the target
    // region for the copy.
    const std::string region = GetServiceRegion();
    auto endpoint = serviceRegionURLMap.find(region);
    if (endpoint == serviceRegionURLMap.end()) {
        return FXErrorUtil::ErrorErrNo(
            FXLOC, -1, "Region currently not supported for Amazon RDS [%s]", region.c_str());
    }
    // Set before the switch. The pre-sign case replaces it with the source region's endpoint.
    r.endpointURL = endpoint->second;

    // IsRdsCluster picks between the cluster and the DB instance form of each request below.
    const bool cluster = IsRdsCluster(r);
    // The snapshots of a cluster and of a DB instance have the same requests under two names.
    const std::string snapshotKind = cluster ? "DBClusterSnapshot" : "DBSnapshot";
    // Read-only alias. Note that restoreParts can change r.transMeta.securityGroup through
    // RestoreSecurityGroups.
    const AmazonSnapTransMetaInfo& t = r.transMeta;
    std::string q;
    // Tag fragments collected here are written with Join, so tags always come out in sorted order.
    std::set<std::string> tagFragments;
    // What both restores name first: the source snapshot's tags with the marker (into
    // tagFragments), the security groups and the target's groups, encoded.
    struct RestoreParts {
        std::vector<std::string> groups;
        std::string subnetGroup, parameterGroup, optionGroup;
    };
    // Called once by each restore case. It replaces r.tags outright with the snapshot's recorded
    // tags, so tags already on the request are dropped. It then adds the marker if absent, sets
    // the restore-test tag, and overwrites ownership as MOUNT or RESTORE_TEST.
    auto restoreParts = [&]() {
        r.tags = AmazonCommonUtils::StringToTags(r.snapMeta.tags);
        AddTag(r.tags, OwnershipTags::MARKER, "");
        if (!r.restoreTestId.empty()) r.tags[RESTORE_TEST_TAG] = r.restoreTestId;
        AddOwnership(r.tags, r, logger,
                     r.restoreTestId.empty() ? OwnershipTags::Operation::MOUNT
                                             : OwnershipTags::Operation::RESTORE_TEST);
        PrepareTags(r, tagFragments, op);
        return RestoreParts{RestoreSecurityGroups(r), Encoded(t.targetSubnetGroupName),
                            Encoded(t.targetParameterGroupName), Encoded(t.targetOptionGroupName)};
    };

    // Within each case, parameters are appended in byte order of their names. Any new parameter
    // must be inserted at its sorted position.
    switch (op) {
        case AMAZON_OP_DESCRIBE_DEVICE:
        case AMAZON_OP_LIST_DEVICES:
            // A cluster is described by t.dbClusterName, a DB instance by r.targetId.
            q = cluster ? FXString::Format(
                              "Action=DescribeDBClusters&DBClusterIdentifier=%s&Version=%s",
                              Encoded(t.dbClusterName).c_str(), RDS_API_VERSION)
                        : FXString::Format(
                              "Action=DescribeDBInstances&DBInstanceIdentifier=%s&Version=%s",
                              Encoded(r.targetId).c_str(), RDS_API_VERSION);
            break;

        case AMAZON_OP_UNMAP:
            // No final snapshot is taken when the instance is deleted.
            q = FXString::Format(
                "Action=DeleteDBInstance&DBInstanceIdentifier=%s&SkipFinalSnapshot=true&Version=%s",
                Encoded(r.targetId).c_str(), RDS_API_VERSION);
            break;

        case AMAZON_OP_REVERT:
            // The instance identifier here is r.sourceId, not r.targetId as in the restore below.
            q = FXString::Format(
                "Action=RestoreDBInstanceFromDBSnapshot&DBInstanceIdentifier=%s"
                "&DBSnapshotIdentifier=%s&Version=%s",
                Encoded(r.sourceId).c_str(), Encoded(r.snapshotId).c_str(), RDS_API_VERSION);
            break;

        case AMAZON_OP_DELETE_SNAP:
            // For example, for a DB instance this gives
            // "Action=DeleteDBSnapshot&DBSnapshotIdentifier=<id>&Version=…".
            q = "Action=Delete" + snapshotKind + SnapshotId(snapshotKind, r) + Version();
            break;

        case AMAZON_OP_DESCRIBE_SNAP:
        case AMAZON_OP_VERIFY_SNAP:
            // IncludeShared=true also lists snapshots shared into this account. The name-tag
            // lookup below leaves it out.
            q = "Action=Describe" + snapshotKind + "s" + SnapshotId(snapshotKind, r) +
                "&IncludeShared=true&MaxRecords=100" + Version();
            break;

        case AMAZON_OP_LIST_SNAP_BY_NAME_TAG:
            q = "Action=Describe" + snapshotKind + "s" + SnapshotId(snapshotKind, r) +
                "&MaxRecords=100" + Version();
            break;

        case AMAZON_OP_FIND_DB_CLUSTER:
            // No identifier is sent, so this lists every cluster in the region.
            q = FXString::Format("Action=DescribeDBClusters&Version=%s", RDS_API_VERSION);
            break;

        case AMAZON_OP_DELETE_DB_CLUSTER:
            q = FXString::Format(
                "Action=DeleteDBCluster&DBClusterIdentifier=%s"
                "&SkipFinalSnapshot=true&Version=%s",
                Encoded(r.targetId).c_str(), RDS_API_VERSION);
            break;

        case AMAZON_OP_SHARE_SNAP:
        case AMAZON_OP_UNSHARE_SNAP:
            // The "restore" attribute holds the accounts allowed to restore the snapshot. A share
            // adds r.copyOptions.targetAccountId, and an unshare removes it.
            q = "Action=Modify" + snapshotKind + "Attribute&AttributeName=restore" +
                SnapshotId(snapshotKind, r);
            q +=
                op == AMAZON_OP_SHARE_SNAP ? "&ValuesToAdd.member.1=" : "&ValuesToRemove.member.1=";
            q += Encoded(r.copyOptions.targetAccountId);
            q += Version();
            break;

        case AMAZON_OP_DESCRIBE_SHARES:
            q = "Action=Describe" + snapshotKind + "Attributes" + SnapshotId(snapshotKind, r) +
                Version();
            break;

        case AMAZON_OP_SNAP:
            // r.tags may already hold the source's own tags (FetchInstanceDetails).
            AddTag(r.tags, "Description", t.description);
            // Added only when absent, so a source tag with the same key keeps its value.
            AddTag(r.tags, "Name", t.nameTag);
            AddTag(r.tags, OwnershipTags::MARKER, "");
            // Added last, so these ownership values replace any copied from the source.
            AddOwnership(r.tags, r, logger, OwnershipTags::Operation::SNAP);
            PrepareTags(r, tagFragments, op);
            // A cluster snapshot names t.dbClusterName, while an instance snapshot names
            // r.sourceId.
            q = cluster ? FXString::Format(
                              "Action=CreateDBClusterSnapshot&DBClusterIdentifier=%s"
                              "&DBClusterSnapshotIdentifier=%s",
                              Encoded(t.dbClusterName).c_str(), Encoded(r.snapshotId).c_str())
                        : FXString::Format(
                              "Action=CreateDBSnapshot&DBInstanceIdentifier=%s"
                              "&DBSnapshotIdentifier=%s",
                              Encoded(r.sourceId).c_str(), Encoded(r.snapshotId).c_str());
            // Tags sort before "Version", so they are placed between the identifiers and the
            // version.
            q += Join(tagFragments) + Version();
            break;

        case AMAZON_OP_MAP:
        case AMAZON_OP_RESTORE: {
            // Structured bindings copy the encoded group names once, before the two branches.
            const auto [groups, subnetGroup, parameterGroup, optionGroup] = restoreParts();
            if (cluster) {
                // The one DB instance of a restored cluster; it bears the cluster's name.
                q = "Action=CreateDBInstance";
                if (t.autoMinorVersionUpgrade == 1) q += "&AutoMinorVersionUpgrade=true";
                q += "&DBClusterIdentifier=" + Encoded(r.targetId);
                // Falls back to the source's instance class when no target class is given.
                q += "&DBInstanceClass=" + Encoded(t.targetDBInstanceClass.empty()
                                                       ? t.dbInstanceClass
                                                       : t.targetDBInstanceClass);
                q += "&DBInstanceIdentifier=" + Encoded(r.targetId);
                // Unlike the branch below, this branch sends no parameter group, option group,
                // security groups, zone or port.
                if (!subnetGroup.empty()) q += "&DBSubnetGroupName=" + subnetGroup;
                if (!t.targetDomain.empty()) q += "&Domain=" + Encoded(t.targetDomain);
                if (!t.targetDomainIAMRoleName.empty()) {
                    q += "&DomainIAMRoleName=" + Encoded(t.targetDomainIAMRoleName);
                }
                if (t.enableIAMDatabaseAuthentication == 1) {
                    q += "&EnableIAMDatabaseAuthentication=true";
                }
                q += "&Engine=" + Encoded(t.targetEngine);
                // The member takes its data from the cluster: CreateDBInstance has no
                // snapshot parameter.
                if (t.targetIops > 0) q += "&Iops=" + std::to_string(t.targetIops);
                if (!t.targetStorageType.empty())
                    q += "&StorageType=" + Encoded(t.targetStorageType);
                q += Join(tagFragments) + Version();
                break;
            }
            q = "Action=RestoreDBInstanceFromDBSnapshot";
            if (t.autoMinorVersionUpgrade == 1) q += "&AutoMinorVersionUpgrade=true";
            // A multi-AZ instance is placed by RDS: a zone would be rejected.
            if (!r.availabilityZone.empty() && t.isMultiAZ == 0) {
                q += "&AvailabilityZone=" + Encoded(r.availabilityZone);
            }
            if (t.copyTagsToSnapshot == 1) q += "&CopyTagsToSnapshot=true";
            if (!t.targetDBInstanceClass.empty())
                q += "&DBInstanceClass=" + Encoded(t.targetDBInstanceClass);
            q += "&DBInstanceIdentifier=" + Encoded(r.targetId);
            if (!t.targetDatabaseName.empty()) q += "&DBName=" + Encoded(t.targetDatabaseName);
            if (!parameterGroup.empty()) q += "&DBParameterGroupName=" + parameterGroup;
            // Placed after DBParameterGroupName and before DBSubnetGroupName to keep byte order.
            q += "&DBSnapshotIdentifier=" + Encoded(r.snapshotId);
            if (!subnetGroup.empty()) q += "&DBSubnetGroupName=" + subnetGroup;
            if (t.deletionProtection == 1) q += "&DeletionProtection=true";
            if (!t.targetDomain.empty()) q += "&Domain=" + Encoded(t.targetDomain);
            if (!t.targetDomainIAMRoleName.empty()) {
                q += "&DomainIAMRoleName=" + Encoded(t.targetDomainIAMRoleName);
            }
            if (t.enableIAMDatabaseAuthentication == 1)
                q += "&EnableIAMDatabaseAuthentication=true";
            if (!t.targetEngine.empty()) q += "&Engine=" + Encoded(t.targetEngine);
            if (t.targetIops > 0) q += "&Iops=" + std::to_string(t.targetIops);
            if (!t.targetLicenseModel.empty())
                q += "&LicenseModel=" + Encoded(t.targetLicenseModel);
            if (t.isMultiAZ == 1) q += "&MultiAZ=true";
            if (!optionGroup.empty()) q += "&OptionGroupName=" + optionGroup;
            if (t.targetPort > 0) q += "&Port=" + std::to_string(t.targetPort);
            // Always sent: any value other than 1, zero included, is sent as an explicit false.
            q += t.publicAccess == 1 ? "&PubliclyAccessible=true" : "&PubliclyAccessible=false";
            if (!t.targetStorageType.empty()) q += "&StorageType=" + Encoded(t.targetStorageType);
            q += Join(tagFragments) + Version();
            // "VpcSecurityGroupIds" sorts after "Version", so the group parameters come after it.
            q += SecurityGroupParameters(groups);
            break;
        }

        case AMAZON_OP_CREATE_DB_CLUSTER: {
            const auto [groups, subnetGroup, parameterGroup, optionGroup] = restoreParts();
            q = "Action=RestoreDBClusterFromSnapshot";
            if (t.copyTagsToSnapshot == 1) q += "&CopyTagsToSnapshot=true";
            q += "&DBClusterIdentifier=" + Encoded(r.targetId);
            if (!parameterGroup.empty()) q += "&DBClusterParameterGroupName=" + parameterGroup;
            if (!subnetGroup.empty()) q += "&DBSubnetGroupName=" + subnetGroup;
            if (!t.targetDatabaseName.empty())
                q += "&DatabaseName=" + Encoded(t.targetDatabaseName);
            if (t.deletionProtection == 1) q += "&DeletionProtection=true";
            if (t.enableIAMDatabaseAuthentication == 1)
                q += "&EnableIAMDatabaseAuthentication=true";
            q += "&Engine=" + Encoded(t.targetEngine);
            // A source cluster without provisioned instances is a serverless one.
            if (t.dbInstanceClass.empty()) q += "&EngineMode=serverless";
            if (!t.engineVersion.empty()) q += "&EngineVersion=" + Encoded(t.engineVersion);
            if (!optionGroup.empty()) q += "&OptionGroupName=" + optionGroup;
            if (t.targetPort > 0) q += "&Port=" + std::to_string(t.targetPort);
            // In byte order, SnapshotIdentifier comes after Port and before Tags.
            q += "&SnapshotIdentifier=" + Encoded(r.snapshotId);
            q += Join(tagFragments) + Version();
            q += SecurityGroupParameters(groups);
            break;
        }

        case AMAZON_OP_REMOTE_COPY: {
            // As in a restore, the copy's tags start from the snapshot's recorded tags, not from
            // r.tags.
            r.tags = AmazonCommonUtils::StringToTags(r.snapMeta.tags);
            AddTag(r.tags, "Description", t.description);
            AddTag(r.tags, "Name", t.nameTag);
            AddTag(r.tags, OwnershipTags::MARKER, "");
            AddOwnership(r.tags, r, logger, OwnershipTags::Operation::COPY);
            PrepareTags(r, tagFragments, op);
            // Only used when the copy is encrypted.
            const std::string keyArn = Encoded(r.targetKey.aliasArn);
            if (cluster) {
                q = "Action=CopyDBClusterSnapshot";
                // A cluster copy sends no option group, and sends the key and pre-signed URL only
                // when encrypted.
                if (t.encrypt != 0) {
                    q += "&KmsKeyId=" + keyArn;
                    // Encoded once already, as a whole, when it was made.
                    q += "&PreSignedUrl=" + r.preSignedUrl;
                }
                q += "&SourceDBClusterSnapshotIdentifier=" + SourceSnapshotArn(r);
                q += Join(tagFragments);
                // "Tags" sorts before "TargetDB…", so the target identifier follows the tags.
                q += "&TargetDBClusterSnapshotIdentifier=" + Encoded(r.snapshotId);
                q += Version();
                break;
            }
            q = "Action=CopyDBSnapshot";
            // The option group is sent in both branches. CreateRemoteSnap clears it for its second
            // attempt and restores it afterwards.
            if (t.encrypt == 0) {
                if (!t.targetOptionGroupName.empty()) {
                    q += "&OptionGroupName=" + Encoded(t.targetOptionGroupName);
                }
            } else {
                // KmsKeyId, OptionGroupName and PreSignedUrl are in byte order.
                q += "&KmsKeyId=" + keyArn;
                if (!t.targetOptionGroupName.empty()) {
                    q += "&OptionGroupName=" + Encoded(t.targetOptionGroupName);
                }
                q += "&PreSignedUrl=" + r.preSignedUrl;
            }
            q += "&SourceDBSnapshotIdentifier=" + SourceSnapshotArn(r);
            q += Join(tagFragments);
            q += "&TargetDBSnapshotIdentifier=" + Encoded(r.snapshotId);
            q += Version();
            break;
        }

        case AMAZON_OP_REMOTE_COPY_PRESIGN: {
            // The source region's endpoint: the pre-signed request is made in the source region.
            auto source = serviceRegionURLMap.find(r.sourceRegion);
            if (source == serviceRegionURLMap.end()) {
                return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                               "Region currently not supported for Amazon RDS [%s]",
                                               r.sourceRegion.c_str());
            }
            r.endpointURL = source->second;
            // Uses the same action as the copy it authorises, with the destination region named.
            q = cluster ? "Action=CopyDBClusterSnapshot" : "Action=CopyDBSnapshot";
            q += "&DestinationRegion=" + Encoded(r.targetRegion);
            q += "&KmsKeyId=" + Encoded(r.targetKey.aliasArn);
            q += cluster ? "&SourceDBClusterSnapshotIdentifier=" : "&SourceDBSnapshotIdentifier=";
            q += SourceSnapshotArn(r);
            // The credential's slashes stay: the whole query is encoded once it is signed.
            q += FXString::Format(
                "&Version=%s&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=%s/%s/%s/rds/"
                "aws4_request&X-Amz-Date=%s&X-Amz-Expires=3600",
                RDS_API_VERSION, Encoded(GetAccessKey()).c_str(), r.dateStamp.c_str(),
                Encoded(r.sourceRegion).c_str(), r.amzDate.c_str());
            // With temporary credentials, the token goes in the signed query itself, since this
            // URL carries its own authentication.
            if (!sessionToken.empty()) q += "&X-Amz-Security-Token=" + Encoded(sessionToken);
            // "X-Amz-Security-Token" sorts before "X-Amz-SignedHeaders", so this comes last.
            q += "&X-Amz-SignedHeaders=host";
            break;
        }

        default:
            return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Operation not supported for Amazon RDS");
    }
    // The presign case also stores its query here. PresignRemoteCopy then signs it and clears the
    // query again.
    r.queryString = q;
    return CNuError();
}
