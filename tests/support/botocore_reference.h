#pragma once
// Runs the python3 reference scripts of tests/support, which compute with botocore (a client
// nobody here wrote) what the plug-in must produce.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace botocore_ref {

// Runs tests/support/<script> with `input` as JSON on stdin and returns the JSON it wrote; a
// discarded value when python3 or botocore is missing or the script failed (callers skip).
nlohmann::json Run(const std::string& script, const nlohmann::json& input = nullptr);

// Checks, once the test program's tests have run and in one python run, every query handed
// to Note: each must be a request AWS's service model of `service` accepts ("ec2", "rds",
// "redshift", "docdb"), naming every parameter as botocore's serializer writes it or in a
// form AWS documents as also accepted (request_reference.py). Missing python3 or botocore
// fails the program: the check never skips. Register one per service before the tests run:
//     const auto* kCheck = ::testing::AddGlobalTestEnvironment(new RequestCheck("rds"));
class RequestCheck : public ::testing::Environment {
  public:
    explicit RequestCheck(std::string service) : service_(std::move(service)) {}
    void Note(const std::string& query);
    void TearDown() override;

  private:
    std::string service_;
    std::vector<std::pair<std::string, std::string>> queries_;  // (test, query)
};

}  // namespace botocore_ref
