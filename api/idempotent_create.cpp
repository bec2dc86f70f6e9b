#include "api/idempotent_create.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

#include <pugixml.hpp>

#include "host/nu_error.h"

bool CreateGuard::IsAlreadyExists(const std::string& code) const {
    return !code.empty() && std::find(alreadyExistsCodes.begin(), alreadyExistsCodes.end(), code) !=
                                alreadyExistsCodes.end();
}

bool IsCreateOutcomeUnknown(const CNuError& err) {
    return !err.IsNot(CREATE_OUTCOME_UNKNOWN_CODE);
}

namespace IdempotentCreate {

std::string NewClientToken() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char b[16];
    for (unsigned char& c : b) c = static_cast<unsigned char>(byte(engine));
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof(text),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

std::string QueryValue(const std::string& query, const std::string& name) {
    const std::string key = name + "=";
    size_t at = 0;
    while (at <= query.size()) {
        const size_t end = std::min(query.find('&', at), query.size());
        if (query.compare(at, key.size(), key) == 0) {
            std::string value;
            for (size_t i = at + key.size(); i < end; ++i) {
                if (query[i] == '%' && i + 2 < end &&
                    std::isxdigit(static_cast<unsigned char>(query[i + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(query[i + 2]))) {
                    value += static_cast<char>(std::stoi(query.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    value += query[i];
                }
            }
            return value;
        }
        at = end + 1;
    }
    return std::string();
}

namespace {

struct Writer : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
};

// An action's answer: its root is "<Action>Response", not an error document's
// ("ErrorResponse", EC2's "Response").
bool IsServiceAnswer(const std::string& xml) {
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str())) return false;
    const std::string root = doc.document_element().name();
    const std::string suffix = "Response";
    return root.size() > suffix.size() && root != "ErrorResponse" &&
           root.compare(root.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<std::string> ElementsAt(const std::string& xml, const std::string& xpath) {
    std::vector<std::string> out;
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str())) return out;
    try {
        for (const pugi::xpath_node& node : doc.select_nodes(xpath.c_str())) {
            Writer writer;
            node.node().print(writer, "", pugi::format_raw);
            out.push_back(writer.text);
        }
    } catch (const pugi::xpath_exception&) {
        out.clear();
    }
    return out;
}

std::string TextAt(const std::string& xml, const std::string& xpath) {
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str())) return std::string();
    try {
        const pugi::xpath_node node = doc.select_node(xpath.c_str());
        return node ? node.node().text().get() : std::string();
    } catch (const pugi::xpath_exception&) {
        return std::string();
    }
}

LostCreate Sort(const std::string& answer, const std::string& xpath,
                const std::vector<std::string>& notFoundCodes, std::vector<std::string>& found) {
    found = ElementsAt(answer, xpath);
    if (!found.empty()) return LostCreate::MADE;
    const std::string code = TextAt(answer, "//Error/Code");
    if (code.empty()) {
        // Only the describe's own answer ("<DescribeXResponse>") without the resource is an
        // empty list. Anything else (a proxy's HTML page, an error of another shape, no XML)
        // says nothing about what the create made.
        return IsServiceAnswer(answer) ? LostCreate::NOT_MADE : LostCreate::UNKNOWN;
    }
    for (const std::string& notFound : notFoundCodes) {
        if (code == notFound) return LostCreate::NOT_MADE;
    }
    return LostCreate::UNKNOWN;
}

std::string CreateAnswer(const std::string& action, const std::string& body, bool withResult) {
    std::string answer = "<" + action + "Response>";
    if (withResult) answer += "<" + action + "Result>";
    answer += body;
    if (withResult) answer += "</" + action + "Result>";
    return answer + "</" + action + "Response>";
}

}  // namespace IdempotentCreate
