// Two faults in one write pass: a power cut after flash command k and a worn block where the
// board's records, its identity or the first block of a volume the pass erases early lie. Clean
// updates follow, as the output advises. No board record may be lost, no run may report success
// while one is missing, and the first retry must succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/boards/default_image.h"
#include "sim/devices/cmos.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/flash_service.h"
#include "sim/firmware/variable_store.h"
#include "tests/support/update_harness.h"
#include "update/bytes.h"

namespace {

using namespace update;
using update_testing::UpdateHarness;
namespace opt = update::UpdateOption;
namespace image = sim::image;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kHeader = 0x1000;
constexpr uint32_t kBlock = 0x1000;

// The passes merge the board's records into the buffer: each run takes a fresh copy, into one
// buffer kept for the sweep, whose pages are already there.
uint32_t CheckAndUpdate(UpdateHarness& h, const Bytes& release, uint32_t options) {
  static Bytes capsule;
  capsule.assign(release.begin(), release.end());
  h.host.callerId = 0x0100;
  const uint32_t check = h.library().checkBiosImage(capsule.data(), 0, options);
  if (check != KVUP_SUCCESS) return check;
  return h.library().updateBiosFirmware(capsule.data(), 0, options);
}

std::span<const uint8_t> FlashOf(UpdateHarness& h) {
  return h.board().get<sim::SpiFlash>().contents();
}

void CarryOver(UpdateHarness& from, UpdateHarness& to) {
  const auto flash = FlashOf(from);
  std::copy(flash.begin(), flash.end(), to.factoryFlash().begin());
  to.board().get<sim::Cmos>().setRam(from.board().get<sim::Cmos>().ram());
}

// The board's own records, byte for byte as the factory-fresh board holds them.
bool RecordsIntact(std::span<const uint8_t> now) {
  const Bytes& was = image::defaultImage();
  const auto wasBsa = image::findBsaRecord(was);
  const auto isBsa = image::findBsaRecord(now);
  if (!wasBsa || !isBsa) return false;
  const uint32_t length = LoadU32(was.data() + *wasBsa + 4);
  if (LoadU32(now.data() + *isBsa + 4) != length ||
      !std::equal(was.begin() + *wasBsa + 8, was.begin() + *wasBsa + 8 + length,
                  now.begin() + *isBsa + 8)) {
    return false;
  }
  std::map<uint32_t, Bytes> wasRecords, isRecords;
  for (const auto& r : image::readSicfRecords(was)) wasRecords[r.tag] = r.data;
  for (const auto& r : image::readSicfRecords(now)) isRecords[r.tag] = r.data;
  for (const uint32_t tag : {image::tagOf("MACA"), image::tagOf("SERN"), image::tagOf("UUID")}) {
    if (wasRecords.count(tag) == 0 || isRecords.count(tag) == 0 ||
        isRecords[tag] != wasRecords[tag]) {
      return false;
    }
  }
  return true;
}

struct Worn {
  std::string what;
  uint32_t offset;
};

// The 4 KiB blocks of the factory image holding the SICF block's chain, the BSA_ record and the
// identity block, and the first blocks of NVRAM and FV_US_MAIN.
std::vector<Worn> WornBlocks() {
  const Bytes& installed = image::defaultImage();
  std::vector<Worn> worn;
  uint32_t chainEnd = 8;
  for (const auto& r : image::readSicfRecords(installed)) {
    chainEnd += 8 + ((static_cast<uint32_t>(r.data.size()) + 3) & ~3u);
  }
  for (uint32_t at = 0; at < chainEnd; at += kBlock) {
    char what[48];
    std::snprintf(what, sizeof what, "SICF block 0x%X", image::kSicfBlockOffset + at);
    worn.push_back({what, image::kSicfBlockOffset + at});
  }
  const uint32_t bsa = *image::findBsaRecord(installed);
  const uint32_t bsaEnd = bsa + 8 + LoadU32(installed.data() + bsa + 4);
  for (uint32_t at = bsa & ~(kBlock - 1); at < bsaEnd; at += kBlock) {
    char what[48];
    std::snprintf(what, sizeof what, "BSA_ block 0x%X", at);
    worn.push_back({what, at});
  }
  worn.push_back({"identity block", *image::findIdentityBlock(installed) & ~(kBlock - 1)});
  worn.push_back({"NVRAM's first block", Region::NVRAM.offset});
  worn.push_back({"FV_US_MAIN's first block", Region::FV_US_MAIN.offset});
  return worn;
}

struct Release {
  const char* what;
  Bytes capsule;
};

Release OneBlockRelease() {
  Bytes img = image::defaultImage();
  img[0x1200000 + 0x123] ^= 0x5A;
  return {"one block", update_testing::signedCapsule(img)};
}

Release MadeImageRelease() {
  return {"make-image release", update_testing::releaseCapsule()};
}

nlohmann::json Faults(uint64_t cutAfter, uint32_t worn) {
  char offset[16];
  std::snprintf(offset, sizeof offset, "0x%X", worn);
  nlohmann::json flash{{"stuckBlocks", {offset}}};
  if (cutAfter != 0) flash["powerCutAfterCommand"] = cutAfter;
  return {{"flash", flash}};
}

struct Tally {
  uint32_t pairs = 0;
  uint32_t lost = 0;
  uint32_t falseSuccesses = 0;
  uint32_t failedRetries = 0;
  uint32_t distinctStates = 0;  // retries run
};

enum class Kind { OneBlock, MadeImage };

struct SweepCase {
  Kind kind;
  uint32_t options;
  Worn worn;
};

// One case per release, options and worn block, so that the cases run side by side.
std::vector<SweepCase> SweepCases() {
  std::vector<SweepCase> cases;
  for (const Kind kind : {Kind::OneBlock, Kind::MadeImage}) {
    for (const uint32_t options : {0u, opt::PARTIAL_UPDATE | opt::CLEAR_NVRAM}) {
      for (const Worn& worn : WornBlocks()) cases.push_back({kind, options, worn});
    }
  }
  return cases;
}

class UpdateDoubleFault : public ::testing::TestWithParam<SweepCase> {};

TEST_P(UpdateDoubleFault, NoRecordIsLostAndTheAdvisedRetrySucceeds) {
  const SweepCase c = GetParam();
  const Release release = c.kind == Kind::OneBlock ? OneBlockRelease() : MadeImageRelease();
  Bytes clean;
  {
    UpdateHarness h;
    ASSERT_EQ(CheckAndUpdate(h, release.capsule, c.options), KVUP_SUCCESS) << h.message();
    clean = h.flash();
    ASSERT_TRUE(RecordsIntact(clean));
  }
  // Every command of the pass the worn block gives, retries included.
  uint64_t commands = 0;
  {
    UpdateHarness h(Faults(0, c.worn.offset));
    CheckAndUpdate(h, release.capsule, c.options);
    commands = h.board().get<sim::FlashService>().history().size();
  }
  Tally tally;
  // The retry starts from nothing but the flash and CMOS the faulted run left, and the board is
  // deterministic: a state met before (a cut at each retry of a worn block leaves the same one)
  // has its retry's outcome already.
  std::map<size_t, bool> retried;
  for (uint64_t k = 1; k <= commands; ++k) {
    SCOPED_TRACE(std::string(release.what) + ", " + c.worn.what + " worn, power cut after " +
                 std::to_string(k));
    ++tally.pairs;
    UpdateHarness faulted(Faults(k, c.worn.offset));
    const uint32_t first = CheckAndUpdate(faulted, release.capsule, c.options);
    const bool firstIntact = RecordsIntact(FlashOf(faulted));
    if (first == KVUP_SUCCESS && !firstIntact) ++tally.falseSuccesses;
    EXPECT_FALSE(first == KVUP_SUCCESS && !firstIntact) << "success with a record missing";
    const auto& cmos = faulted.board().get<sim::Cmos>().ram();
    const size_t state =
        std::hash<std::string_view>{}(
            {reinterpret_cast<const char*>(FlashOf(faulted).data()), FlashOf(faulted).size()}) ^
        std::hash<std::string_view>{}({reinterpret_cast<const char*>(cmos.data()), cmos.size()}) *
            31;
    if (const auto seen = retried.find(state); seen != retried.end()) {
      if (!seen->second) ++tally.failedRetries;
      continue;
    }
    // Every failure the sweep meets advises running the update again (flashctl says so after
    // a power cut): once, with the same options, on the mended board.
    ++tally.distinctStates;
    UpdateHarness retry;
    CarryOver(faulted, retry);
    const uint32_t again = CheckAndUpdate(retry, release.capsule, c.options);
    const auto now = FlashOf(retry);
    const bool intact = RecordsIntact(now);
    if (again != KVUP_SUCCESS) ++tally.failedRetries;
    if (again == KVUP_SUCCESS && !intact) ++tally.falseSuccesses;
    if (!intact) ++tally.lost;
    EXPECT_EQ(again, KVUP_SUCCESS) << retry.message();
    EXPECT_TRUE(intact) << "a board record is lost";
    EXPECT_TRUE(update_testing::SameImage(now, clean));
    EXPECT_EQ(retry.board().get<sim::Cmos>().byte(0x6D), 0);
    retried[state] = again == KVUP_SUCCESS && intact;
    if (::testing::Test::HasFailure()) break;
  }
  std::printf(
      "%s, options 0x%X, %s worn: %u pairs tried, %u with a record lost, %u false "
      "successes, %u advised retries failed (%u retries from distinct states)\n",
      release.what, c.options, c.worn.what.c_str(), tally.pairs, tally.lost, tally.falseSuccesses,
      tally.failedRetries, tally.distinctStates);
  EXPECT_GT(tally.pairs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Releases, UpdateDoubleFault, ::testing::ValuesIn(SweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase>& param) {
                           std::string name =
                               std::string(param.param.kind == Kind::OneBlock ? "OneBlock"
                                                                              : "MadeImage") +
                               (param.param.options == 0 ? "_Options0_" : "_PartialClearNvram_") +
                               param.param.worn.what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// --- the faults the sweep grew from ---------------------------------------------------------

bool HasKeepVariable(UpdateHarness& h) {
  return h.board().get<sim::VariableStore>().find(*sim::Guid::parse(sim::kMbSwVarGuid),
                                                  u"ZorvFlashKeep") != nullptr;
}

TEST(UpdateWornBlocks, WithoutACopyOfTheRecordsTheirBlocksAreLeftAlone) {
  // NVRAM's first block worn: the keeper's variable does not take. With it, the block holding
  // the records: once erased, it could not take them back.
  const Release release = MadeImageRelease();
  const uint32_t bsaBlock = *image::findBsaRecord(image::defaultImage()) & ~(kBlock - 1);
  struct Case {
    const char* what;
    uint32_t recordBlock;
  };
  for (const Case c : {Case{"SICF block", image::kSicfBlockOffset}, Case{"BSA_ block", bsaBlock}}) {
    SCOPED_TRACE(c.what);
    char nvram[16], record[16];
    std::snprintf(nvram, sizeof nvram, "0x%X", Region::NVRAM.offset);
    std::snprintf(record, sizeof record, "0x%X", c.recordBlock);
    UpdateHarness worn(nlohmann::json{{"flash", {{"stuckBlocks", {nvram, record}}}}});
    const Bytes before = worn.flash();
    EXPECT_EQ(CheckAndUpdate(worn, release.capsule, 0), KVUP_RECORDS_AT_STAKE);
    EXPECT_EQ(worn.message(), Message::kRecordsAtStake);
    EXPECT_EQ(worn.board().get<sim::Cmos>().byte(0x6D), 0x5A);
    const Bytes after = worn.flash();
    EXPECT_TRUE(RecordsIntact(after));
    // Nothing is erased once FV_US_MAIN, the pass's first region, cannot be: the board keeps
    // its volumes whole.
    EXPECT_TRUE(update_testing::SameOutsideNvram(after, before));

    UpdateHarness mended;
    CarryOver(worn, mended);
    ASSERT_EQ(CheckAndUpdate(mended, release.capsule, 0), KVUP_SUCCESS) << mended.message();
    EXPECT_TRUE(RecordsIntact(FlashOf(mended)));
    EXPECT_EQ(mended.board().get<sim::Cmos>().byte(0x6D), 0);
    EXPECT_FALSE(HasKeepVariable(mended));
  }
}

TEST(UpdateWornBlocks, ARecordBlockIsNotErasedWhenNvramsEraseTookTheCopy) {
  // The copy is written (the store's end lies past NVRAM's first block) but the pass's own
  // NVRAM erase takes it, and the worn first block keeps the store from coming back: the SICF
  // block must stay as it is, the rest of the image is written.
  const Release release = MadeImageRelease();
  Bytes filler(0x1000, 0xA5);
  UpdateHarness board;
  ASSERT_TRUE(board.board().get<sim::VariableStore>().set(*sim::Guid::parse(sim::kSetupGuid),
                                                          u"ZzFiller", {filler, 7}));
  char nvram[16];
  std::snprintf(nvram, sizeof nvram, "0x%X", Region::NVRAM.offset);
  UpdateHarness worn(nlohmann::json{{"flash", {{"stuckBlocks", {nvram}}}}});
  CarryOver(board, worn);
  const Bytes before = worn.flash();
  const uint32_t status = CheckAndUpdate(worn, release.capsule, 0);
  // NVRAM's rewrite did not take either; that failure is the one told.
  EXPECT_EQ(status, KVUP_FLASH_NOT_WRITTEN) << worn.message();
  const Bytes after = worn.flash();
  EXPECT_TRUE(std::equal(after.begin() + image::kSicfBlockOffset,
                         after.begin() + image::kSicfBlockOffset + image::kSicfBlockSize,
                         before.begin() + image::kSicfBlockOffset));
  EXPECT_TRUE(RecordsIntact(after));
  UpdateHarness mended;
  CarryOver(worn, mended);
  ASSERT_EQ(CheckAndUpdate(mended, release.capsule, 0), KVUP_SUCCESS) << mended.message();
  EXPECT_TRUE(RecordsIntact(FlashOf(mended)));
}

TEST(UpdatePartialNvram, TheAdvisedRetryWithTheSameOptionsCompletesIt) {
  constexpr uint32_t kOptions = opt::PARTIAL_UPDATE | opt::CLEAR_NVRAM;
  const Release release = MadeImageRelease();
  Bytes clean;
  {
    UpdateHarness h;
    ASSERT_EQ(CheckAndUpdate(h, release.capsule, kOptions), KVUP_SUCCESS);
    clean = h.flash();
  }
  char nvram[16];
  std::snprintf(nvram, sizeof nvram, "0x%X", Region::NVRAM.offset);
  struct Case {
    const char* what;
    nlohmann::json faults;
  };
  const Case cases[] = {
      {"cut right after the NVRAM clear", {{"flash", {{"powerCutAfterCommand", 2}}}}},
      {"cut right after NVRAM's first erase", {{"flash", {{"powerCutAfterCommand", 7}}}}},
      {"NVRAM's first block worn", {{"flash", {{"stuckBlocks", {nvram}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateHarness faulted(c.faults);
    EXPECT_NE(CheckAndUpdate(faulted, release.capsule, kOptions), KVUP_SUCCESS);
    // What the output advises: the same command again, with the same options.
    UpdateHarness retry;
    CarryOver(faulted, retry);
    ASSERT_EQ(CheckAndUpdate(retry, release.capsule, kOptions), KVUP_SUCCESS) << retry.message();
    EXPECT_TRUE(update_testing::SameImage(FlashOf(retry), clean));
    EXPECT_TRUE(RecordsIntact(FlashOf(retry)));
  }
}

// --- records an earlier pass lost -----------------------------------------------------------

TEST(UpdateLostRecords, APassThatFindsThemGoneDoesNotReportSuccess) {
  const Release release = MadeImageRelease();
  const uint32_t bsaBlock = *image::findBsaRecord(image::defaultImage()) & ~(kBlock - 1);
  struct Case {
    const char* what;
    uint32_t erased;  // the block an earlier pass erased and never wrote back
    bool marker;      // CMOS 0x6D still shows that pass
    uint32_t status;
  };
  const Case cases[] = {
      {"SICF block erased, interrupted", image::kSicfBlockOffset, true, KVUP_RECORDS_LOST},
      // The header stays erased through every merge: the loss shows on any later pass too.
      {"SICF block erased, marker down", image::kSicfBlockOffset, false, KVUP_RECORDS_LOST},
      {"BSA_ block erased, interrupted", bsaBlock, true, KVUP_RECORDS_LOST},
      // Without the marker, nothing tells that FV_US_MAIN ever held the record.
      {"BSA_ block erased, marker down", bsaBlock, false, KVUP_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateHarness h;
    auto flash = h.factoryFlash();
    std::fill(flash.begin() + c.erased, flash.begin() + c.erased + kBlock, 0xFF);
    h.board().get<sim::Cmos>().setByte(0x6D, c.marker ? 0x5A : 0);
    EXPECT_EQ(CheckAndUpdate(h, release.capsule, 0), c.status) << h.message();
    // The image is completed all the same; only the records are missing.
    EXPECT_EQ(h.board().get<sim::Cmos>().byte(0x6D), 0);
    EXPECT_TRUE(image::findIdentityBlock(FlashOf(h)).has_value());
    if (c.status == KVUP_RECORDS_LOST) {
      EXPECT_EQ(h.message(), Message::kRecordsLost);
      if (c.erased == image::kSicfBlockOffset) {
        UpdateHarness later;
        CarryOver(h, later);
        EXPECT_EQ(CheckAndUpdate(later, release.capsule, 0), KVUP_RECORDS_LOST);
      }
    }
  }
}

}  // namespace
