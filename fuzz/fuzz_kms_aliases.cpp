// The KMS ListAliases answer, read into the key aliases a copy chooses from.
#include <cstddef>
#include <cstdint>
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
    client.SetServiceRegion("us-east-1");
    std::vector<EncryptionKeyInfo> keys;
    client.ParseEncryptionAliasList(zrsofuzz::AsText(data, size), keys);
    return 0;
}
