// Job files the fuzzer found to escape the reader as something other than a JobError
// (zrso-host reports only JobError; anything else ended the program unreported).
#include <gtest/gtest.h>

#include <string>

#include "tools/job_file.h"

using namespace zrsohost;

TEST(JobFileFuzzRegression, NumbersBeyondADoubleAreAJobErrorThatQuotesNothing) {
    struct Case {
        const char* name;
        std::string json;
    } cases[] = {
        {"huge exponent in a device", R"({"devices":[{"sourceDevice":"/x","appType":7e777}]})"},
        {"negative huge exponent", R"({"settings":{"~MediaAgent":{"n":-1e999}}})"},
        {"found by the fuzzer", "[7777777777777e7777777777777770004950301418403543266]"},
    };
    for (const Case& c : cases) {
        try {
            ParseJob(c.json, "job.json", true);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const JobError& e) {
            EXPECT_STREQ("job.json: not a JSON document (a number is out of range)", e.what())
                << c.name;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": escaped as " << e.what();
        }
    }
}
