// The KMS ListResourceTags answer, read into the tag keys that mark a copy's key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ebs/amazon_api_ebs.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zrsofuzz::NullSnapInfo logger;
    static AmazonAPIEBS client(&logger);
    std::vector<std::string> tagKeys;
    client.ParseEncryptionAliasTags(zrsofuzz::AsText(data, size), tagKeys);
    return 0;
}
