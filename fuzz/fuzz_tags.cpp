// The tag list kept in the snapshot metadata ("key<$>value<,>..."). Tags read from any text
// must be written back to a text that reads as the same tags.
#include <cstddef>
#include <cstdint>

#include "common/snap_metadata.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto tags = AmazonCommonUtils::StringToTags(zrsofuzz::AsText(data, size));
    const std::string written = AmazonCommonUtils::TagsToString(tags);
    if (AmazonCommonUtils::StringToTags(written) != tags) {
        zrsofuzz::Fail("tags changed through a write and read");
    }
    return 0;
}
