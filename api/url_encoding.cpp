#include "api/url_encoding.h"

namespace AmazonUrlEncoding {
namespace {

// Unreserved bytes of RFC 3986; the whole-query encoder also keeps its separators and escapes.
constexpr const char* kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
constexpr const char* kQueryKept = "&=%";

struct EncodeTable {
    bool keep[256] = {};
    explicit EncodeTable(bool query) {
        for (const char* p = kUnreserved; *p; ++p) keep[static_cast<unsigned char>(*p)] = true;
        if (query) {
            for (const char* p = kQueryKept; *p; ++p) keep[static_cast<unsigned char>(*p)] = true;
        }
    }
};

void Encode(std::string& text, const EncodeTable& table) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t extra = 0;
    for (unsigned char c : text) extra += table.keep[c] ? 0 : 2;
    if (extra == 0) return;
    std::string out;
    out.reserve(text.size() + extra);
    for (unsigned char c : text) {
        if (table.keep[c]) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    text.swap(out);
}

}  // namespace

void EncodeQuery(std::string& text) {
    static const EncodeTable table(true);
    Encode(text, table);
}

void EncodeValue(std::string& text) {
    static const EncodeTable table(false);
    Encode(text, table);
}

}  // namespace AmazonUrlEncoding
