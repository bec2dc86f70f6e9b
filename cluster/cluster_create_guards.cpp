// How the Redshift and DocumentDB creates are recognised once their answer is lost, or once
// AWS says the identifier this run chose is taken: by that identifier, with the proof the
// service's table names for each create (the snapshot's cluster, the instance's cluster, the
// marker tag of a tagged restore, or, for Redshift's untagged restore, a cluster restored
// since the create was signed).

#include <ctime>

#include <pugixml.hpp>

#include "api/idempotent_create.h"
#include "cluster/amazon_api_cluster.h"
#include "cluster/cluster_service_support.h"
#include "common/ownership_tags.h"

using AmazonClusterApi::CreateLookup;
using AmazonClusterApi::Proof;

namespace {

// AWS refuses a request signed further than this from its clock; a resource made by the
// request cannot be older than its signing time less this.
constexpr int64_t kSigningSkewSeconds = 300;

// The last part of an ARN, or the identifier itself.
std::string IdentifierOf(const std::string& idOrArn) {
    const size_t colon = idOrArn.rfind(':');
    return colon == std::string::npos ? idOrArn : idOrArn.substr(colon + 1);
}

// Seconds since the epoch of "YYYYMMDDTHHMMSSZ" (a signing time) or "YYYY-MM-DDTHH:MM:SS[.f]Z"
// (an answer's time); -1 when it is neither.
int64_t SecondsOf(const std::string& text) {
    std::tm tm{};
    const char* format = text.find('-') == std::string::npos ? "%Y%m%dT%H%M%S" : "%Y-%m-%dT%H:%M:%S";
    if (text.empty() || strptime(text.c_str(), format, &tm) == nullptr) return -1;
    return static_cast<int64_t>(timegm(&tm));
}

struct Writer : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
};

// `element` with its own child `child` (not a nested one of that name) reading `value`.
std::string WithChild(const std::string& element, const char* child, const char* value) {
    pugi::xml_document doc;
    if (!doc.load_string(element.c_str())) return element;
    pugi::xml_node node = doc.document_element().child(child);
    if (!node) return element;
    node.text().set(value);
    Writer writer;
    doc.document_element().print(writer, "", pugi::format_raw);
    return writer.text;
}

bool Proven(const CreateLookup& c, const std::string& element, const std::string& source,
            int64_t signedAt) {
    switch (c.proof) {
        case Proof::Source:
            return IdentifierOf(IdempotentCreate::TextAt(
                       element, std::string("/*/") + c.sourceChild)) == IdentifierOf(source);
        case Proof::MarkerTag:
            return !IdempotentCreate::ElementsAt(element,
                                                 std::string("/*/TagList/Tag[Key='") +
                                                     OwnershipTags::MARKER +
                                                     "']")
                        .empty();
        case Proof::RestoredSince: {
            if (IdempotentCreate::ElementsAt(element, "/*/RestoreStatus").empty()) return false;
            const int64_t made =
                SecondsOf(IdempotentCreate::TextAt(element, "/*/ClusterCreateTime"));
            return made >= 0 && signedAt >= 0 && made >= signedAt - kSigningSkewSeconds;
        }
    }
    return false;
}

}  // namespace

CreateGuard AmazonAPICluster::GuardOf(const ObjectRequestInfo& r) {
    CreateGuard guard;
    const AmazonClusterApi::Request* request =
        api_.FindAction(IdempotentCreate::QueryValue(r.queryString, "Action"));
    if (request == nullptr || request->lookup.idParameter == nullptr) return guard;
    const CreateLookup& c = request->lookup;
    const std::string id = IdempotentCreate::QueryValue(r.queryString, c.idParameter);
    if (id.empty()) return guard;
    const std::string source = c.sourceParameter != nullptr
                                   ? IdempotentCreate::QueryValue(r.queryString, c.sourceParameter)
                                   : std::string();
    const std::string look = std::string("Action=") + c.describeAction + "&" +
                             c.describeParameter + "=" + AmazonClusterSupport::QueryValue(id) +
                             AmazonClusterSupport::VersionParameter(api_.apiVersion);
    const int64_t signedAt = SecondsOf(r.amzDate);
    const std::string action = request->query.action;
    guard.alreadyExistsCodes = {c.alreadyExists};
    guard.lookFor = [this, &r, &c, look, source, signedAt, action](std::string& answer) {
        std::string described;
        if (SendLookup(r, look, described).IsError()) return LostCreate::UNKNOWN;
        std::vector<std::string> found;
        const LostCreate made = IdempotentCreate::Sort(
            described, std::string("//") + c.listElement + "/" + c.element, {c.notFound}, found);
        if (made != LostCreate::MADE) return made;
        // Someone else's under that name: not what this create made.
        if (!Proven(c, found.front(), source, signedAt)) return LostCreate::SOMEONE_ELSES;
        // The create answers with the resource just begun, whatever it has reached since.
        answer = IdempotentCreate::CreateAnswer(
            action, WithChild(found.front(), c.statusChild, "creating"), true);
        return LostCreate::MADE;
    };
    return guard;
}
