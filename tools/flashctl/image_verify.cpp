/*
 * Judges whether the flash holds what an update should have left there. verifyImage walks the
 * region table, works out from the option word which regions that update wrote, and picks a
 * comparison for each: raw bytes, bytes with an excused range, NVRAM variables or SICF records.
 * The comparison helpers return nothing; they add to the region's RegionVerdict, whose difference
 * count then decides the outcome. A region the update left alone is listed but cannot fail the
 * result. installedIdentity stands apart and reads only the identity block.
 */
#include "tools/flashctl/image_verify.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "sim/boards/default_image.h"
#include "sim/firmware/nvram_store.h"

namespace flashctl {

namespace {

namespace image = sim::image;

// Bits tested in the option word. Without kPartialUpdate the update counts as a full one; with it
// the other bits select what is written, so 0x1100 covers FV_US_MAIN alone.
constexpr uint32_t kPartialUpdate = 0x100;
constexpr uint32_t kWriteFvBackup = 0x400;
constexpr uint32_t kClearNvram = 0x800;
constexpr uint32_t kWriteFvUsMain = 0x1000;

uint32_t u32At(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// Bytes in [begin, end) that may differ, because the update puts the board's own there.
struct Allowance {
  uint32_t begin = 0;
  uint32_t end = 0;
};

void compareBytes(std::span<const uint8_t> installed, std::span<const uint8_t> wanted,
                  RegionVerdict& verdict, uint32_t begin, uint32_t end,
                  const std::vector<Allowance>& allowed) {
  // Equal pages are passed over whole; only a page that differs is gone through byte by byte.
  for (uint32_t page = begin; page < end;) {
    // Chunks are measured from begin, not from an aligned address, and the last is cut at end:
    // 0x1800 to 0x3000 gives 0x1800-0x2800, then 0x2800-0x3000.
    const uint32_t pageEnd = page + std::min<uint32_t>(end - page, 4096);
    if (std::memcmp(installed.data() + page, wanted.data() + page, pageEnd - page) != 0) {
      for (uint32_t at = page; at < pageEnd; ++at) {
        if (installed[at] == wanted[at]) continue;
        const bool excused = std::any_of(allowed.begin(), allowed.end(), [&](const Allowance& a) {
          return at >= a.begin && at < a.end;
        });
        if (excused) continue;
        // The count doubles as the "nothing found yet" flag. It carries over between calls on the
        // same verdict, so a later call keeps the offset an earlier one recorded.
        if (verdict.differences++ == 0) verdict.firstDifference = at;
      }
    }
    page = pageEnd;
  }
}

const image::SicfRecord* sicfOf(const std::vector<image::SicfRecord>& records) {
  for (const image::SicfRecord& record : records) {
    if (record.tag == image::kSicfTag) return &record;
  }
  return nullptr;
}

// The SICF block after a merge: the image's "SICF" record, the board's other records.
void compareSicfBlock(std::span<const uint8_t> installed, std::span<const uint8_t> wanted,
                      RegionVerdict& verdict) {
  const auto have = image::readSicfRecords(installed);
  const auto want = image::readSicfRecords(wanted);
  const image::SicfRecord* mine = sicfOf(have);
  const image::SicfRecord* theirs = sicfOf(want);
  // theirs is dereferenced without a test: the caller must already have found a "SICF" record in
  // wanted, as verifyImage does through merged. The null test on mine has to come first.
  if (mine == nullptr || mine->data != theirs->data) {
    if (verdict.differences++ == 0) verdict.firstDifference = image::kSicfBlockOffset;
    verdict.note = "the SICF block lacks the capsule's \"SICF\" record";
    return;
  }
  // Only a cut write erases the header, and the merge keeps the installed one: whatever records
  // the block held before are gone.
  const bool headerErased = std::all_of(installed.begin() + image::kSicfBlockOffset,
                                        installed.begin() + image::kSicfBlockOffset + 8,
                                        [](uint8_t b) { return b == 0xFF; });
  if (headerErased) {
    if (verdict.differences++ == 0) verdict.firstDifference = image::kSicfBlockOffset;
    verdict.note =
        "SICF block: its header is erased; the board's records (MACA, SERN, UUID) "
        "are LOST, " +
        std::to_string(have.size() - 1) + " board record(s) left";
    return;
  }
  verdict.note = "SICF block: the capsule's \"SICF\" record beside " +
                 std::to_string(have.size() - 1) + " board record(s)";
}

// NVRAM holds the firmware's live variable store: every variable the capsule brings must be
// there as it brought it; what the firmware wrote since is the board's.
void compareVariables(std::span<const uint8_t> installed, std::span<const uint8_t> wanted,
                      RegionVerdict& verdict) {
  const auto region = [](std::span<const uint8_t> img) {
    return img.subspan(sim::nvram::kRegionOffset, sim::nvram::kRegionSize);
  };
  const sim::nvram::Parsed want = sim::nvram::parse(region(wanted));
  const sim::nvram::Parsed have = sim::nvram::parse(region(installed));
  uint32_t extra = 0;
  for (const auto& v : want.live) {
    const bool found = std::any_of(have.live.begin(), have.live.end(), [&](const auto& h) {
      return h.guid == v.guid && h.name == v.name && h.data == v.data &&
             h.attributes == v.attributes;
    });
    if (!found) {
      // v.at counts from the start of the NVRAM slice handed to parse, so the region's offset is
      // added to give an image offset.
      if (verdict.differences++ == 0) verdict.firstDifference = sim::nvram::kRegionOffset + v.at;
      if (verdict.note.empty()) {
        verdict.note = "variable " + std::string(v.name.begin(), v.name.end()) +
                       " is not as the capsule holds it";
      }
    }
  }
  for (const auto& h : have.live) {
    // Only GUID and name are matched here, so a variable the capsule also brings is not extra even
    // if its value changed. With A and B in the capsule and A, B and C installed, extra is 1.
    extra += std::none_of(want.live.begin(), want.live.end(),
                          [&](const auto& v) { return h.guid == v.guid && h.name == v.name; });
  }
  if (verdict.note.empty()) {
    verdict.note = "variable store: the capsule's " + std::to_string(want.live.size()) +
                   " variable(s), and " + std::to_string(extra) + " the firmware wrote since";
  }
}

}  // namespace

Verification verifyImage(std::span<const uint8_t> installed, std::span<const uint8_t> wanted,
                         uint32_t options) {
  const bool partial = (options & kPartialUpdate) != 0;
  const bool usMain = (options & kWriteFvUsMain) != 0;
  const bool nvramWritten = !partial || (options & kClearNvram) != 0;
  const bool backupWritten = (options & kWriteFvBackup) != 0;
  // A merge takes a full update and an image with a "SICF" record; this is also what lets
  // compareSicfBlock rely on that record.
  const bool merged = !partial && sicfOf(image::readSicfRecords(wanted)) != nullptr;

  Verification result;
  for (const image::Region& r : image::kRegions) {
    RegionVerdict verdict;
    verdict.name = r.name;
    verdict.offset = r.offset;
    verdict.size = r.size;
    const std::string name = r.name;
    const uint32_t end = r.offset + r.size;
    // Stays false for a name that no branch below handles, so such a region is reported as not
    // written.
    bool written = false;
    if (name == "ZorvRomReserved" || name == "FchFirmwareHeader" || name == "PspData" ||
        name == "FV_MAIN" || name == "SECOND_FV_BB_AMD_FEATURE_FV" ||
        name == "FV_BB_AMD_FEATURE_FV") {
      written = !partial;
      if (written) compareBytes(installed, wanted, verdict, r.offset, end, {});
    } else if (name == "FV_US_MAIN") {
      written = !partial || usMain;
      std::vector<Allowance> allowed;
      if (written && !usMain) {
        // The installed BSA_ data was carried into the new record.
        if (const std::optional<uint32_t> bsa = image::findBsaRecord(wanted)) {
          // The length sits 4 bytes into the record and the data 8 bytes in. The length is capped
          // at the region's end: with 0x1000 bytes left from the record's start, a stored 0x2000
          // becomes 0xFF8.
          const uint32_t length = std::min(u32At(wanted.data() + *bsa + 4), end - *bsa - 8);
          allowed.push_back({*bsa + 8, *bsa + 8 + length});
          verdict.note = "BSA_ data carried from the board";
        }
      }
      if (written) compareBytes(installed, wanted, verdict, r.offset, end, allowed);
    } else if (name == "NVRAM_BACKUP") {
      written = nvramWritten;
      if (written) compareBytes(installed, wanted, verdict, r.offset, end, {});
    } else if (name == "NVRAM") {
      written = nvramWritten;
      if (written) {
        if (sim::nvram::parse(wanted.subspan(r.offset, r.size)).formatted) {
          compareVariables(installed, wanted, verdict);
        } else {
          compareBytes(installed, wanted, verdict, r.offset, end, {});
        }
      }
    } else if (name == "FV_BACKUP") {
      // A merge without the backup bit checks the SICF block alone, and the bit without a merge
      // compares the whole region. With both, bytes are compared on either side of the block and
      // the block by its records, because the board's own records there need not match the image.
      written = backupWritten || merged;
      const uint32_t sicfEnd = image::kSicfBlockOffset + image::kSicfBlockSize;
      if (backupWritten) {
        if (merged) {
          compareBytes(installed, wanted, verdict, r.offset, image::kSicfBlockOffset, {});
          compareBytes(installed, wanted, verdict, sicfEnd, end, {});
        } else {
          compareBytes(installed, wanted, verdict, r.offset, end, {});
        }
      }
      if (merged) compareSicfBlock(installed, wanted, verdict);
    }
    if (!written) {
      verdict.verdict = "not written";
      verdict.note = "an update with these options leaves it as it was";
    } else if (verdict.differences == 0) {
      verdict.verdict = "same";
    } else {
      verdict.verdict = "differs";
      result.passed = false;
    }
    result.regions.push_back(std::move(verdict));
  }
  return result;
}

InstalledIdentity installedIdentity(std::span<const uint8_t> topPage) {
  InstalledIdentity identity;
  const std::optional<uint32_t> block = image::findIdentityBlockInTopPage(topPage);
  if (!block) return identity;
  // The block's position is an image offset, while topPage begins at kTopPageStart, so that base
  // is subtracted to index the span.
  const image::Identity id = image::readIdentity(topPage, *block - image::kTopPageStart);
  identity.found = true;
  identity.compatibility = id.compatibility;
  identity.major = id.major;
  identity.minor = id.minor;
  identity.model = id.model;
  identity.brand = id.brand;
  identity.project = id.project;
  return identity;
}

}  // namespace flashctl
