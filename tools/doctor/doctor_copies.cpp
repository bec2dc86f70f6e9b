// The copy check: where the job's remote copies go (the storage copy's region map, the
// protected entity's cross-account target), and for each target the credentials, the
// permissions and, for encrypted sources, the key the copy needs there. Reach of the target
// regions is part of the reach check.

#include <strings.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "api/kms_key_names.h"
#include "common/regions.h"
#include "copies/cross_account_target.h"
#include "host/copy_region_map.h"
#include "host/cross_account_entities.h"
#include "host/snap_constants.h"
#include "host/zr_exception.h"
#include "tools/doctor/doctor_context.h"
#include "tools/doctor/doctor_permissions.h"
#include "tools/policy/action_table.h"
#include "tools/policy/policy_document.h"

namespace zrsohost {
namespace {

// This is the snapshot attribute that the sharing dry run adds the target account to.
constexpr const char* kCopyAttribute = "createVolumePermission";
// Pages of ListAliases read at most (100 aliases each); a listing longer is not followed.
constexpr int kMaxAliasPages = 50;

// Only these kinds get copy targets; a DocumentDB or Redshift device with a copy id gets a warning
// row instead.
bool CopiesApply(DeviceKind kind) {
    return kind == DeviceKind::Ebs || kind == DeviceKind::Rds;
}

// The region the storage copy's map names for `source`, as the remote-copy export reads it.
std::string MappedRegion(DoctorContext& c, const DoctorDevice& d) {
    GetCopyAppRegionMapArgs_t args;
    args.copyId = d.copyId;
    args.subclientId = d.subclientId;
    args.sourceRegionId = GetAmazonRegionId(d.region);
    GetCopyAppRegionMapRet_t mappings;
    const std::string label = "copy " + std::to_string(d.copyId);
    if (ArMgrClientAPI::getCopyAppRegionMap(args, mappings) != 0) {
        c.Add(Family::COPY, d.source, CheckResult::Warn,
              label + " has no region map: its copies stay in " + d.region,
              "add a copyRegionMap entry for copy " + std::to_string(d.copyId) +
                  " if the copies should go to another region");
        return d.region;
    }
    std::string target;
    for (const CopyAppRegion_t& m : mappings) {
        // This is a substring match, and a later matching entry replaces an earlier one. For
        // example, device region us-east-1 with the entry us-east-1 to us-west-2 gives us-west-2.
        if (m.sourceRegionName.find(d.region) != std::string::npos) target = m.targetRegionName;
    }
    if (target.empty()) {
        c.Add(
            Family::COPY, d.source, CheckResult::Warn,
            label + " maps no target for " + d.region + ": its copies stay there",
            "add a copyRegionMap entry from " + d.region + " for copy " + std::to_string(d.copyId));
        return d.region;
    }
    c.Add(Family::COPY, d.source, CheckResult::Pass,
          label + " copies from " + d.region + " to " + target);
    return target;
}

// The key a copy is encrypted with in the target, found by alias as the plug-in looks first.
void CheckTargetKey(DoctorContext& c, const CopyTarget& t, const DoctorDevice& d,
                    const Identity& who) {
    // Copies exist only for EBS and RDS devices, so the service is ec2 or rds.
    const std::string service = d.kind == DeviceKind::Ebs ? "ec2" : "rds";
    const std::string serviceKey = KmsKeyNames::SERVICE_PREFIX + service;
    const std::string target = "copy key in " + t.label;
    // Every page of the account's aliases: the one looked for may be on any.
    std::string found, marker;
    // Each marker already followed is remembered, so a repeated marker stops the paging instead of
    // looping.
    std::set<std::string> markers;
    for (int page = 0; page < kMaxAliasPages; ++page) {
        QueryParams params = {{"Action", "ListAliases"}};
        if (!marker.empty()) params["Marker"] = marker;
        AwsAnswer a = c.aws.Call("kms", t.region, params, who.credentials);
        if (!a.Ok()) {
            // Fail is given only when AWS answered with a code containing "Denied". Any other
            // failure, such as no answer, only warns.
            const bool denied = a.delivered && a.code.find("Denied") != std::string::npos;
            c.Add(Family::KMS_KEY, target, denied ? CheckResult::Fail : CheckResult::Warn,
                  "ListAliases: " + a.Problem(),
                  denied ? "allow kms:ListAliases for " + who.principalArn
                         : "check the KMS keys of " + t.label + " by hand");
            return;
        }
        for (const auto& r : XmlRecords(a.body, "//Aliases/member", {"AliasName", "TargetKeyId"})) {
            const std::string& name = r.at("AliasName");
            // rfind returning npos plus one gives 0, so an alias without a slash is compared
            // whole.
            const std::string last = name.substr(name.rfind('/') + 1);
            // The service alias wins whenever it is seen, even after the master alias. The master
            // alias is taken only while nothing has been found yet.
            if (strcasecmp(last.c_str(), serviceKey.c_str()) == 0 ||
                (found.empty() && strcasecmp(last.c_str(), KmsKeyNames::MASTER) == 0)) {
                found = name + " (key " + r.at("TargetKeyId") + ")";
            }
        }
        marker = XmlValue(a.body, "//NextMarker");
        // Paging goes on only while Truncated is "true" in any case and a new, non-empty marker
        // came back.
        if (strcasecmp(XmlValue(a.body, "//Truncated").c_str(), "true") != 0 || marker.empty() ||
            !markers.insert(marker).second) {
            break;
        }
    }
    if (found.empty()) {
        c.Add(Family::KMS_KEY, target, CheckResult::Warn,
              "no alias " + serviceKey + " or " + KmsKeyNames::MASTER + " in " + t.region +
                  " (the plug-in also looks for key tags of those names, which the doctor "
                  "does not)",
              "create a KMS key in " + t.region + " with the alias " + serviceKey + " or " +
                  KmsKeyNames::MASTER);
        return;
    }
    c.Add(Family::KMS_KEY, target, CheckResult::Pass, "encrypted copies will use " + found);
}

// The key lookups of a copy in its target region, as the action table names them.
std::vector<std::string> KeyLookups() {
    // Collects the distinct read and key-read actions for encrypted resources in remote-create, in
    // table order.
    std::vector<std::string> out;
    for (const ActionUse& u : ActionTable()) {
        if (u.kind != ResourceKind::Encrypted || std::string(u.operation) != "remote-create" ||
            (u.use != Use::Read && u.use != Use::KeyRead)) {
            continue;
        }
        if (std::find(out.begin(), out.end(), u.action) == out.end()) out.push_back(u.action);
    }
    return out;
}

}  // namespace

// Fills c.copies with one entry per copy destination; CheckCopies reads those entries later.
// Same-account targets come from the copy's region map. Cross-account targets come from the
// subclient's settings. Findings along the way become copy rows.
void FindCopyTargets(DoctorContext& c) {
    for (const DoctorDevice& d : c.devices) {
        // A device with neither a copy id nor a subclient id takes no part in copies.
        if (d.copyId <= 0 && d.subclientId <= 0) continue;
        if (!CopiesApply(d.kind)) {
            // Only a copy id draws the warning; a subclient id alone on these kinds is passed over
            // silently.
            if (d.copyId > 0) {
                c.Add(Family::COPY, d.source, CheckResult::Warn,
                      std::string("remote copies cover EBS and RDS snapshots, not ") +
                          KindName(d.kind),
                      "");
            }
            continue;
        }
        // Without a source region there is nothing to map from, so the device is skipped.
        if (d.region.empty()) continue;
        // A device with only a subclient copies within its own region.
        const std::string region = d.copyId > 0 ? MappedRegion(c, d) : d.region;
        if (d.copyId > 0) {
            // For a same-account target, the label is just the region.
            c.copies.push_back(CopyTarget{d.index, region, false, "", AmazonArrayInfo(), region});
        }
        if (d.subclientId <= 0 || !c.arrayRead) continue;
        Subclient entity(d.subclientId);
        if (!entity.getEnableCrossAccount() && !entity.getEnableCrossAccountFullCopy()) continue;
        ObjectRequestInfo r;
        r.arrayInfo = c.array;
        // The lookup is made with source and target region both set to the device's region; the
        // mapped region is kept separately in region.
        r.sourceRegion = r.targetRegion = d.region;
        r.device = c.records[d.index].get();
        const int64_t flags = d.kind == DeviceKind::Rds ? ZRSO::SNAP_FLAG_RDS : ZRSO::SNAP_FLAG_EBS;
        try {
            // A non-zero result means no cross-account target and adds no row. A thrown error
            // means the target exists but cannot be used, which fails.
            if (AmazonCommonUtils::GetTargetCopyAccountId(r, d.subclientId, flags, r.device) != 0) {
                continue;
            }
        } catch (const ZrException& e) {
            c.Add(Family::COPY, d.source, CheckResult::Fail,
                  "the cross-account target of subclient " + std::to_string(d.subclientId) +
                      " cannot be used: " + e.getMessage(),
                  "complete the destination client's credentials in the host's cross-account "
                  "settings");
            continue;
        }
        // The target account's array is kept so that CheckCopies can resolve its own identity.
        CopyTarget t{d.index,
                     region,
                     true,
                     r.copyOptions.targetAccountId,
                     r.targetArrayInfo,
                     "account " + r.copyOptions.targetAccountId + " in " + region};
        c.Add(Family::COPY, d.source, CheckResult::Pass,
              std::string(r.copyOptions.fullCopy ? "copied into " : "shared with ") + t.label +
                  " (subclient " + std::to_string(d.subclientId) + ", " +
                  (t.account.roleARN.empty() ? "keys" : "role " + t.account.roleARN) + ")");
        c.copies.push_back(std::move(t));
    }
}

void CheckCopies(DoctorContext& c) {
    // Nothing here can run without the job's identity.
    if (!c.identity.ok) return;  // the permissions row says why nothing was checked
    // One permissions row per service, region and account, whatever the number of devices
    // copied there; each call is checked once per row.
    struct Row {
        // who is the identity whose permissions the row reports. asked holds the actions already
        // put to it, so none is checked twice.
        const Identity* who;
        std::vector<CallVerdict> verdicts;
        std::set<std::string> asked;
    };
    std::vector<std::string> order;
    std::map<std::string, Row> rows;
    std::map<std::string, std::unique_ptr<Identity>> accounts;  // by target label
    std::set<std::string> keysChecked;
    // A key's first use fixes its place in order, so the rows print in the order targets were met.
    auto rowFor = [&](const std::string& key, const Identity* who) -> Row& {
        auto it = rows.find(key);
        if (it == rows.end()) {
            order.push_back(key);
            it = rows.emplace(key, Row{who, {}, {}}).first;
        }
        return it->second;
    };
    auto add = [](Row& row, const std::vector<CallVerdict>& found) {
        row.verdicts.insert(row.verdicts.end(), found.begin(), found.end());
    };
    // Returns only the actions this row has not asked yet, and marks them asked. It returns an
    // empty list once all of them have been asked.
    auto fresh = [](Row& row, std::vector<std::string> actions) {
        std::vector<std::string> out;
        for (auto& a : actions) {
            if (row.asked.insert(a).second) out.push_back(a);
        }
        return out;
    };

    for (const CopyTarget& t : c.copies) {
        const DoctorDevice& d = c.devices[t.device];
        const std::string service = ServiceOf(d.kind);
        // The copy is skipped when the target has no endpoint, or when the target or source region
        // gave no answer.
        if (c.aws.Endpoint(service, t.region).empty() || c.unreachable.count({service, t.region}) ||
            c.unreachable.count({service, d.region})) {
            continue;  // the reach rows say why
        }
        const Identity* who = &c.identity;
        if (t.otherAccount) {
            // Identities are resolved once per target label, so each other account gets exactly
            // one credentials row. When that resolution fails, every copy to that account is
            // skipped. The heap allocation keeps the address stored in Row::who fixed.
            auto& account = accounts[t.label];
            if (!account) {
                std::string fix;
                account = std::make_unique<Identity>(ResolveIdentity(c, t.account, t.region, fix));
                const std::string target = "copy " + t.label;
                if (!account->ok) {
                    c.Add(Family::CREDENTIALS, target, CheckResult::Fail,
                          account->source + ": " + account->problem, fix);
                } else {
                    c.Add(
                        Family::CREDENTIALS, target, CheckResult::Pass,
                        account->origin + ": " + account->arn + " in account " + account->account);
                }
            }
            if (!account->ok) continue;
            who = account.get();
        }

        // The placeholder lets the dry run go ahead when no existing snapshot of the device was
        // found.
        const std::string snapshot = d.snapshotId.empty() ? PLACEHOLDER_SNAPSHOT : d.snapshotId;
        // The key names service, region and target, for example "ec2 us-west-2 (copy into account
        // 222233334444 in us-west-2)". Devices copied to the same place therefore share one row.
        Row& into = rowFor(service + " " + t.region + " (copy into " + t.label + ")", who);
        if (d.kind == DeviceKind::Ebs) {
            // The dry run is made only the first time this row asks for CopySnapshot. It is sent
            // to the target region, with the source region named in the call.
            if (!fresh(into, {"ec2:CopySnapshot"}).empty()) {
                // Tagged as the plug-in's copies are: a policy may allow copies only so.
                add(into, {DryRun(c, t.region,
                                  {{"Action", "CopySnapshot"},
                                   {"SourceRegion", d.region},
                                   {"SourceSnapshotId", snapshot},
                                   {"TagSpecification.1.ResourceType", "snapshot"},
                                   {"TagSpecification.1.Tag.1.Key", OwnershipTags::MARKER},
                                   {"TagSpecification.1.Tag.1.Value", ""}},
                                  who->credentials)});
            }
        } else {
            add(into, Simulate(c, *who,
                               fresh(into, {d.cluster ? "rds:CopyDBClusterSnapshot"
                                                      : "rds:CopyDBSnapshot"})));
        }
        // Key lookups in the target are simulated for the identity that makes the copy.
        if (d.encrypted) add(into, Simulate(c, *who, fresh(into, KeyLookups())));
        if (t.otherAccount) {
            // Sharing happens in the source region under the job's own identity, so it gets a
            // separate row.
            Row& share =
                rowFor(service + " " + d.region + " (share with " + t.label + ")", &c.identity);
            if (d.kind == DeviceKind::Ebs) {
                if (!fresh(share, {"ec2:ModifySnapshotAttribute"}).empty()) {
                    add(share, {DryRun(c, d.region,
                                       {{"Action", "ModifySnapshotAttribute"},
                                        {"Attribute", kCopyAttribute},
                                        {"CreateVolumePermission.Add.1.UserId", t.accountId},
                                        {"SnapshotId", snapshot}},
                                       c.identity.credentials)});
                }
            } else {
                add(share, Simulate(c, c.identity,
                                    fresh(share, {d.cluster ? "rds:ModifyDBClusterSnapshotAttribute"
                                                            : "rds:ModifyDBSnapshotAttribute"})));
            }
            // The source's key granted to the target account's role for the copy.
            if (d.encrypted) {
                add(share, Simulate(c, c.identity, fresh(share, {"kms:ListGrants"})));
                std::vector<ContextEntry> grantee;
                if (!t.account.roleARN.empty()) {
                    grantee.push_back({"kms:GranteePrincipal", "string", t.account.roleARN});
                }
                add(share, Simulate(c, c.identity, fresh(share, {"kms:CreateGrant"}), std::string(),
                                    grantee));
                // The grant is retired once the copy is over.
                add(share, Simulate(c, c.identity, fresh(share, {"kms:RetireGrant"})));
            }
        }
        // The target's key is looked up once per service and target.
        if (d.encrypted && keysChecked.insert(service + " " + t.label).second) {
            CheckTargetKey(c, t, d, *who);
        }
    }
    // rows[key] finds an entry that rowFor already created for every key in order.
    for (const std::string& key : order) {
        AddPermissionRow(c, key, *rows[key].who, rows[key].verdicts);
    }
}

}  // namespace zrsohost
