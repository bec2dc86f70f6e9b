// An array's properties text as the host stores it (escaped), un-escaped and read the way
// the plug-in reads the account settings of every device.
#include <cstddef>
#include <cstdint>

#include "common/array_settings.h"
#include "common/snap_metadata.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zrsofuzz::NullSnapInfo device;
    const std::string text = AmazonCommonUtils::deformatString(zrsofuzz::AsText(data, size));
    AmazonArrayInfo info;
    AmazonCommonUtils::ParseAmazonArrayInfo(text.c_str(), info, &device);
    return 0;
}
