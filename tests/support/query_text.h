#pragma once
// Reading a query string the way AWS does: split at "&" and the first "=", percent-escapes
// decoded ("+" is taken as a blank, as AWS's form decoding takes it).

#include <string>
#include <utility>
#include <vector>

namespace query_text {

std::string Decode(const std::string& text);
// Every parameter in order of appearance, names and values decoded.
std::vector<std::pair<std::string, std::string>> Parameters(const std::string& query);

}  // namespace query_text
