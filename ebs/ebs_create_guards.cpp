// How the EC2 creates without a ClientToken are recognised once their answer is lost:
// snapshots by their description (and volume), images by their name. CreateVolume carries
// a ClientToken instead (ebs_request_builder.cpp) and needs no lookup.
//
// Snapshots, copies and volumes are also looked for, before they are made, among what a dead
// earlier run of the same job left (api/resume_leftovers.h): by their ownership tags.

#include <functional>

#include "api/idempotent_create.h"
#include "common/ownership_tags.h"
#include "ebs/amazon_api_ebs.h"

namespace {

using IdempotentCreate::QueryValue;

// DescribeSnapshots answers an empty set, not an error, when nothing matches.
const std::vector<std::string> kNoCodes;
constexpr const char* kSnapshotItems = "//snapshotSet/item";

std::string Pure(std::string text) {
    AmazonAPIBase::URLEncode3986Pure(text);
    return text;
}

std::string Child(const std::string& item, const char* name) {
    return IdempotentCreate::TextAt(item, std::string("/item/") + name);
}

// A snapshot as the create answers it: AWS's create answers say "pending" whatever the
// snapshot has reached since.
std::string SnapshotFields(const std::string& item, const char* stateName) {
    std::string state = Child(item, "status");
    if (state == "completed") state = "pending";
    std::string out;
    for (const char* name : {"snapshotId", "volumeId", "encrypted", "description", "startTime",
                             "progress", "ownerId", "volumeSize"}) {
        out += std::string("<") + name + ">" + Child(item, name) + "</" + name + ">";
    }
    return out + "<" + stateName + ">" + state + "</" + stateName + ">";
}

// The describe filters that select what carries the create's marker and ownership tags.
std::string OwnershipFilters(const std::map<std::string, std::string>& ownership) {
    std::string filters = std::string("&Filter.1.Name=tag-key&Filter.1.Value.1=") +
                          OwnershipTags::MARKER;
    int n = 1;
    for (const auto& [key, value] : ownership) {
        if (key == OwnershipTags::MARKER) continue;
        const std::string number = std::to_string(++n);
        filters += "&Filter." + number + ".Name=" + Pure("tag:" + key) + "&Filter." + number +
                   ".Value.1=" + Pure(value);
    }
    return filters;
}

ResumeLeftovers::Leftover SnapshotLeftover(const std::string& item, bool copy) {
    // A copy's volume is no source of it (AWS gives copies a made-up one): the tags say whose
    // copy it is.
    return {Child(item, "snapshotId"), copy ? std::string() : Child(item, "volumeId"),
            Child(item, "status"), ResumeLeftovers::TagsOfItem(item), item};
}

ResumeLeftovers::Leftover VolumeLeftover(const std::string& item) {
    return {Child(item, "volumeId"), Child(item, "snapshotId"), Child(item, "status"),
            ResumeLeftovers::TagsOfItem(item), item};
}

std::vector<std::string> DeleteSnapshot(const ResumeLeftovers::Leftover& leftover) {
    return {"Action=DeleteSnapshot&SnapshotId=" + Pure(leftover.id) + "&Version=" +
            EC2_API_VERSION};
}

// An attached volume is detached before it goes.
std::vector<std::string> DeleteVolume(const ResumeLeftovers::Leftover& leftover) {
    std::vector<std::string> steps;
    const std::string V = std::string("&Version=") + EC2_API_VERSION;
    if (leftover.state == "in-use") {
        steps.push_back("Action=DetachVolume&Force=true" + V + "&VolumeId=" + Pure(leftover.id));
    }
    steps.push_back("Action=DeleteVolume" + V + "&VolumeId=" + Pure(leftover.id));
    return steps;
}

}  // namespace

CreateGuard AmazonAPIEBS::GuardOf(const ObjectRequestInfo& r) {
    const std::string& q = r.queryString;
    const std::string action = QueryValue(q, "Action");
    const std::string description = QueryValue(q, "Description");
    const std::string V = std::string("&Version=") + EC2_API_VERSION;
    CreateGuard guard;
    // Snapshots of this job are told apart by the description it gave them.
    const std::string byDescription =
        "Action=DescribeSnapshots&Filter.1.Name=description&Filter.1.Value.1=" + Pure(description);
    // A look-up of `look` whose items (snapshots or images, at `itemsPath`) are what the first try
    // made; `toAnswer` turns them into the create's answer, or empty when they are not this
    // create's after all.
    using ToAnswer = std::function<std::string(const std::vector<std::string>&)>;
    auto lookUp = [this, &r](const std::string& look, const char* itemsPath, ToAnswer toAnswer) {
        return [this, &r, look, itemsPath, toAnswer](std::string& answer) {
            std::string described;
            if (SendLookup(r, look, described).IsError()) return LostCreate::UNKNOWN;
            std::vector<std::string> items;
            const LostCreate found = IdempotentCreate::Sort(described, itemsPath, kNoCodes, items);
            if (found != LostCreate::MADE) return found;
            answer = toAnswer(items);
            return answer.empty() ? LostCreate::NOT_MADE : found;
        };
    };
    if (action == "CreateSnapshot" && !description.empty()) {
        const std::string look = byDescription + "&Filter.2.Name=volume-id&Filter.2.Value.1=" +
                                 Pure(QueryValue(q, "VolumeId")) + "&Owner.1=self" + V;
        guard.lookFor = lookUp(look, kSnapshotItems, [](const std::vector<std::string>& items) {
            return IdempotentCreate::CreateAnswer("CreateSnapshot",
                                                  SnapshotFields(items.front(), "status"), false);
        });
    } else if (action == "CreateSnapshots" && !description.empty()) {
        const std::string look = byDescription + "&Owner.1=self" + V;
        guard.lookFor = lookUp(look, kSnapshotItems, [](const std::vector<std::string>& items) {
            std::string set;
            for (const std::string& item : items) {
                set += "<item>" + SnapshotFields(item, "state") + "</item>";
            }
            return IdempotentCreate::CreateAnswer("CreateSnapshots",
                                                  "<snapshotSet>" + set + "</snapshotSet>", false);
        });
    } else if (action == "CopySnapshot" && !description.empty()) {
        const std::string look = byDescription + "&Owner.1=self" + V;
        guard.lookFor = lookUp(look, kSnapshotItems, [](const std::vector<std::string>& items) {
            return IdempotentCreate::CreateAnswer(
                "CopySnapshot",
                "<snapshotId>" + Child(items.front(), "snapshotId") + "</snapshotId><encrypted>" +
                    Child(items.front(), "encrypted") + "</encrypted>",
                false);
        });
    } else if (action == "CreateImage") {
        // An image name is unique per account and region. A duplicate name found at the first
        // try is left to the image flow (it may be an earlier job's image).
        const std::string look = "Action=DescribeImages&Filter.1.Name=name&Filter.1.Value.1=" +
                                 Pure(QueryValue(q, "Name")) + "&Owner.1=self" + V;
        guard.lookFor =
            lookUp(look, "//imagesSet/item", [description](const std::vector<std::string>& items) {
                if (Child(items.front(), "description") != description) return std::string();
                return IdempotentCreate::CreateAnswer(
                    "CreateImage", "<imageId>" + Child(items.front(), "imageId") + "</imageId>",
                    false);
            });
    }
    AddResumeLook(r, guard.resume);
    return guard;
}

void AmazonAPIEBS::AddResumeLook(const ObjectRequestInfo& r, ResumeLook& look) {
    const std::string& q = r.queryString;
    const std::string action = QueryValue(q, "Action");
    const std::string V = std::string("&Version=") + EC2_API_VERSION;
    look.wanted.ownership = ResumeLeftovers::OwnershipOf(ResumeLeftovers::TagsOfQuery(q));
    if (!ResumeLeftovers::Resumable(look.wanted)) return;
    const std::string filters = OwnershipFilters(look.wanted.ownership);
    const bool copy = action == "CopySnapshot";
    if (action == "CreateSnapshot" || action == "CreateSnapshots" || copy) {
        look.kind = copy ? "snapshot copy" : "snapshot";
        look.describe = "Action=DescribeSnapshots" + filters + "&Owner.1=self" + V;
        look.itemsPath = kSnapshotItems;
        look.read = [copy](const std::string& item) { return SnapshotLeftover(item, copy); };
        look.wanted.unusableStates = {"error"};
        look.removeQueries = DeleteSnapshot;
    }
    if (action == "CreateSnapshot") {
        look.wanted.sources = {QueryValue(q, "VolumeId")};
        look.toAnswer = [](const std::vector<ResumeLeftovers::Leftover>& adopted) {
            return IdempotentCreate::CreateAnswer(
                "CreateSnapshot", SnapshotFields(adopted.front().item, "status"), false);
        };
    } else if (action == "CreateSnapshots") {
        // One snapshot of every volume the instance has attached: those are its sources.
        const std::string volumes = "Action=DescribeVolumes&Filter.1.Name=attachment.instance-id"
                                    "&Filter.1.Value.1=" +
                                    Pure(QueryValue(q, "InstanceSpecification.InstanceId")) + V;
        look.askSources = [this, &r, volumes](ResumeLeftovers::Wanted& wanted) {
            std::string described;
            std::vector<std::string> items;
            if (SendLookup(r, volumes, described).IsError() ||
                IdempotentCreate::Sort(described, "//volumeSet/item", kNoCodes, items) ==
                    LostCreate::UNKNOWN) {
                return false;
            }
            for (const std::string& item : items) wanted.sources.insert(Child(item, "volumeId"));
            return true;
        };
        look.toAnswer = [](const std::vector<ResumeLeftovers::Leftover>& adopted) {
            std::string set;
            for (const auto& leftover : adopted) {
                set += "<item>" + SnapshotFields(leftover.item, "state") + "</item>";
            }
            return IdempotentCreate::CreateAnswer("CreateSnapshots",
                                                  "<snapshotSet>" + set + "</snapshotSet>", false);
        };
    } else if (copy) {
        look.wanted.sources = {std::string()};
        look.toAnswer = [](const std::vector<ResumeLeftovers::Leftover>& adopted) {
            return IdempotentCreate::CreateAnswer(
                "CopySnapshot",
                "<snapshotId>" + adopted.front().id + "</snapshotId><encrypted>" +
                    Child(adopted.front().item, "encrypted") + "</encrypted>",
                false);
        };
    } else if (action == "CreateVolume") {
        look.kind = "volume";
        look.describe = "Action=DescribeVolumes" + filters + V;
        std::map<std::string, std::string> job = look.wanted.ownership;
        job.erase(OwnershipTags::SOURCE);
        look.jobDescribe = "Action=DescribeVolumes" + OwnershipFilters(job) + V;
        look.itemsPath = "//volumeSet/item";
        look.read = VolumeLeftover;
        look.wanted.sources = {QueryValue(q, "SnapshotId")};
        // An attached one is on a name the run did not choose: it goes, and a new one is made.
        look.wanted.unusableStates = {"error", "deleting", "in-use"};
        look.removeQueries = DeleteVolume;
        look.toAnswer = [](const std::vector<ResumeLeftovers::Leftover>& adopted) {
            // What the mount awaits next is the volume's own state, read afresh.
            return IdempotentCreate::CreateAnswer(
                "CreateVolume",
                "<volumeId>" + adopted.front().id + "</volumeId><status>creating</status>", false);
        };
    }
}
