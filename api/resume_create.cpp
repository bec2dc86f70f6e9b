// The look a create makes for what a dead earlier run of its job left (api/resume_leftovers.h),
// run by the client base for any service from the data its guard gives.
#include "api/amazon_api_base.h"
#include "common/ownership_tags.h"
#include "host/nu_sleep.h"

namespace {

// A removal whose later step (a delete after a detach) is refused while the first one is
// still under way is asked again, at most this often, with this pause.
constexpr int kRemoveStepTries = 10;
constexpr unsigned kRemoveStepPauseMs = 2000;

bool Refused(const CNuError& sent, const std::string& answer) {
    return sent.IsError() || answer.empty() ||
           !IdempotentCreate::TextAt(answer, "//Error/Code").empty();
}

}  // namespace

LostCreate AmazonAPIBase::JobLookFor(const ObjectRequestInfo& r, const ResumeLook& look,
                                     std::vector<std::string>& items) {
    const auto source = look.wanted.ownership.find(OwnershipTags::SOURCE);
    if (look.jobDescribe.empty() || source == look.wanted.ownership.end()) {
        return LostCreate::UNKNOWN;
    }
    const std::string key = SharedDescribes::KeyOf(r.endpointURL, look.jobDescribe, GetAccessKey());
    auto at = jobLooks.find(key);
    if (at == jobLooks.end()) {
        std::string described;
        if (SendLookup(r, look.jobDescribe, described).IsError()) return LostCreate::UNKNOWN;
        std::vector<std::string> all;
        if (IdempotentCreate::Sort(described, look.itemsPath, look.notFoundCodes, all) ==
            LostCreate::UNKNOWN) {
            return LostCreate::UNKNOWN;
        }
        at = jobLooks.emplace(key, JobLook{described, {}}).first;
    }
    // The answer shows the job as it was before this run made anything: good for a source's
    // first look only.
    if (!at->second.served.insert(source->second).second) return LostCreate::UNKNOWN;
    std::vector<std::string> all;
    IdempotentCreate::Sort(at->second.answer, look.itemsPath, look.notFoundCodes, all);
    for (std::string& item : all) {
        const auto tags = ResumeLeftovers::TagsOfItem(item);
        const auto tag = tags.find(OwnershipTags::SOURCE);
        if (tag != tags.end() && tag->second == source->second) items.push_back(std::move(item));
    }
    return items.empty() ? LostCreate::NOT_MADE : LostCreate::MADE;
}

LostCreate AmazonAPIBase::ResumeLeftoversOf(const ObjectRequestInfo& r, const ResumeLook& look,
                                            std::string& answer, int& removed) {
    const char* fn = __PRETTY_FUNCTION__;
    const std::string action = IdempotentCreate::QueryValue(r.queryString, "Action");
    removed = 0;
    std::vector<std::string> items;
    LostCreate found = JobLookFor(r, look, items);
    if (found == LostCreate::UNKNOWN) {
        std::string described;
        found = SendLookup(r, look.describe, described).IsError()
                    ? LostCreate::UNKNOWN
                    : IdempotentCreate::Sort(described, look.itemsPath, look.notFoundCodes, items);
    }
    if (found == LostCreate::UNKNOWN) {
        LogLine(fn, 1, "%s: could not look for a %s an earlier run of the job left", action.c_str(),
                look.kind);
        return found;
    }
    if (found == LostCreate::NOT_MADE) return found;
    std::vector<ResumeLeftovers::Leftover> leftovers;
    for (const std::string& item : items) leftovers.push_back(look.read(item));
    ResumeLeftovers::Wanted wanted = look.wanted;
    if (look.askSources && !look.askSources(wanted)) {
        LogLine(fn, 1, "%s: what an earlier run left is left as it is: the sources could not be "
                "had", action.c_str());
        return LostCreate::UNKNOWN;
    }
    const ResumeLeftovers::Plan plan = ResumeLeftovers::PlanFor(leftovers, wanted);
    for (const ResumeLeftovers::Leftover& leftover : plan.remove) {
        const std::vector<std::string> steps = look.removeQueries(leftover);
        bool done = true;
        for (size_t step = 0; step < steps.size() && done; ++step) {
            std::string reply;
            CNuError sent = SendLookup(r, steps[step], reply);
            // A later step waits for the one before it to take effect.
            for (int attempt = 1; step > 0 && Refused(sent, reply) && attempt < kRemoveStepTries;
                 ++attempt) {
                NUSLEEP(kRemoveStepPauseMs);
                sent = SendLookup(r, steps[step], reply);
            }
            done = !Refused(sent, reply);
        }
        if (done) ++removed;
        LogLine(fn, 1, "%s %s %s [%s, state %s] left by an earlier run of the job%s",
                done ? "removed" : "could not remove", look.kind, leftover.id.c_str(),
                leftover.source.c_str(), leftover.state.c_str(),
                done ? "" : "; it is left for zrso-host orphans");
    }
    // Only resources that are not the job's hold the name: someone else's.
    if (plan.adopt.empty() && plan.remove.empty()) return LostCreate::SOMEONE_ELSES;
    if (plan.adopt.empty()) return LostCreate::NOT_MADE;
    for (const ResumeLeftovers::Leftover& leftover : plan.adopt) {
        LogLine(fn, 1, "adopted %s %s [%s, state %s] left by an earlier run of the job as the "
                "answer to %s", look.kind, leftover.id.c_str(), leftover.source.c_str(),
                leftover.state.c_str(), action.c_str());
    }
    answer = look.toAnswer(plan.adopt);
    return LostCreate::MADE;
}
