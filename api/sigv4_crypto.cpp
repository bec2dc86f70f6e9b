#include "api/sigv4_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace SigV4Crypto {
namespace {

constexpr size_t kBlockSize = 64;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdDeleter {
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// Fetched once: an implicit fetch on every digest costs more than the digest of a request.
const EVP_MD* Sha256Md() {
    static std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    return md.get();
}

EVP_MD_CTX* Context() {
    thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    return ctx.get();
}

void Digest(const void* a, size_t aLength, const void* b, size_t bLength,
            unsigned char out[DIGEST_SIZE]) {
    EVP_MD_CTX* ctx = Context();
    unsigned int length = 0;
    EVP_DigestInit_ex(ctx, Sha256Md(), nullptr);
    EVP_DigestUpdate(ctx, a, aLength);
    if (bLength) EVP_DigestUpdate(ctx, b, bLength);
    EVP_DigestFinal_ex(ctx, out, &length);
}

}  // namespace

void Sha256(const void* data, size_t length, unsigned char out[DIGEST_SIZE]) {
    Digest(data, length, nullptr, 0, out);
}

void HmacSha256(const void* key, size_t keyLength, const void* data, size_t dataLength,
                unsigned char out[DIGEST_SIZE]) {
    unsigned char block[kBlockSize] = {0};
    if (keyLength > kBlockSize) {
        Sha256(key, keyLength, block);
    } else {
        std::memcpy(block, key, keyLength);
    }
    unsigned char pad[kBlockSize];
    unsigned char inner[DIGEST_SIZE];
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
    Digest(pad, kBlockSize, data, dataLength, inner);
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    Digest(pad, kBlockSize, inner, DIGEST_SIZE, out);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
}

std::string HexEncode(const unsigned char* bytes, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    return out;
}

std::string Sha256Hex(const std::string& text) {
    unsigned char digest[DIGEST_SIZE];
    Sha256(text.data(), text.size(), digest);
    return HexEncode(digest, DIGEST_SIZE);
}

}  // namespace SigV4Crypto
