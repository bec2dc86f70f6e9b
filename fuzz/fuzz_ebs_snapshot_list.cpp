// The answer to a CreateSnapshots request, read into the snapshot of each volume.
#include <cstddef>
#include <cstdint>

#include "ebs/amazon_api_ebs.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zrsofuzz::NullSnapInfo logger;
    static AmazonAPIEBS ebs(&logger);
    ebs.SetServiceRegion("us-east-1");
    AmazonSnapMetaMap snaps;
    ebs.ParseConcurrentSnapshotList(zrsofuzz::AsText(data, size), snaps);
    return 0;
}
