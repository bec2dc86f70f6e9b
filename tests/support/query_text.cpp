#include "tests/support/query_text.h"

namespace query_text {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> Parameters(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> params;
    if (query.empty()) return params;
    size_t begin = 0;
    while (begin <= query.size()) {
        size_t end = query.find('&', begin);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(begin, end - begin);
        const size_t equals = item.find('=');
        params.emplace_back(Decode(item.substr(0, equals)), equals == std::string::npos
                                                                ? std::string()
                                                                : Decode(item.substr(equals + 1)));
        begin = end + 1;
    }
    return params;
}

}  // namespace query_text
