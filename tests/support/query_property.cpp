#include "tests/support/query_property.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <set>

#include "tests/support/botocore_reference.h"
#include "tests/support/query_text.h"

namespace query_property {
namespace {

constexpr uint32_t kDefaultSeed = 20261205;
constexpr int kMaxLength = 16;
const char* const kUtf8Sample =
    "Z\xC3\xBCrich \xE2\x98\x83 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80";

std::string AllPrintableAscii() {
    std::string text;
    for (char c = ' '; c <= '~'; ++c) text += c;
    return text;
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

bool IsUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Unreserved bytes, the separators "&" and "=", and "%" with two upper-case hex digits only.
std::string FirstUnescaped(const std::string& query) {
    for (size_t i = 0; i < query.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(query[i]);
        if (IsUnreserved(c) || c == '&' || c == '=') continue;
        if (c == '%' && i + 2 < query.size() && IsUpperHex(query[i + 1]) &&
            IsUpperHex(query[i + 2])) {
            i += 2;
            continue;
        }
        return query.substr(i, 12);
    }
    return {};
}

// A name as the Query APIs spell them: "Action", "Tags.member.1.Key", "X-Amz-Date".
bool IsParameterName(const std::string& name) {
    if (name.empty() || !std::isupper(static_cast<unsigned char>(name[0]))) return false;
    char previous = 0;
    for (char c : name) {
        const bool part = std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        if (!part && !(c == '.' && previous != '.')) return false;
        previous = c;
    }
    return name.back() != '.';
}

std::string QueryOf(const std::string& url) {
    const size_t mark = url.find("/?");
    return mark == std::string::npos ? std::string() : url.substr(mark + 2);
}

std::string EndpointOf(const std::string& url) {
    const size_t mark = url.find("/?");
    return mark == std::string::npos ? url : url.substr(0, mark);
}

std::string Between(const std::string& text, const std::string& from, char to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) return {};
    const size_t begin = at + from.size();
    return text.substr(begin, text.find(to, begin) - begin);
}

std::string ParameterOf(const std::string& query, const std::string& name) {
    for (const auto& [n, value] : query_text::Parameters(query)) {
        if (n == name) return value;
    }
    return {};
}

}  // namespace

Built Sent(const HttpRequest& request, const std::string& label, const std::string& secretKey,
           const std::string& region, const std::string& service) {
    Built b;
    b.label = label;
    b.url = request.url;
    b.amzDate = request.Header("x-amz-date");
    const std::string auth = request.Header("Authorization");
    b.signature = Between(auth, "Signature=", ',');
    b.accessKey = Between(auth, "Credential=", '/');
    b.secretKey = secretKey;
    b.region = region;
    b.service = service;
    return b;
}

Built Presigned(const std::string& url, const std::string& label, const std::string& secretKey,
                const std::string& region, const std::string& service) {
    Built b;
    b.label = label;
    b.url = url;
    const std::string query = QueryOf(url);
    b.amzDate = ParameterOf(query, "X-Amz-Date");
    b.signature = ParameterOf(query, "X-Amz-Signature");
    const std::string credential = ParameterOf(query, "X-Amz-Credential");
    b.accessKey = credential.substr(0, credential.find('/'));
    b.secretKey = secretKey;
    b.region = region;
    b.service = service;
    b.presigned = true;
    return b;
}

uint32_t Seed() {
    const char* text = std::getenv("ZRSO_PROPERTY_SEED");
    return text && *text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : kDefaultSeed;
}

Values::Values(uint32_t seed, int round) : round_(round), random_(seed + 7919u * round) {}

std::string Values::Next() {
    if (round_ == 0) return AllPrintableAscii();
    if (round_ == 1) return {};
    if (round_ == 2) return kUtf8Sample;
    std::uniform_int_distribution<int> length(0, kMaxLength);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<uint32_t> ascii(0x20, 0x7E);
    // Code points of every UTF-8 length, surrogates left out.
    const std::pair<uint32_t, uint32_t> ranges[] = {
        {0xA0, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFD}, {0x10000, 0x10FFFF}};
    std::uniform_int_distribution<int> range(0, 3);
    std::string text;
    for (int n = length(random_); n > 0; --n) {
        if (kind(random_) < 7) {
            text += static_cast<char>(ascii(random_));
        } else {
            const auto& r = ranges[range(random_)];
            AppendUtf8(text, std::uniform_int_distribution<uint32_t>(r.first, r.second)(random_));
        }
    }
    return text;
}

void ExpectLikeBotocore(const std::vector<Built>& built) {
    SCOPED_TRACE("ZRSO_PROPERTY_SEED=" + std::to_string(Seed()));
    nlohmann::json cases = nlohmann::json::array();
    for (const Built& b : built) {
        SCOPED_TRACE(b.label + ": " + b.url);
        const std::string query = QueryOf(b.url);
        EXPECT_EQ(FirstUnescaped(query), "") << "sent unescaped";
        std::set<std::string> names;
        nlohmann::json params = nlohmann::json::array();
        for (const auto& [name, value] : query_text::Parameters(query)) {
            EXPECT_TRUE(IsParameterName(name)) << "not a parameter name: " << name;
            EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
            if (b.presigned && name == "X-Amz-Signature") continue;
            params.push_back({name, value});
        }
        cases.push_back({{"secret", b.secretKey},
                         {"access", b.accessKey},
                         {"region", b.region},
                         {"service", b.service},
                         {"url", EndpointOf(b.url) + "/"},
                         {"amz_date", b.amzDate},
                         {"sign_date", !b.presigned},
                         {"params", params}});
    }
    const nlohmann::json reference = botocore_ref::Run("sigv4_reference.py", cases);
    if (!reference.is_array() || reference.size() != built.size()) {
        GTEST_SKIP() << "python3 with botocore is missing";
    }
    for (size_t i = 0; i < built.size(); ++i) {
        const Built& b = built[i];
        SCOPED_TRACE(b.label + ": " + b.url);
        if (!b.canonical.empty()) {
            EXPECT_EQ(b.canonical, reference[i]["canonical"].get<std::string>());
        }
        EXPECT_EQ(b.signature, reference[i]["signature"].get<std::string>());
    }
}

}  // namespace query_property
