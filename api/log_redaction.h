#pragma once
// Masks secrets in a text before it goes into a log line: the given secret values wherever
// they occur, and the values of secret-bearing patterns (signatures and session tokens in
// query strings, plain or percent-encoded, and in headers; secret keys and tokens in XML and
// JSON credential documents).

#include <string>
#include <vector>

namespace AmazonLogRedaction {

constexpr const char* MASK = "****";

std::string Redact(const std::string& text, const std::vector<std::string>& secrets = {});

}  // namespace AmazonLogRedaction
