#pragma once
// Creates that are safe to send again.
//
// Where the API takes a ClientToken (EC2 CreateVolume, CopyImage, ...) the builder sends a
// fresh token per logical create (NewClientToken) and the transport repeats the request as
// it likes: AWS answers a repeat with what the first try made.
//
// Where it takes none (CreateSnapshots, CopySnapshot, CreateImage, the RDS creates,
// restores and copies, Redshift's and DocumentDB's), a create whose answer was lost (no
// answer, a time-out after sending, a server error) is not sent blindly again: the client
// first looks for what the first try made, by the identifier it chose or by the create's
// description or tags (the guard's lookFor). Found: that is the create's answer. Not made:
// it is sent again. An "already exists" answer for an identifier this run chose is looked
// up the same way: the lookup says whether the resource is ours (checked against its
// source) and so the create's answer, or someone else's (the error stands).
//
// AWS is eventually consistent: a describe right after a create may not show what it made.
// So a lookup's "not there" after a lost answer is weak evidence, and is acted on only where
// sending again is safe anyway: a create naming the identifier this run chose is refused
// with "already exists" when the first try took effect, and that answer is looked up again
// (a few times, with pauses) until what it names shows.
//
// A service client gives the guard of each create by overriding AmazonAPIBase::GuardOf;
// the client base's SendAmazonRequest (or SendCreate, for a client with a request routine
// of its own) does the rest.

#include <functional>
#include <string>
#include <vector>

#include "api/resume_leftovers.h"

enum class LostCreate {
    MADE,      // the first try's resource is there; `answer` holds the create's answer
    NOT_MADE,  // nothing is there (yet): sending again is safe
    // Something under the identifier that is not this create's: sending again can only
    // be refused, and an "already exists" answer stands.
    SOMEONE_ELSES,
    UNKNOWN,  // the lookup itself failed: the create is not sent again
};

// How a create finds what a dead earlier run of its job made (api/resume_leftovers.h): the
// data of one kind of resource. The client base runs the look, removes what the plan says
// and takes what it adopts as the create's answer.
struct ResumeLook {
    // Where the create names its resource (the job's identifier, taken by an earlier run) the
    // look runs once the first answer says that name is taken; else before the first send.
    bool onAlreadyExists = false;
    const char* kind = "";  // for the log: "snapshot", "volume", "DB snapshot", ...
    std::string describe;   // the describe that lists the candidates
    // The same describe for every source of the job and operation, when the service can ask
    // so: the first create of a job asks it once for all its sources, and each source's first
    // look takes its own part of that answer (a job of N devices reads once, not N times).
    std::string jobDescribe;
    std::string itemsPath;  // its elements
    std::vector<std::string> notFoundCodes;
    std::function<ResumeLeftovers::Leftover(const std::string& item)> read;
    ResumeLeftovers::Wanted wanted;
    // Fills wanted.sources where they must be asked for (an instance's volumes); false when
    // that could not be had.
    std::function<bool(ResumeLeftovers::Wanted& wanted)> askSources;
    // The requests that remove one leftover, in order (a detach before a delete).
    std::function<std::vector<std::string>(const ResumeLeftovers::Leftover&)> removeQueries;
    // The create's answer made of what is adopted.
    std::function<std::string(const std::vector<ResumeLeftovers::Leftover>&)> toAnswer;

    bool Active() const { return !describe.empty() && ResumeLeftovers::Resumable(wanted); }
};

// Error code of a create whose answer was lost and whose outcome could not be found out:
// AWS may have made the resource, so a flow that cleans up after a failure removes it too.
constexpr int CREATE_OUTCOME_UNKNOWN_CODE = 1461;

class CNuError;
bool IsCreateOutcomeUnknown(const CNuError& err);

struct CreateGuard {
    // Looks for what an earlier try of this create made; on MADE writes into `answer` a body
    // in the form of the create's own answer (CreateAnswer), which its verifier reads.
    std::function<LostCreate(std::string& answer)> lookFor;
    // Error codes that mean the identifier the create names is taken.
    std::vector<std::string> alreadyExistsCodes;

    // What a dead earlier run of the same job made, looked for before this create is made.
    ResumeLook resume;

    bool Active() const { return static_cast<bool>(lookFor) || resume.Active(); }
    bool IsAlreadyExists(const std::string& code) const;
};

namespace IdempotentCreate {

// A random token for one logical create (a version 4 UUID, 36 characters).
std::string NewClientToken();
// The decoded value of parameter `name` of a query string; empty when absent.
std::string QueryValue(const std::string& query, const std::string& name);
// Each element of `xml` that `xpath` selects, as XML text (namespaces ignored, as AWS's
// default namespace is); none when `xml` is no XML.
std::vector<std::string> ElementsAt(const std::string& xml, const std::string& xpath);
// The text of the first node `xpath` selects in `xml`; empty when none.
std::string TextAt(const std::string& xml, const std::string& xpath);
// What a describe answers for a resource that is not there: `notFoundCodes` name it. Sorts
// a describe's answer into found (the elements at `xpath`), not there, or unknown (no
// answer, another error).
LostCreate Sort(const std::string& answer, const std::string& xpath,
                const std::vector<std::string>& notFoundCodes, std::vector<std::string>& found);
// "<{action}Response>[<{action}Result>]{body}[</...Result>]</{action}Response>": the answer
// `action` gives, around what a describe found. Query APIs of RDS-style wrap it in a Result.
std::string CreateAnswer(const std::string& action, const std::string& body, bool withResult);

}  // namespace IdempotentCreate
