/*
 * Decides which marker-tagged AWS resources are orphans and in what order they may be deleted.
 * AddHeldValues fills a Holdings from each device record with identifiers and device letters;
 * OwnerOf reads the owning job from the ownership tag or from the plug-in's descriptions and
 * names. Classify combines both with an age and job filter into a Finding with a reason.
 * PlanDeletion turns findings into ordered steps, and the remaining functions parse durations and
 * AWS timestamps and name types and actions for output.
 */
#include "tools/orphans/orphans_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "common/ownership_tags.h"
#include "common/snap_metadata.h"
#include "common/utc_time.h"

namespace zrsohost {
namespace {

// What the plug-in writes into descriptions and names, the job id inside.
constexpr const char* kJobText = "_for_job_";
constexpr const char* kSourceVolumeText = "_Source_volume_";
constexpr const char* kMountNamePrefix = "_RQ_BACKUP_";
// Prefixes put before a description or name that is otherwise the snapshot's.
const char* const kCopiedPrefixes[] = {"CopyOf_", "AMI_FOR_"};
// Only a mount's volumes carry it in their description (the time they were made).
constexpr const char* kMountVolumeText = "_at_";
constexpr const char* kSourceAttachmentKey = "sourceSDDevice";
// A default UUID splits on '_' into at least four parts, the third of which (index 2) is the job
// id.
constexpr size_t kDefaultUUIDMinParts = 4;
constexpr size_t kDefaultUUIDJobPart = 2;

// True only for a non-empty all-digit string.
bool Digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The run of digits starting at `at`, possibly empty; e.g. "812_x" read from 0 gives "812".
std::string LeadingDigits(const std::string& text, size_t at) {
    size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    return text.substr(at, end - at);
}

std::string WithoutCopiedPrefixes(std::string text) {
    // Strips the prefixes repeatedly, in any order, until none is left: "CopyOf_AMI_FOR_CopyOf_x"
    // gives "x".
    for (bool again = true; again;) {
        again = false;
        for (const char* prefix : kCopiedPrefixes) {
            const std::string p = prefix;
            if (text.compare(0, p.size(), p) == 0) {
                text.erase(0, p.size());
                again = true;
            }
        }
    }
    return text;
}

// The job id a description or name of the plug-in carries; empty when it carries none.
std::string JobInText(const std::string& original, bool wholeIsUUID) {
    const std::string text = WithoutCopiedPrefixes(original);
    // First pattern: digits right after "_for_job_", e.g. "..._for_job_812_vol" gives "812"; the
    // marker without digits after it falls through to the next pattern.
    size_t at = text.find(kJobText);
    if (at != std::string::npos) {
        std::string job = LeadingDigits(text, at + std::string(kJobText).size());
        if (!job.empty()) return job;
    }
    // "Snapshot_created_by_Quorvanta_for._Source_volume_<volume>_<default UUID>"
    at = text.find(kSourceVolumeText);
    if (at != std::string::npos) {
        const size_t volume = at + std::string(kSourceVolumeText).size();
        // The volume id ends at the next '_'; the rest must be a default UUID.
        const size_t uuid = text.find('_', volume);
        if (uuid != std::string::npos) {
            std::string job = JobOfDefaultUUID(text.substr(uuid + 1));
            if (!job.empty()) return job;
        }
    }
    // A mount's volume name: "_RQ_BACKUP_<snap job>_<snapshot>".
    if (text.compare(0, std::string(kMountNamePrefix).size(), kMountNamePrefix) == 0) {
        std::string job = LeadingDigits(text, std::string(kMountNamePrefix).size());
        if (!job.empty()) return job;
    }
    // Names may be a bare default UUID; descriptions may not.
    return wholeIsUUID ? JobOfDefaultUUID(text) : std::string();
}

std::string Tag(const Resource& r, const std::string& key) {
    auto it = r.tags.find(key);
    return it == r.tags.end() ? std::string() : it->second;
}

// "/dev/xvdg", "/dev/sdg", "xvdg" -> "g": the names EC2 and the kernel give one attachment.
std::string AttachmentLetters(std::string device) {
    const std::string dev = "/dev/";
    if (device.compare(0, dev.size(), dev) == 0) device.erase(0, dev.size());
    for (const char* prefix : {"xvd", "sd"}) {
        const std::string p = prefix;
        if (device.compare(0, p.size(), p) == 0) return device.substr(p.size());
    }
    // Names with neither prefix, e.g. "nvme1n1", are compared as they are.
    return device;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Adds the value, its lower-case form and the parts after its last ':' and after its last '/';
// e.g. "arn:x:snapshot:Snap-A" adds that text, "arn:x:snapshot:snap-a" and "Snap-A". An empty
// value adds nothing.
void AddValue(std::set<std::string>& held, const std::string& value) {
    if (value.empty()) return;
    held.insert(value);
    // RDS, Redshift and DocumentDB keep the identifiers they are given in lower case.
    held.insert(Lower(value));
    // ARNs and region-qualified names hold their last part too ("arn:…:snapshot:x", "/r/x").
    for (char separator : {':', '/'}) {
        const size_t last = value.rfind(separator);
        if (last != std::string::npos && last + 1 < value.size()) {
            held.insert(value.substr(last + 1));
        }
    }
}

}  // namespace

std::string TypeName(const Resource& r) {
    // DocumentDB resources are told by their engine or by the service they were listed through.
    const bool docdb = r.engine == "docdb" || r.service == "docdb";
    switch (r.kind) {
        case ResourceKind::EbsSnapshot:
            return "ebs snapshot";
        case ResourceKind::EbsVolume:
            return "ebs volume";
        case ResourceKind::Image:
            return "ami";
        case ResourceKind::DbSnapshot:
            return "rds snapshot";
        case ResourceKind::DbClusterSnapshot:
            return docdb ? "docdb cluster snapshot" : "rds cluster snapshot";
        case ResourceKind::DbInstance:
            return docdb ? "docdb instance" : "rds instance";
        case ResourceKind::DbCluster:
            return docdb ? "docdb cluster" : "rds cluster";
        case ResourceKind::RedshiftSnapshot:
            return "redshift snapshot";
        case ResourceKind::RedshiftCluster:
            return "redshift cluster";
    }
    return "resource";
}

void AddHeldValues(Holdings& h, const std::string& sourceDevice, const std::string& snapUUID,
                   const std::string& snapDevice, const std::vector<std::string>& metadataTexts) {
    // Only a /dev/ path of the source is kept, as its attachment letters, for Classify to
    // recognise a revert's volume.
    if (sourceDevice.compare(0, 5, "/dev/") == 0) {
        h.sourceDevices.insert(AttachmentLetters(sourceDevice));
    }
    AddValue(h.held, snapUUID);
    AddValue(h.held, snapDevice);
    // A local snap device also names an attachment Classify spares on this machine's instance.
    if (snapDevice.compare(0, 5, "/dev/") == 0)
        h.localDevices.insert(AttachmentLetters(snapDevice));
    for (const std::string& text : metadataTexts) {
        // "key:value;key:value;" pieces, several of them joined by "<<>>" in a cleanup list.
        std::string items = text;
        // Cleanup lists are flattened into one ';' list before splitting.
        for (size_t at = items.find(AmazonCommonUtils::CLEANUP_SEPARATOR); at != std::string::npos;
             at = items.find(AmazonCommonUtils::CLEANUP_SEPARATOR)) {
            items.replace(at, std::string(AmazonCommonUtils::CLEANUP_SEPARATOR).size(), ";");
        }
        size_t start = 0;
        // The split also yields the empty piece after a final ';', which AddValue ignores. E.g.
        // "a:snap-1;sourceSDDevice:/dev/sdf;" holds "snap-1", "/dev/sdf" and "sdf", and adds "f"
        // to the source devices.
        while (start <= items.size()) {
            size_t end = items.find(';', start);
            if (end == std::string::npos) end = items.size();
            const std::string item = items.substr(start, end - start);
            const size_t colon = item.find(':');
            // A piece without a colon is held whole; otherwise only what follows its first colon.
            AddValue(h.held, colon == std::string::npos ? item : item.substr(colon + 1));
            if (colon != std::string::npos && item.compare(0, colon, kSourceAttachmentKey) == 0 &&
                colon + 1 < item.size()) {
                h.sourceDevices.insert(AttachmentLetters(item.substr(colon + 1)));
            }
            start = end + 1;
        }
    }
}

// E.g. "a_b_42_c" gives "42"; "a_b_c" (three parts), a non-digit third part or an empty string
// gives empty.
std::string JobOfDefaultUUID(const std::string& uuid) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= uuid.size()) {
        size_t end = uuid.find('_', start);
        if (end == std::string::npos) end = uuid.size();
        parts.push_back(uuid.substr(start, end - start));
        start = end + 1;
    }
    if (parts.size() < kDefaultUUIDMinParts || !Digits(parts[kDefaultUUIDJobPart])) return "";
    return parts[kDefaultUUIDJobPart];
}

Owner OwnerOf(const Resource& r) {
    // The ownership tag wins over any text.
    const std::string tagged = Tag(r, OwnershipTags::JOB);
    if (!tagged.empty()) return {tagged, "ownership tag"};
    struct Text {
        std::string value;
        bool wholeIsUUID;
        const char* how;
    };
    // A snapshot's own description field before its tags: CreateSnapshots copies the source
    // volume's tags, and a volume a revert made carries its mount job's Description.
    const Text texts[] = {{r.description, false, "description"},
                          {Tag(r, "Description"), false, "description"},
                          {Tag(r, "Name"), true, "Name tag"},
                          {r.name, true, "name"}};
    // The first source that yields a job decides, and `how` names it for the report; with none the
    // owner is empty.
    for (const Text& t : texts) {
        std::string job = JobInText(t.value, t.wholeIsUUID);
        if (!job.empty()) return {job, t.how};
    }
    return {};
}

std::optional<Finding> Classify(const Resource& r, const Holdings& holdings,
                                const OrphanFilter& filter) {
    // Resources without the marker tag are never findings.
    if (!r.tags.count(OwnershipTags::MARKER)) return std::nullopt;
    // AWS removes automated snapshots itself, and refuses to delete them on request.
    if (r.snapshotType == "automated") return std::nullopt;
    // Age filter: an unknown creation time (negative) passes only with --older-than 0; otherwise
    // the resource must be at least olderThan seconds old, so one created 3000 seconds ago is
    // skipped with 3600.
    if (r.created < 0 ? filter.olderThan > 0 : filter.now - r.created < filter.olderThan) {
        return std::nullopt;
    }
    const Owner owner = OwnerOf(r);
    // Unless --all, the owner must be one of the jobs the files' records name.
    if (!filter.all && (owner.job.empty() || !holdings.jobs.count(owner.job))) {
        return std::nullopt;
    }
    // The id is also tried in lower case, matching the lower-case forms AddValue stores.
    if (holdings.held.count(r.id) || holdings.held.count(Lower(r.id))) return std::nullopt;

    std::string state;
    if (r.kind == ResourceKind::EbsVolume) {
        // A volume attached to this machine's own instance at a device a record names is in use by
        // the job.
        for (const VolumeAttachment& a : r.attachments) {
            if (!holdings.localInstance.empty() && a.instanceId == holdings.localInstance &&
                holdings.localDevices.count(AttachmentLetters(a.device))) {
                return std::nullopt;
            }
        }
        if (!r.attachments.empty()) {
            // A volume in use is an orphan only when a mount or a restore test made it; a
            // revert's volume is the source's disk once attached. Volumes made before the
            // operation tag tell by their description (a mount's names the time) or by where
            // they are attached: a revert attaches at the source's device, a mount at a free one.
            const std::string operation = Tag(r, OwnershipTags::OPERATION);
            bool mount = operation == OwnershipTags::Operation::MOUNT ||
                         operation == OwnershipTags::Operation::RESTORE_TEST;
            if (operation.empty()) {
                bool atSource = false;
                for (const VolumeAttachment& a : r.attachments) {
                    atSource =
                        atSource || holdings.sourceDevices.count(AttachmentLetters(a.device)) > 0;
                }
                // Untagged: a mount when attached at no source device, or, even at one, when its
                // Description names the time.
                mount =
                    !atSource || Tag(r, "Description").find(kMountVolumeText) != std::string::npos;
            }
            if (!mount) return std::nullopt;
            state = "attached to " + r.attachments.front().instanceId + " as " +
                    r.attachments.front().device + "; ";
        } else if (!r.state.empty()) {
            state = r.state + "; ";
        }
    }
    Finding f;
    f.resource = r;
    f.job = owner.job;
    // E.g. "attached to i-1 as /dev/sdf; held by no record; job 42 by description".
    f.why = state + "held by no record" +
            (owner.job.empty() ? std::string("; marker tag only")
                               : "; job " + owner.job + " by " + owner.how);
    return f;
}

std::optional<int64_t> ParseDuration(const std::string& text) {
    if (text == "0") return 0;
    // Anything but "0" needs a unit; at most nine digits keep the product in range even for days.
    // E.g. "45m" gives 2700 and "2h" 7200, while "1.5h", "m" or "10w" are refused.
    if (text.size() < 2) return std::nullopt;
    const std::string number = text.substr(0, text.size() - 1);
    if (!Digits(number) || number.size() > 9) return std::nullopt;
    const int64_t n = std::stoll(number);
    switch (text.back()) {
        case 's':
            return n;
        case 'm':
            return n * 60;
        case 'h':
            return n * 3600;
        case 'd':
            return n * 86400;
    }
    return std::nullopt;
}

std::optional<int64_t> ParseAwsTime(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    // The first 19 characters must be the exact date-time form; `used` rules out shorter fields.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                    &second, &used) != 6 ||
        used != 19) {
        return std::nullopt;
    }
    size_t at = 19;
    // Fractional seconds are skipped, not rounded.
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    }
    int64_t offset = 0;
    const std::string zone = text.substr(at);
    if (zone == "Z" || zone.empty()) {
        offset = 0;
    } else {
        int zh = 0, zm = 0;
        if ((zone[0] != '+' && zone[0] != '-') ||
            std::sscanf(zone.c_str() + 1, "%2d:%2d", &zh, &zm) != 2 || zone.size() != 6) {
            return std::nullopt;
        }
        // E.g. "+02:00" gives 7200, subtracted below so the result is in UTC seconds.
        offset = (zone[0] == '+' ? 1 : -1) * (zh * 3600 + zm * 60);
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Checked after filling tm; 60 allows a leap second. timegm reads tm as UTC.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    return static_cast<int64_t>(timegm(&tm)) - offset;
}

std::string TimeText(int64_t seconds) {
    // A negative value marks an unknown time and prints as "-".
    if (seconds < 0) return "-";
    return AmazonCommonUtils::FormatUtc(seconds, "%Y-%m-%d %H:%MZ");
}

const char* ActionName(DeleteAction action) {
    switch (action) {
        case DeleteAction::DeleteDbInstance:
            return "DeleteDBInstance";
        case DeleteAction::DeleteDbCluster:
            return "DeleteDBCluster";
        case DeleteAction::DeleteRedshiftCluster:
            return "DeleteCluster";
        case DeleteAction::DetachVolume:
            return "DetachVolume";
        case DeleteAction::DeleteVolume:
            return "DeleteVolume";
        case DeleteAction::DeregisterImage:
            return "DeregisterImage";
        case DeleteAction::DeleteEbsSnapshot:
            return "DeleteSnapshot";
        case DeleteAction::DeleteDbSnapshot:
            return "DeleteDBSnapshot";
        case DeleteAction::DeleteDbClusterSnapshot:
            return "DeleteDBClusterSnapshot";
        case DeleteAction::DeleteRedshiftSnapshot:
            return "DeleteClusterSnapshot";
    }
    return "";
}

std::vector<DeleteStep> PlanDeletion(const std::vector<Finding>& findings) {
    std::vector<DeleteStep> steps;
    for (size_t i = 0; i < findings.size(); ++i) {
        const Resource& r = findings[i].resource;
        // Only marker-tagged findings get steps; others keep the refusal the caller set.
        if (!r.tags.count(OwnershipTags::MARKER)) continue;
        switch (r.kind) {
            case ResourceKind::EbsSnapshot:
                steps.push_back({DeleteAction::DeleteEbsSnapshot, i});
                break;
            case ResourceKind::EbsVolume:
                // An attached volume is detached first, then deleted.
                if (!r.attachments.empty()) steps.push_back({DeleteAction::DetachVolume, i});
                steps.push_back({DeleteAction::DeleteVolume, i});
                break;
            case ResourceKind::Image:
                steps.push_back({DeleteAction::DeregisterImage, i});
                break;
            case ResourceKind::DbSnapshot:
                steps.push_back({DeleteAction::DeleteDbSnapshot, i});
                break;
            case ResourceKind::DbClusterSnapshot:
                steps.push_back({DeleteAction::DeleteDbClusterSnapshot, i});
                break;
            case ResourceKind::DbInstance:
                steps.push_back({DeleteAction::DeleteDbInstance, i});
                break;
            case ResourceKind::DbCluster:
                steps.push_back({DeleteAction::DeleteDbCluster, i});
                break;
            case ResourceKind::RedshiftSnapshot:
                steps.push_back({DeleteAction::DeleteRedshiftSnapshot, i});
                break;
            case ResourceKind::RedshiftCluster:
                steps.push_back({DeleteAction::DeleteRedshiftCluster, i});
                break;
        }
    }
    // The actions are declared in the order they are safe to run in.
    std::stable_sort(steps.begin(), steps.end(), [](const DeleteStep& a, const DeleteStep& b) {
        // stable_sort keeps the findings of one action in their original order.
        return static_cast<int>(a.action) < static_cast<int>(b.action);
    });
    return steps;
}

}  // namespace zrsohost
