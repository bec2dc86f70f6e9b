#include "common/records.h"

#include "common/secure_wipe.h"

using AmazonCommonUtils::SecureWipe;

AmazonArrayInfo::~AmazonArrayInfo() {
    // hostUserName may hold an access key id; it is not secret, but the secret key and the
    // session token are.
    SecureWipe(hostPassword);
    SecureWipe(secretKey);
    SecureWipe(sessionToken);
}

AmazonSnapTransMetaInfo::~AmazonSnapTransMetaInfo() {
    SecureWipe(targetSecretKey);
}
