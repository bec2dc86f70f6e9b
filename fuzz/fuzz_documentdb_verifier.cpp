// The DocumentDB client's answer verifier: the first byte picks the operation (see OpOf), the
// rest is the answer.
#include <cstddef>
#include <cstdint>

#include "documentdb/amazon_api_documentdb.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static zrsofuzz::NullSnapInfo logger;
    static AmazonAPIDocumentDB client(&logger);
    client.SetServiceRegion("us-east-1");
    ObjectRequestInfo r;
    r.sourceId = "doc-1";
    r.targetId = "doc-1-restored";
    r.snapshotId = "snap-1";
    r.sourceRegion = "us-east-1";
    r.targetRegion = "us-east-1";
    r.transMeta.dbClusterName = "doc-1";
    r.response = zrsofuzz::AsText(data + 1, size - 1);
    client.VerifyRESTResponse(r, zrsofuzz::OpOf(data[0]));
    return 0;
}
