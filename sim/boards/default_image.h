// The firmware image of the built-in board, generated deterministically, and what the image's
// formats look like to the firmware's build tools: the 14 regions, firmware-volume headers, the
// identity block "$BOOTEFI$", the "BSA_" record in FV_US_MAIN and the SICF block in FV_BACKUP.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/firmware/nvram_store.h"

namespace sim::image {

inline constexpr uint32_t kSize = 0x2000000;

struct Region {
  const char* name;
  uint32_t offset;
  uint32_t size;
};

// The layout as the firmware's build tools lay it out. It stays a copy of its own, apart from
// the update library's table (src/update/board.h): the independent oracle the tests hold that
// table and the library's writes against.
inline constexpr std::array<Region, 14> kRegions{{
    {"AmdSpiArmorArea", 0x0000000, 0x10000},
    {"ZorvRomReserved", 0x0010000, 0x10000},
    {"FchFirmwareHeader", 0x0020000, 0x1000},
    {"PspNvram", 0x0021000, 0x60000},
    {"PspData", 0x0081000, 0xF7F000},
    {"FV_MAIN", 0x1000000, 0xB50000},
    {"FV_BIOS_RECOVERY_PATH", 0x1B50000, 0x10000},
    {"FV_EVENT_LOG", 0x1B60000, 0x10000},
    {"FV_BACKUP", 0x1B70000, 0x10000},
    {"FV_US_MAIN", 0x1B80000, 0x40000},
    {"NVRAM_BACKUP", 0x1BC0000, 0x20000},
    {"NVRAM", 0x1BE0000, 0x20000},
    {"SECOND_FV_BB_AMD_FEATURE_FV", 0x1C00000, 0x200000},
    {"FV_BB_AMD_FEATURE_FV", 0x1E00000, 0x200000},
}};

// The regions tile the flash: a flash made region by region is made whole.
constexpr bool tilesTheFlash() {
  uint32_t at = 0;
  for (const Region& r : kRegions) {
    if (r.offset != at || r.size == 0 || r.size % 0x1000 != 0) return false;
    at += r.size;
  }
  return at == kSize;
}
static_assert(tilesTheFlash());

// Throws std::out_of_range for a name not in the table.
const Region& region(const std::string& name);

// Firmware-volume header fields.
inline constexpr uint32_t kFvSignatureOffset = 40;  // "_FVH"
inline constexpr uint32_t kFvHeaderLengthOffset = 48;
inline constexpr uint32_t kFvExtHeaderOffsetOffset = 52;

// The FFS file (by this name GUID) that holds the identity block.
inline constexpr std::array<uint8_t, 16> kIdentityLocator{
    0x19, 0x4F, 0xC1, 0x4C, 0x26, 0xC6, 0xB6, 0x4A, 0x9D, 0xEA, 0xCA, 0x6C, 0x01, 0xFD, 0x10, 0xCD};
inline constexpr uint32_t kIdentityBlockSize = 157;

// The fields of "$BOOTEFI$" a board file may change.
struct Identity {
  uint8_t compatibility = 8;
  uint8_t major = 10;
  uint8_t minor = 60;
  std::string model = "TALON-Z770Q-B-NETX";  // at most 59 characters
  std::string brand = "ZORV";                // at most 31 characters
  std::string project = "K3094";             // 5 bytes, no terminator
};

// Offset of "$BOOTEFI$" found as a reader of the top 16 MiB finds it: the highest 8-aligned
// locator GUID above the page start, then the first signature after it.
std::optional<uint32_t> findIdentityBlock(std::span<const uint8_t> image);
// The same search given only the top 16 MiB (what it reads); the offset is the image's.
std::optional<uint32_t> findIdentityBlockInTopPage(std::span<const uint8_t> page);
inline constexpr uint32_t kTopPageStart = 0x1000000;
Identity readIdentity(std::span<const uint8_t> image, uint32_t block);
// Throws std::invalid_argument when a text does not fit its field.
void writeIdentity(std::span<uint8_t> image, uint32_t block, const Identity& identity);

// The SICF block: 8-byte header, then records {u32 tag, u32 length, data padded to 4 with 0xFF},
// ended by a tag of 0xFFFFFFFF or the block's end.
inline constexpr uint32_t kSicfBlockOffset = 0x1B74000;
inline constexpr uint32_t kSicfBlockSize = 0x4000;
inline constexpr uint32_t kSicfTag = 0x46434953;  // "SICF"

struct SicfRecord {
  uint32_t tag;
  std::vector<uint8_t> data;
};
// Records in chain order; a record running past the block's end ends the chain.
std::vector<SicfRecord> readSicfRecords(std::span<const uint8_t> image);
// Throws std::invalid_argument when the records do not fit the block.
void writeSicfBlock(std::span<uint8_t> image, std::span<const uint8_t, 8> header,
                    const std::vector<SicfRecord>& records);
constexpr uint32_t tagOf(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
         uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}

// The "BSA_" record of FV_US_MAIN: "BSA_", u32 length, data. Offset of its first byte, if any.
std::optional<uint32_t> findBsaRecord(std::span<const uint8_t> image);

// The non-volatile variables a factory-fresh board holds in NVRAM; the built-in board file
// lists the same under "variables".
std::vector<nvram::Record> builtinVariables();

// The installed image of a factory-fresh built-in board (version 10.60).
const std::vector<uint8_t>& defaultImage();
// The same, made in place (a flash's own storage), without the copy kept by defaultImage().
void writeDefaultImage(std::span<uint8_t> out);
// Only the region of kRegions at [offset, offset + size) of `image` (the whole flash); nothing
// outside it is written. Throws std::invalid_argument for a span that is not a region.
void writeDefaultRegion(std::span<uint8_t> image, uint32_t offset, uint32_t size);

// A new release made from an installed image, as the maker's build would produce it: version
// 10.65, one changed 4 KiB block of FV_MAIN, a new "SICF" record (the block otherwise holds only
// release data), a blank "BSA_" record, factory-fresh NVRAM (the built-in variables) and PSP
// NVRAM. Throws
// std::invalid_argument when the installed image lacks the identity block.
std::vector<uint8_t> deriveRelease(std::span<const uint8_t> installed);

}  // namespace sim::image
