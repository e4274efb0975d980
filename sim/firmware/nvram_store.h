// The firmware's non-volatile variables as they lie in the flash's NVRAM region: a log of
// records behind the region's firmware-volume header (the format is in docs/board-file.md).
// Nothing read from the flash is trusted: every size is bounded by the region, a record whose
// checksum fails counts as absent, and a region without the store header is an empty store.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim::nvram {

inline constexpr uint32_t kRegionOffset = 0x1BE0000;  // NVRAM
inline constexpr uint32_t kRegionSize = 0x20000;
inline constexpr uint32_t kVolumeHeaderSize = 0x48;
inline constexpr uint32_t kStoreHeaderSize = 16;
inline constexpr uint32_t kFirstRecord = kVolumeHeaderSize + kStoreHeaderSize;
inline constexpr uint32_t kRecordHeaderSize = 36;
inline constexpr uint32_t kMaxNameBytes = 512;  // UTF-16 with its terminator

// The state byte only loses bits: written, then valid, then deleted.
inline constexpr uint8_t kStateErased = 0xFF;
inline constexpr uint8_t kStateWritten = 0x7F;
inline constexpr uint8_t kStateValid = 0x3F;
inline constexpr uint8_t kStateDeleted = 0x3E;

struct Record {
  std::array<uint8_t, 16> guid{};
  std::u16string name;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  uint32_t at = 0;  // offset of the record in the region
};

struct Parsed {
  bool formatted = false;  // the store header is there
  std::vector<Record> live;
  uint32_t end = kFirstRecord;  // where the next record goes
  bool clean = false;           // erased flash from `end` on: an append needs no erase
};

Parsed parse(std::span<const uint8_t> region);

// The bytes of a record as it is programmed, state kStateWritten, padded to 8 bytes with 0xFF.
std::vector<uint8_t> encode(const Record& record);
// An empty store: the volume header, the store header, erased flash behind.
std::vector<uint8_t> emptyRegion();
// An empty store holding these records; empty when they do not fit.
std::vector<uint8_t> regionWith(const std::vector<Record>& records);
// The same, written in place (128 KiB); an empty store and false when they do not fit.
void writeEmptyRegion(std::span<uint8_t> out);
bool writeRegionWith(std::span<uint8_t> out, const std::vector<Record>& records);

uint32_t checksum(std::span<const uint8_t> bytes, uint32_t seed = 0);

}  // namespace sim::nvram
