// FindFirstValueFromXML over any answer, with the XPaths the plug-in asks (namespaced and
// error forms alike).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/snap_metadata.h"
#include "fuzz/fuzz_support.h"

namespace {

const char* const kPaths[] = {
    "./DescribeVolumesResponse/volumeSet/item/status",
    "./Response/Errors/Error/Code",
    "./ErrorResponse/Error/Message",
    "./AssumeRoleResponse/AssumeRoleResult/Credentials/SessionToken",
    ("./DescribeDBInstancesResponse/DescribeDBInstancesResult/DBInstances/DBInstance/"
     "DBInstanceStatus"),
};

// An answer nested 100,000 elements deep, read once per run: a walk that recursed per level
// would overflow the stack here. It is no seed: libFuzzer sizes its inputs to the largest
// seed, and 700 KB inputs would slow every execution fifty times.
void ReadTheDeepAnswer() {
    constexpr int kDepth = 100000;
    std::string xml = "<p:ErrorResponse xmlns:p=\"urn:x\">";
    for (int i = 0; i < kDepth; ++i) xml += "<p:a>";
    for (int i = 0; i < kDepth; ++i) xml += "</p:a>";
    xml += "<p:Error><p:Code>Throttling</p:Code></p:Error></p:ErrorResponse>";
    std::string code;
    AmazonCommonUtils::FindFirstValueFromXML(xml, "./ErrorResponse/Error/Code", code);
    if (code != "Throttling") {
        std::fprintf(stderr, "the deep answer read [%s], not Throttling\n", code.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
    ReadTheDeepAnswer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string xml = zrsofuzz::AsText(data, size);
    for (const char* path : kPaths) {
        std::string value;
        AmazonCommonUtils::FindFirstValueFromXML(xml, path, value);
    }
    return 0;
}
