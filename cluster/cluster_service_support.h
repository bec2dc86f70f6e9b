#pragma once
// Helpers shared by the Redshift and DocumentDB clients: reading their XML answers and
// judging them the way both services need (case-insensitive status words, the error message
// or the whole body, sizes that may be missing or malformed).

#include <cstdint>
#include <map>
#include <string>

#include "common/records.h"
#include "host/nu_error.h"

namespace AmazonClusterSupport {

constexpr const char* ERROR_CODE_PATH = "./ErrorResponse/Error/Code";
constexpr const char* ERROR_MESSAGE_PATH = "./ErrorResponse/Error/Message";
constexpr uint64_t BYTES_PER_MEBIBYTE = 1048576ull;
constexpr uint64_t BYTES_PER_GIBIBYTE = 1073741824ull;

// Text of the first node `xpath` selects in `body`; empty when none does or the body is not
// XML.
std::string Value(const std::string& body, const std::string& xpath);
// Case-insensitive equality of a status word or error code.
bool Same(const std::string& text, const char* word);
// The answer's error message, or the whole body when it carries none.
std::string MessageOrBody(const std::string& body);
// The leading decimal digits of `text` times `unitBytes`; 0 when `text` does not begin with a
// digit or the product does not fit in 64 bits.
uint64_t SizeInBytes(const std::string& text, uint64_t unitBytes);
// Writes the request's result channel.
void SetState(ObjectRequestInfo& r, int state, int ok);
// Judges an answer that has one good outcome: when the status at `path` reads `word`, the
// result is `state` and understood (true); otherwise both integers are cleared (false) and the
// caller reports why.
bool ExpectStatus(ObjectRequestInfo& r, const char* path, const char* word, int state);
// True for an answer that cannot be judged at all (nothing, or a leading blank).
bool IsEmptyResponse(const std::string& body);
// "Empty Response from AWS..." with both result integers cleared.
CNuError EmptyResponseError(ObjectRequestInfo& r);
// `value` percent-encoded so that a query parameter carries exactly that text: identifiers
// are unchanged, while blanks, "&" and "=" in user-given texts cannot break the query.
std::string QueryValue(const std::string& value);
// "&Version=<apiVersion>", the last parameter of every query but a restore's.
std::string VersionParameter(const char* apiVersion);
// The tags of a new snapshot ("&Tags.Tag.1.Key=..."): Name and Description when the job gave
// a description, then always the marker and the ownership tags of `owner`'s snap run.
std::string SnapshotTags(const AmazonSnapTransMetaInfo& t, ZRSO::SnapInfo* owner);
// What a cluster or instance a mount restores is tagged with: the marker and the ownership
// tags of the mount's run (of the restore test's, when the host runs one).
std::map<std::string, std::string> RestoredTags(const ObjectRequestInfo& r);
// `tags` as query parameters ("&Tags.Tag.1.Key=...&Tags.Tag.1.Value=..."), in key order; at
// most nine, so that the numbered names stay in byte order.
std::string TagParameters(const std::map<std::string, std::string>& tags);
// The end of a restore query, after its snapshot and tags: the version and the security group.
std::string RestoreQueryTail(const AmazonSnapTransMetaInfo& t, const char* apiVersion);

}  // namespace AmazonClusterSupport
