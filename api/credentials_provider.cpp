#include "api/credentials_provider.h"

CNuError StaticCredentialsProvider::GetCredentials(int64_t, AwsCredentials& out) {
    if (!keys_.Usable()) {
        out.Wipe();
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "No access key and secret key configured.");
    }
    out = keys_;
    return CNuError();
}
