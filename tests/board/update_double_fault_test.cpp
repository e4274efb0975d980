// Two faults in one write pass: a power cut after flash command k and a worn block where the
// board's records, its identity or the first block of a volume the pass erases early lie. Clean
// updates follow, as the output advises. No board record may be lost, no run may report success
// while one is missing, and the first retry must succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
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
  // memcpy, not assign: the address sanitizer's memmove is a byte loop, and this runs per pair.
  capsule.resize(release.size());
  std::memcpy(capsule.data(), release.data(), release.size());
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
  auto into = to.factoryFlash();
  ASSERT_EQ(into.size(), flash.size());
  std::memcpy(into.data(), flash.data(), flash.size());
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
  // block must stay as it is, the rest of the image is written. With WRITE_FV_BACKUP the region
  // around it is written as well, and must leave it alone too: the image's block, merged and
  // given the board's bytes back, is no longer what it was when the capsule was first read.
  const Release release = MadeImageRelease();
  Bytes filler(0x1000, 0xA5);
  UpdateHarness board;
  ASSERT_TRUE(board.board().get<sim::VariableStore>().set(*sim::Guid::parse(sim::kSetupGuid),
                                                          u"ZzFiller", {filler, 7}));
  char nvram[16];
  std::snprintf(nvram, sizeof nvram, "0x%X", Region::NVRAM.offset);
  for (const uint32_t options : {0u, uint32_t{opt::WRITE_FV_BACKUP}}) {
    SCOPED_TRACE(options);
    UpdateHarness worn(nlohmann::json{{"flash", {{"stuckBlocks", {nvram}}}}});
    CarryOver(board, worn);
    const Bytes before = worn.flash();
    const uint32_t status = CheckAndUpdate(worn, release.capsule, options);
    // NVRAM's rewrite did not take either; that failure is the one told.
    EXPECT_EQ(status, KVUP_FLASH_NOT_WRITTEN) << worn.message();
    size_t sicfErases = 0;
    for (const auto& command : worn.board().get<sim::FlashService>().history()) {
      sicfErases += command.command == sim::flash_command::kErase &&
                    command.offset < image::kSicfBlockOffset + image::kSicfBlockSize &&
                    command.offset + command.length > image::kSicfBlockOffset;
    }
    EXPECT_EQ(sicfErases, 0u);
    const Bytes after = worn.flash();
    EXPECT_TRUE(std::equal(after.begin() + image::kSicfBlockOffset,
                           after.begin() + image::kSicfBlockOffset + image::kSicfBlockSize,
                           before.begin() + image::kSicfBlockOffset));
    EXPECT_TRUE(RecordsIntact(after));
    UpdateHarness mended;
    CarryOver(worn, mended);
    ASSERT_EQ(CheckAndUpdate(mended, release.capsule, options), KVUP_SUCCESS) << mended.message();
    EXPECT_TRUE(RecordsIntact(FlashOf(mended)));
  }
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

// --- a cut full pass, a cut partial pass, then the advised retry ----------------------------

// The make-image release with a byte changed in the block holding the BSA_ record, outside the
// record: the full pass erases that block, so a cut can leave the data only in the copy.
Release BsaBlockRelease() {
  Bytes img = update_testing::releaseImage(image::defaultImage());
  const uint32_t bsa = *image::findBsaRecord(image::defaultImage());
  const uint32_t bsaEnd = bsa + 8 + LoadU32(image::defaultImage().data() + bsa + 4);
  const uint32_t block = bsa & ~(kBlock - 1);
  img[bsa > block ? block : block + kBlock - 1] ^= 0x3C;
  EXPECT_TRUE(bsa > block || bsaEnd < block + kBlock);
  return {"BSA_ block release", update_testing::signedCapsule(img)};
}

std::unique_ptr<UpdateHarness> Cut(UpdateHarness* from, uint64_t k) {
  auto h = std::make_unique<UpdateHarness>(
      k == 0 ? nlohmann::json::object() : nlohmann::json{{"flash", {{"powerCutAfterCommand", k}}}});
  if (from != nullptr) CarryOver(*from, *h);
  return h;
}

size_t StateOf(UpdateHarness& h) {
  const auto flash = FlashOf(h);
  const auto& cmos = h.board().get<sim::Cmos>().ram();
  return std::hash<std::string_view>{}(
             {reinterpret_cast<const char*>(flash.data()), flash.size()}) ^
         std::hash<std::string_view>{}({reinterpret_cast<const char*>(cmos.data()), cmos.size()}) *
             31;
}

bool Signed(std::span<const uint8_t> flash, const FlashRegion& region) {
  return std::equal(kFvSignature.begin(), kFvSignature.end(),
                    flash.begin() + region.offset + kFvSignatureOffset);
}

enum class ChainRelease { OneBlock, MadeImage, BsaBlock };

// The full pass's erases, every other one to each half, so that the halves run side by side.
struct ChainCase {
  ChainRelease release;
  uint32_t half;
};

class UpdateRetryChain : public ::testing::TestWithParam<ChainCase> {};

// A full pass cut after command k1 (right after each erase: the block is then blank),
// then a PARTIAL_UPDATE + CLEAR_NVRAM pass cut after any of its commands k2, then that same
// command again, as its output advises, then a full update. The partial pass may refuse a board
// whose volumes it does not write are left unsigned (the full update is then the retry); once
// it has run, its retry must succeed with every record in place and the volumes it writes
// signed, and the full update must give the image a clean update gives.
TEST_P(UpdateRetryChain, TheRepeatedPartialCommandSucceeds) {
  constexpr uint32_t kPartial = opt::PARTIAL_UPDATE | opt::CLEAR_NVRAM;
  const ChainCase c = GetParam();
  const Release release = c.release == ChainRelease::OneBlock    ? OneBlockRelease()
                          : c.release == ChainRelease::MadeImage ? MadeImageRelease()
                                                                 : BsaBlockRelease();
  Bytes clean;
  std::vector<sim::FlashService::Record> fullPass;
  {
    UpdateHarness h;
    ASSERT_EQ(CheckAndUpdate(h, release.capsule, 0), KVUP_SUCCESS) << h.message();
    clean = h.flash();
    fullPass = h.board().get<sim::FlashService>().history();
  }
  Tally tally;
  uint32_t refused = 0;
  std::map<size_t, bool> retried;
  // The full update from the state a retry left; many retries leave the same one.
  std::map<size_t, bool> finished;
  auto finish = [&](UpdateHarness& from, const char* what) {
    const size_t state = StateOf(from);
    if (const auto seen = finished.find(state); seen != finished.end()) return seen->second;
    auto last = Cut(&from, 0);
    const uint32_t status = CheckAndUpdate(*last, release.capsule, 0);
    EXPECT_EQ(status, KVUP_SUCCESS) << what << ": " << last->message();
    EXPECT_TRUE(update_testing::SameImage(FlashOf(*last), clean)) << what;
    EXPECT_TRUE(RecordsIntact(FlashOf(*last))) << what;
    EXPECT_EQ(last->board().get<sim::Cmos>().byte(0x6D), 0) << what;
    EXPECT_FALSE(HasKeepVariable(*last)) << what;
    return finished[state] = status == KVUP_SUCCESS && RecordsIntact(FlashOf(*last));
  };
  const auto inNvram = [](uint32_t offset) {
    return offset >= Region::NVRAM_BACKUP.offset &&
           offset < Region::NVRAM.offset + Region::NVRAM.size;
  };
  uint32_t erases = 0;
  for (uint64_t k1 = 1; k1 <= fullPass.size(); ++k1) {
    const auto& command = fullPass[k1 - 1];
    if (command.command != sim::flash_command::kErase) continue;
    // NVRAM's rewrite block by block leaves what its erase whole left for the partial pass,
    // which clears NVRAM before anything else: the cuts after those erases stand for it.
    if (inNvram(command.offset) && command.length == kBlock) continue;
    if (erases++ % 2 != c.half) continue;
    SCOPED_TRACE(std::string(release.what) + ", full pass cut after " + std::to_string(k1));
    auto first = Cut(nullptr, k1);
    EXPECT_NE(CheckAndUpdate(*first, release.capsule, 0), KVUP_SUCCESS);
    ASSERT_TRUE(first->board().poweredOff());
    // The partial pass uncut: how many commands it sends from here.
    auto probe = Cut(first.get(), 0);
    const uint32_t probed = CheckAndUpdate(*probe, release.capsule, kPartial);
    // The identity block erased, or (lomvari64's layout check) FV_MAIN or FV_BB left unsigned:
    // the partial pass writes none of them and refuses before its first command. The full
    // pass's own retry completes the board. Any other refusal fails.
    const auto cutFlash = FlashOf(*first);
    const bool noIdentity = !image::findIdentityBlock(cutFlash).has_value();
    const bool volumeUnsigned =
        !Signed(cutFlash, Region::FV_MAIN) || !Signed(cutFlash, Region::FV_BB_AMD_FEATURE_FV);
    if ((noIdentity && probed == KVUP_ID_BLOCK_NOT_FOUND) ||
        (kLomvari64 && volumeUnsigned && probed == KVUP_LAYOUT_MISMATCH)) {
      ++refused;
      EXPECT_TRUE(probe->board().get<sim::FlashService>().history().empty());
      EXPECT_EQ(probe->board().get<sim::Cmos>().byte(0x6D), 0x5A);
      finish(*first, "the full pass's retry after the refusal");
      continue;
    }
    EXPECT_EQ(probed, KVUP_SUCCESS) << probe->message();
    EXPECT_TRUE(RecordsIntact(FlashOf(*probe)));
    const uint64_t commands = probe->board().get<sim::FlashService>().history().size();
    for (uint64_t k2 = 1; k2 <= commands; ++k2) {
      SCOPED_TRACE("partial pass cut after " + std::to_string(k2));
      ++tally.pairs;
      auto second = Cut(first.get(), k2);
      const uint32_t cutStatus = CheckAndUpdate(*second, release.capsule, kPartial);
      if (cutStatus == KVUP_SUCCESS && !RecordsIntact(FlashOf(*second))) ++tally.falseSuccesses;
      const size_t state = StateOf(*second);
      if (const auto seen = retried.find(state); seen != retried.end()) {
        if (!seen->second) ++tally.failedRetries;
        continue;
      }
      ++tally.distinctStates;
      auto retry = Cut(second.get(), 0);
      const uint32_t again = CheckAndUpdate(*retry, release.capsule, kPartial);
      const auto now = FlashOf(*retry);
      const bool intact = RecordsIntact(now);
      if (again != KVUP_SUCCESS) ++tally.failedRetries;
      if (again == KVUP_SUCCESS && !intact) ++tally.falseSuccesses;
      if (!intact) ++tally.lost;
      EXPECT_EQ(again, KVUP_SUCCESS) << retry->message();
      EXPECT_TRUE(intact) << "a board record is lost";
      EXPECT_TRUE(Signed(now, Region::FV_US_MAIN));
      EXPECT_TRUE(Signed(now, Region::NVRAM));
      const bool completed = finish(*retry, "the full update after the retry");
      if (!completed) ++tally.lost;
      retried[state] = again == KVUP_SUCCESS && intact && completed;
      if (::testing::Test::HasFailure()) break;
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::printf(
      "%s, half %u: %u pairs of cuts tried, %u with a record lost, %u false successes, %u advised "
      "retries "
      "failed (%u retries from distinct states); the partial pass refused %u full-pass cuts\n",
      release.what, c.half, tally.pairs, tally.lost, tally.falseSuccesses, tally.failedRetries,
      tally.distinctStates, refused);
  EXPECT_GT(tally.pairs, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, UpdateRetryChain,
    ::testing::Values(ChainCase{ChainRelease::OneBlock, 0}, ChainCase{ChainRelease::OneBlock, 1},
                      ChainCase{ChainRelease::MadeImage, 0}, ChainCase{ChainRelease::MadeImage, 1},
                      ChainCase{ChainRelease::BsaBlock, 0}, ChainCase{ChainRelease::BsaBlock, 1}),
    [](const ::testing::TestParamInfo<ChainCase>& param) {
      const ChainRelease r = param.param.release;
      return std::string(r == ChainRelease::OneBlock    ? "OneBlock"
                         : r == ChainRelease::MadeImage ? "MadeImage"
                                                        : "BsaBlock") +
             (param.param.half == 0 ? "_FirstHalf" : "_SecondHalf");
    });

}  // namespace
