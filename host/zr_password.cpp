/*
 * Converts between a secret and its stored text: "zr1:" followed by two lowercase hex digits per
 * byte, each byte XOR-ed with kMask. For example, Encrypt("A") gives "zr1:1b", since 0x41 ^ 0x5A
 * is 0x1B.
 */
#include "host/zr_password.h"

#include <cstring>

namespace {
constexpr const char* kPrefix = "zr1:";
constexpr unsigned char kMask = 0x5A;
constexpr const char* kHex = "0123456789abcdef";

// Decrypt also accepts uppercase digits, which Encrypt never writes.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool ZRPassword::Decrypt(const std::string& stored, char* out, size_t outSize) {
    const size_t prefix = std::strlen(kPrefix);
    if (!out || outSize == 0) return false;
    // out is emptied first, so every failure leaves an empty string.
    out[0] = '\0';
    if (stored.compare(0, prefix, kPrefix) != 0 || (stored.size() - prefix) % 2 != 0) return false;
    size_t length = (stored.size() - prefix) / 2;
    // The decoded bytes plus the terminating NUL must fit in outSize.
    if (length + 1 > outSize) return false;
    for (size_t i = 0; i < length; ++i) {
        int hi = HexDigit(stored[prefix + 2 * i]);
        int lo = HexDigit(stored[prefix + 2 * i + 1]);
        if (hi < 0 || lo < 0) {
            // A bad digit clears the whole buffer, including bytes already decoded.
            std::memset(out, 0, outSize);
            return false;
        }
        out[i] = static_cast<char>(((hi << 4) | lo) ^ kMask);
    }
    out[length] = '\0';
    return true;
}

std::string ZRPassword::Encrypt(const std::string& plain) {
    std::string stored = kPrefix;
    for (unsigned char c : plain) {
        unsigned char v = c ^ kMask;
        stored += kHex[v >> 4];
        stored += kHex[v & 0x0F];
    }
    return stored;
}
