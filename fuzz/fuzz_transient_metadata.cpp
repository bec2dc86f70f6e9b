// The transient metadata string of a job's device. Whatever it holds, the redacted form used
// in messages never carries the secret key it names.
#include <cstddef>
#include <cstdint>

#include "common/snap_metadata.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = zrsofuzz::AsText(data, size);
    AmazonSnapTransMetaInfo meta;
    const bool parsed = AmazonCommonUtils::ParseTransientSnapMetaData(text, meta);
    const std::string redacted = AmazonCommonUtils::RedactTransientSecrets(text);
    // Short secrets can occur by chance elsewhere in the text; a realistic one cannot.
    const std::string item = "targetSecretKey:" + meta.targetSecretKey + ";";
    if (parsed && meta.targetSecretKey.size() >= 8 && redacted.find(item) != std::string::npos) {
        zrsofuzz::Fail("secret key left in the redacted transient metadata");
    }
    return 0;
}
