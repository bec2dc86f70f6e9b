#pragma once
// Stand-in for the host's stored-secret decryption. Stored secrets are written "zr1:" followed
// by the hexadecimal bytes of the secret, each XOR-ed with 0x5A: an obfuscation standing in for
// the framework's real cipher, enough to keep the stored form distinct from the usable one.

#include <cstddef>
#include <string>

#include "host/export.h"

class ZRSO_HOST_API ZRPassword {
  public:
    // Decrypts `stored` into `out` (NUL-terminated, at most `outSize` - 1 bytes). False when the
    // text is not in the stored form or does not fit.
    static bool Decrypt(const std::string& stored, char* out, size_t outSize);
    // The stored form of `plain`.
    static std::string Encrypt(const std::string& plain);
};
