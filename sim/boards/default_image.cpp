/*
 * Makes the simulated board's 32 MiB flash image, whole or one region at a time, and reads and
 * rewrites the records inside it. Contents come from labelled pseudo-random streams, fixed headers
 * and the built-in board's variables, so the same region comes out the same each time. Builders
 * first lay down a region and then place records in it, because laying it down erases it. Finders
 * return offsets from the start of the image, which the identity reader and writer take as their
 * block argument. deriveRelease combines these pieces to turn an installed image into a newer
 * release without the board's own data.
 */
#include "sim/boards/default_image.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "sim/boards/board_file.h"
#include "sim/boards/sections.h"
#include "sim/firmware/variable_store.h"

namespace sim::image {

namespace {

constexpr uint32_t kPageStart = kTopPageStart;  // where the identity block lives

// EFI_FIRMWARE_FILE_SYSTEM2_GUID and the NVRAM volume's gEfiSystemNvDataFvGuid.
constexpr std::array<uint8_t, 16> kFfs2Guid{0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                            0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
// Code here finds regions by name, while the nvram module has its own constants; these checks stop
// the build if the layout table and that module drift apart.
static_assert(kRegions[11].offset == nvram::kRegionOffset &&
              kRegions[11].size == nvram::kRegionSize);
static_assert(kRegions[10].size == nvram::kRegionSize);

// Where the identity block's FFS file sits, and the block behind the file and section headers.
constexpr uint32_t kIdentityFile = 0x1F80000;
// 0x1C is the 24-byte FFS file header plus the 4-byte section header, which puts the block at
// 0x1F8001C.
constexpr uint32_t kIdentityBlock = kIdentityFile + 0x1C;
constexpr uint32_t kBsaOffset = 0x1B80000 + 0x1000;
constexpr uint32_t kBsaLength = 0x200;

// splitmix64: the same bytes on every machine and every run.
class Bytes {
 public:
  // Folds the label into the state as FNV-1a does, starting from the initial value of state_. The
  // label alone decides the stream, so renaming a region or a label changes the bytes made from
  // it.
  explicit Bytes(const std::string& seed) {
    for (char c : seed) state_ = (state_ ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
  }
  uint64_t next() {
    // The state moves on by a fixed step; the mixing below works on a copy and does not feed back
    // into it.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  void fill(uint8_t* out, size_t size) {
    for (size_t i = 0; i < size; i += 8) {
      const uint64_t v = next();
      // The last word may be used in part: a size of 20 takes 8, 8 and then 4 bytes.
      std::memcpy(out + i, &v, std::min<size_t>(8, size - i));
    }
  }

 private:
  uint64_t state_ = 0xCBF29CE484222325ull;
};

void putU16(uint8_t* p, uint16_t v) {
  // memcpy lets these helpers work at offsets that are not aligned for the type.
  std::memcpy(p, &v, 2);
}
void putU32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
uint32_t u32At(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// An EFI_FIRMWARE_VOLUME_HEADER with one block-map entry, optionally an extended header, and
// the volume's contents: `used` bytes of code after the headers, erased flash behind.
void writeVolume(std::span<uint8_t> image, const Region& r, bool extHeader, uint32_t used) {
  uint8_t* v = image.data() + r.offset;
  // Erases the whole region, so anything placed inside a volume must be written after this call.
  std::memset(v, 0xFF, r.size);
  // Zeroing the header also supplies the parts not set below: the leading zero vector, the
  // checksum field while summing, and the empty entry that ends the block map.
  std::memset(v, 0, 0x48);
  std::memcpy(v + 16, kFfs2Guid.data(), 16);
  const uint64_t length = r.size;
  std::memcpy(v + 32, &length, 8);
  std::memcpy(v + kFvSignatureOffset, "_FVH", 4);
  putU32(v + 44, 0x0004FEFF);
  putU16(v + kFvHeaderLengthOffset, 0x48);
  putU16(v + kFvExtHeaderOffsetOffset, extHeader ? 0x48 : 0);
  v[55] = 2;  // revision
  putU32(v + 56, r.size / 0x1000);
  putU32(v + 60, 0x1000);
  uint16_t sum = 0;  // the header's 16-bit words sum to 0
  // Must follow the other header fields, with the checksum at offset 50 still 0. A sum of 0x1234
  // stores 0xEDCC, and the two add up to 0x10000, which is 0 in 16 bits.
  for (uint32_t i = 0; i < 0x48; i += 2) sum = static_cast<uint16_t>(sum + (v[i] | v[i + 1] << 8));
  putU16(v + 50, static_cast<uint16_t>(0x10000 - sum));
  uint32_t body = 0x48;
  if (extHeader) {
    Bytes(std::string("fv name ") + r.name).fill(v + 0x48, 16);
    putU32(v + 0x48 + 16, 0x14);
    // The extended header is 0x14 bytes and ends at 0x5C; the contents start at the next multiple
    // of 8.
    body = 0x60;
  }
  // `used` is measured from the start of the volume, headers included: 0x200 with no extended
  // header gives 0x200 - 0x48 = 0x1B8 bytes of code.
  if (used > body) Bytes(std::string("code ") + r.name).fill(v + body, used - body);
}

// Both NVRAM regions hold the firmware's variable store with the board's built-in variables;
// NVRAM_BACKUP is the copy the maker's tools lay down beside it.
void writeNvram(std::span<uint8_t> image, const Region& r) {
  // Written in place: a short command makes this region and nothing else of the image.
  nvram::writeRegionWith(image.subspan(r.offset, r.size), builtinVariables());
}

// Wraps the identity block in an FFS file with one raw section. It writes inside
// FV_BB_AMD_FEATURE_FV, so it has to run after that volume is laid down.
void writeIdentityFile(std::span<uint8_t> image) {
  uint8_t* f = image.data() + kIdentityFile;
  std::memcpy(f, kIdentityLocator.data(), 16);
  f[18] = 0x02;  // EFI_FV_FILETYPE_FREEFORM
  // The file size counts both headers, the section size below just its own 4 bytes. Each is a
  // 24-bit little-endian field whose top byte is set to 0 here, so the block must stay small
  // enough for 16 bits.
  const uint32_t fileSize = 0x1C + kIdentityBlockSize;
  f[20] = static_cast<uint8_t>(fileSize);
  f[21] = static_cast<uint8_t>(fileSize >> 8);
  f[22] = 0;
  f[23] = 0xF8;  // state: header and data valid
  const uint32_t sectionSize = 4 + kIdentityBlockSize;
  f[24] = static_cast<uint8_t>(sectionSize);
  f[25] = static_cast<uint8_t>(sectionSize >> 8);
  f[26] = 0;
  f[27] = 0x19;  // EFI_SECTION_RAW
  uint8_t* b = image.data() + kIdentityBlock;
  std::memset(b, 0, kIdentityBlockSize);
  std::memcpy(b, "$BOOTEFI$", 9);
  b[9] = 1;  // block revision
  writeIdentity(image, kIdentityBlock, Identity{});
  // Eleven bytes: the ten characters of the date and its terminating zero. They start right behind
  // the project field, which ends at 110.
  std::memcpy(b + 111, "05/02/2025", 11);
}

// Returns a copy of the 8 bytes before the first record. deriveRelease passes a span over this
// temporary, which lasts until the end of that call.
std::vector<uint8_t> sicfHeader(std::span<const uint8_t> image) {
  return {image.begin() + kSicfBlockOffset, image.begin() + kSicfBlockOffset + 8};
}

std::vector<uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}
std::vector<uint8_t> seeded(const std::string& seed, size_t size) {
  std::vector<uint8_t> out(size);
  Bytes(seed).fill(out.data(), size);
  return out;
}

// Each region's bytes are made apart from the others', so that a flash can make only the regions
// a command reads; together they are the whole image.
void makeDefaultRegion(std::span<uint8_t> image, const Region& r) {
  // A std::string makes the comparisons below go by content. A region name with no branch leaves
  // its bytes as they were, so a new entry in the layout needs a branch here.
  const std::string name = r.name;
  auto code = [&](uint32_t used) {
    std::memset(image.data() + r.offset, 0xFF, r.size);
    Bytes("code " + name).fill(image.data() + r.offset, used);
  };
  if (name == "AmdSpiArmorArea") {
    code(0x8000);
  } else if (name == "ZorvRomReserved") {
    code(0x4000);
  } else if (name == "FchFirmwareHeader") {
    // The FCH's embedded firmware structure: its signature and a few directory pointers.
    std::memset(image.data() + r.offset, 0xFF, r.size);
    uint8_t* efs = image.data() + r.offset;
    putU32(efs, 0x55AA55AA);
    // Fifteen pointers, 0x10000 apart, from 0x91000 to 0x171000.
    for (uint32_t i = 1; i < 16; ++i) putU32(efs + 4 * i, 0x00081000 + i * 0x10000);
  } else if (name == "PspNvram") {
    code(0x2000);  // board-specific: keys and counters of this board's PSP
  } else if (name == "PspData") {
    code(0xA00000);
  } else if (name == "FV_MAIN") {
    writeVolume(image, r, true, 0xA00000);
  } else if (name == "FV_BIOS_RECOVERY_PATH") {
    writeVolume(image, r, false, 0x8000);
  } else if (name == "FV_EVENT_LOG") {
    writeVolume(image, r, false, 0x200);
  } else if (name == "FV_BACKUP") {
    writeVolume(image, r, false, 0x3000);
    const uint8_t header[8] = {'$', 'S', 'I', 'B', 1, 0, 0, 0};
    // Goes in after the volume, which would otherwise wipe it.
    writeSicfBlock(image, std::span<const uint8_t, 8>(header),
                   {{tagOf("MACA"), {0x00, 0x1B, 0x3C, 0x5D, 0x7E, 0x9F}},
                    {tagOf("SERN"), bytesOf("Z770QN-0012345")},
                    {kSicfTag, seeded("sicf 10.60", 0x30)},
                    {tagOf("UUID"), seeded("board uuid", 16)}});
  } else if (name == "FV_US_MAIN") {
    writeVolume(image, r, true, 0x30000);
    // This board's own record.
    uint8_t* bsa = image.data() + kBsaOffset;
    std::memcpy(bsa, "BSA_", 4);
    // The length covers the payload and not the 8 bytes of tag and length, hence the + 8 in the
    // static_assert for this record.
    putU32(bsa + 4, kBsaLength);
    Bytes("bsa board data").fill(bsa + 8, kBsaLength);
  } else if (name == "NVRAM_BACKUP" || name == "NVRAM") {
    writeNvram(image, r);
  } else if (name == "SECOND_FV_BB_AMD_FEATURE_FV") {
    writeVolume(image, r, false, 0x180000);
  } else if (name == "FV_BB_AMD_FEATURE_FV") {
    writeVolume(image, r, false, 0x180000);
    writeIdentityFile(image);
  }
}

constexpr bool inRegion(uint32_t offset, uint32_t size, const char* name) {
  for (const Region& r : kRegions) {
    if (std::string_view(r.name) == name) {
      // Written without adding offset and size, which could wrap. The size test comes before the
      // subtraction, so r.size - size cannot go below 0.
      return offset >= r.offset && size <= r.size && offset - r.offset <= r.size - size;
    }
  }
  return false;
}
static_assert(inRegion(kSicfBlockOffset, kSicfBlockSize, "FV_BACKUP"));
static_assert(inRegion(kBsaOffset, kBsaLength + 8, "FV_US_MAIN"));
static_assert(inRegion(kIdentityFile, 0x1C + kIdentityBlockSize, "FV_BB_AMD_FEATURE_FV"));

void makeDefault(std::span<uint8_t> image) {
  for (const Region& r : kRegions) makeDefaultRegion(image, r);
}

}  // namespace

// Returns the entry of the layout table itself; an unknown name throws, so callers need no check.
const Region& region(const std::string& name) {
  for (const Region& r : kRegions) {
    if (name == r.name) return r;
  }
  throw std::out_of_range("no flash region " + name);
}

std::optional<uint32_t> findIdentityBlock(std::span<const uint8_t> image) {
  if (image.size() != kSize) return std::nullopt;
  return findIdentityBlockInTopPage(image.subspan(kPageStart));
}

// Searches down from the top in steps of 8 for the locator, then up from it for the block's
// signature. The highest locator decides: if no signature follows it, the search ends without
// trying lower ones. The result is an offset in the whole image, not in the page.
std::optional<uint32_t> findIdentityBlockInTopPage(std::span<const uint8_t> top) {
  if (top.size() != kSize - kPageStart) return std::nullopt;
  const uint8_t* page = top.data();
  const uint32_t pageSize = kSize - kPageStart;
  // Starts at the highest multiple of 8 that leaves room for the 16 locator bytes.
  for (uint32_t at = ((pageSize & ~7u) - 16);; at -= 8) {
    if (at == 0) return std::nullopt;  // position 0 counts as not found
    if (std::memcmp(page + at, kIdentityLocator.data(), 16) == 0) {
      for (uint32_t s = at; s + 9 < pageSize; ++s) {
        if (std::memcmp(page + s, "$BOOTEFI$", 9) == 0) {
          // A signature too near the end is rejected, so a returned offset has the full block
          // behind it.
          if (kPageStart + s + kIdentityBlockSize > kSize) return std::nullopt;
          return kPageStart + s;
        }
      }
      return std::nullopt;
    }
  }
}

// Does not check `block`; pass an offset from findIdentityBlock, which has made sure that the
// block fits.
Identity readIdentity(std::span<const uint8_t> image, uint32_t block) {
  const uint8_t* b = image.data() + block;
  auto text = [&](uint32_t offset, uint32_t width) {
    const char* s = reinterpret_cast<const char*>(b + offset);
    // strnlen stops at the field's width, so a text without a terminating zero does not run into
    // the next field.
    return std::string(s, strnlen(s, width));
  };
  Identity id;
  id.compatibility = b[11];
  id.major = b[12];
  id.minor = b[13];
  id.model = text(14, 60);
  id.brand = text(74, 32);
  // The project is a fixed five bytes with no terminator; zeros in a shorter one stay in the
  // string.
  id.project = std::string(reinterpret_cast<const char*>(b + 106), 5);
  return id;
}

void writeIdentity(std::span<uint8_t> image, uint32_t block, const Identity& identity) {
  // Model and brand must leave room for a terminating zero, so 59 and 31 characters are the most;
  // the project may fill its five. The test precedes the writes, so a text that is too long leaves
  // the image unchanged.
  if (identity.model.size() >= 60 || identity.brand.size() >= 32 || identity.project.size() > 5) {
    throw std::invalid_argument("an identity text does not fit its field");
  }
  uint8_t* b = image.data() + block;
  b[11] = identity.compatibility;
  b[12] = identity.major;
  b[13] = identity.minor;
  // Clearing first removes the tail of a longer text that stood there before.
  std::memset(b + 14, 0, 60);
  std::memcpy(b + 14, identity.model.data(), identity.model.size());
  std::memset(b + 74, 0, 32);
  std::memcpy(b + 74, identity.brand.data(), identity.brand.size());
  std::memset(b + 106, 0, 5);
  std::memcpy(b + 106, identity.project.data(), identity.project.size());
}

std::vector<SicfRecord> readSicfRecords(std::span<const uint8_t> image) {
  std::vector<SicfRecord> records;
  const uint8_t* block = image.data() + kSicfBlockOffset;
  uint32_t at = 8;
  while (at + 8 <= kSicfBlockSize) {
    const uint32_t tag = u32At(block + at);
    const uint32_t length = u32At(block + at + 4);
    // Erased flash in the tag position ends the list, and so does a length beyond the block. The
    // loop condition guarantees at least 8 bytes from `at`, so the subtraction cannot wrap.
    if (tag == 0xFFFFFFFF || length > kSicfBlockSize - at - 8) break;
    records.push_back({tag, {block + at + 8, block + at + 8 + length}});
    // Data is padded to 4 bytes: a 6-byte record takes 8 + 8 = 16, though its stored length stays
    // 6.
    at += 8 + ((length + 3) & ~3u);
  }
  return records;
}

void writeSicfBlock(std::span<uint8_t> image, std::span<const uint8_t, 8> header,
                    const std::vector<SicfRecord>& records) {
  // Built apart and copied at the end, so records that overflow throw before the image is touched.
  // The 0xFF fill behind the last record is the end mark readSicfRecords looks for.
  std::vector<uint8_t> block(kSicfBlockSize, 0xFF);
  std::memcpy(block.data(), header.data(), 8);
  // The default image's records hold 6, 14, 48 and 16 bytes, so this goes 8, 24, 48, 104 and ends
  // at 128.
  uint32_t at = 8;
  for (const SicfRecord& record : records) {
    const auto length = static_cast<uint32_t>(record.data.size());
    const uint32_t padded = (length + 3) & ~3u;
    if (padded + 8 > kSicfBlockSize - at) throw std::invalid_argument("SICF records overflow");
    putU32(block.data() + at, record.tag);
    putU32(block.data() + at + 4, length);
    std::memcpy(block.data() + at + 8, record.data.data(), length);
    at += 8 + padded;
  }
  std::memcpy(image.data() + kSicfBlockOffset, block.data(), kSicfBlockSize);
}

std::optional<uint32_t> findBsaRecord(std::span<const uint8_t> image) {
  const Region& r = region("FV_US_MAIN");
  const uint8_t* begin = image.data() + r.offset;
  const uint8_t* end = begin + r.size;
  static constexpr char kTag[] = "BSA_";
  // Takes the first match in the region; kTag + 4 keeps the string's terminating zero out of the
  // search.
  const uint8_t* hit = std::search(begin, end, kTag, kTag + 4);
  if (hit == end) return std::nullopt;
  return static_cast<uint32_t>(hit - image.data());
}

std::vector<nvram::Record> builtinVariables() {
  // The built-in board file's non-volatile "variables", so that the image and the board agree.
  std::vector<nvram::Record> records;
  // Neither this reader nor the section's is finished, since just one part of the document is read
  // here.
  JsonReader top(builtinBoardDocument(), "");
  JsonReader section = top.object("variables");
  for (auto it = section.value().begin(); it != section.value().end(); ++it) {
    JsonReader entry = section.object(it.key());
    BoardVariable read = readVariable(entry, it.key());
    // Variables without the non-volatile attribute do not belong in flash.
    if ((read.variable.attributes & kNonVolatile) == 0) continue;
    nvram::Record record;
    record.guid = read.guid.bytes;
    record.name = std::move(read.name);
    record.attributes = read.variable.attributes;
    record.data = std::move(read.variable.data);
    records.push_back(std::move(record));
  }
  return records;
}

void writeDefaultImage(std::span<uint8_t> out) {
  if (out.size() != kSize) throw std::invalid_argument("an image holds 32 MiB");
  makeDefault(out);
}

void writeDefaultRegion(std::span<uint8_t> image, uint32_t offset, uint32_t size) {
  if (image.size() != kSize) throw std::invalid_argument("an image holds 32 MiB");
  // Each region is made once in a process and copied after: a test brings up hundreds of boards,
  // and a copy costs a small part of making the volumes and their code.
  static std::array<std::vector<uint8_t>, kRegions.size()> made;
  static std::mutex mutex;
  for (size_t i = 0; i < kRegions.size(); ++i) {
    const Region& r = kRegions[i];
    // Offset and size must both match one entry; part of a region, or two together, falls through
    // to the throw.
    if (r.offset != offset || r.size != size) continue;
    // Held through the test, the making and the copying, so two threads cannot fill the same entry
    // at once.
    const std::lock_guard<std::mutex> lock(mutex);
    uint8_t* out = image.data() + r.offset;
    // Empty means not made yet. If making the region throws, the entry stays empty and a later
    // call tries again.
    if (made[i].empty()) {
      makeDefaultRegion(image, r);
      made[i].assign(out, out + r.size);
    } else {
      std::memcpy(out, made[i].data(), r.size);
    }
    return;
  }
  throw std::invalid_argument("not a region of the flash layout");
}

const std::vector<uint8_t>& defaultImage() {
  // Made on first use and kept for the life of the process, apart from the per-region copies in
  // writeDefaultRegion.
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> bytes(kSize);
    makeDefault(bytes);
    return bytes;
  }();
  return image;
}

// Works on a copy and leaves `installed` as it is. Model, brand, project and compatibility carry
// over from the identity block, while version and date are replaced. Records and settings that
// belong to one board are then overwritten or erased, so the result depends on the installed image
// mainly for its code.
std::vector<uint8_t> deriveRelease(std::span<const uint8_t> installed) {
  if (installed.size() != kSize) throw std::invalid_argument("an image holds 32 MiB");
  std::vector<uint8_t> release(installed.begin(), installed.end());
  const std::optional<uint32_t> block = findIdentityBlock(release);
  if (!block) throw std::invalid_argument("the image has no identity block");
  Identity id = readIdentity(release, *block);
  id.major = 10;
  id.minor = 65;
  writeIdentity(release, *block, id);
  std::memcpy(release.data() + *block + 111, "06/11/2025", 11);

  // The code that changed in this release.
  Bytes("release 10.65 FV_MAIN").fill(release.data() + region("FV_MAIN").offset + 0x200000, 0x1000);

  // Release data only: its own "SICF" record and a note; the board's records are not in it.
  writeSicfBlock(release, std::span<const uint8_t, 8>(sicfHeader(installed).data(), 8),
                 {{kSicfTag, seeded("sicf 10.65", 0x40)},
                  {tagOf("RELN"), bytesOf("TALON Z770Q-B NETX 10.65")}});
  if (const std::optional<uint32_t> bsa = findBsaRecord(release)) {
    // The length comes from the image, so it is limited to what remains behind the record's 8-byte
    // head. The tag and length stay; just the payload is zeroed.
    const uint32_t length = u32At(release.data() + *bsa + 4);
    const uint32_t room = kSize - *bsa - 8;
    std::memset(release.data() + *bsa + 8, 0, std::min(length, room));
  }
  // Both copies go back to the factory variables, dropping whatever settings the installed image
  // had stored.
  writeNvram(release, region("NVRAM_BACKUP"));
  writeNvram(release, region("NVRAM"));
  const Region& psp = region("PspNvram");
  // Left as erased flash, because this region holds data of one board's PSP.
  std::memset(release.data() + psp.offset, 0xFF, psp.size);
  return release;
}

}  // namespace sim::image
