/*
 * Builds the IAM policy documents a job needs from its job file and the action table. JobPolicies
 * walks the job's devices to fill one PolicyScope for the job's own account (regions, partition,
 * resource kinds, KMS keys, grantee roles) and one per cross-account destination client, then has
 * PolicyFor turn each scope into a document. PolicyFor goes through ActionTable in order, keeps
 * each action whose use applies to the scope's kinds and operations and whose service holds the
 * job's resources, and sorts it by its Use into a named statement, gathering actions and ARNs
 * without duplicates. The EC2 tag-on-create and via-service conditions are set only after that
 * walk, since they depend on everything gathered. A last document lets the proxy instance's role
 * assume the roles found, when there are any.
 */
#include "tools/policy/policy_document.h"

#include <algorithm>
#include <map>

#include "common/device_utils.h"
#include "common/regions.h"
#include "common/snap_metadata.h"
#include "host/cross_account_entities.h"
#include "host/snap_constants.h"

namespace zrsohost {
namespace {

constexpr const char* kVersion = "2012-10-17";
// The region used when a device's region is unknown; ARNs built with it cover every region, and
// its presence makes the via-service condition a StringLike match.
constexpr const char* kAnyRegion = "*";

// One statement while it is gathered: actions and resources in the order first met.
struct Gathered {
    std::vector<std::string> actions;
    std::vector<std::string> resources;
    // Stays null unless a case sets it, and a null condition leaves "Condition" out of the
    // statement; a later assignment replaces an earlier one.
    Json condition;
};

// A linear search keeps items in first-met order, which is the order the document prints.
void AddOnce(std::vector<std::string>& to, const std::string& item) {
    if (std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
}

// Splits on single spaces and skips empty pieces, so a resources text of "" yields no types and
// therefore no ARNs.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string ResourceArn(const PolicyScope& s, const std::string& service, const std::string& type,
                        const std::string& region) {
    return ResourceArnOf(s.partition, service, type, region, s.account);
}

// The statement name of an RDS resource type: "cluster-snapshot" -> "ClusterSnapshot".
std::string TypeWord(const std::string& type) {
    std::string out;
    bool upper = true;
    for (char c : type) {
        if (c == '-') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out == "Db" ? "DbInstance" : out;
}

// Only Source statement names use this; any service other than the three named is called "Kms".
std::string ServiceWord(const std::string& service) {
    if (service == "ec2") return "Ec2";
    if (service == "rds") return "Rds";
    if (service == "redshift") return "Redshift";
    return "Kms";
}

// A Null test of "false" holds only when the key is present, i.e. the tag is in the request or on
// the resource.
Json NotNull(const std::string& key) {
    return Json{{"Null", Json{{key, "false"}}}};
}

// Named key ARNs win; otherwise every key in each scope region, so regions {"us-east-1", "*"} give
// two key ARNs with wildcard ids.
std::vector<std::string> KeyResources(const PolicyScope& s) {
    if (!s.keyArns.empty()) return s.keyArns;
    std::vector<std::string> out;
    for (const auto& region : s.regions) out.push_back(ResourceArn(s, "kms", "key", region));
    return out;
}

// The key statements' condition on the key's aliases, when the job names keys by alias.
Json AliasCondition(const PolicyScope& s) {
    // No condition when there are no aliases, or when key ARNs already name the keys; ForAnyValue
    // means a key needs to carry just one of the aliases.
    if (s.keyAliases.empty() || !s.keyArns.empty()) return Json();
    return Json{{"ForAnyValue:StringEquals", Json{{"kms:ResourceAliases", s.keyAliases}}}};
}

// A device can carry several flags; JobPolicies tests Redshift first, then DocumentDB, then RDS.
bool IsKind(const JobDevice& d, int64_t flag) {
    return (d.snapFlags & flag) != 0;
}

// A missing value reads as 0, which callers treat as none: copy and subclient ids count only when
// above 0.
int IntOf(const JobDevice& d, int valueId) {
    auto it = d.ints.find(valueId);
    return it == d.ints.end() ? 0 : it->second;
}

// "hostUserName" of an array's properties text ("{...,hostUserName:VALUE,...}").
std::string PropertyOf(const std::string& properties, const std::string& name) {
    const std::string marker = name + ":";
    // A match right after a letter or digit is part of a longer name ("xhostUserName:") and is
    // skipped; the value runs to the next ',' or '}' or to the end, and an absent name gives "".
    size_t at = properties.find(marker);
    while (at != std::string::npos && at > 0 &&
           std::isalnum(static_cast<unsigned char>(properties[at - 1]))) {
        at = properties.find(marker, at + 1);
    }
    if (at == std::string::npos) return std::string();
    at += marker.size();
    size_t end = properties.find_first_of(",}", at);
    return properties.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The account of a role ARN ("arn:aws:iam::123456789012:role/NAME"); empty when none.
std::string AccountOfArn(const std::string& arn) {
    if (arn.rfind("arn:", 0) != 0) return std::string();
    size_t at = 0;
    // Skips four colons to reach the fifth field, giving "123456789012" for the example; too few
    // colons give "", and a missing sixth colon takes the rest of the text.
    for (int field = 0; field < 4; ++field) {
        at = arn.find(':', at);
        if (at == std::string::npos) return std::string();
        ++at;
    }
    return arn.substr(at, arn.find(':', at) - at);
}

// hostUserName counts as a role only when it is an ARN; a plain user name or an unknown array
// gives "", which JobPolicies treats as the array's own credentials.
std::string RoleOfArray(const Job& job, const std::string& arrayName) {
    auto it = job.arrays.find(arrayName);
    if (it == job.arrays.end()) return std::string();
    const std::string user = PropertyOf(it->second.properties, "hostUserName");
    return user.rfind("arn:", 0) == 0 ? user : std::string();
}

// The role of the first array found with that id, or "" when none has it.
std::string RoleOfArrayId(const Job& job, int id) {
    for (const auto& [name, array] : job.arrays) {
        if (array.id == id) return RoleOfArray(job, name);
    }
    return std::string();
}

void AddKey(PolicyScope& s, const std::string& key) {
    // A key ARN is kept whole, "alias/NAME" is kept as is, and an alias ARN is cut to its
    // "alias/NAME" part; empty text and any other form, such as a bare key id, add nothing.
    if (key.empty()) return;
    if (key.rfind("arn:", 0) == 0 && key.find(":key/") != std::string::npos) {
        AddOnce(s.keyArns, key);
    } else if (key.rfind("alias/", 0) == 0) {
        AddOnce(s.keyAliases, key);
    } else if (key.rfind("arn:", 0) == 0 && key.find(":alias/") != std::string::npos) {
        AddOnce(s.keyAliases, key.substr(key.find(":alias/") + 1));
    }
}

}  // namespace

// EC2 snapshots and images carry no account in their ARNs.
std::string ResourceArnOf(const std::string& partition, const std::string& service,
                          const std::string& type, const std::string& region,
                          const std::string& account, const std::string& id) {
    const std::string head = "arn:" + partition + ":" + service + ":" + region + ":";
    // For example an EC2 snapshot gives "arn:PART:ec2:REGION::snapshot/ID", while a volume keeps
    // the account between the last two colons.
    if (service == "ec2") {
        const bool accountless = type == "snapshot" || type == "image";
        return head + (accountless ? "" : account) + ":" + type + "/" + id;
    }
    if (service == "redshift" && type == "snapshot") {
        return head + account + ":snapshot:" + (id == "*" ? "*/*" : "*/" + id);
    }
    if (service == "kms") return head + account + ":" + type + "/" + id;
    return head + account + ":" + type + ":" + id;
}

// EC2 and Redshift read resource tags through their global keys; RDS names its keys per type.
std::string MarkerTagKeyOf(const std::string& service, const std::string& type) {
    if (service == "ec2") return std::string("ec2:ResourceTag/") + OwnershipTags::MARKER;
    // RDS puts the type into the key, e.g. type "snapshot" gives "rds:snapshot-tag/" followed by
    // the marker.
    if (service == "rds") return "rds:" + type + "-tag/" + OwnershipTags::MARKER;
    return std::string("aws:ResourceTag/") + OwnershipTags::MARKER;
}

Json PolicyFor(const PolicyScope& s, const std::vector<std::string>& operations) {
    // order keeps statements in first-met order for the output; the map alone would sort them by
    // Sid.
    std::vector<std::string> order;
    std::map<std::string, Gathered> statements;
    auto statement = [&](const std::string& sid) -> Gathered& {
        if (!statements.count(sid)) order.push_back(sid);
        return statements[sid];
    };
    // Every scope region crossed with every type, region by region, e.g. two regions and "volume
    // snapshot" give four ARNs.
    auto arns = [&](const std::string& service, const std::string& types) {
        std::vector<std::string> out;
        for (const auto& region : s.regions) {
            for (const auto& type : Words(types))
                out.push_back(ResourceArn(s, service, type, region));
        }
        return out;
    };
    // Names of the EC2 create actions met, the list TagOnlyInsideCreates later allows tagging
    // inside.
    std::vector<std::string> ec2Creates;
    std::vector<std::string> viaServices;

    // The snapshot services the job's resources are in: a share or copy never adds another.
    std::set<std::string> services;
    // DbInstance, DbCluster, DocumentDb and CopyTargetRds all mean RDS; Any, Encrypted and
    // CrossAccount add no service.
    for (ResourceKind k : s.kinds) {
        if (k == ResourceKind::Volume || k == ResourceKind::Instance ||
            k == ResourceKind::CopyTargetEbs) {
            services.insert("ec2");
        } else if (k == ResourceKind::Redshift) {
            services.insert("redshift");
        } else if (k != ResourceKind::Any && k != ResourceKind::Encrypted &&
                   k != ResourceKind::CrossAccount) {
            services.insert("rds");
        }
    }
    for (const ActionUse& u : ActionTable()) {
        if (!UseApplies(u, s.kinds, operations)) continue;
        const std::string service = ServiceOfAction(u.action);
        // Actions of a snapshot service the scope has no resource in are dropped; KMS and other
        // services' actions stay whenever their use applies.
        if ((service == "ec2" || service == "rds" || service == "redshift") &&
            !services.count(service)) {
            continue;
        }
        Gathered* g = nullptr;
        std::vector<std::string> resources;
        switch (u.use) {
            case Use::Read:
                // Every read of every service lands in one statement on "*".
                g = &statement("ReadJobResources");
                resources = {"*"};
                break;
            case Use::Create:
                g = &statement("CreateOnlyWithMarkerTag");
                // Every create requires the marker tag in its request; the condition is written
                // again, unchanged, for each create.
                g->condition = NotNull(std::string("aws:RequestTag/") + OwnershipTags::MARKER);
                resources = arns(service, u.resources);
                if (service == "ec2") AddOnce(ec2Creates, NameOfAction(u.action));
                break;
            case Use::Source:
                // One statement per resource type: an action never reaches a type through
                // another action's statement.
                for (const auto& type : Words(u.resources)) {
                    // The groups a restore names are settings, not data: one statement.
                    const bool group =
                        type == "subgrp" || type == "og" || type == "pg" || type == "cluster-pg";
                    // E.g. EC2 type "volume" gives "UseSourcesEc2Volume" and RDS type "cluster"
                    // gives "UseSourcesRdsCluster".
                    Gathered& source =
                        statement(group ? std::string("UseRdsGroupsInRestores")
                                        : "UseSources" + ServiceWord(service) + TypeWord(type));
                    AddOnce(source.actions, u.action);
                    for (const auto& arn : arns(service, type)) AddOnce(source.resources, arn);
                }
                // Skips the shared tail below, since actions and ARNs were added per type here.
                continue;
            case Use::TagOnCreate:
                if (service == "ec2") {
                    g = &statement("TagOnlyInsideCreates");
                } else {
                    // RDS and Redshift ask for their tagging action on a create with tags, but
                    // have no key naming the create: the tag must be the marker.
                    g = &statement("TagRdsAndRedshiftCreatesWithMarker");
                    g->condition = NotNull(std::string("aws:RequestTag/") + OwnershipTags::MARKER);
                }
                resources = arns(service, u.resources);
                break;
            case Use::Retag:
                // Only what already carries the marker: the tag cannot be put on anything else.
                g = &statement("RetagOnlyMarkedResources");
                // No type is passed, so the key is the service's tag key built from an empty type.
                g->condition = NotNull(MarkerTagKeyOf(service, ""));
                resources = arns(service, u.resources);
                break;
            case Use::Owned:
                for (const auto& type : Words(u.resources)) {
                    // RDS names its tag key per type, so each type needs its own statement and
                    // condition; EC2 and Redshift use one key per service, so one statement each
                    // holds all their types.
                    const std::string sid =
                        service == "rds"   ? "ChangeOnlyMarkedRds" + TypeWord(type)
                        : service == "ec2" ? std::string("ChangeOnlyMarkedEc2Resources")
                                           : std::string("ChangeOnlyMarkedRedshiftResources");
                    Gathered& owned = statement(sid);
                    owned.condition = NotNull(MarkerTagKeyOf(service, type));
                    AddOnce(owned.actions, u.action);
                    for (const auto& arn : arns(service, type)) AddOnce(owned.resources, arn);
                }
                continue;
            case Use::Replace:
                g = &statement("RevertReplacesSourceVolume");
                resources = arns(service, u.resources);
                break;
            case Use::KeyRead:
                g = &statement("ReadCopyKeys");
                g->condition = AliasCondition(s);
                resources = KeyResources(s);
                break;
            case Use::KeyGrant: {
                g = &statement("GrantKeysOnlyToCopyTargetRoles");
                // With no role known, any role of any account in the partition may be grantee;
                // with roles known, exactly those.
                Json grantees =
                    s.granteeRoles.empty()
                        ? Json{{"StringLike", Json{{"kms:GranteePrincipal",
                                                    "arn:" + s.partition + ":iam::*:role/*"}}}}
                        : Json{{"StringEquals", Json{{"kms:GranteePrincipal", s.granteeRoles}}}};
                g->condition = grantees;
                resources = KeyResources(s);
                break;
            }
            case Use::KeyRetire:
                // Retiring takes no grantee or alias condition: the request names a grant id.
                g = &statement("RetireCopyKeyGrants");
                resources = KeyResources(s);
                break;
            case Use::ViaService:
                // Its kms:ViaService condition is set after the walk, once every region is
                // counted.
                g = &statement("UseKeysOnlyThroughEc2AndRds");
                resources = KeyResources(s);
                break;
            case Use::ServiceGrant:
                g = &statement("GrantKeysOnlyToAwsServices");
                // Allows only grants the AWS service makes for its own resource.
                g->condition = Json{{"Bool", Json{{"kms:GrantIsForAWSResource", "true"}}}};
                resources = KeyResources(s);
                break;
        }
        // Shared tail for every case that picked a statement through g.
        AddOnce(g->actions, u.action);
        for (const auto& r : resources) AddOnce(g->resources, r);
    }
    if (statements.count("TagOnlyInsideCreates")) {
        // Tagging is allowed only inside the EC2 creates met in the walk, so this is set once the
        // walk has seen them all.
        statements["TagOnlyInsideCreates"].condition =
            Json{{"StringEquals", Json{{"ec2:CreateAction", ec2Creates}}}};
    }
    if (statements.count("UseKeysOnlyThroughEc2AndRds")) {
        bool anyRegion = false;
        for (const auto& region : s.regions) {
            anyRegion = anyRegion || region == kAnyRegion;
            // Each region adds "ec2.REGION" and "rds.REGION", each followed by the region's domain
            // from AmazonRegions::DomainOf.
            for (const char* service : {"ec2", "rds"}) {
                viaServices.push_back(std::string(service) + "." + region +
                                      AmazonRegions::DomainOf(region));
            }
        }
        Json condition{
            {anyRegion ? "StringLike" : "StringEquals", Json{{"kms:ViaService", viaServices}}}};
        Json aliases = AliasCondition(s);
        if (!aliases.is_null()) condition.update(aliases);
        statements["UseKeysOnlyThroughEc2AndRds"].condition = condition;
    }

    Json list = Json::array();
    for (const auto& sid : order) {
        const Gathered& g = statements[sid];
        Json st{{"Sid", sid}, {"Effect", "Allow"}, {"Action", g.actions}};
        // A single resource is written as a string, several as an array.
        st["Resource"] = g.resources.size() == 1 ? Json(g.resources[0]) : Json(g.resources);
        if (!g.condition.is_null()) st["Condition"] = g.condition;
        list.push_back(std::move(st));
    }
    return Json{{"Version", kVersion}, {"Statement", list}};
}

std::vector<PolicyDocument> JobPolicies(const Job& job,
                                        const std::vector<std::string>& operations) {
    // Every name is checked before any work, so one unknown operation throws a JobError that lists
    // the known ones.
    for (const auto& op : operations) {
        const auto& known = PolicyOperations();
        if (std::find(known.begin(), known.end(), op) == known.end()) {
            std::string list;
            for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
            throw JobError("unknown operation \"" + op +
                           "\" in --operations; expected some of: " + list);
        }
    }
    PolicyScope own;
    // Any is always present, so identity calls are in every own-account document.
    own.kinds.insert(ResourceKind::Any);
    std::string arrayName;
    // Other accounts, by destination client.
    std::map<int, PolicyScope> targets;
    std::map<int, std::string> targetRoles;
    bool copies = false;
    for (const JobDevice& d : job.devices) {
        // The first device that names an array picks the array whose role principal the own
        // document names.
        if (arrayName.empty() && d.array) arrayName = *d.array;
        std::string region, name;
        AmazonCommonUtils::SplitSourceDeviceName(d.sourceDevice.value_or(""), region, name);
        // A volume named by its local path is in the proxy instance's region, which only the
        // instance knows: every region then.
        const bool regionKnown = GetAmazonRegionId(region) != 0;
        // An unknown region becomes "*", and the partition is then left as it was.
        if (!regionKnown) region = kAnyRegion;
        own.regions.insert(region);
        // Each device with a known region overwrites the partition, so the last such device sets
        // it.
        if (regionKnown) own.partition = AmazonRegions::PartitionOf(region);
        const bool rds = IsKind(d, ZRSO::SNAP_FLAG_RDS);
        if (IsKind(d, ZRSO::SNAP_FLAG_REDSHIFT)) {
            own.kinds.insert(ResourceKind::Redshift);
        } else if (IsKind(d, ZRSO::SNAP_FLAG_DOCUMENTDB)) {
            own.kinds.insert(ResourceKind::DocumentDb);
        } else if (rds) {
            // Whether the name is an instance or an Aurora cluster is only known in AWS.
            own.kinds.insert(ResourceKind::DbInstance);
            own.kinds.insert(ResourceKind::DbCluster);
        } else if (IntOf(d, ZRSO::GET_VALUE_APP_TYPE) == ZRSO::APP_TYPE_VIRTUAL_SERVER) {
            own.kinds.insert(ResourceKind::Instance);
        } else {
            own.kinds.insert(ResourceKind::Volume);
        }
        auto transient = d.texts.find(ZRSO::GET_VALUE_TRANSIENT_METADATA);
        if (transient != d.texts.end()) {
            AmazonSnapTransMetaInfo t;
            AmazonCommonUtils::ParseTransientSnapMetaData(transient->second, t);
            AddKey(own, t.encryptKey);
            AddKey(own, t.targetEncryptionKey);
            // An encrypt flag above 0 or either key marks the job Encrypted.
            if (t.encrypt > 0 || !t.encryptKey.empty() || !t.targetEncryptionKey.empty()) {
                own.kinds.insert(ResourceKind::Encrypted);
            }
        }
        const int copyId = IntOf(d, ZRSO::GET_VALUE_COPY_ID);
        const int subclientId = IntOf(d, ZRSO::GET_VALUE_SUBCLIENT_ID);
        std::string copyRegion = region;
        // Copy-map entries of this copy id add their target regions; with an unknown source region
        // any entry of the id matches, and copyRegion ends as the last match.
        if (copyId > 0) {
            copies = true;
            for (const auto& m : job.host.copyRegionMap) {
                const CopyAppRegion_t& r = m.region;
                if (m.copyId == copyId && (!regionKnown || r.sourceRegionName == region) &&
                    !r.targetRegionName.empty()) {
                    copyRegion = r.targetRegionName;
                    own.regions.insert(copyRegion);
                }
            }
        }
        for (const auto& sub : job.host.subclients) {
            // Only the subclient matching the device's positive id, and only with cross-account
            // copy enabled.
            if (sub.id != subclientId || subclientId <= 0) continue;
            if (!sub.enableCrossAccount && !sub.enableCrossAccountFullCopy) continue;
            copies = true;
            own.kinds.insert(ResourceKind::CrossAccount);
            // Devices sharing a destination client merge into one target scope.
            PolicyScope& target = targets[sub.destClientId];
            target.partition = own.partition;
            // The copy is made in the target region from the shared source snapshot.
            target.regions.insert(copyRegion);
            if (regionKnown) target.regions.insert(region);
            target.kinds.insert(rds ? ResourceKind::CopyTargetRds : ResourceKind::CopyTargetEbs);
            for (const auto& client : job.host.clients) {
                if (client.id != sub.destClientId) continue;
                for (const auto& instance : client.instances) {
                    const std::string role = RoleOfArrayId(job, instance.arrayId);
                    // The first role found for a destination client wins; its account is read from
                    // the ARN, or "*" when the ARN has none.
                    if (role.empty() || targetRoles.count(sub.destClientId)) continue;
                    targetRoles[sub.destClientId] = role;
                    target.account = AccountOfArn(role).empty() ? "*" : AccountOfArn(role);
                    AddOnce(own.granteeRoles, role);
                }
            }
        }
    }
    // Encrypted copies look their key up in the target region.
    if (copies) own.kinds.insert(ResourceKind::Encrypted);
    for (auto& [id, target] : targets) {
        // Targets need the key calls too once the own scope is Encrypted.
        if (own.kinds.count(ResourceKind::Encrypted)) target.kinds.insert(ResourceKind::Encrypted);
    }

    std::vector<PolicyDocument> out;
    const std::string role = RoleOfArray(job, arrayName);
    // Without a role the own account is left as the scope holds it.
    if (!role.empty()) own.account = AccountOfArn(role).empty() ? "*" : AccountOfArn(role);
    const std::string who = role.empty() ? "the credentials of array " + arrayName +
                                               " (its IAM user, or the proxy instance's role "
                                               "when the array has no keys)"
                                         : "the role " + role + " (array " + arrayName + ")";
    out.push_back({who, own.account, PolicyFor(own, operations)});

    std::vector<std::string> assumed;
    // The job's own role comes first, then target roles in ascending destination client id, the
    // std::map order.
    if (!role.empty()) assumed.push_back(role);
    for (auto& [id, target] : targets) {
        const auto found = targetRoles.find(id);
        const std::string targetWho = found == targetRoles.end()
                                          ? "the credentials of destination client " +
                                                std::to_string(id) + " (cross-account copy target)"
                                          : "the role " + found->second + " (destination client " +
                                                std::to_string(id) + ", cross-account copy target)";
        if (found != targetRoles.end()) assumed.push_back(found->second);
        out.push_back({targetWho, target.account, PolicyFor(target, operations)});
    }
    // The proxy's assume-role document exists only when some role was found, and carries account
    // "*".
    if (!assumed.empty()) {
        Json st{{"Sid", "AssumeTheJobsRoles"},
                {"Effect", "Allow"},
                {"Action", Json::array({"sts:AssumeRole"})},
                {"Resource", assumed.size() == 1 ? Json(assumed[0]) : Json(assumed)}};
        out.push_back({"the proxy instance's role (it assumes the job's roles)", "*",
                       Json{{"Version", kVersion}, {"Statement", Json::array({st})}}});
    }
    return out;
}

}  // namespace zrsohost
