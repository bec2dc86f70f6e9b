#pragma once
// Runs the python3 reference scripts of tests/support, which compute with botocore (a client
// nobody here wrote) what the plug-in must produce.

#include <string>

#include <nlohmann/json.hpp>

namespace botocore_ref {

// Runs tests/support/<script> with `input` as JSON on stdin and returns the JSON it wrote; a
// discarded value when python3 or botocore is missing or the script failed (callers skip).
nlohmann::json Run(const std::string& script, const nlohmann::json& input = nullptr);

}  // namespace botocore_ref
