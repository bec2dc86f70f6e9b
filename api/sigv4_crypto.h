#pragma once
// SHA-256 and HMAC-SHA256 (FIPS 180-4, RFC 2104) over OpenSSL's digest, and lower-case hex.

#include <cstddef>
#include <string>

namespace SigV4Crypto {

constexpr size_t DIGEST_SIZE = 32;

void Sha256(const void* data, size_t length, unsigned char out[DIGEST_SIZE]);
void HmacSha256(const void* key, size_t keyLength, const void* data, size_t dataLength,
                unsigned char out[DIGEST_SIZE]);
std::string HexEncode(const unsigned char* bytes, size_t length);
std::string Sha256Hex(const std::string& text);

}  // namespace SigV4Crypto
