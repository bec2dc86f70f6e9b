#pragma once
// What a dead earlier run of the same job left of a create, and what a new run does with it.
//
// A job killed after AWS carried out a create leaves the resource with no record holding it.
// When the job runs again, each create first looks for what an earlier run made for the same
// job, source device and operation (the ownership tags of common/ownership_tags.h, which the
// create itself carries) and sorts it: a resource of the right source in a usable state is
// adopted as this create's answer; one in an unusable state, of another source, or beyond the
// one needed per source is removed. Anything without the marker tag, or of another job,
// device or operation, is not ours to touch. A set that does not cover every source the
// create makes something of is removed whole and made afresh: a partial set is no set.
//
// This file holds the decision (pure, per resource) and the readers of the tags; the look
// itself is a ResumeLook of a create's guard (api/idempotent_create.h), whose data each
// service gives per kind of resource.
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ResumeLeftovers {

// One resource an earlier run may have left.
struct Leftover {
    std::string id;
    std::string source;  // what it was made from: volume, snapshot, DB instance or cluster
    std::string state;
    std::map<std::string, std::string> tags;
    std::string item;  // the describe's element, for the create's answer
};

// What the create about to be sent would make.
struct Wanted {
    // The create's marker and ownership tags (JOB, SOURCE, OPERATION).
    std::map<std::string, std::string> ownership;
    // Each source the create makes one resource of; every one needs its resource.
    std::set<std::string> sources;
    // States in which a resource is of no use (it failed, or is going).
    std::set<std::string> unusableStates;
};

enum class Verdict {
    ADOPT,     // this create's answer
    REMOVE,    // ours, of no use: deleted before the create is sent
    NOT_OURS,  // no marker, or another job, device or operation: left alone
};

const char* VerdictName(Verdict verdict);

// The verdict on one resource, on its own.
Verdict Judge(const Leftover& leftover, const Wanted& wanted);

struct Plan {
    std::vector<Leftover> adopt;   // one per wanted source, or none at all
    std::vector<Leftover> remove;  // in the order found
};

// The verdicts on everything found, taken together: one resource per source is adopted (a
// completed or available one before one still pending), the others of ours are removed, and
// when some source has none, every adoptable one is removed as well.
Plan PlanFor(const std::vector<Leftover>& found, const Wanted& wanted);

// True when the create names a job: only then is there an earlier run to look for.
bool Resumable(const Wanted& wanted);

// The tags a create's query gives what it makes: EC2's TagSpecification.N.Tag.M.Key/Value,
// the query APIs' Tags.member.N.Key/Value and Tags.Tag.N.Key/Value.
std::map<std::string, std::string> TagsOfQuery(const std::string& query);
// The marker and ownership tags among `tags`.
std::map<std::string, std::string> OwnershipOf(const std::map<std::string, std::string>& tags);
// The tags of a described element: EC2's tagSet/item key/value, or TagList/Tag Key/Value.
std::map<std::string, std::string> TagsOfItem(const std::string& item);

}  // namespace ResumeLeftovers
