// The persisted snapshot metadata string, as the host hands it back. A string that parses
// must survive a write and a second read unchanged: the metadata outlives the job.
#include <cstddef>
#include <cstdint>

#include "common/snap_metadata.h"
#include "fuzz/fuzz_support.h"

namespace {

bool Same(const AmazonSnapMetaInfo& a, const AmazonSnapMetaInfo& b) {
    return a.sourceRegion == b.sourceRegion && a.sourceInstance == b.sourceInstance &&
           a.targetRegion == b.targetRegion &&
           a.targetAvailibilityZone == b.targetAvailibilityZone && a.snapUUID == b.snapUUID &&
           a.sourceEC2Instance == b.sourceEC2Instance && a.sourceSDDevice == b.sourceSDDevice &&
           a.description == b.description && a.dbClusterName == b.dbClusterName &&
           a.dbInstanceClass == b.dbInstanceClass && a.reservedStr1 == b.reservedStr1 &&
           a.reservedStr2 == b.reservedStr2 && a.encryptKey == b.encryptKey &&
           a.volumeType == b.volumeType && a.adminArrayName == b.adminArrayName &&
           a.sourceArrayName == b.sourceArrayName && a.securityGroup == b.securityGroup &&
           a.tags == b.tags && a.contentId == b.contentId && a.regionId == b.regionId &&
           a.isMultiAZ == b.isMultiAZ && a.opType == b.opType && a.encrypt == b.encrypt &&
           a.instanceType == b.instanceType && a.volumeIops == b.volumeIops &&
           a.subclientId == b.subclientId && a.snapshotSize == b.snapshotSize;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = zrsofuzz::AsText(data, size);
    AmazonSnapMetaInfo meta;
    if (!AmazonCommonUtils::ParseSnapMetaData(text, meta)) return 0;
    std::string written;
    AmazonCommonUtils::FormatSnapMetaData(meta, written);
    AmazonSnapMetaInfo again;
    if (!AmazonCommonUtils::ParseSnapMetaData(written, again)) {
        zrsofuzz::Fail("written snapshot metadata does not parse");
    }
    if (!Same(meta, again)) zrsofuzz::Fail("snapshot metadata changed through a write and read");
    return 0;
}
