// Power cuts during a write pass: after every flash command k of an update (or a spread of k
// for a release that differs everywhere), the board comes back with what the cut left (flash,
// CMOS, variables), runs one update without the fault, and must then hold exactly what a clean
// update gives, with every board record in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/boards/default_image.h"
#include "sim/devices/cmos.h"
#include "sim/firmware/flash_service.h"
#include "sim/firmware/nvram_store.h"
#include "sim/firmware/variable_store.h"
#include "tests/support/update_harness.h"
#include "update/bytes.h"

namespace {

using namespace update;
using update_testing::ProgressRecorder;
using update_testing::UpdateHarness;
namespace opt = update::UpdateOption;
namespace image = sim::image;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kHeader = 0x1000;

// A check and an update, as a kind-1 host runs them. The update's status.
uint32_t CheckAndUpdate(UpdateHarness& h, Bytes capsule, uint32_t options) {
  h.host.callerId = 0x0100;
  const uint32_t check = h.library().checkBiosImage(capsule.data(), 0, options);
  if (check != KVUP_SUCCESS) return check;
  return h.library().updateBiosFirmware(capsule.data(), 0, options);
}

// The board after power returns: a new process over what the cut board kept. Its variables are
// in the flash's NVRAM; a volatile one would not survive the cut.
void CarryOver(UpdateHarness& from, UpdateHarness& to) {
  const auto flash = from.flash();
  std::copy(flash.begin(), flash.end(), to.factoryFlash().begin());
  to.board().get<sim::Cmos>().setRam(from.board().get<sim::Cmos>().ram());
}

bool HasKeepVariable(UpdateHarness& h) {
  return h.board().get<sim::VariableStore>().find(*sim::Guid::parse(sim::kMbSwVarGuid),
                                                  u"ZorvFlashKeep") != nullptr;
}

// The board's own records, as the installed image holds them and as a clean update keeps them.
void ExpectBoardRecords(const Bytes& installed, const Bytes& now) {
  const auto was = image::findBsaRecord(installed);
  const auto is = image::findBsaRecord(now);
  ASSERT_TRUE(was && is);
  const uint32_t length = LoadU32(installed.data() + *was + 4);
  EXPECT_TRUE(std::equal(installed.begin() + *was + 8, installed.begin() + *was + 8 + length,
                         now.begin() + *is + 8))
      << "BSA_";
  std::map<uint32_t, Bytes> wasRecords, isRecords;
  for (const auto& r : image::readSicfRecords(installed)) wasRecords[r.tag] = r.data;
  for (const auto& r : image::readSicfRecords(now)) isRecords[r.tag] = r.data;
  for (const uint32_t tag : {image::tagOf("MACA"), image::tagOf("SERN"), image::tagOf("UUID")}) {
    ASSERT_TRUE(wasRecords.count(tag)) << std::hex << tag;
    EXPECT_EQ(isRecords[tag], wasRecords[tag]) << std::hex << tag;
  }
}

struct Release {
  const char* what;
  Bytes image;
  Bytes capsule;
};

// One 4 KiB block of FV_MAIN changed; the identity block as installed.
Release OneBlockRelease() {
  Bytes img = image::defaultImage();
  img[0x1200000 + 0x123] ^= 0x5A;
  return {"one block", img, update_testing::signedCapsule(img)};
}

Release MadeImageRelease() {
  const Bytes capsule = update_testing::releaseCapsule();
  return {"make-image release", Bytes(capsule.begin() + kHeader, capsule.end()), capsule};
}

// The release with the last byte of every 4 KiB block of every written region changed, outside
// the SICF block (whose chain must stay whole) and the identity block with its locator.
Release EverywhereRelease() {
  Bytes img = update_testing::releaseImage(image::defaultImage());
  const uint32_t id = *image::findIdentityBlock(img);
  for (const char* name :
       {"ZorvRomReserved", "FchFirmwareHeader", "PspData", "FV_MAIN", "FV_US_MAIN", "NVRAM_BACKUP",
        "NVRAM", "SECOND_FV_BB_AMD_FEATURE_FV", "FV_BB_AMD_FEATURE_FV"}) {
    const image::Region& r = image::region(name);
    for (uint32_t at = r.offset + 0xFFF; at < r.offset + r.size; at += 0x1000) {
      if (at + 64 >= id && at < id + 256) continue;
      img[at] ^= 0x3C;
    }
  }
  return {"differs everywhere", img, update_testing::signedCapsule(img)};
}

struct Clean {
  Bytes image;
  std::vector<sim::FlashService::Record> commands;
};

Clean CleanUpdate(const Release& release, uint32_t options) {
  UpdateHarness h;
  EXPECT_EQ(CheckAndUpdate(h, release.capsule, options), KVUP_SUCCESS);
  EXPECT_FALSE(HasKeepVariable(h));
  return {h.flash(), h.board().get<sim::FlashService>().history()};
}

// Cuts after each k, completes with one more update, compares with the clean result.
void SweepCuts(const Release& release, uint32_t options, const std::vector<uint64_t>& cuts,
               const Clean& clean) {
  const Bytes& installed = image::defaultImage();
  std::printf("%s, options 0x%X: %zu cuts of a %zu-command pass\n", release.what, options,
              cuts.size(), clean.commands.size());
  for (const uint64_t k : cuts) {
    char options16[16];
    std::snprintf(options16, sizeof options16, "0x%X", options);
    SCOPED_TRACE(std::string(release.what) + ", options " + options16 +
                 ", power cut after flash command " + std::to_string(k));
    UpdateHarness cut(nlohmann::json{{"flash", {{"powerCutAfterCommand", k}}}});
    const uint32_t first = CheckAndUpdate(cut, release.capsule, options);
    ASSERT_TRUE(cut.board().poweredOff());
    // A pass the cut left unfinished is not reported as done. (A cut after the last command
    // leaves the kept variable in NVRAM: the firmware no longer took its deletion.)
    if (first == KVUP_SUCCESS) {
      EXPECT_TRUE(update_testing::SameOutsideNvram(cut.flash(), clean.image));
    }
    // The marker goes up after the enable (and the NVRAM clear); from then on it stays up.
    const uint64_t beforeMarker = (options & opt::CLEAR_NVRAM) != 0 ? 2 : 1;
    EXPECT_EQ(cut.board().get<sim::Cmos>().byte(0x6D), k > beforeMarker ? 0x5A : 0);

    UpdateHarness back;
    CarryOver(cut, back);
    ASSERT_EQ(CheckAndUpdate(back, release.capsule, options), KVUP_SUCCESS) << back.message();
    EXPECT_EQ(back.board().get<sim::Cmos>().byte(0x6D), 0);
    const Bytes now = back.flash();
    EXPECT_TRUE(update_testing::SameImage(now, clean.image));
    ExpectBoardRecords(installed, now);
    EXPECT_FALSE(HasKeepVariable(back));
    if (::testing::Test::HasFailure()) return;  // one broken k tells enough
  }
}

std::vector<uint64_t> EveryCommand(const Clean& clean) {
  std::vector<uint64_t> all;
  for (uint64_t k = 1; k <= clean.commands.size(); ++k) all.push_back(k);
  return all;
}

constexpr uint32_t kSweptOptions[] = {0, opt::PARTIAL_UPDATE, opt::CLEAR_NVRAM};

TEST(UpdatePowerCut, TheCleanUpdateKeepsTheBoardsRecords) {
  const Release release = MadeImageRelease();
  for (const uint32_t options : kSweptOptions) {
    ExpectBoardRecords(image::defaultImage(), CleanUpdate(release, options).image);
  }
}

// A spread for a long pass: the first commands, a step through the whole pass, the last ones,
// and the erase of each block that holds the board's identity or its records.
std::vector<uint64_t> Spread(const Release& release, const Clean& clean) {
  const uint32_t id = *image::findIdentityBlock(release.image) & ~0xFFFu;
  const uint32_t bsa = *image::findBsaRecord(image::defaultImage()) & ~0xFFFu;
  const uint64_t n = clean.commands.size();
  std::set<uint64_t> cuts{1, 2, 3, n - 2, n - 1, n};
  for (uint64_t k = 1; k <= n; k += n / 12 + 1) cuts.insert(k);
  for (uint64_t k = 0; k < n; ++k) {
    const auto& c = clean.commands[k];
    if (c.command != sim::flash_command::kErase) continue;
    if (c.offset == id || c.offset == bsa || c.offset == image::kSicfBlockOffset ||
        c.offset == image::kSicfBlockOffset + 0x3000) {
      cuts.insert(k + 1);
    }
  }
  return {cuts.begin(), cuts.end()};
}

enum class Kind { OneBlock, MadeImage, Everywhere };

struct SweepCase {
  Kind kind;
  uint32_t options;
};

class UpdatePowerCutSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(UpdatePowerCutSweep, TheNextUpdateCompletesTheImageAndKeepsEveryRecord) {
  const SweepCase c = GetParam();
  const Release release = c.kind == Kind::OneBlock    ? OneBlockRelease()
                          : c.kind == Kind::MadeImage ? MadeImageRelease()
                                                      : EverywhereRelease();
  const Clean clean = CleanUpdate(release, c.options);
  // The identity block is rewritten by every release but the one-block one.
  if (c.kind != Kind::OneBlock && (c.options & opt::PARTIAL_UPDATE) == 0) {
    const uint32_t id = *image::findIdentityBlock(release.image) & ~0xFFFu;
    EXPECT_TRUE(std::any_of(clean.commands.begin(), clean.commands.end(), [&](const auto& r) {
      return r.command == sim::flash_command::kErase && r.offset == id;
    }));
  }
  SweepCuts(release, c.options,
            c.kind == Kind::Everywhere ? Spread(release, clean) : EveryCommand(clean), clean);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, UpdatePowerCutSweep,
    ::testing::Values(SweepCase{Kind::OneBlock, 0}, SweepCase{Kind::OneBlock, opt::PARTIAL_UPDATE},
                      SweepCase{Kind::OneBlock, opt::CLEAR_NVRAM}, SweepCase{Kind::MadeImage, 0},
                      SweepCase{Kind::MadeImage, opt::PARTIAL_UPDATE},
                      SweepCase{Kind::MadeImage, opt::CLEAR_NVRAM}, SweepCase{Kind::Everywhere, 0},
                      SweepCase{Kind::Everywhere, opt::PARTIAL_UPDATE},
                      SweepCase{Kind::Everywhere, opt::CLEAR_NVRAM}),
    [](const ::testing::TestParamInfo<SweepCase>& param) {
      const char* release = param.param.kind == Kind::OneBlock    ? "OneBlock"
                            : param.param.kind == Kind::MadeImage ? "MadeImage"
                                                                  : "Everywhere";
      const char* options = param.param.options == 0                     ? "Options0"
                            : param.param.options == opt::PARTIAL_UPDATE ? "PartialUpdate"
                                                                         : "ClearNvram";
      return std::string(release) + "_" + options;
    });

// --- the records a cut pass keeps -------------------------------------------------------------

const sim::Guid& KeepGuid() {
  static const sim::Guid guid = *sim::Guid::parse(sim::kMbSwVarGuid);
  return guid;
}

// The k of the first erase at offset in a clean pass.
uint64_t EraseAt(const Clean& clean, uint32_t offset) {
  for (uint64_t k = 0; k < clean.commands.size(); ++k) {
    const auto& c = clean.commands[k];
    if (c.command == sim::flash_command::kErase && c.offset == offset) return k + 1;
  }
  ADD_FAILURE() << "no erase at " << std::hex << offset;
  return 0;
}

// Runs one check and update on a board that takes over from `from` (or a fresh one), with a
// power cut after k commands (0: none). The board as the run left it.
std::unique_ptr<UpdateHarness> RunAfter(UpdateHarness* from, const Bytes& capsule, uint32_t options,
                                        uint64_t k, uint32_t* status = nullptr) {
  auto h = std::make_unique<UpdateHarness>(
      k == 0 ? nlohmann::json::object() : nlohmann::json{{"flash", {{"powerCutAfterCommand", k}}}});
  if (from != nullptr) CarryOver(*from, *h);
  const uint32_t s = CheckAndUpdate(*h, capsule, options);
  if (status != nullptr) *status = s;
  return h;
}

TEST(UpdateKeptRecords, APlantedVariableChangesNothing) {
  // Someone else's "ZorvFlashKeep" in the keeper's own format, with records of another board.
  Bytes planted(12 + 0x4000 + 16, 0xFF);
  update::StoreU32(planted.data(), 0x5045454B);
  update::StoreU32(planted.data() + 4, 3);
  update::StoreU32(planted.data() + 8, 16);
  Bytes other = image::defaultImage();
  std::array<uint8_t, 8> header{};
  std::copy(other.begin() + image::kSicfBlockOffset, other.begin() + image::kSicfBlockOffset + 8,
            header.begin());
  image::writeSicfBlock(other, header,
                        {{image::tagOf("MACA"), {6, 6, 6, 6, 6, 6}},
                         {image::tagOf("SERN"), {'F', 'A', 'K', 'E'}},
                         {image::tagOf("UUID"), Bytes(16, 0x66)}});
  std::copy(other.begin() + image::kSicfBlockOffset,
            other.begin() + image::kSicfBlockOffset + 0x4000, planted.begin() + 12);
  std::fill(planted.begin() + 12 + 0x4000, planted.end(), 0x66);
  const Release release = MadeImageRelease();
  const Clean clean = CleanUpdate(release, 0);
  struct Case {
    const char* what;
    uint8_t marker;
  };
  for (const Case c :
       {Case{"nothing interrupted", 0}, Case{"the marker up, the installed records whole", 0x5A}}) {
    SCOPED_TRACE(c.what);
    UpdateHarness h;
    h.board().get<sim::VariableStore>().set(KeepGuid(), u"ZorvFlashKeep", {planted, 7});
    h.board().get<sim::Cmos>().setByte(0x6D, c.marker);
    ASSERT_EQ(CheckAndUpdate(h, release.capsule, 0), KVUP_SUCCESS) << h.message();
    EXPECT_TRUE(update_testing::SameImage(h.flash(), clean.image));
    ExpectBoardRecords(image::defaultImage(), h.flash());
  }
}

TEST(UpdateKeptRecords, APassThatWritesThemBackLastDeletesThem) {
  // A full pass cut while the SICF block is erased keeps its records in the variable only.
  const Release release = MadeImageRelease();
  const Clean full = CleanUpdate(release, 0);
  const uint64_t sicfErase = EraseAt(full, image::kSicfBlockOffset);
  // FV_BACKUP alone, and NVRAM untouched (a pass that erases NVRAM puts the records back
  // first); besides, the FV_US_MAIN the cut left unsigned, which a partial pass completes.
  constexpr uint32_t kBackupOnly =
      opt::PARTIAL_UPDATE | opt::WRITE_FV_BACKUP | opt::NO_LAYOUT_CHECK;
  auto cut = RunAfter(nullptr, release.capsule, 0, sicfErase);
  ASSERT_TRUE(HasKeepVariable(*cut));
  // A partial pass does not write the SICF block: it must leave the records kept.
  uint32_t status = 0;
  auto partial = RunAfter(cut.get(), release.capsule, kBackupOnly, 0, &status);
  ASSERT_EQ(status, KVUP_SUCCESS) << partial->message();
  EXPECT_TRUE(HasKeepVariable(*partial));
  // The board is still mid-update until those records are back.
  EXPECT_EQ(partial->board().get<sim::Cmos>().byte(0x6D), 0x5A);
  auto done = RunAfter(partial.get(), release.capsule, 0, 0, &status);
  ASSERT_EQ(status, KVUP_SUCCESS) << done->message();
  EXPECT_FALSE(HasKeepVariable(*done));
  EXPECT_TRUE(update_testing::SameImage(done->flash(), full.image));
  ExpectBoardRecords(image::defaultImage(), done->flash());
}

TEST(UpdateKeptRecords, WhatACutPartialPassKeptIsCompletedWithTheSicfBlock) {
  const Release release = MadeImageRelease();
  const Clean full = CleanUpdate(release, 0);
  // NVRAM alone; the BSA_ data is carried over but FV_US_MAIN is not written.
  constexpr uint32_t kNvramOnly = opt::PARTIAL_UPDATE | opt::CLEAR_NVRAM;
  // The partial pass is cut inside NVRAM: the variable holds the BSA_ data alone.
  auto partial = RunAfter(nullptr, release.capsule, kNvramOnly, 3);
  ASSERT_TRUE(HasKeepVariable(*partial));
  // The full pass that follows is cut while the SICF block is erased, then one more runs.
  // Where that pass erases the SICF block, from a clean run over the same board.
  const auto probe = RunAfter(partial.get(), release.capsule, 0, 0);
  const Clean fromHere{probe->flash(), probe->board().get<sim::FlashService>().history()};
  auto cut =
      RunAfter(partial.get(), release.capsule, 0, EraseAt(fromHere, image::kSicfBlockOffset));
  ASSERT_TRUE(cut->board().poweredOff());
  uint32_t status = 0;
  auto done = RunAfter(cut.get(), release.capsule, 0, 0, &status);
  ASSERT_EQ(status, KVUP_SUCCESS) << done->message();
  EXPECT_TRUE(update_testing::SameImage(done->flash(), full.image));
  ExpectBoardRecords(image::defaultImage(), done->flash());
}

// The keeper's variable as the firmware holds it: in the flash's NVRAM, not in memory.
bool KeptInFlash(const Bytes& flash) {
  const auto store =
      sim::nvram::parse({flash.data() + sim::nvram::kRegionOffset, sim::nvram::kRegionSize});
  return std::any_of(store.live.begin(), store.live.end(),
                     [](const auto& v) { return v.name == u"ZorvFlashKeep"; });
}

// The k of the first command of this kind in a clean pass.
uint64_t FirstCommand(const Clean& clean, uint8_t command) {
  const auto at = std::find_if(clean.commands.begin(), clean.commands.end(),
                               [&](const auto& c) { return c.command == command; });
  EXPECT_NE(at, clean.commands.end());
  return static_cast<uint64_t>(at - clean.commands.begin()) + 1;
}

uint32_t BsaBlock() {
  return *image::findBsaRecord(image::defaultImage()) & ~0xFFFu;
}

// The make-image release with the block that holds the BSA_ record changed too, outside the
// record, so that the pass erases it.
Release BsaBlockRelease() {
  Release release = MadeImageRelease();
  const uint32_t bsa = *image::findBsaRecord(image::defaultImage());
  const uint32_t bsaEnd = bsa + 8 + LoadU32(image::defaultImage().data() + bsa + 4);
  EXPECT_TRUE(bsa > BsaBlock() || bsaEnd < BsaBlock() + 0x1000);
  release.image[bsa > BsaBlock() ? BsaBlock() : BsaBlock() + 0xFFF] ^= 0x3C;
  release.capsule = update_testing::signedCapsule(release.image);
  return release;
}

TEST(UpdateKeptRecords, TheyOutliveThePassesOwnNvramErase) {
  const Release release = BsaBlockRelease();
  const uint32_t bsaBlock = BsaBlock();
  // NVRAM alone, and the FV_US_MAIN the first cut left unsigned, which a partial pass completes.
  constexpr uint32_t kNvramOnly = opt::PARTIAL_UPDATE | opt::CLEAR_NVRAM | opt::NO_LAYOUT_CHECK;
  struct Case {
    const char* what;
    uint32_t options;  // of the first pass and of the last
    uint32_t lostBlock;
    uint32_t secondOptions;
  };
  const Case cases[] = {
      {"SICF lost, options 0", 0, image::kSicfBlockOffset, 0},
      {"SICF lost, CLEAR_NVRAM", opt::CLEAR_NVRAM, image::kSicfBlockOffset, opt::CLEAR_NVRAM},
      {"BSA_ lost, options 0", 0, bsaBlock, 0},
      {"BSA_ lost, CLEAR_NVRAM", opt::CLEAR_NVRAM, bsaBlock, opt::CLEAR_NVRAM},
      {"SICF lost, then a partial pass that clears NVRAM", 0, image::kSicfBlockOffset, kNvramOnly},
      {"BSA_ lost, then a partial pass that clears NVRAM", 0, bsaBlock, kNvramOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Clean clean = CleanUpdate(release, c.options);
    // Cut with the block erased: the records are only in the kept variable, in NVRAM.
    auto cut = RunAfter(nullptr, release.capsule, c.options, EraseAt(clean, c.lostBlock));
    ASSERT_TRUE(cut->board().poweredOff());
    const Bytes left = cut->flash();
    ASSERT_TRUE(std::all_of(left.begin() + c.lostBlock, left.begin() + c.lostBlock + 0x1000,
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(KeptInFlash(left));
    // The next pass is cut too, right after it has erased NVRAM (or cleared it): the variable is
    // gone with it, so the records must be back in the flash by then.
    const auto probe = RunAfter(cut.get(), release.capsule, c.secondOptions, 0);
    const Clean fromHere{probe->flash(), probe->board().get<sim::FlashService>().history()};
    const uint64_t nvramGone = (c.secondOptions & opt::CLEAR_NVRAM) == 0
                                   ? EraseAt(fromHere, Region::NVRAM.offset)
                                   : FirstCommand(fromHere, sim::flash_command::kClearNvram);
    auto second = RunAfter(cut.get(), release.capsule, c.secondOptions, nvramGone);
    ASSERT_TRUE(second->board().poweredOff());
    uint32_t status = 0;
    auto done = RunAfter(second.get(), release.capsule, c.options, 0, &status);
    ASSERT_EQ(status, KVUP_SUCCESS) << done->message();
    EXPECT_TRUE(update_testing::SameImage(done->flash(), clean.image));
    ExpectBoardRecords(image::defaultImage(), done->flash());
    EXPECT_FALSE(KeptInFlash(done->flash()));
  }
}

TEST(UpdateKeptRecords, APassThatPutsThemBackCountsThoseBlocksToo) {
  // The host's progress runs from the count the check gave down to zero, never past it.
  const Release release = BsaBlockRelease();
  struct Case {
    const char* what;
    uint32_t options;
    uint32_t lostBlock;  // 0: nothing cut
  };
  const Case cases[] = {
      {"nothing interrupted", 0, 0},
      {"SICF lost", 0, image::kSicfBlockOffset},
      {"BSA_ lost, CLEAR_NVRAM", opt::CLEAR_NVRAM, BsaBlock()},
      {"SICF lost, CLEAR_NVRAM", opt::CLEAR_NVRAM, image::kSicfBlockOffset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<UpdateHarness> cut;
    if (c.lostBlock != 0) {
      cut = RunAfter(nullptr, release.capsule, c.options,
                     EraseAt(CleanUpdate(release, c.options), c.lostBlock));
      ASSERT_TRUE(KeptInFlash(cut->flash()));
    }
    UpdateHarness h;
    if (cut) CarryOver(*cut, h);
    h.host.callerId = 0x0100;
    Bytes capsule = release.capsule;  // the passes merge the board's records into it
    ASSERT_EQ(h.library().checkBiosImage(capsule.data(), 0, c.options), KVUP_SUCCESS);
    const uint32_t total = h.host.blockCount;
    ASSERT_EQ(
        h.library().updateBiosFirmware(capsule.data(), ProgressRecorder::callback(), c.options),
        KVUP_SUCCESS)
        << h.message();
    const auto& reports = ProgressRecorder::records();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().blocksLeft, 0u) << "counted " << total;
    const auto most =
        std::max_element(reports.begin(), reports.end(),
                         [](const auto& a, const auto& b) { return a.blocksLeft < b.blocksLeft; });
    EXPECT_LE(most->blocksLeft, total);
  }
}

// --- a board whose identity block is gone ---------------------------------------------------

class UpdateWithoutIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    const Bytes& installed = image::defaultImage();
    const uint32_t block = *image::findIdentityBlock(installed) & ~0xFFFu;
    auto flash = h.factoryFlash();
    std::fill(flash.begin() + block, flash.begin() + block + 0x1000, 0xFF);
    h.host.callerId = 0x0100;
  }
  void interrupted(bool up) { h.board().get<sim::Cmos>().setByte(0x6D, up ? 0x5A : 0); }
  // The release with other identity fields.
  static Bytes capsuleWith(const image::Identity& identity) {
    Bytes img = update_testing::releaseImage(image::defaultImage());
    image::writeIdentity(img, *image::findIdentityBlock(img), identity);
    return update_testing::signedCapsule(img);
  }

  UpdateHarness h;
};

TEST_F(UpdateWithoutIdentity, OnlyAnInterruptedUpdateOfThisBoardsCapsuleMayGoOn) {
  image::Identity otherModel;
  otherModel.major = 10;
  otherModel.minor = 65;
  otherModel.model = "TALON-Z770Q-B";
  image::Identity newer;
  newer.major = 10;
  newer.minor = 70;
  Bytes noBlock = update_testing::releaseImage(image::defaultImage());
  const uint32_t id = *image::findIdentityBlock(noBlock);
  std::fill(noBlock.begin() + id, noBlock.begin() + id + 9, 0);
  struct Case {
    const char* what;
    bool marker;
    Bytes capsule;
    uint32_t options;
    uint8_t rollbackSetting;
    uint32_t status;
  };
  const Case cases[] = {
      {"no interrupted update", false, update_testing::releaseCapsule(), 0, 1,
       KVUP_ID_BLOCK_NOT_FOUND},
      {"interrupted, this board's release", true, update_testing::releaseCapsule(), 0, 1,
       KVUP_SUCCESS},
      // Only a full pass writes the block back; a partial one would take the marker down.
      {"interrupted, this board's release, a partial update", true,
       update_testing::releaseCapsule(), opt::PARTIAL_UPDATE | opt::CLEAR_NVRAM, 1,
       KVUP_ID_BLOCK_NOT_FOUND},
      {"interrupted, a capsule without a block", true, update_testing::signedCapsule(noBlock), 0, 1,
       KVUP_ID_BLOCK_NOT_FOUND},
      {"interrupted, another model", true, capsuleWith(otherModel), 0, 1, KVUP_WRONG_MODEL},
      {"interrupted, another model, board check off", true, capsuleWith(otherModel),
       opt::NO_BOARD_CHECK, 1, KVUP_WRONG_MODEL},
      {"interrupted, a newer capsule, downgrades refused", true, capsuleWith(newer), 0, 2,
       KVUP_SECURITY_FAILED},
      {"interrupted, a newer capsule, downgrades allowed", true, capsuleWith(newer), 0, 1,
       KVUP_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateHarness board;
    CarryOver(h, board);
    board.board().get<sim::Cmos>().setByte(0x6D, c.marker ? 0x5A : 0);
    board.board().get<sim::VariableStore>().set(*sim::Guid::parse(sim::kSetupGuid),
                                                u"ImageRollbackSetting", {{c.rollbackSetting}, 7});
    const Bytes before = board.flash();
    EXPECT_EQ(CheckAndUpdate(board, c.capsule, c.options), c.status) << board.message();
    if (c.status == KVUP_SUCCESS) {
      EXPECT_EQ(board.board().get<sim::Cmos>().byte(0x6D), 0);
      EXPECT_TRUE(image::findIdentityBlock(board.flash()).has_value());
    } else {
      EXPECT_TRUE(board.flash() == before);
      EXPECT_EQ(board.board().get<sim::Cmos>().byte(0x6D), c.marker ? 0x5A : 0);
    }
  }
}

TEST_F(UpdateWithoutIdentity, TheImageIsReadBackOnlyAfterAnInterruptedUpdate) {
  for (const bool marker : {false, true}) {
    SCOPED_TRACE(marker ? "interrupted" : "not interrupted");
    interrupted(marker);
    Bytes buffer(0x2000000, 0);
    uint32_t size = 0x2000000;
    const uint32_t status = h.library().getBiosImage(buffer.data(), &size);
    if (marker) {
      EXPECT_EQ(status, KVUP_SUCCESS);
      EXPECT_TRUE(buffer == h.flash());
    } else {
      EXPECT_EQ(status, KVUP_ID_BLOCK_NOT_FOUND);
    }
  }
}

// --- the buffer a write pass takes ------------------------------------------------------------

TEST(UpdateValidatedBuffer, AWritePassTakesOnlyTheBufferItsValidationLoaded) {
  const Bytes release = update_testing::releaseCapsule();
  struct Case {
    const char* what;
    bool changeByte;  // one byte of the image changed after the validation
    bool freshCopy;   // the file read again (the merge undone)
    uint32_t status;
    bool swapWords = false;  // two 8-byte words of the image traded places: every sum stays
  };
  for (const Case c : {Case{"the same buffer", false, false, KVUP_SUCCESS},
                       Case{"the file read again", false, true, KVUP_SUCCESS},
                       Case{"one byte changed", true, false, KVUP_SECURITY_FAILED},
                       Case{"two words swapped", false, false, KVUP_SECURITY_FAILED, true}}) {
    SCOPED_TRACE(c.what);
    UpdateHarness h;
    h.host.callerId = 0x0100;
    Bytes capsule = release;
    ASSERT_EQ(h.library().checkBiosImage(capsule.data(), 0, 0), KVUP_SUCCESS);
    if (c.freshCopy) capsule = release;
    if (c.changeByte) capsule[kHeader + 0x1300000] ^= 1;
    if (c.swapWords) {
      // 64 KiB apart, so a fingerprint that only adds up the words in lanes would not see it.
      uint8_t* a = capsule.data() + kHeader + 0x1300000;
      std::swap_ranges(a, a + 8, a + 0x10000);
      ASSERT_NE(std::memcmp(a, a + 0x10000, 8), 0);
    }
    const Bytes before = h.flash();
    EXPECT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, 0), c.status);
    if (c.status != KVUP_SUCCESS) {
      EXPECT_EQ(h.message(), "Security verification failed.");
      EXPECT_TRUE(h.flash() == before);
    }
  }
}

}  // namespace
