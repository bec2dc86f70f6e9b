// FindFirstValueFromXML over any answer, with the XPaths the plug-in asks (namespaced and
// error forms alike).
#include <cstddef>
#include <cstdint>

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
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
