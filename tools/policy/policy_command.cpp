// `zrso-host policy JOB [--operations LIST] [--json]`: prints the IAM policies the job needs.
// Nothing is loaded or called: the documents come from the job file and the action table.

#include <cstdio>

#include "tools/policy/policy_document.h"

namespace zrsohost {
namespace {

// Exit status for every usage error and every failure to read the job or its operations; help and
// success return 0.
constexpr int kExitUsage = 64;

int Usage(const std::string& message) {
    std::fprintf(stderr,
                 "zrso-host: %s\nusage: zrso-host policy JOB.json [--operations LIST] [--json]\n",
                 message.c_str());
    return kExitUsage;
}

// Splits on commas and drops empty pieces, so "snap,,map," gives {"snap", "map"} and "" or ","
// gives an empty list, which the caller rejects; at reaching text.size() adds nothing and ends the
// loop.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace

// args[0] is skipped; the first non-option argument is the job path and any second one is an
// error, while the operations come as "--operations LIST" or "--operations=LIST", the last one
// given winning.
int RunPolicyCommand(const std::vector<std::string>& args) {
    std::string jobPath, operationsText;
    bool json = false, operationsGiven = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--help" || a == "-h") {
            std::printf(
                "usage: zrso-host policy JOB.json [--operations LIST] [--json]\n"
                "(zrso-host --help says more)\n");
            return 0;
        } else if (a == "--operations" || a.rfind("--operations=", 0) == 0) {
            if (a == "--operations") {
                if (i + 1 >= args.size()) return Usage("--operations needs a value");
                operationsText = args[++i];
            } else {
                operationsText = a.substr(a.find('=') + 1);
            }
            operationsGiven = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage("unknown option " + a + " for policy");
        } else if (jobPath.empty()) {
            jobPath = a;
        } else {
            return Usage("unexpected argument " + a);
        }
    }
    if (jobPath.empty()) return Usage("policy needs a JOB.json");
    // A given list replaces the default set entirely; its names are checked only in JobPolicies,
    // which throws JobError for an unknown one.
    std::vector<std::string> operations =
        operationsGiven ? SplitList(operationsText) : DefaultPolicyOperations();
    if (operations.empty()) return Usage("--operations needs at least one operation");

    std::vector<PolicyDocument> documents;
    try {
        documents = JobPolicies(ReadJobFile(jobPath, true), operations);
    } catch (const JobError& e) {
        std::fprintf(stderr, "zrso-host: %s\n", e.what());
        return kExitUsage;
    }
    // One JSON object with a "policies" array, each entry holding principal, account and the
    // policy document.
    if (json) {
        Json list = Json::array();
        for (const auto& d : documents) {
            list.push_back(
                Json{{"principal", d.principal}, {"account", d.account}, {"policy", d.document}});
        }
        std::printf("%s\n", Json{{"policies", list}}.dump(2).c_str());
        return 0;
    }
    for (size_t i = 0; i < documents.size(); ++i) {
        const PolicyDocument& d = documents[i];
        // Documents are separated by a blank line; an account of "*" is printed as "of those
        // credentials".
        std::printf("%s# policy %zu of %zu: attach to %s; account %s\n%s\n", i ? "\n" : "", i + 1,
                    documents.size(), d.principal.c_str(),
                    d.account == "*" ? "of those credentials" : d.account.c_str(),
                    d.document.dump(2).c_str());
    }
    return 0;
}

}  // namespace zrsohost
