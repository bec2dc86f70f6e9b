#include "api/resume_leftovers.h"

#include <algorithm>

#include "api/idempotent_create.h"
#include "common/ownership_tags.h"

namespace ResumeLeftovers {

namespace {

std::string TagOf(const std::map<std::string, std::string>& tags, const char* key) {
    const auto found = tags.find(key);
    return found == tags.end() ? std::string() : found->second;
}

// States that say a resource is done; among several of one source, such a one is adopted.
bool Finished(const std::string& state) {
    return state == "completed" || state == "available";
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::ADOPT:
            return "adopt";
        case Verdict::REMOVE:
            return "remove";
        case Verdict::NOT_OURS:
            break;
    }
    return "not ours";
}

bool Resumable(const Wanted& wanted) {
    return wanted.ownership.count(OwnershipTags::MARKER) != 0 &&
           !TagOf(wanted.ownership, OwnershipTags::JOB).empty();
}

Verdict Judge(const Leftover& leftover, const Wanted& wanted) {
    if (!Resumable(wanted) || leftover.tags.count(OwnershipTags::MARKER) == 0) {
        return Verdict::NOT_OURS;
    }
    // Same job, same device, same operation: a tag the create does not carry must be absent.
    for (const char* key : {OwnershipTags::JOB, OwnershipTags::SOURCE, OwnershipTags::OPERATION}) {
        if (TagOf(leftover.tags, key) != TagOf(wanted.ownership, key)) return Verdict::NOT_OURS;
    }
    if (wanted.sources.count(leftover.source) == 0) return Verdict::REMOVE;
    if (wanted.unusableStates.count(leftover.state) != 0) return Verdict::REMOVE;
    return Verdict::ADOPT;
}

Plan PlanFor(const std::vector<Leftover>& found, const Wanted& wanted) {
    Plan plan;
    std::map<std::string, size_t> chosen;  // source -> index into `found`
    std::vector<size_t> spare;
    for (size_t i = 0; i < found.size(); ++i) {
        const Verdict verdict = Judge(found[i], wanted);
        if (verdict == Verdict::NOT_OURS) continue;
        if (verdict == Verdict::REMOVE) {
            spare.push_back(i);
            continue;
        }
        auto [at, first] = chosen.emplace(found[i].source, i);
        if (first) continue;
        // Two of one source: the finished one stays.
        if (!Finished(found[at->second].state) && Finished(found[i].state)) {
            spare.push_back(at->second);
            at->second = i;
        } else {
            spare.push_back(i);
        }
    }
    const bool complete = !chosen.empty() && chosen.size() == wanted.sources.size();
    for (size_t i = 0; i < found.size(); ++i) {
        bool adopted = false;
        for (const auto& entry : chosen) adopted = adopted || entry.second == i;
        bool removed = false;
        for (size_t s : spare) removed = removed || s == i;
        if (adopted && complete) plan.adopt.push_back(found[i]);
        if (removed || (adopted && !complete)) plan.remove.push_back(found[i]);
    }
    return plan;
}

std::map<std::string, std::string> TagsOfQuery(const std::string& query) {
    std::map<std::string, std::string> tags;
    size_t at = 0;
    while (at < query.size()) {
        const size_t end = std::min(query.find('&', at), query.size());
        const std::string name = query.substr(at, std::min(query.find('=', at), end) - at);
        at = end + 1;
        if (!EndsWith(name, ".Key") || name.find("Tag") == std::string::npos) continue;
        const std::string prefix = name.substr(0, name.size() - 4);
        tags[IdempotentCreate::QueryValue(query, name)] =
            IdempotentCreate::QueryValue(query, prefix + ".Value");
    }
    return tags;
}

std::map<std::string, std::string> OwnershipOf(const std::map<std::string, std::string>& tags) {
    std::map<std::string, std::string> out;
    for (const char* key : {OwnershipTags::MARKER, OwnershipTags::JOB, OwnershipTags::SOURCE,
                            OwnershipTags::OPERATION}) {
        const auto found = tags.find(key);
        if (found != tags.end()) out.insert(*found);
    }
    return out;
}

std::map<std::string, std::string> TagsOfItem(const std::string& item) {
    std::map<std::string, std::string> tags;
    for (const std::string& tag : IdempotentCreate::ElementsAt(item, "/*/tagSet/item")) {
        tags[IdempotentCreate::TextAt(tag, "/item/key")] =
            IdempotentCreate::TextAt(tag, "/item/value");
    }
    for (const std::string& tag : IdempotentCreate::ElementsAt(item, "/*/TagList/Tag")) {
        tags[IdempotentCreate::TextAt(tag, "/Tag/Key")] = IdempotentCreate::TextAt(tag, "/Tag/Value");
    }
    return tags;
}

}  // namespace ResumeLeftovers
