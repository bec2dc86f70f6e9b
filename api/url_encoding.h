#pragma once
// Percent-encoding of RFC 3986: every byte outside the unreserved set becomes "%" and two
// upper-case hex digits (bytes 0x80-0xFF included).

#include <string>

namespace AmazonUrlEncoding {

// A whole query string: its separators "&" and "=" and existing "%" escapes stay.
void EncodeQuery(std::string& text);
// One parameter value: only unreserved bytes stay.
void EncodeValue(std::string& text);

}  // namespace AmazonUrlEncoding
