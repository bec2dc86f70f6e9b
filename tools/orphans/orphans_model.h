#pragma once
// What `zrso-host orphans` decides, apart from AWS: which resources are a job's leftovers
// (marker tag, owning job, age, held by no record), in which order they may be deleted, and
// the texts (durations, AWS times) it reads. Pure functions, tested as tables.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zrsohost {

enum class ResourceKind {
    EbsSnapshot,
    EbsVolume,
    Image,
    DbSnapshot,
    DbClusterSnapshot,
    DbInstance,
    DbCluster,
    RedshiftSnapshot,
    RedshiftCluster,
};

struct VolumeAttachment {
    std::string instanceId;
    std::string device;  // "/dev/sdg"
};

// One resource as listed in one account and region.
struct Resource {
    ResourceKind kind = ResourceKind::EbsSnapshot;
    std::string id;
    std::string account;
    std::string region;
    std::string service;   // the API it was listed through: "ec2", "rds", "docdb", "redshift"
    int64_t created = -1;  // seconds since the epoch; -1 when AWS gave no time
    std::map<std::string, std::string> tags;
    std::string description;  // EBS snapshots and images: the description field
    std::string name;         // images: their name
    std::string state;
    std::string engine;                         // RDS kinds: "aurora-postgresql", "docdb", ...
    std::string snapshotType;                   // RDS and Redshift snapshots: "manual", "automated"
    std::vector<VolumeAttachment> attachments;  // volumes
    std::string cluster;                        // a DB instance's cluster
};

// "ebs snapshot", "rds cluster", "docdb cluster snapshot", ...
std::string TypeName(const Resource& r);

// What the given job and state files hold.
struct Holdings {
    std::set<std::string> jobs;  // job ids in decimal
    // Ids and names any record holds: snapshot UUIDs, snap devices, every value of its
    // metadata strings (snapshot, source snapshot, cleanup). Not the transient metadata: the
    // names there (a restore's target, a snapshot's name) are what the host asked for, given
    // before the job ran, so a killed job's leftovers would look held.
    std::set<std::string> held;
    // Snap devices that are local device names ("/dev/xvdg"): a volume attached to this
    // machine's instance under the same name is held.
    std::set<std::string> localDevices;
    std::string localInstance;
    // Where the records' source volumes are attached ("g" for /dev/xvdg and /dev/sdg): a
    // volume there is a source's disk (a revert puts its new volume there), never a mount's.
    std::set<std::string> sourceDevices;
};

// Adds what one device record holds (its snapshot UUID, snap device and metadata strings)
// and where its source is attached (its source device, the metadata's sourceSDDevice).
void AddHeldValues(Holdings& h, const std::string& sourceDevice, const std::string& snapUUID,
                   const std::string& snapDevice, const std::vector<std::string>& metadataTexts);

// The job id of the host's default snapshot UUID ("SP_7_4242_1_1700000000": 4242); empty when
// the text is not one.
std::string JobOfDefaultUUID(const std::string& uuid);

// Which job made a resource, and how that was found.
struct Owner {
    std::string job;  // empty when unknown
    std::string how;  // "ownership tag", "description", "Name tag"
};
// The ownership tag; else, for resources made before it, the job id in the descriptions and
// names the plug-in writes.
Owner OwnerOf(const Resource& r);

struct OrphanFilter {
    bool all = false;          // any job
    int64_t olderThan = 3600;  // seconds
    int64_t now = 0;
};

struct Finding {
    Resource resource;
    std::string job;
    std::string why;
};

// The finding when `r` is an orphan under `filter`; nullopt when it is not (or may not be
// judged one: no marker tag, too young, another job's, held, a volume in use as a disk).
std::optional<Finding> Classify(const Resource& r, const Holdings& holdings,
                                const OrphanFilter& filter);

// "0", "45m", "2h", "1d" (also "90s", "1h30m" is not): seconds; nullopt when malformed.
std::optional<int64_t> ParseDuration(const std::string& text);
// An AWS time ("2026-12-13T13:44:01.123Z", "2026-12-13T13:44:01+00:00"): seconds since the
// epoch; nullopt when it is not one.
std::optional<int64_t> ParseAwsTime(const std::string& text);
// "2026-12-13 13:44Z"; "-" for -1.
std::string TimeText(int64_t seconds);

enum class DeleteAction {
    DeleteDbInstance,
    DeleteDbCluster,
    DeleteRedshiftCluster,
    DetachVolume,
    DeleteVolume,
    DeregisterImage,
    DeleteEbsSnapshot,
    DeleteDbSnapshot,
    DeleteDbClusterSnapshot,
    DeleteRedshiftSnapshot,
};
const char* ActionName(DeleteAction action);

struct DeleteStep {
    DeleteAction action;
    size_t finding;  // index into the findings
};

// The calls that remove `findings`, in a safe order: DB instances before their clusters,
// restored clusters, volumes detached before any is deleted, images deregistered before
// snapshots are deleted. A finding without the marker tag gets no step at all.
std::vector<DeleteStep> PlanDeletion(const std::vector<Finding>& findings);

}  // namespace zrsohost
