#include "common/secure_wipe.h"

#include <openssl/crypto.h>

namespace AmazonCommonUtils {

void SecureWipe(std::string& secret) {
    // The buffer holds capacity() characters and the terminator.
    if (secret.capacity() > 0) OPENSSL_cleanse(&secret[0], secret.capacity());
    secret.clear();
}

}  // namespace AmazonCommonUtils
