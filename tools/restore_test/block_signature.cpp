#include "tools/restore_test/block_signature.h"

#include <cstdint>
#include <cstring>

namespace zrsohost {
namespace {

constexpr size_t kSector = 512;
// The ext2/3/4 superblock starts 1 KiB into the disk; its magic, compat and incompat feature
// words sit at fixed offsets in it.
constexpr size_t kExtSuperblock = 1024;
constexpr size_t kExtMagicOffset = kExtSuperblock + 0x38;
constexpr size_t kExtCompatOffset = kExtSuperblock + 0x5C;
constexpr size_t kExtIncompatOffset = kExtSuperblock + 0x60;
constexpr uint16_t kExtMagic = 0xEF53;
constexpr uint32_t kExtCompatJournal = 0x4;
// Extents, 64-bit block numbers, flexible block groups: features ext3 never had.
constexpr uint32_t kExt4Incompat = 0x40 | 0x80 | 0x200;
// Swap keeps its signature in the last 10 bytes of its first page.
constexpr size_t kSwapPage = 4096;
constexpr size_t kBtrfsMagicOffset = 0x10040;
constexpr size_t kIsoMagicOffset = 0x8001;

bool At(const unsigned char* data, size_t size, size_t offset, const char* magic, size_t length) {
    return offset + length <= size && std::memcmp(data + offset, magic, length) == 0;
}
bool At(const unsigned char* data, size_t size, size_t offset, const char* magic) {
    return At(data, size, offset, magic, std::strlen(magic));
}

uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string ExtKind(const unsigned char* data) {
    const uint32_t compat = Le32(data + kExtCompatOffset);
    const uint32_t incompat = Le32(data + kExtIncompatOffset);
    if (incompat & kExt4Incompat) return "ext4 filesystem";
    if (compat & kExtCompatJournal) return "ext3 filesystem";
    return "ext2 filesystem";
}

bool HasLvmLabel(const unsigned char* data, size_t size) {
    // The label may sit in any of the first four sectors.
    for (size_t sector = 0; sector < 4; ++sector) {
        if (At(data, size, sector * kSector, "LABELONE") &&
            At(data, size, sector * kSector + 24, "LVM2 001")) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string DetectBlockSignature(const unsigned char* data, size_t size) {
    // A GPT disk also carries a protective MBR: look for the GPT header first.
    if (At(data, size, kSector, "EFI PART")) return "GPT partition table";
    if (At(data, size, 0, "LUKS\xba\xbe", 6)) return "LUKS encrypted volume";
    if (At(data, size, 0, "XFSB")) return "XFS filesystem";
    // NTFS and FAT boot sectors end in 55 AA like an MBR: name them before the MBR test.
    if (At(data, size, 3, "NTFS    ")) return "NTFS filesystem";
    if (At(data, size, 82, "FAT32   ")) return "FAT32 filesystem";
    if (At(data, size, 54, "FAT16   ") || At(data, size, 54, "FAT12   ")) {
        return "FAT filesystem";
    }
    if (kExtIncompatOffset + 4 <= size && data[kExtMagicOffset] == (kExtMagic & 0xFF) &&
        data[kExtMagicOffset + 1] == (kExtMagic >> 8)) {
        return ExtKind(data);
    }
    if (At(data, size, kBtrfsMagicOffset, "_BHRfS_M")) return "Btrfs filesystem";
    if (HasLvmLabel(data, size)) return "LVM physical volume";
    if (At(data, size, kSwapPage - 10, "SWAPSPACE2") ||
        At(data, size, kSwapPage - 10, "SWAP-SPACE")) {
        return "swap area";
    }
    if (At(data, size, kIsoMagicOffset, "CD001")) return "ISO 9660 filesystem";
    if (size >= kSector && data[510] == 0x55 && data[511] == 0xAA) return "MBR partition table";
    return std::string();
}

}  // namespace zrsohost
