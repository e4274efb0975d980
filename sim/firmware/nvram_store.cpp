/*
 * Reads and builds the variable log of an NVRAM region. parse() walks the records from
 * kFirstRecord, steps over those that are not valid or fail their checksum, and reports the live
 * ones with the place and condition of the space behind them. encode() lays out one record, and
 * writeRegionWith() packs encoded records behind the headers from writeEmptyRegion(). Reading and
 * writing share the layout, the 8-byte padding and recordChecksum(), so they have to change
 * together.
 */
#include "sim/firmware/nvram_store.h"

#include <cstring>
#include <stdexcept>

namespace sim::nvram {

namespace {

constexpr char kStoreMagic[4] = {'$', 'Z', 'V', 'S'};
constexpr uint32_t kStoreFormat = 1;
constexpr uint16_t kRecordMagic = 0x5256;  // "VR"

// gEfiSystemNvDataFvGuid, as the firmware's build tools stamp an NVRAM volume.
constexpr std::array<uint8_t, 16> kNvDataGuid{0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C,
                                              0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50};

uint32_t u32At(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t u16At(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
void putU32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
void putU16(uint8_t* p, uint16_t v) {
  std::memcpy(p, &v, 2);
}

// The reflected CRC-32's byte steps, for a store parsed on every variable written.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t crc = n;
    // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    table[n] = crc;
  }
  return table;
}();

uint32_t padded(uint32_t size) {
  // 41 bytes become 48, and 48 stay 48.
  return (size + 7) & ~7u;
}

// The checksum covers everything of the record but the magic, the state and itself.
uint32_t recordChecksum(const uint8_t* record, uint32_t nameBytes, uint32_t dataSize) {
  // Bytes 3 to 31: leaving out the state at 2 lets a record go from written to valid or deleted
  // with its checksum unchanged.
  uint32_t sum = checksum({record + 3, 29});
  return checksum({record + kRecordHeaderSize, nameBytes + dataSize}, sum);
}

}  // namespace

uint32_t checksum(std::span<const uint8_t> bytes, uint32_t seed) {
  // CRC-32 (reflected, polynomial 0xEDB88320), chainable through the seed.
  uint32_t crc = ~seed;
  // Starting from ~seed undoes the previous call's final inversion, so checksum(b, checksum(a)) is
  // the checksum of a followed by b.
  for (uint8_t b : bytes) crc = (crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF];
  return ~crc;
}

Parsed parse(std::span<const uint8_t> region) {
  Parsed parsed;
  if (region.size() != kRegionSize) return parsed;
  const uint8_t* base = region.data();
  if (std::memcmp(base + kVolumeHeaderSize, kStoreMagic, 4) != 0 ||
      u32At(base + kVolumeHeaderSize + 4) != kStoreFormat) {
    return parsed;
  }
  parsed.formatted = true;
  uint32_t at = kFirstRecord;
  while (at + kRecordHeaderSize <= kRegionSize) {
    const uint8_t* r = base + at;
    if (u16At(r) == 0xFFFF) break;  // erased: the log ends here
    const uint32_t nameBytes = u32At(r + 8);
    const uint32_t dataSize = u32At(r + 12);
    // The loop condition keeps this from going below zero. Testing dataSize against it first keeps
    // room - dataSize from wrapping, as nameBytes + dataSize could.
    const uint32_t room = kRegionSize - at - kRecordHeaderSize;
    // A record that cannot be walked over ends the log; what follows is unreadable.
    if (u16At(r) != kRecordMagic || nameBytes > kMaxNameBytes || nameBytes % 2 != 0 ||
        dataSize > room || nameBytes > room - dataSize) {
      // end stays at the bad record, while the records found before it remain in live.
      parsed.end = at;
      parsed.clean = false;
      return parsed;
    }
    const uint8_t state = r[2];
    // Four bytes are one character and the terminator, so a nameless record does not become live.
    // Failing this test does not end the walk, since the sizes were already checked.
    if (state == kStateValid && nameBytes >= 4 &&
        u32At(r + 32) == recordChecksum(r, nameBytes, dataSize)) {
      Record record;
      std::memcpy(record.guid.data(), r + 16, 16);
      record.attributes = u32At(r + 4);
      const uint8_t* name = r + kRecordHeaderSize;
      for (uint32_t i = 0; i + 2 < nameBytes; i += 2) {
        record.name += static_cast<char16_t>(u16At(name + i));
      }
      record.data.assign(name + nameBytes, name + nameBytes + dataSize);
      record.at = at;
      // The name ends with its terminator and nowhere before.
      if (u16At(name + nameBytes - 2) == 0 && record.name.find(u'\0') == std::u16string::npos) {
        // A later record of the same variable wins: its old one may not have been marked.
        for (auto it = parsed.live.begin(); it != parsed.live.end(); ++it) {
          if (it->guid == record.guid && it->name == record.name) {
            parsed.live.erase(it);
            break;
          }
        }
        parsed.live.push_back(std::move(record));
      }
    }
    // A record with a 4-byte name and 1 data byte takes 41 bytes, padded to 48, so one at 88 is
    // followed by one at 136.
    at += padded(kRecordHeaderSize + nameBytes + dataSize);
  }
  parsed.end = std::min(at, kRegionSize);
  parsed.clean = true;
  // The erased rest, eight bytes at a time: records start and end on 8-byte boundaries.
  static_assert(kFirstRecord % 8 == 0 && kRegionSize % 8 == 0);
  // A magic of 0xFFFF only ended the walk; leftover bytes further on would still spoil an append,
  // hence the scan.
  for (uint32_t i = parsed.end; parsed.clean && i < kRegionSize; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, base + i, 8);
    parsed.clean = word == ~uint64_t{0};
  }
  return parsed;
}

// The name must hold 1 to 255 units, none of them zero: 2 * (255 + 1) = 512 bytes is the longest
// parse() walks over. record.at is not used.
std::vector<uint8_t> encode(const Record& record) {
  const auto nameBytes = static_cast<uint32_t>(2 * (record.name.size() + 1));
  const auto dataSize = static_cast<uint32_t>(record.data.size());
  std::vector<uint8_t> bytes(padded(kRecordHeaderSize + nameBytes + dataSize), 0xFF);
  uint8_t* r = bytes.data();
  putU16(r, kRecordMagic);
  r[2] = kStateWritten;
  putU32(r + 4, record.attributes);
  putU32(r + 8, nameBytes);
  putU32(r + 12, dataSize);
  std::memcpy(r + 16, record.guid.data(), 16);
  uint8_t* name = r + kRecordHeaderSize;
  for (size_t i = 0; i <= record.name.size(); ++i) {
    putU16(name + 2 * i, i < record.name.size() ? static_cast<uint16_t>(record.name[i]) : 0);
  }
  if (dataSize != 0) std::memcpy(name + nameBytes, record.data.data(), dataSize);
  // Comes last because it covers the fields, name and data written above, and also byte 3, which
  // keeps its 0xFF fill.
  putU32(r + 32, recordChecksum(r, nameBytes, dataSize));
  return bytes;
}

std::vector<uint8_t> emptyRegion() {
  std::vector<uint8_t> region(kRegionSize);
  writeEmptyRegion(region);
  return region;
}

void writeEmptyRegion(std::span<uint8_t> out) {
  if (out.size() != kRegionSize) throw std::invalid_argument("an NVRAM region holds 128 KiB");
  uint8_t* v = out.data();
  std::memset(v, 0xFF, kRegionSize);
  // EFI_FIRMWARE_VOLUME_HEADER with one block-map entry.
  std::memset(v, 0, kVolumeHeaderSize);
  std::memcpy(v + 16, kNvDataGuid.data(), 16);
  const uint64_t length = kRegionSize;
  std::memcpy(v + 32, &length, 8);
  std::memcpy(v + 40, "_FVH", 4);
  putU32(v + 44, 0x0004FEFF);
  putU16(v + 48, kVolumeHeaderSize);
  v[55] = 2;
  putU32(v + 56, kRegionSize / 0x1000);
  putU32(v + 60, 0x1000);
  uint16_t sum = 0;  // the header's 16-bit words sum to 0
  for (uint32_t i = 0; i < kVolumeHeaderSize; i += 2) {
    sum = static_cast<uint16_t>(sum + u16At(v + i));
  }
  // The checksum field was still 0 while summing. A sum of 0x1234 stores 0xEDCC, and the two add
  // up to 0x10000, which is 0 in 16 bits.
  putU16(v + 50, static_cast<uint16_t>(0x10000 - sum));
  std::memcpy(v + kVolumeHeaderSize, kStoreMagic, 4);
  putU32(v + kVolumeHeaderSize + 4, kStoreFormat);
  putU32(v + kVolumeHeaderSize + 8, kRegionSize);
}

std::vector<uint8_t> regionWith(const std::vector<Record>& records) {
  std::vector<uint8_t> region(kRegionSize);
  if (!writeRegionWith(region, records)) return {};
  return region;
}

bool writeRegionWith(std::span<uint8_t> out, const std::vector<Record>& records) {
  writeEmptyRegion(out);
  uint32_t at = kFirstRecord;
  for (const Record& record : records) {
    std::vector<uint8_t> bytes = encode(record);
    // at grows only after a record fits, so the subtraction cannot wrap.
    if (bytes.size() > kRegionSize - at) {
      writeEmptyRegion(out);
      return false;
    }
    // parse() takes only kStateValid records as live. The checksum leaves the state out, so it
    // still matches after this change.
    bytes[2] = kStateValid;
    std::memcpy(out.data() + at, bytes.data(), bytes.size());
    at += static_cast<uint32_t>(bytes.size());
  }
  return true;
}

}  // namespace sim::nvram
