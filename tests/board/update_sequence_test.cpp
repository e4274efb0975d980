// The write phase on the simulated board: block counts of the validation pass, a write pass that
// writes only what differs, the read-back retries, the count-down of unchanged regions, the
// records carried over from the installed image, the signature held back until the end, and
// the markers that survive a power cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sim/boards/default_image.h"
#include "sim/devices/cmos.h"
#include "sim/devices/post_code.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/flash_service.h"
#include "sim/firmware/secure_flash_service.h"
#include "sim/firmware/variable_store.h"
#include "tests/support/update_harness.h"
#include "update/bytes.h"

namespace {

using namespace update;
using update_testing::ProgressRecorder;
using update_testing::UpdateHarness;
namespace opt = update::UpdateOption;
namespace image = sim::image;

constexpr uint32_t kHeader = 0x1000;

uint8_t* imageIn(std::vector<uint8_t>& capsule) {
  return capsule.data() + kHeader;
}

std::vector<uint8_t> sicfBlockOf(std::span<const uint8_t> img) {
  return {img.begin() + kSicfBlockOffset, img.begin() + kSicfBlockOffset + kSicfBlockSize};
}

void replaceSicfRecords(std::span<uint8_t> img, const std::vector<image::SicfRecord>& records) {
  std::array<uint8_t, 8> header{};
  std::copy(img.begin() + kSicfBlockOffset, img.begin() + kSicfBlockOffset + 8, header.begin());
  image::writeSicfBlock(img, header, records);
}

std::vector<sim::FlashService::Record> commandsOf(sim::Board& board, uint8_t command) {
  std::vector<sim::FlashService::Record> out;
  for (const auto& c : board.get<sim::FlashService>().history()) {
    if (c.command == command) out.push_back(c);
  }
  return out;
}

// --- validation pass --------------------------------------------------------------------------

TEST(UpdateBlockCount, ValidationPassCountsTheBlocksTheWriteWillTake) {
  struct Case {
    const char* what;
    uint32_t options;
    bool sicfRecord;
    uint32_t expected;
  };
  // FV_US_MAIN 64 + SECOND_FV_BB_AMD_FEATURE_FV 512 + FV_BB_AMD_FEATURE_FV 512 + NVRAM_BACKUP
  // 32 + NVRAM 32 + FV_MAIN 2896 + FchFirmwareHeader 1 + PspData 3967 + ZorvRomReserved 16,
  // the SICF block 4 and the signature 1.
  const Case cases[] = {
      {"options 0", 0, true, 8037},
      {"options 0 without a SICF record", 0, false, 8033},
      {"partial with NVRAM", opt::PARTIAL_UPDATE | opt::CLEAR_NVRAM, true, 64},
      {"partial alone", opt::PARTIAL_UPDATE, true, 0},
      {"partial with FV_US_MAIN", opt::PARTIAL_UPDATE | opt::WRITE_FV_US_MAIN, true, 65},
      {"partial with FV_BACKUP", opt::PARTIAL_UPDATE | opt::WRITE_FV_BACKUP, true, 16},
      {"full with FV_BACKUP", opt::WRITE_FV_BACKUP, true, 8037 + 16},
      {"full with NVRAM clear", opt::CLEAR_NVRAM, true, 8037},
  };
  const std::vector<uint8_t> release = update_testing::releaseCapsule();
  for (const Case& c : cases) {
    UpdateHarness h;
    h.host.callerId = 0x0100;
    std::vector<uint8_t> capsule = release;
    if (!c.sicfRecord) replaceSicfRecords({imageIn(capsule), kImageSize}, {});
    const auto before = h.flash();
    EXPECT_EQ(h.library().checkBiosImage(capsule.data(), 0, c.options), 0u) << c.what;
    EXPECT_EQ(h.host.blockCount, c.expected) << c.what;
    EXPECT_EQ(h.message(), "Image validation sucessfully completed. ") << c.what;
    EXPECT_TRUE(h.flash() == before) << c.what;
    EXPECT_TRUE(commandsOf(h.board(), kFlashWrite).empty()) << c.what;
    EXPECT_TRUE(commandsOf(h.board(), kFlashClearNvram).empty()) << c.what;
    EXPECT_EQ(h.board().get<sim::Cmos>().byte(0x6D), 0) << c.what;
  }
}

TEST(UpdateBlockCount, AHostsValidationOnlyUpdateAddsToTheCounter) {
  UpdateHarness h;
  h.host.callerId = 0x0100;
  h.host.blockCount = 100;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  EXPECT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, opt::VALIDATE_ONLY), 0u);
  EXPECT_EQ(h.host.blockCount, 100u + 8037u);
  EXPECT_EQ(h.message(), "BIOS update successfully completed. ");
}

TEST(UpdateBlockCount, ValidationPassMarksAndUnmarksThePortsAsAWriteWould) {
  UpdateHarness h;
  h.host.callerId = 0x0100;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  ASSERT_EQ(h.library().checkBiosImage(capsule.data(), 0, 0), 0u);
  const std::vector<uint8_t> expected = {0xF0, 0xF1, 0xF2, 0xFC, 0xFD, 0xF3,
                                         0xF4, 0xF5, 0xE0, 0xFE, 0xFF};
  EXPECT_EQ(h.board().get<sim::PostCodes>().postCodes(), expected);
  // The flash-in-progress marker went up and down.
  std::vector<uint64_t> marker;
  const auto& log = h.board().log().entries();
  for (size_t i = 0; i + 1 < log.size(); ++i) {
    // A read of the marker (index, then a read of the data port) is no mark.
    if (std::string(log[i].op()) == "SetPortVal" && log[i].arg(0) == 0x70 &&
        log[i].arg(1) == 0x6D && std::string(log[i + 1].op()) == "SetPortVal" &&
        log[i + 1].arg(0) == 0x71) {
      marker.push_back(log[i + 1].arg(1));
    }
  }
  EXPECT_EQ(marker, (std::vector<uint64_t>{0x5A, 0}));
}

// --- SICF merge -------------------------------------------------------------------------------

TEST(UpdateSicfMerge, OnlyTheImagesSicfRecordReplacesTheInstalledOne) {
  UpdateHarness h;
  h.host.callerId = 0x0100;
  replaceSicfRecords(h.factoryFlash(),
                     {{image::tagOf("MACA"), {1, 2, 3, 4, 5, 6}}, {image::kSicfTag, {7, 7, 7}}});
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  replaceSicfRecords({imageIn(capsule), kImageSize},
                     {{image::kSicfTag, {8, 8, 8, 8, 8}}, {image::tagOf("RELN"), {9, 9}}});
  // Validation merges too.
  ASSERT_EQ(h.library().checkBiosImage(capsule.data(), 0, 0), 0u);
  const auto merged =
      image::readSicfRecords(std::span<const uint8_t>(imageIn(capsule), kImageSize));
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].tag, image::tagOf("MACA"));
  EXPECT_EQ(merged[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(merged[1].tag, image::kSicfTag);
  EXPECT_EQ(merged[1].data, (std::vector<uint8_t>{8, 8, 8, 8, 8}));
  const uint8_t* block = imageIn(capsule) + kSicfBlockOffset;
  EXPECT_TRUE(std::equal(block, block + 8, h.flash().begin() + kSicfBlockOffset));
  // Header 8, MACA 8 + 8, SICF 8 + 8: then only 0xFF.
  EXPECT_TRUE(std::all_of(block + 40, block + kSicfBlockSize, [](uint8_t b) { return b == 0xFF; }));
}

TEST(UpdateSicfMerge, ABrokenChainLeavesTheImagesBlockAsItWas) {
  struct Case {
    const char* what;
    bool breakInstalled;
  };
  for (const Case c : {Case{"installed chain runs past its block", true},
                       Case{"image chain runs past its block", false}}) {
    UpdateHarness h;
    h.host.callerId = 0x0100;
    std::vector<uint8_t> capsule = update_testing::releaseCapsule();
    uint8_t* target = c.breakInstalled ? h.factoryFlash().data() : imageIn(capsule);
    StoreU32(target + kSicfBlockOffset + 8 + 4, 0x7FFFFFF0);  // the first record's length
    const std::vector<uint8_t> before = sicfBlockOf({imageIn(capsule), kImageSize});
    ASSERT_EQ(h.library().checkBiosImage(capsule.data(), 0, 0), 0u) << c.what;
    EXPECT_EQ(sicfBlockOf({imageIn(capsule), kImageSize}), before) << c.what;
    EXPECT_EQ(h.host.blockCount, 8033u) << c.what;  // and the block is not written
    EXPECT_TRUE(h.board().memory().openAllocations().empty()) << c.what;
  }
}

// --- a whole write pass -----------------------------------------------------------------------

// What the flash must hold after a full update of installed with release: the release's regions,
// the installed "BSA_" data and SICF block merged as the board keeps them, the installed bytes
// everywhere the sequence never writes.
std::vector<uint8_t> expectedAfterUpdate(const std::vector<uint8_t>& installed,
                                         const std::vector<uint8_t>& release) {
  std::vector<uint8_t> out = installed;
  for (const char* name :
       {"FV_US_MAIN", "SECOND_FV_BB_AMD_FEATURE_FV", "FV_BB_AMD_FEATURE_FV", "NVRAM_BACKUP",
        "NVRAM", "FV_MAIN", "FchFirmwareHeader", "PspData", "ZorvRomReserved"}) {
    const image::Region& r = image::region(name);
    std::copy(release.begin() + r.offset, release.begin() + r.offset + r.size,
              out.begin() + r.offset);
  }
  const auto installedBsa = image::findBsaRecord(installed);
  const auto releaseBsa = image::findBsaRecord(release);
  if (installedBsa && releaseBsa &&
      LoadU32(installed.data() + *installedBsa + 4) == LoadU32(release.data() + *releaseBsa + 4)) {
    const uint32_t length = LoadU32(installed.data() + *installedBsa + 4);
    std::copy(installed.begin() + *installedBsa + 8, installed.begin() + *installedBsa + 8 + length,
              out.begin() + *releaseBsa + 8);
  }
  std::vector<image::SicfRecord> records;
  for (const auto& r : image::readSicfRecords(installed)) {
    if (r.tag != image::kSicfTag) records.push_back(r);
  }
  for (const auto& r : image::readSicfRecords(release)) {
    if (r.tag == image::kSicfTag) {
      records.push_back(r);
      break;
    }
  }
  std::array<uint8_t, 8> header{};
  std::copy(installed.begin() + kSicfBlockOffset, installed.begin() + kSicfBlockOffset + 8,
            header.begin());
  image::writeSicfBlock(out, header, records);
  return out;
}

// The 4 KiB blocks a full update must write, and no others: within each region handled, the
// blocks that differ from what the flash then holds, plus the region's last block; FV_US_MAIN's
// first block (its signature is held back); NVRAM compared with its erased state; all four SICF
// blocks that differ plus the last.
std::set<uint32_t> expectedWrites(const std::vector<uint8_t>& installed,
                                  const std::vector<uint8_t>& final) {
  std::set<uint32_t> out;
  auto span = [&](uint32_t offset, uint32_t size, bool erasedFirst, bool alwaysLast,
                  bool firstDiffers) {
    std::set<uint32_t> differing;
    for (uint32_t at = offset; at < offset + size; at += 4096) {
      const bool same = erasedFirst ? std::all_of(final.begin() + at, final.begin() + at + 4096,
                                                  [](uint8_t b) { return b == 0xFF; })
                                    : std::equal(final.begin() + at, final.begin() + at + 4096,
                                                 installed.begin() + at);
      if (!same || (firstDiffers && at == offset)) differing.insert(at);
    }
    if (differing.empty() && !alwaysLast) return;
    out.insert(differing.begin(), differing.end());
    out.insert(offset + size - 4096);
  };
  for (const char* name : {"SECOND_FV_BB_AMD_FEATURE_FV", "FV_BB_AMD_FEATURE_FV", "FV_MAIN",
                           "FchFirmwareHeader", "PspData", "ZorvRomReserved"}) {
    const image::Region& r = image::region(name);
    span(r.offset, r.size, false, false, false);
  }
  const image::Region& usMain = image::region("FV_US_MAIN");
  span(usMain.offset, usMain.size, false, false, true);
  for (const char* name : {"NVRAM_BACKUP", "NVRAM"}) {
    const image::Region& r = image::region(name);
    span(r.offset, r.size, true, false, false);
  }
  span(kSicfBlockOffset, kSicfBlockSize, false, true, false);
  return out;
}

// The write pass skips comparing again the blocks compared while the capsule was read for its
// fingerprint; a block marked equal that is not would be left unwritten, one marked differing
// that is not would be written for nothing. Wherever the image starts in the capsule (on a 4 KiB
// step, the fingerprint's loop compares; elsewhere each block once it was read), exactly the
// equal blocks are marked equal and the others differing, and the fingerprint is the buffer's.
TEST(UpdateFingerprintCompare, MarksExactlyTheBlocksEqualToTheFlashWhereverTheImageStarts) {
  for (uint32_t imageAt : {0x1000u, 0x800u, 0x40u, 0u}) {
    SCOPED_TRACE(imageAt);
    UpdateHarness h;
    const std::vector<uint8_t> installed = h.flash();
    std::vector<uint8_t> capsule(kCapsuleSize, 0xA5);
    std::memcpy(capsule.data() + imageAt, installed.data(), kImageSize);
    // Differing blocks: the first, one with its last byte changed, one whose first byte is, the
    // last.
    for (uint32_t at : {0u, 0x1300FFFu, 0x1B74000u, kImageSize - 1}) capsule[imageAt + at] ^= 0x01;
    ASSERT_EQ(h.library().openFlashAccess(), KVUP_SUCCESS);
    const uint64_t value =
        h.library().fingerprintAndCompare(capsule.data(), capsule.data() + imageAt);
    EXPECT_EQ(value, CapsuleFingerprint::of(capsule.data()));
    const EqualBlocks& known = h.library().flash().equalBlocks();
    size_t wrong = 0;
    for (uint32_t block = 0; block < kImageSize; block += 0x1000) {
      const bool same =
          std::memcmp(capsule.data() + imageAt + block, installed.data() + block, 0x1000) == 0;
      // lomvari32 would switch the window's page to compare: it marks nothing.
      wrong += known.holds(block) != (same && kLomvari64);
      wrong += known.differs(block) != (!same && kLomvari64);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_FALSE(known.holds(0x1300000));
    EXPECT_EQ(known.differs(0x1300000), kLomvari64);
    EXPECT_EQ(known.holds(0x1301000), kLomvari64);
    EXPECT_FALSE(known.differs(0x1301000));
    h.library().closeFlashAccess();
  }
}

class UpdateWritePass : public ::testing::Test {
 protected:
  void SetUp() override {
    h.host.callerId = 0x0100;
    installed = h.flash();
    capsule = update_testing::releaseCapsule();
    release.assign(capsule.begin() + kHeader, capsule.end());
    ASSERT_EQ(h.library().checkBiosImage(capsule.data(), ProgressRecorder::callback(), 0), 0u);
    ASSERT_EQ(h.host.blockCount, 8037u);
    h.board().log().clear();
    ProgressRecorder::records().clear();
  }

  UpdateHarness h;
  std::vector<uint8_t> installed, release, capsule;
};

TEST_F(UpdateWritePass, WritesOnlyWhereTheImageDiffersAndEndsWithSuccess) {
  ASSERT_EQ(h.library().updateBiosFirmware(capsule.data(), ProgressRecorder::callback(), 0), 0u);
  EXPECT_EQ(h.message(), "BIOS update successfully completed. ");
  EXPECT_EQ(h.host.blockCount, 0u);
  const std::vector<uint8_t> final = expectedAfterUpdate(installed, release);
  EXPECT_TRUE(update_testing::SameImage(h.flash(), final));

  std::set<uint32_t> written;
  uint32_t signatureWrites = 0;
  for (const auto& w : commandsOf(h.board(), kFlashWrite)) {
    EXPECT_EQ(w.status, sim::FlashStatus::kDone);
    if (w.length == 4) {
      EXPECT_EQ(w.offset, 0x1B80000u + 40);
      ++signatureWrites;
      continue;
    }
    EXPECT_EQ(w.length, 4096u);
    EXPECT_TRUE(written.insert(w.offset).second) << "written twice: " << std::hex << w.offset;
  }
  EXPECT_EQ(signatureWrites, 1u);
  EXPECT_EQ(written, expectedWrites(installed, final));
  // A small release writes a small part of the flash.
  EXPECT_LT(written.size(), 120u);
  // The NVRAM regions are erased whole first, even where the release holds the same bytes.
  std::vector<std::pair<uint32_t, uint32_t>> wholeErases;
  for (const auto& e : commandsOf(h.board(), kFlashErase)) {
    if (e.length != 4096) wholeErases.emplace_back(e.offset, e.length);
  }
  EXPECT_EQ(wholeErases, (std::vector<std::pair<uint32_t, uint32_t>>{{0x1BE0000, 0x20000},
                                                                     {0x1BC0000, 0x20000}}));
  EXPECT_TRUE(commandsOf(h.board(), kFlashClearNvram).empty());
  EXPECT_EQ(h.board().get<sim::Cmos>().byte(0x6D), 0);
  EXPECT_FALSE(h.board().get<sim::FlashService>().enabled());
}

TEST_F(UpdateWritePass, TheSignatureIsWrittenLastAndRestoredInTheCapsule) {
  ASSERT_EQ(h.library().updateBiosFirmware(capsule.data(), ProgressRecorder::callback(), 0), 0u);
  const uint32_t usMain = 0x1B80000;
  const uint32_t signatureAt = usMain + 40;
  EXPECT_EQ(std::memcmp(capsule.data() + kHeader + signatureAt, "_FVH", 4), 0);
  const auto& history = h.board().get<sim::FlashService>().history();
  // The last write is the signature, with no erase before it; only disable follows.
  auto last = std::find_if(history.rbegin(), history.rend(),
                           [](const auto& c) { return c.command == kFlashWrite; });
  ASSERT_NE(last, history.rend());
  EXPECT_EQ(last->offset, signatureAt);
  EXPECT_EQ(last->length, 4u);
  ASSERT_NE(last + 1, history.rend());
  EXPECT_NE((last + 1)->command, kFlashErase);
  EXPECT_EQ(history.back().command, kFlashDisable);

  // The volume's first block went out with a blank signature word: its checksum is that of the
  // block with 0xFFFFFFFF in place of "_FVH".
  std::vector<uint8_t> firstBlock(capsule.begin() + kHeader + usMain,
                                  capsule.begin() + kHeader + usMain + 4096);
  StoreU32(firstBlock.data() + 40, 0xFFFFFFFF);
  uint32_t sum = 0;
  for (size_t i = 0; i < firstBlock.size(); i += 4) sum += LoadU32(firstBlock.data() + i);
  const auto& records = ProgressRecorder::records();
  auto first = std::find_if(records.begin(), records.end(), [&](const auto& r) {
    return r.command == kFlashWrite && r.offset == usMain;
  });
  ASSERT_NE(first, records.end());
  EXPECT_EQ(first->checksum, ~sum);
}

TEST_F(UpdateWritePass, ProgressIsReportedThroughTheCallback) {
  ASSERT_EQ(h.library().updateBiosFirmware(capsule.data(), ProgressRecorder::callback(), 0), 0u);
  const auto& records = ProgressRecorder::records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().command, kFlashEnable);
  EXPECT_EQ(records.back().command, kFlashDisable);
  // Each block the write covers is reported at least once: written, skipped or counted down.
  EXPECT_GE(records.size(), 8037u);
  EXPECT_EQ(h.board().log().count("SEG32_CALLBACK"), records.size());
}

TEST_F(UpdateWritePass, InstalledBoardRecordsAreCarriedIntoTheNewImage) {
  const auto bsa = image::findBsaRecord(installed);
  ASSERT_TRUE(bsa.has_value());
  const uint32_t length = LoadU32(installed.data() + *bsa + 4);
  ASSERT_GT(length, 0u);
  ASSERT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, 0), 0u);
  const auto now = h.flash();
  const auto newBsa = image::findBsaRecord(now);
  ASSERT_TRUE(newBsa.has_value());
  EXPECT_TRUE(std::equal(installed.begin() + *bsa + 8, installed.begin() + *bsa + 8 + length,
                         now.begin() + *newBsa + 8));
  // The capsule buffer itself now carries them.
  EXPECT_TRUE(std::equal(installed.begin() + *bsa + 8, installed.begin() + *bsa + 8 + length,
                         capsule.begin() + kHeader + *newBsa + 8));
}

// --- BSA_ carry-over rules --------------------------------------------------------------------

TEST(UpdateBsa, CarriedOnlyWhenBothRecordsAgreeOnTheLength) {
  struct Case {
    const char* what;
    uint32_t options;
    int64_t lengthChange;  // applied to the image's record
    bool carried;
  };
  const Case cases[] = {
      {"same length", 0, 0, true},
      {"lengths differ", 0, 4, false},
      {"a length beyond the region", 0, 0x7FFFFFF, false},
      {"not with WRITE_FV_US_MAIN", opt::WRITE_FV_US_MAIN, 0, false},
  };
  for (const Case& c : cases) {
    UpdateHarness h;
    const auto installed = h.flash();
    const auto bsa = image::findBsaRecord(installed);
    ASSERT_TRUE(bsa.has_value());
    std::vector<uint8_t> capsule = update_testing::releaseCapsule();
    uint8_t* img = imageIn(capsule);
    const auto imageBsa = image::findBsaRecord({img, kImageSize});
    ASSERT_TRUE(imageBsa.has_value());
    const uint32_t length = LoadU32(img + *imageBsa + 4);
    StoreU32(img + *imageBsa + 4, static_cast<uint32_t>(length + c.lengthChange));
    const std::vector<uint8_t> before(img + *imageBsa + 8, img + *imageBsa + 8 + length);
    ASSERT_TRUE(h.library().installed().open());
    if ((c.options & opt::WRITE_FV_US_MAIN) == 0) {
      h.library().records().carryOverBsa(img, h.library().installed());
    }
    h.library().installed().close();
    const bool carried = std::equal(installed.begin() + *bsa + 8,
                                    installed.begin() + *bsa + 8 + length, img + *imageBsa + 8);
    EXPECT_EQ(carried, c.carried) << c.what;
    if (!c.carried) {
      EXPECT_TRUE(std::equal(before.begin(), before.end(), img + *imageBsa + 8)) << c.what;
    }
  }
}

TEST(UpdateBsa, TheSearchFindsTheFirstWholeRecordAtAnyOffset) {
  // A 64-byte region of decoys: 'B's that start no tag, and a tag split at every word edge.
  struct Case {
    const char* what;
    uint32_t size;
    int tagAt;  // -1: no tag planted
    uint32_t length;
    bool found;
  };
  const Case cases[] = {
      {"no tag", 64, -1, 0, false},
      {"at the start", 64, 0, 4, true},
      {"last byte of a word", 64, 7, 4, true},
      {"across a word edge", 64, 13, 4, true},
      {"data to the very end", 64, 40, 16, true},
      {"data one past the end", 64, 40, 17, false},
      {"tag without room for its length", 64, 58, 0, false},
      {"tag in the last four bytes", 64, 60, 0, false},
      {"region shorter than a word", 7, 0, 0, false},
      {"region of the tag alone", 4, 0, 0, false},
      {"region too short for a tag", 3, 0, 0, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> region(64, 0);
    for (uint32_t i = 0; i < region.size(); i += 3) region[i] = 'B';
    for (uint32_t i = 1; i < region.size(); i += 5) region[i] = 'S';
    if (c.tagAt >= 0) {
      std::memcpy(region.data() + c.tagAt, "BSA_", 4);
      if (c.tagAt + 8 <= 64) StoreU32(region.data() + c.tagAt + 4, c.length);
    }
    uint32_t at = 99, length = 99;
    EXPECT_EQ(update::FindBsaRecord(region.data(), c.size, &at, &length), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(at, static_cast<uint32_t>(c.tagAt)) << c.what;
      EXPECT_EQ(length, c.length) << c.what;
    }
  }
  // Every offset of a longer region, with a false start ("BSA" without '_') just before.
  for (uint32_t tag = 3; tag + 8 <= 256; ++tag) {
    std::vector<uint8_t> region(256, 0xFF);
    std::memcpy(region.data() + tag - 3, "BSA", 3);
    std::memcpy(region.data() + tag, "BSA_", 4);
    StoreU32(region.data() + tag + 4, 0);
    uint32_t at = 0, length = 99;
    ASSERT_TRUE(update::FindBsaRecord(region.data(), 256, &at, &length)) << tag;
    EXPECT_EQ(at, tag);
    EXPECT_EQ(length, 0u);
  }
}

// --- blocks, retries and counting down --------------------------------------------------------

class UpdateBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib().openFlashAccess(), KVUP_SUCCESS);
    lib().flash().setCallback(ProgressRecorder::callback());
    lib().flash().enable();
    h.board().log().clear();
    ProgressRecorder::records().clear();
  }
  void TearDown() override { lib().closeFlashAccess(); }
  UpdateLibrary& lib() { return h.library(); }
  uint32_t writesAt(uint32_t offset) {
    uint32_t n = 0;
    for (const auto& w : commandsOf(h.board(), kFlashWrite)) n += w.offset == offset ? 1 : 0;
    return n;
  }

  UpdateHarness h;
  static constexpr uint32_t kSpan = 0x1B60000;  // FV_EVENT_LOG: never part of an update
};

TEST_F(UpdateBlocks, OnlyDifferingBlocksAndTheLastAreWritten) {
  const auto flash = h.flash();
  std::vector<uint8_t> data(flash.begin() + kSpan, flash.begin() + kSpan + 4 * 4096);
  data[4096 + 17] ^= 0x01;  // the second block differs
  h.host.blockCount = 10;
  lib().writePass().writeBlocks(kSpan, data.data(), 4 * 4096);
  EXPECT_EQ(writesAt(kSpan), 0u);
  EXPECT_EQ(writesAt(kSpan + 4096), 1u);
  EXPECT_EQ(writesAt(kSpan + 2 * 4096), 0u);
  EXPECT_EQ(writesAt(kSpan + 3 * 4096), 1u);  // the last, though unchanged
  EXPECT_EQ(h.host.blockCount, 6u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), h.flash().begin() + kSpan));
}

TEST_F(UpdateBlocks, AStuckBlockIsTriedTwentyMoreTimesThenLeftAsItIs) {
  h.board().get<sim::SpiFlash>().addStuckBlock(kSpan);
  std::vector<uint8_t> data(2 * 4096, 0x12);
  h.host.blockCount = 10;
  lib().writePass().writeBlocks(kSpan, data.data(), 2 * 4096);
  EXPECT_EQ(writesAt(kSpan), 21u);
  EXPECT_EQ(writesAt(kSpan + 4096), 1u);
  // Each retry gives back the step its write takes.
  EXPECT_EQ(h.host.blockCount, 8u);
  const auto flash = h.flash();
  EXPECT_TRUE(std::all_of(flash.begin() + kSpan, flash.begin() + kSpan + 4096,
                          [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::all_of(flash.begin() + kSpan + 4096, flash.begin() + kSpan + 8192,
                          [](uint8_t b) { return b == 0x12; }));
}

TEST_F(UpdateBlocks, TheVolumeHeaderIsLeftOutOfTheFirstReadBack) {
  // A block that keeps its erased state matches a volume header chunk that is blank behind its
  // header: only the header (and what follows it up to k bytes) differs.
  h.board().get<sim::SpiFlash>().addStuckBlock(kSpan);
  struct Case {
    const char* what;
    bool signature;
    uint32_t writes;
  };
  for (const Case c : {Case{"with _FVH", true, 1}, Case{"without _FVH", false, 21}}) {
    std::vector<uint8_t> data(4096, 0xFF);
    std::fill(data.begin(), data.begin() + 0x60, 0x00);
    if (c.signature) std::memcpy(data.data() + 40, "_FVH", 4);
    data[48] = 0x48;  // header length; k = 0x48 + 24 = 0x60
    data[49] = 0;
    data[52] = 0;
    data[53] = 0;
    const uint32_t before = writesAt(kSpan);
    lib().writePass().writeBlocks(kSpan, data.data(), 4096);
    EXPECT_EQ(writesAt(kSpan) - before, c.writes) << c.what;
  }
}

TEST_F(UpdateBlocks, CountingDownAnUnchangedRegionWrapsLikeTheCounter) {
  struct Case {
    uint32_t counter;
    uint32_t size;
    uint32_t after;
    size_t reports;
  };
  const Case cases[] = {
      {20, 0x10000, 4, 17},  // 16 blocks: a report per block and a final one
      {16, 0x10000, 0, 17},
      {15, 0x10000, 15, 1},  // fewer than the region's blocks: nothing subtracted
      {0, 0x1000, 0, 1},
      {0xFFFFFFF0, 0x10000, 0xFFFFFFE0, 17},
      {5, 0x1800, 3, 3},  // 1.5 blocks count as 2
  };
  for (const Case& c : cases) {
    ProgressRecorder::records().clear();
    h.host.blockCount = c.counter;
    lib().writePass().countDownUnchanged(c.size);
    EXPECT_EQ(h.host.blockCount, c.after) << c.counter;
    EXPECT_EQ(ProgressRecorder::records().size(), c.reports) << c.counter;
  }
}

TEST_F(UpdateBlocks, AnUnchangedRegionCostsNoFlashCommand) {
  const auto flash = h.flash();
  std::vector<uint8_t> img = flash;
  h.host.blockCount = 100;
  lib().writePass().writeRegion(Region::FV_MAIN, img.data());
  EXPECT_TRUE(commandsOf(h.board(), kFlashWrite).empty());
  EXPECT_TRUE(commandsOf(h.board(), kFlashErase).empty());
  EXPECT_EQ(h.host.blockCount, 100u);  // fewer than FV_MAIN's 2896 blocks: the target wrapped
  h.host.blockCount = 3000;
  lib().writePass().writeRegion(Region::FchFirmwareHeader, img.data());
  EXPECT_EQ(h.host.blockCount, 2999u);
}

TEST(UpdateWithoutValidation, AWritePassFromZeroStillEndsAtZero) {
  UpdateHarness h;
  h.host.callerId = 0x0100;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  ASSERT_TRUE(h.library().secureFlash().open(h.library().acpi()));
  ASSERT_TRUE(h.library().secureFlash().loadCapsule(capsule.data(), kCapsuleSize));
  const auto installed = h.flash();
  std::vector<uint8_t> release(capsule.begin() + kHeader, capsule.end());
  ASSERT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, 0), 0u);
  EXPECT_EQ(h.host.blockCount, 0u);
  EXPECT_TRUE(update_testing::SameImage(h.flash(), expectedAfterUpdate(installed, release)));
}

// --- options of the write pass ----------------------------------------------------------------

TEST(UpdatePartial, WritesOnlyWhatItsOptionsName) {
  struct Case {
    const char* what;
    uint32_t options;
    std::vector<const char*> regions;  // regions that may receive writes
    bool clears;
  };
  const Case cases[] = {
      {"NVRAM only", opt::PARTIAL_UPDATE | opt::CLEAR_NVRAM, {"NVRAM_BACKUP", "NVRAM"}, true},
      {"FV_BACKUP only", opt::PARTIAL_UPDATE | opt::WRITE_FV_BACKUP, {"FV_BACKUP"}, false},
      {"FV_US_MAIN only", opt::PARTIAL_UPDATE | opt::WRITE_FV_US_MAIN, {"FV_US_MAIN"}, false},
  };
  const std::vector<uint8_t> release = update_testing::releaseCapsule();
  for (const Case& c : cases) {
    UpdateHarness h;
    h.host.callerId = 0x0100;
    std::vector<uint8_t> capsule = release;
    ASSERT_EQ(h.library().checkBiosImage(capsule.data(), 0, c.options), 0u) << c.what;
    h.board().log().clear();
    ASSERT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, c.options), 0u) << c.what;
    for (const auto& w : commandsOf(h.board(), kFlashWrite)) {
      bool inside = false;
      for (const char* name : c.regions) {
        const FlashRegion* r = findRegion(name);
        inside = inside || (w.offset >= r->offset && w.offset < r->offset + r->size);
      }
      EXPECT_TRUE(inside) << c.what << ": write at " << std::hex << w.offset;
    }
    EXPECT_FALSE(commandsOf(h.board(), kFlashWrite).empty()) << c.what;
    EXPECT_EQ(commandsOf(h.board(), kFlashClearNvram).size(), c.clears ? 1u : 0u) << c.what;
    EXPECT_EQ(h.message(), "BIOS update successfully completed. ") << c.what;
  }
}

TEST(UpdateMbSwVar, MarkedAfterASuccessfulWrite) {
  struct Case {
    const char* what;
    std::optional<sim::Variable> before;
    uint32_t options;
    std::optional<sim::Variable> after;
  };
  const Case cases[] = {
      {"created when missing", std::nullopt, opt::MARK_MB_SW_VAR, sim::Variable{{1, 0, 0, 0}, 7}},
      // A partial pass leaves NVRAM, and the variable in it, alone.
      {"bit 0 set, attributes kept", sim::Variable{{0x10, 0x20, 0, 0}, 3},
       opt::PARTIAL_UPDATE | opt::MARK_MB_SW_VAR, sim::Variable{{0x11, 0x20, 0, 0}, 3}},
      {"a larger variable is left alone", sim::Variable{{0, 1, 2, 3, 4, 5, 6, 7}, 7},
       opt::PARTIAL_UPDATE | opt::MARK_MB_SW_VAR, sim::Variable{{0, 1, 2, 3, 4, 5, 6, 7}, 7}},
      // A full pass rewrites NVRAM from the image, which does not hold it.
      {"created anew after NVRAM's rewrite", sim::Variable{{0x10, 0x20, 0, 0}, 3},
       opt::MARK_MB_SW_VAR, sim::Variable{{1, 0, 0, 0}, 7}},
      {"not without the option", std::nullopt, 0, std::nullopt},
  };
  const std::vector<uint8_t> release = update_testing::releaseCapsule();
  const sim::Guid mbGuid = *sim::Guid::parse(sim::kMbSwVarGuid);
  for (const Case& c : cases) {
    UpdateHarness h;
    h.host.callerId = 0x0100;
    auto& store = h.board().get<sim::VariableStore>();
    if (c.before) store.set(mbGuid, u"MbSwVar", *c.before);
    std::vector<uint8_t> capsule = release;
    ASSERT_EQ(h.library().checkBiosImage(capsule.data(), 0, c.options), 0u);
    // The validation pass leaves it alone.
    EXPECT_EQ(store.find(mbGuid, u"MbSwVar") != nullptr, c.before.has_value()) << c.what;
    ASSERT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, c.options), 0u) << c.what;
    const sim::Variable* now = store.find(mbGuid, u"MbSwVar");
    ASSERT_EQ(now != nullptr, c.after.has_value()) << c.what;
    if (now == nullptr) continue;
    EXPECT_EQ(now->data, c.after->data) << c.what;
    EXPECT_EQ(now->attributes, c.after->attributes) << c.what;
  }
}

TEST(UpdateFailedPass, ReleasesWhatItOpenedAndKeepsTheRecords) {
  // A block of FV_MAIN that the release changes never takes a write.
  std::vector<uint8_t> img = sim::image::defaultImage();
  img[0x1200000 + 0x123] ^= 0x5A;
  std::vector<uint8_t> capsule = update_testing::signedCapsule(img);
  UpdateHarness h;
  h.board().get<sim::SpiFlash>().addStuckBlock(0x1200000);
  h.host.callerId = 0x0100;
  ASSERT_EQ(h.library().checkBiosImage(capsule.data(), 0, 0), 0u);
  const size_t mappings = h.board().memory().openMappings().size();
  const size_t allocations = h.board().memory().openAllocations().size();
  EXPECT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, 0), KVUP_FLASH_NOT_WRITTEN);
  EXPECT_EQ(h.board().get<sim::Cmos>().byte(0x6D), 0x5A);
  // The kept records stay for the pass that finishes the job; the channel that wrote them goes.
  EXPECT_NE(h.board().get<sim::VariableStore>().find(*sim::Guid::parse(sim::kMbSwVarGuid),
                                                     u"ZorvFlashKeep"),
            nullptr);
  EXPECT_EQ(h.board().memory().openMappings().size(), mappings);
  EXPECT_EQ(h.board().memory().openAllocations().size(), allocations);
}

// --- power loss -------------------------------------------------------------------------------

TEST(UpdatePowerLoss, AnInterruptedWriteLeavesItsMarkersBehind) {
  // Cut after the enable and the first FV_US_MAIN block: the volume has no signature yet.
  UpdateHarness h(nlohmann::json{{"flash", {{"powerCutAfterCommand", 3}}}});
  h.host.callerId = 0x0100;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  ASSERT_EQ(h.library().checkBiosImage(capsule.data(), 0, 0), 0u);
  // Nothing it wrote after the cut took: no success.
  EXPECT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, 0), KVUP_FLASH_NOT_WRITTEN);
  EXPECT_EQ(h.message(), Message::kNotWritten);
  EXPECT_EQ(h.board().get<sim::FlashService>().history().size(), 3u);
  EXPECT_TRUE(h.board().poweredOff());
  EXPECT_EQ(h.board().get<sim::Cmos>().byte(0x6D), 0x5A);
  const auto flash = h.flash();
  EXPECT_EQ(LoadU32(flash.data() + 0x1B80000 + 40), 0xFFFFFFFFu);
}

}  // namespace
