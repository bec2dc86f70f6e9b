#pragma once
// A cluster service's Query API as data: which request each operation sends, how its query
// is written and how its answer is judged. The Redshift and DocumentDB clients differ only in
// these tables (action and parameter names, status words, XPath roots, texts), so one
// builder and one checker in AmazonAPICluster serve both.

#include <cstdint>
#include <string>
#include <vector>

#include "api/amazon_ops.h"
#include "api/create_lookup.h"
#include "common/records.h"

namespace AmazonClusterApi {

using AmazonEngineDefines::AmazonOp;

// The request field a query parameter or an error text names.
enum class Field { TargetId, Snapshot, Cluster, Instance, InstanceClass, Engine };

const std::string& FieldOf(const ObjectRequestInfo& r, Field field);

struct QueryParameter {
    const char* name;
    Field field;
};

// The tags a create carries ("&Tags.Tag.N.Key=...").
enum class CreateTags {
    None,
    Snapshot,  // Name and Description of the job, the marker and the snap run's ownership
    Restored,  // the marker and the ownership of the mount (or restore test) that restores
};

// "Action=<action>&<name>=<value>...[tags]<fixed>&Version=<version>", the parameters in the
// byte order of their names, as the signature needs. A query with optional parameters has
// its own function instead.
struct QueryForm {
    const char* action;
    std::vector<QueryParameter> parameters;
    CreateTags tags = CreateTags::None;
    const char* fixed = "";  // parameters that never change ("&SkipFinalSnapshot=true")
    std::string (*custom)(const ObjectRequestInfo& r, const char* apiVersion) = nullptr;
};

struct StatusWord {
    const char* word;  // compared without case
    int state;         // the result state it means; the answer is understood
};

// Judging one answer: the status at `statusPath` looked up in `words`; then, when no word
// matched, any other status (when `otherStatus` is set: logged with (subject, status), the
// resource read as in progress: AWS adds states, and a wait bounded by the wait budget is
// safer than calling an existing resource gone), then the error code `goneCode` (the resource
// is absent); else both result integers are cleared and `failure` (subject, reason) is the
// error.
struct AnswerForm {
    const char* statusPath;
    std::vector<StatusWord> words;
    const char* failure;
    Field subject;
    const char* goneCode = nullptr;
    bool wholeBody = false;          // the reason is the whole answer, not its error message
    const char* sizePath = nullptr;  // on a ready answer: the snapshot size, in `sizeUnit`s
    uint64_t sizeUnit = 0;
    const char* zonePath = nullptr;  // copied into r.availabilityZone (and its region)
    const char* otherStatus = nullptr;
};

// How each create without a client token is found again (api/create_lookup.h).
using Proof = CreateProof;
using CreateLookup = ::CreateLookup;

struct Request {
    std::vector<AmazonOp> ops;
    QueryForm query;
    AnswerForm answer;
    CreateLookup lookup = {};
};

struct ServiceApi {
    int serviceType;
    const char* name;        // "Operation not supported for <name>"
    const char* hostPrefix;  // "https://<hostPrefix>.<region>.<partition domain>"
    const char* apiVersion;
    AmazonEngineDefines::ClientOperations operations;
    std::vector<Request> requests;

    // The request `op` sends; null when the service has none.
    const Request* Find(AmazonOp op) const;
    // The request whose query sends `action`; null when none does.
    const Request* FindAction(const std::string& action) const;
};

// The query of `form` for `r`.
std::string BuildQuery(const QueryForm& form, const ObjectRequestInfo& r, const char* apiVersion);

}  // namespace AmazonClusterApi
