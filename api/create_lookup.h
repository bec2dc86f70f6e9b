#pragma once
// How a create that takes no client token is found again by the identifier it chose, once
// its answer was lost or AWS answered that the identifier is taken (api/idempotent_create.h):
// the describe of that identifier and the proof that what it finds is this create's. The RDS
// and the cluster clients describe their creates with it; the client base's
// GuardByIdentifier makes the guard.

#include <cstdint>
#include <string>

// What proves that a resource found under the identifier a create chose is that create's.
enum class CreateProof {
    Source,     // the resource's `sourceChild` names the create's `sourceParameter`
    MarkerTag,  // the resource carries the marker tag, which only the create put there
    // A cluster restored from a snapshot and made no earlier than the create was signed
    // (less the skew AWS tolerates): for a restore that takes no tags and names no source.
    RestoredSince,
};

// No `idParameter`: the request is no such create.
struct CreateLookup {
    const char* idParameter = nullptr;
    const char* describeAction = nullptr;
    const char* describeParameter = nullptr;
    const char* listElement = nullptr;  // around `element` in the describe's answer
    const char* element = nullptr;      // the resource, in the describe's and the create's answer
    const char* statusChild = nullptr;  // the resource's state, as AWS writes it
    const char* alreadyExists = nullptr;
    const char* notFound = nullptr;
    CreateProof proof = CreateProof::Source;
    const char* sourceParameter = nullptr;
    const char* sourceChild = nullptr;
    // The create's answer made of what is found reads "creating" at `statusChild`, as the
    // create itself answers, whatever state it has reached since; else it reads that state.
    bool answerAsBegun = true;
};

namespace IdempotentCreate {

// The last part of an ARN, or the identifier itself.
std::string IdentifierOf(const std::string& idOrArn);
// "Action=<describeAction>&<describeParameter>=<id>&Version=<apiVersion>": the describe of
// identifier `id`.
std::string LookupQuery(const CreateLookup& c, const std::string& id, const char* apiVersion);
// Whether `element`, found under the identifier, is what the create of `source` (its source
// parameter's value), signed at `signedAt` ("YYYYMMDDTHHMMSSZ"), made.
bool Proven(const CreateLookup& c, const std::string& element, const std::string& source,
            const std::string& signedAt);
// The create `action`'s answer, made of what it found.
std::string AnswerOf(const CreateLookup& c, const std::string& action, const std::string& element);

}  // namespace IdempotentCreate
