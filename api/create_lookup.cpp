#include "api/create_lookup.h"

#include <ctime>

#include <pugixml.hpp>

#include "api/amazon_api_base.h"
#include "api/idempotent_create.h"
#include "common/ownership_tags.h"

namespace {

// AWS refuses a request signed further than this from its clock; a resource made by the
// request cannot be older than its signing time less this.
constexpr int64_t kSigningSkewSeconds = 300;

// Seconds since the epoch of "YYYYMMDDTHHMMSSZ" (a signing time) or "YYYY-MM-DDTHH:MM:SS[.f]Z"
// (an answer's time); -1 when it is neither.
int64_t SecondsOf(const std::string& text) {
    std::tm tm{};
    const char* format =
        text.find('-') == std::string::npos ? "%Y%m%dT%H%M%S" : "%Y-%m-%dT%H:%M:%S";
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

}  // namespace

namespace IdempotentCreate {

std::string IdentifierOf(const std::string& idOrArn) {
    const size_t colon = idOrArn.rfind(':');
    return colon == std::string::npos ? idOrArn : idOrArn.substr(colon + 1);
}

std::string LookupQuery(const CreateLookup& c, const std::string& id, const char* apiVersion) {
    std::string encoded = id;
    AmazonAPIBase::URLEncode3986Pure(encoded);
    return std::string("Action=") + c.describeAction + "&" + c.describeParameter + "=" + encoded +
           "&Version=" + apiVersion;
}

bool Proven(const CreateLookup& c, const std::string& element, const std::string& source,
            const std::string& signedAt) {
    switch (c.proof) {
        case CreateProof::Source:
            return IdentifierOf(TextAt(element, std::string("/*/") + c.sourceChild)) ==
                   IdentifierOf(source);
        case CreateProof::MarkerTag:
            return !ElementsAt(element,
                               std::string("/*/TagList/Tag[Key='") + OwnershipTags::MARKER + "']")
                        .empty();
        case CreateProof::RestoredSince: {
            if (ElementsAt(element, "/*/RestoreStatus").empty()) return false;
            const int64_t made = SecondsOf(TextAt(element, "/*/ClusterCreateTime"));
            const int64_t sent = SecondsOf(signedAt);
            return made >= 0 && sent >= 0 && made >= sent - kSigningSkewSeconds;
        }
    }
    return false;
}

std::string AnswerOf(const CreateLookup& c, const std::string& action, const std::string& element) {
    return CreateAnswer(
        action, c.answerAsBegun ? WithChild(element, c.statusChild, "creating") : element, true);
}

}  // namespace IdempotentCreate

CreateGuard AmazonAPIBase::GuardByIdentifier(const ObjectRequestInfo& r, const CreateLookup& c,
                                             const std::string& action, const char* apiVersion) {
    CreateGuard guard;
    const std::string id = IdempotentCreate::QueryValue(r.queryString, c.idParameter);
    if (id.empty()) return guard;
    const std::string source = c.sourceParameter != nullptr
                                   ? IdempotentCreate::QueryValue(r.queryString, c.sourceParameter)
                                   : std::string();
    const std::string look = IdempotentCreate::LookupQuery(c, id, apiVersion);
    const std::string signedAt = r.amzDate;
    guard.alreadyExistsCodes = {c.alreadyExists};
    guard.lookFor = [this, &r, &c, look, source, signedAt, action](std::string& answer) {
        std::string described;
        if (SendLookup(r, look, described).IsError()) return LostCreate::UNKNOWN;
        std::vector<std::string> found;
        const LostCreate made = IdempotentCreate::Sort(
            described, std::string("//") + c.listElement + "/" + c.element, {c.notFound}, found);
        if (made != LostCreate::MADE) return made;
        // Someone else's under that name: not what this create made.
        if (!IdempotentCreate::Proven(c, found.front(), source, signedAt)) {
            return LostCreate::SOMEONE_ELSES;
        }
        answer = IdempotentCreate::AnswerOf(c, action, found.front());
        return LostCreate::MADE;
    };
    return guard;
}
