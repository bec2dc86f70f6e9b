// How the EC2 creates without a ClientToken are recognised once their answer is lost:
// snapshots by their description (and volume), images by their name. CreateVolume carries
// a ClientToken instead (ebs_request_builder.cpp) and needs no lookup.

#include <functional>

#include "api/idempotent_create.h"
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
    return guard;
}
