#pragma once
// UTF-8 checks for text that leaves the process in a form that must be valid UTF-8 (JSON
// documents, reports): what AWS or a proxy answers may be Latin-1, and a byte limit may fall
// inside a character.

#include <string>

namespace Utf8Text {
// `text` with every byte that does not belong to a well-formed UTF-8 sequence (overlong
// forms, surrogates and code points above U+10FFFF included) replaced by U+FFFD.
std::string Valid(const std::string& text);
// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a
// well-formed character.
std::string Prefix(const std::string& text, size_t maxBytes);
}  // namespace Utf8Text
