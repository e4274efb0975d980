// The simulated firmware's flash, secure-flash and variable services: what they take, what they
// refuse, and that a refused request leaves the flash, the capsule memory and the variables as
// they were.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <optional>

#include "platform/tarmo.h"
#include "sim/boards/board_file.h"
#include "sim/devices/post_code.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/flash_service.h"
#include "sim/firmware/nvram_store.h"
#include "sim/firmware/secure_flash_service.h"
#include "sim/firmware/variable_service.h"
#include "sim/firmware/variable_store.h"
#include "tests/support/board_fixture.h"
#include "tests/support/flashsim_files.h"
#include "tests/support/flashsim_requests.h"
#include "tests/support/test_paths.h"

namespace {

using sim::FlashStatus;
using testing_support::FlashCommand;
using testing_support::kScratchData;
using testing_support::ScopedBoard;

constexpr uint8_t kEnable = 0x20, kClear = 0x21, kErase = 0x22, kWrite = 0x23, kDisable = 0x24;

// contents() is a view that follows the flash, so a comparison of before and after needs a copy of
// the bytes.
std::vector<uint8_t> flashCopy(sim::Board& board) {
  const auto c = board.get<sim::SpiFlash>().contents();
  return {c.begin(), c.end()};
}

// The same erase and write are sent before enabling and after it, and the erase once more after
// disabling, so only the enabled state can account for the different answers.
TEST(FlashService, EraseAndWriteReachTheFlashOnlyWhileEnabled) {
  ScopedBoard board;
  const std::vector<uint8_t> data(0x1000, 0x3C);
  board->memory().write(kScratchData, data.data(), data.size());
  const auto before = flashCopy(*board);

  EXPECT_EQ(FlashCommand(*board, kErase, kScratchData, 0x1000000, 0x1000),
            uint8_t(FlashStatus::kNotEnabled));
  EXPECT_EQ(FlashCommand(*board, kWrite, kScratchData, 0x1000000, 0x1000),
            uint8_t(FlashStatus::kNotEnabled));
  EXPECT_EQ(flashCopy(*board), before);

  EXPECT_EQ(FlashCommand(*board, kEnable, 0, 0, 0), uint8_t(FlashStatus::kDone));
  EXPECT_EQ(FlashCommand(*board, kErase, kScratchData, 0x1000000, 0x1000), 0);
  EXPECT_EQ(FlashCommand(*board, kWrite, kScratchData, 0x1000000, 0x1000), 0);
  // This view is read again after the disable command. It follows the flash, so the last check
  // sees the contents as they are then.
  const auto flash = board->get<sim::SpiFlash>().contents();
  EXPECT_TRUE(std::all_of(flash.begin() + 0x1000000, flash.begin() + 0x1001000,
                          [](uint8_t b) { return b == 0x3C; }));
  // One erase and one write are counted although more were sent: the requests refused before
  // enabling do not count.
  EXPECT_EQ(board->counters().flashErases, 1u);
  EXPECT_EQ(board->counters().flashWrites, 1u);

  EXPECT_EQ(FlashCommand(*board, kDisable, 0, 0, 0), 0);
  EXPECT_EQ(FlashCommand(*board, kErase, kScratchData, 0x1000000, 0x1000),
            uint8_t(FlashStatus::kNotEnabled));
  EXPECT_EQ(flash[0x1000000], 0x3C);
}

// The first write takes the block to 0x00 and the second offers 0xFF. Since 0x00 & 0xFF is 0x00,
// the service must not have erased the block on its own.
TEST(FlashService, AWriteWithoutAnEraseOnlyClearsBits) {
  ScopedBoard board;
  const std::vector<uint8_t> data(0x1000, 0x00);
  board->memory().write(kScratchData, data.data(), data.size());
  FlashCommand(*board, kEnable, 0, 0, 0);
  ASSERT_EQ(FlashCommand(*board, kWrite, kScratchData, 0x1B80000, 0x1000), 0);
  const std::vector<uint8_t> ones(0x1000, 0xFF);
  board->memory().write(kScratchData, ones.data(), ones.size());
  ASSERT_EQ(FlashCommand(*board, kWrite, kScratchData, 0x1B80000, 0x1000), 0);
  EXPECT_EQ(board->get<sim::SpiFlash>().contents()[0x1B80028], 0x00);
}

TEST(FlashService, BadRequestsAreRefusedAndChangeNothing) {
  struct Case {
    const char* what;
    uint8_t command;
    // The address is 64 bits wide so that a case can set its high half, which must be refused and
    // not cut down to the valid low half.
    uint64_t data;
    uint32_t offset;
    uint32_t length;
    FlashStatus status;
  };
  // The range cases exceed different limits: 0x1FFF000 + 0x2000 ends at 0x2001000, past the
  // 0x2000000-byte flash; 0x21000 and 0x20001 exceed the 0x20000-byte buffer; and 0xFFFFF000 +
  // 0x2000 would wrap to 0x1000 in 32 bits and look valid if only the sum were checked.
  const Case cases[] = {
      {"erase of no bytes", kErase, kScratchData, 0x1000000, 0, FlashStatus::kBadRange},
      {"erase past the flash", kErase, kScratchData, 0x1FFF000, 0x2000, FlashStatus::kBadRange},
      {"erase beyond the buffer", kErase, kScratchData, 0x1000000, 0x21000, FlashStatus::kBadRange},
      {"erase of a wrapping span", kErase, kScratchData, 0xFFFFF000, 0x2000,
       FlashStatus::kBadRange},
      {"erase off the block grid", kErase, kScratchData, 0x1000800, 0x1000,
       FlashStatus::kBadAlignment},
      {"erase of a partial block", kErase, kScratchData, 0x1000000, 0x1800,
       FlashStatus::kBadAlignment},
      {"write of no bytes", kWrite, kScratchData, 0x1000000, 0, FlashStatus::kBadRange},
      {"write past the flash", kWrite, kScratchData, 0x1FFFFFC, 8, FlashStatus::kBadRange},
      {"write beyond the buffer", kWrite, kScratchData, 0x1000000, 0x20001, FlashStatus::kBadRange},
      {"write from nowhere", kWrite, 0x200000, 0x1000000, 0x1000, FlashStatus::kBadBuffer},
      {"write from a flash window", kWrite, 0xFF000000, 0x1000000, 0x1000, FlashStatus::kBadBuffer},
      {"write with the data address's high half set", kWrite, kScratchData | (1ull << 32),
       0x1000000, 0x1000, FlashStatus::kBadBuffer},
      {"write from device registers", kWrite, 0xFEC10000, 0x1000000, 0x100,
       FlashStatus::kBadBuffer},
      {"clear without its key", kClear, kScratchData, 0, 0, FlashStatus::kBadKey},
      {"clear with the key nowhere", kClear, 0x200000, 0, 0, FlashStatus::kBadBuffer},
  };
  for (const Case& c : cases) {
    ScopedBoard board;
    // Zeros clear bits wherever they are programmed, so a write that was wrongly carried out would
    // show in the comparison. They also stand where the clear command looks for its key.
    const std::vector<uint8_t> zeros(0x20000, 0);
    board->memory().write(kScratchData, zeros.data(), zeros.size());
    // Without this the erase and write cases would be refused as not enabled, and their own checks
    // would never be reached.
    FlashCommand(*board, kEnable, 0, 0, 0);
    const auto before = flashCopy(*board);
    EXPECT_EQ(FlashCommand(*board, c.command, c.data, c.offset, c.length), uint8_t(c.status))
        << c.what;
    EXPECT_EQ(flashCopy(*board), before) << c.what;
    // The counters catch an erase or program that happened to leave the same bytes, which the
    // comparison above cannot see.
    EXPECT_EQ(board->counters().flashErases + board->counters().flashWrites, 0u) << c.what;
  }
}

// 0x1FE0000 + 0x20000 is exactly 0x2000000, so one request reaches both limits at once: the buffer
// size and the end of the flash.
TEST(FlashService, TheLargestRequestsAreTaken) {
  ScopedBoard board;
  const std::vector<uint8_t> data(0x20000, 0x11);
  board->memory().write(kScratchData, data.data(), data.size());
  FlashCommand(*board, kEnable, 0, 0, 0);
  EXPECT_EQ(FlashCommand(*board, kErase, kScratchData, 0x1FE0000, 0x20000), 0);
  EXPECT_EQ(FlashCommand(*board, kWrite, kScratchData, 0x1FE0000, 0x20000), 0);
  EXPECT_EQ(board->get<sim::SpiFlash>().contents()[0x1FFFFFF], 0x11);
  // An unaligned short write (the volume signature at offset 40) is fine too.
  EXPECT_EQ(FlashCommand(*board, kWrite, kScratchData, 0x1B80028, 4), 0);
}

TEST(FlashService, ABlockOutsideMemoryIsNotAnswered) {
  ScopedBoard board;
  FlashCommand(*board, kEnable, 0, 0, 0);
  const auto before = flashCopy(*board);
  // The registers are filled by hand here, because the point is a command block address with no
  // memory behind it.
  tarmo::SmiRegisters registers{};
  registers.word[1] = 0x200000;  // nothing there
  SetPortValReg(0xB2, kErase, 1, registers);
  EXPECT_EQ(flashCopy(*board), before);
  // The status cannot be returned through a block that does not exist, so it is read from the
  // service's own history.
  EXPECT_EQ(board->get<sim::FlashService>().history().back().status, FlashStatus::kBadBuffer);
}

TEST(FlashService, ClearNvramErasesBothNvramRegionsOnly) {
  ScopedBoard board;
  // Eight bytes are the seven letters and the terminating zero.
  board->memory().write(kScratchData, "ClearNV", 8);
  FlashCommand(*board, kEnable, 0, 0, 0);
  const auto before = flashCopy(*board);
  ASSERT_EQ(FlashCommand(*board, kClear, kScratchData, 0, 0), 0);
  const auto after = flashCopy(*board);
  // One byte in each 0x100 is compared. The range from 0x1BC0000 up to 0x1C00000 is 0x40000 bytes,
  // the backup region followed by NVRAM itself; samples outside it must be unchanged.
  for (uint32_t i = 0; i < after.size(); i += 0x100) {
    const bool nvram = i >= 0x1BC0000 && i < 0x1C00000;
    ASSERT_EQ(after[i], nvram ? 0xFF : before[i]) << std::hex << i;
  }
  // Had the volume been blank beforehand, the loop would pass without an erase.
  EXPECT_NE(before[0x1BC0000 + 40], 0xFF);  // there was something to erase
}

TEST(FlashService, PowerIsCutAfterTheKthCommand) {
  // The enable command counts too: enable is the first, the erase at 0x1000000 the second and the
  // erase at 0x1001000 the third.
  ScopedBoard board(nlohmann::json{{"flash", {{"powerCutAfterCommand", 3}}}});
  const std::vector<uint8_t> zeros(0x1000, 0);
  board->memory().write(kScratchData, zeros.data(), zeros.size());
  FlashCommand(*board, kEnable, 0, 0, 0);
  FlashCommand(*board, kErase, kScratchData, 0x1000000, 0x1000);
  EXPECT_FALSE(board->poweredOff());
  FlashCommand(*board, kErase, kScratchData, 0x1001000, 0x1000);
  // The third command is still carried out before the power goes, which is why two erases are
  // counted below.
  EXPECT_TRUE(board->poweredOff());
  // Nothing runs any more: no flash command, no CMOS write.
  FlashCommand(*board, kWrite, kScratchData, 0x1000000, 0x1000);
  SetPortVal(0x70, 0x6D, 1);
  SetPortVal(0x71, 0x00, 1);
  // The erase left 0xFF here and the scratch data is zeros, so a write that ran after the cut
  // would show as 0x00.
  EXPECT_EQ(board->get<sim::SpiFlash>().contents()[0x1000000], 0xFF);
  EXPECT_EQ(board->counters().flashErases, 2u);
  EXPECT_EQ(board->counters().flashWrites, 0u);
  // The write sent after the cut is not even recorded: the history ends with the command that cut
  // the power.
  EXPECT_EQ(board->get<sim::FlashService>().history().size(), 3u);
}

// ---- secure flash ----

std::vector<uint8_t> demoCapsule() {
  // Built and signed once, then returned by value, so a test can change its own copy without
  // touching the one later tests receive.
  static const std::vector<uint8_t> capsule = [] {
    const auto key =
        sim::capsule::readKeyFile(test_paths::source("tools/flashctl/demo-signing.key"));
    std::vector<uint8_t> image(sim::capsule::kImageSize, 0xFF);
    // The first byte of each 4 KiB block holds the low eight bits of the block's number, for
    // example 5 at 0x5000. The sequence starts again after 256 blocks, at 0x100000.
    for (size_t i = 0; i < image.size(); i += 4096) image[i] = static_cast<uint8_t>(i >> 12);
    return sim::capsule::makeCapsule(image, key);
  }();
  return capsule;
}

TEST(SecureFlashService, InfoAnswersPresentUnlessTheBoardLacksTheService) {
  {
    ScopedBoard board;
    const auto info = testing_support::Info(*board);
    EXPECT_NE(info[0], 0);
    EXPECT_NE(info[1], 0);
  }
  {
    // The same request is sent to a board without the service, and both answer bytes must then be
    // 0.
    ScopedBoard board(nlohmann::json{{"secureFlash", {{"present", false}}}});
    const auto info = testing_support::Info(*board);
    EXPECT_EQ(info[0], 0);
    EXPECT_EQ(info[1], 0);
  }
}

TEST(SecureFlashService, AWholeSignedCapsuleVerifiesInBothModes) {
  ScopedBoard board;
  const auto capsule = demoCapsule();
  ASSERT_TRUE(testing_support::LoadCapsule(*board, capsule));
  auto& service = board->get<sim::SecureFlashService>();
  EXPECT_EQ(service.loadedLength(), capsule.size());
  // The loaded bytes are compared as well as their number, so a piece stored at the wrong offset
  // would show before any verification.
  EXPECT_TRUE(std::equal(capsule.begin(), capsule.end(), service.loaded().begin()));
  EXPECT_EQ(testing_support::Verify(*board, 2, 0x2001000), 0);
  EXPECT_EQ(testing_support::Verify(*board, 4, 0x2001000), 0);
}

TEST(SecureFlashService, BadPiecesAreRefusedAndKeepWhatWasLoaded) {
  using sim::LoadStatus;
  using testing_support::kScratchCapsule;
  using testing_support::LoadPiece;
  // Each case is a third piece, and the offset that continues the load is 0x20000. The length and
  // data cases use that offset, so the order check cannot be what refuses them; 0x30000 leaves a
  // gap and 0x10000 repeats a piece already in.
  struct Case {
    const char* what;
    uint64_t data;
    uint32_t offset;
    uint32_t length;
    LoadStatus status;
  };
  // Two pieces (0x20000 bytes) are in before each case.
  const Case cases[] = {
      {"empty piece", kScratchCapsule, 0x20000, 0, LoadStatus::kBadLength},
      {"piece over 64 KiB", kScratchCapsule, 0x20000, 0x10001, LoadStatus::kBadLength},
      {"gap", kScratchCapsule, 0x30000, 0x10000, LoadStatus::kOutOfOrder},
      {"repeat", kScratchCapsule, 0x10000, 0x10000, LoadStatus::kOutOfOrder},
      {"data nowhere", 0x200000, 0x20000, 0x10000, LoadStatus::kBadDataBuffer},
      {"data in the flash window", 0xFF000000, 0x20000, 0x10000, LoadStatus::kBadDataBuffer},
  };
  for (const Case& c : cases) {
    ScopedBoard board;
    std::vector<uint8_t> piece(0x10000, 0x42);
    board->memory().write(kScratchCapsule, piece.data(), piece.size());
    ASSERT_EQ(LoadPiece(*board, kScratchCapsule, 0, 0x10000), 0);
    ASSERT_EQ(LoadPiece(*board, kScratchCapsule, 0x10000, 0x10000), 0);
    EXPECT_EQ(LoadPiece(*board, c.data, c.offset, c.length), uint8_t(c.status)) << c.what;
    // The length must still be that of the two good pieces: a refused piece neither extends the
    // load nor discards it.
    EXPECT_EQ(board->get<sim::SecureFlashService>().loadedLength(), 0x20000u) << c.what;
  }
}

TEST(SecureFlashService, APieceCannotRunPastTheCapsuleMemory) {
  ScopedBoard board;
  auto& service = board->get<sim::SecureFlashService>();
  const auto capsule = demoCapsule();
  ASSERT_TRUE(testing_support::LoadCapsule(*board, capsule));
  // After a full load 0x2001000 is the next offset in sequence and one byte is a valid length, so
  // only the end of the capsule memory can refuse this piece.
  EXPECT_EQ(testing_support::LoadPiece(*board, testing_support::kScratchCapsule, 0x2001000, 1),
            uint8_t(sim::LoadStatus::kOutOfBounds));
  EXPECT_EQ(service.loadedLength(), 0x2001000u);
}

TEST(SecureFlashService, VerificationNeedsAWholeCapsuleAndAWellFormedRequest) {
  struct Case {
    const char* what;
    bool loadAll;
    uint8_t mode;
    uint32_t length;
    uint32_t version;
    sim::VerifyResult result;
  };
  // Each row breaks one condition of a request that otherwise asks for mode 2, the full length and
  // version 7. A length of 0x2000000 is the image without its header and does not match what was
  // loaded.
  const Case cases[] = {
      {"nothing loaded", false, 2, 0x2001000, 7, sim::VerifyResult::kIncomplete},
      {"length not the loaded one", true, 2, 0x2000000, 7, sim::VerifyResult::kIncomplete},
      {"unknown mode", true, 3, 0x2001000, 7, sim::VerifyResult::kBadRequest},
      {"mode 0", true, 0, 0x2001000, 7, sim::VerifyResult::kBadRequest},
      {"unknown request version", true, 2, 0x2001000, 6, sim::VerifyResult::kBadRequest},
  };
  for (const Case& c : cases) {
    ScopedBoard board;
    if (c.loadAll) {
      ASSERT_TRUE(testing_support::LoadCapsule(*board, demoCapsule()));
    }
    EXPECT_EQ(testing_support::Verify(*board, c.mode, c.length, c.version), uint8_t(c.result))
        << c.what;
  }
}

TEST(SecureFlashService, AByteChangedAnywhereMakesTheFirmwareRefuse) {
  // Header, signature field, signer, the first piece's last byte and the next piece's first,
  // the image's last byte.
  const size_t positions[] = {0, 28, 40, 103, 104, 0xFFFF, 0x10000, 0x2000FFF};
  // A local copy is changed and restored in turn, so each load differs from the good capsule in
  // one byte only.
  auto capsule = demoCapsule();
  ScopedBoard board;
  // All loads go to one board, so each has to replace the one before it. A byte left over from an
  // earlier load would turn the final good capsule into a refused one.
  for (const size_t at : positions) {
    capsule[at] ^= 0x80;
    ASSERT_TRUE(testing_support::LoadCapsule(*board, capsule));
    EXPECT_EQ(testing_support::Verify(*board, 2, 0x2001000), uint8_t(sim::VerifyResult::kRefused))
        << "byte 0x" << std::hex << at;
    capsule[at] ^= 0x80;
  }
  ASSERT_TRUE(testing_support::LoadCapsule(*board, capsule));
  EXPECT_EQ(testing_support::Verify(*board, 2, 0x2001000), 0);
  EXPECT_EQ(testing_support::Verify(*board, 2, 0x2001000), 0) << "a second verification";
}

TEST(SecureFlashService, EachLoadIsJudgedOnWhatItHoldsNotOnAnEarlierHash) {
  // One board, loads in turn: the firmware hashes again only from the first MiB a load changed,
  // so each change, undone or not, must show in the next verdict. Past the end: no change.
  constexpr size_t kNone = SIZE_MAX;
  struct Step {
    size_t flip;
    uint8_t result;
  };
  const uint8_t refused = uint8_t(sim::VerifyResult::kRefused);
  // The steps at 0x100000 and 0xFFFFF follow each other directly and sit on either side of a MiB
  // border. The second load undoes the first change and makes its own in the MiB before, so
  // hashing has to start again from there.
  const Step steps[] = {
      {kNone, 0}, {0x1E00000, refused}, {kNone, 0},      {0x100000, refused}, {0xFFFFF, refused},
      {kNone, 0}, {0x2000FFF, refused}, {0x40, refused}, {kNone, 0},          {kNone, 0},
  };
  const auto original = demoCapsule();
  ScopedBoard board;
  for (size_t i = 0; i < std::size(steps); ++i) {
    // Starting from the original keeps changes from adding up: each load differs from the good
    // capsule in at most one byte, while it may differ from the previous load in two.
    auto capsule = original;
    if (steps[i].flip != kNone) capsule[steps[i].flip] ^= 0x01;
    ASSERT_TRUE(testing_support::LoadCapsule(*board, capsule));
    EXPECT_EQ(testing_support::Verify(*board, 2, 0x2001000), steps[i].result) << "step " << i;
    // The second request comes with no load in between and must repeat the verdict, whether that
    // was good or refused.
    EXPECT_EQ(testing_support::Verify(*board, 2, 0x2001000), steps[i].result)
        << "step " << i << ", asked again";
  }
}

TEST(SecureFlashService, EachNewBoardJudgesTheBytesItHoldsAndChargesTheHash) {
  // Boards one after the other in one process, as a sweep brings them up: a verdict worked out
  // on an earlier board may spare the hash only for the very bytes and key it was given, and the
  // modeled time of a verify is the same whether it was spared or not.
  constexpr size_t kNone = SIZE_MAX;
  const uint8_t refused = uint8_t(sim::VerifyResult::kRefused);
  // A fixed seed gives a valid key pair other than the demo one, and only its public half is
  // needed for the board's setting.
  std::array<uint8_t, 32> seed{};
  seed.fill(7);
  const std::string otherKey = sim::capsule::toHex(sim::capsule::keyFromSeed(seed).publicKey);
  struct Step {
    const char* what;
    size_t flip;
    bool otherKey;
    uint8_t result;
  };
  // The good capsule returns after changed ones, and changes return after the good capsule, so a
  // remembered verdict of either kind would be noticed if it were given for other bytes. The row
  // with another key keeps the bytes and changes only the board's key.
  const Step steps[] = {
      {"the capsule", kNone, false, 0},
      {"the capsule again", kNone, false, 0},
      {"its last byte changed", 0x2000FFF, false, refused},
      {"its signature changed", 40, false, refused},
      {"the capsule, a board with another key", kNone, true, refused},
      {"the capsule once more", kNone, false, 0},
      {"its last byte changed, again", 0x2000FFF, false, refused},
      {"a byte in the middle changed", 0x1000000, false, refused},
      {"a byte of the header changed", 20, false, refused},
      {"its signature changed, again", 40, false, refused},
      {"the capsule at the end", kNone, false, 0},
  };
  const auto original = demoCapsule();
  std::optional<uint64_t> verifyNs;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto capsule = original;
    if (step.flip != kNone) capsule[step.flip] ^= 0x01;
    // An empty object overrides nothing, so the board keeps its built-in key.
    ScopedBoard board(step.otherKey ? nlohmann::json{{"secureFlash", {{"publicKey", otherKey}}}}
                                    : nlohmann::json::object());
    ASSERT_TRUE(testing_support::LoadCapsule(*board, capsule));
    // The clock is read after the load, so the difference covers the verification alone.
    const uint64_t before = board->nowNs();
    EXPECT_EQ(testing_support::Verify(*board, 2, 0x2001000), step.result);
    const uint64_t took = board->nowNs() - before;
    // The first step sets the time that the later ones must match exactly, good and refused
    // verdicts alike.
    if (!verifyNs) verifyNs = took;
    EXPECT_EQ(took, *verifyNs);
    EXPECT_EQ(testing_support::Verify(*board, 4, 0x2001000), step.result) << "mode 4";
  }
}

TEST(SecureFlashService, ABoardCanRefuseEveryVerification) {
  ScopedBoard board(nlohmann::json{{"secureFlash", {{"verifyFails", true}}}});
  // The capsule is a good one, so the refusal can only come from the board's setting.
  ASSERT_TRUE(testing_support::LoadCapsule(*board, demoCapsule()));
  EXPECT_EQ(testing_support::Verify(*board, 2, 0x2001000), uint8_t(sim::VerifyResult::kRefused));
}

TEST(SecureFlashService, AnotherKeysCapsuleIsRefused) {
  std::array<uint8_t, 32> seed{};
  seed.fill(7);
  std::vector<uint8_t> image(sim::capsule::kImageSize, 0xFF);
  // This capsule is complete and properly signed; only the signer differs from the key the board
  // holds.
  const auto capsule = sim::capsule::makeCapsule(image, sim::capsule::keyFromSeed(seed));
  ScopedBoard board;
  ASSERT_TRUE(testing_support::LoadCapsule(*board, capsule));
  EXPECT_EQ(testing_support::Verify(*board, 2, 0x2001000), uint8_t(sim::VerifyResult::kRefused));
}

TEST(SecureFlashService, ModeFourAlsoHoldsTheHeaderToItsFields) {
  // A header field changed and signed again: the signature holds, the header does not.
  const auto key = sim::capsule::readKeyFile(test_paths::source("tools/flashctl/demo-signing.key"));
  auto capsule = demoCapsule();
  const uint16_t offset = 16;  // the image would overlap the signature
  // Offset 28 is the header's image offset field, which normally holds 0x1000.
  std::memcpy(capsule.data() + 28, &offset, 2);
  // The signature is made over the whole capsule with its own 64-byte field set to zero. Signing
  // over the old signature would give one that fails the check below.
  std::memset(capsule.data() + sim::capsule::kSignatureOffset, 0, 64);
  // Re-sign by hand: makeCapsule always writes a sound header.
  crypto_sign_ed25519ph_state state;
  crypto_sign_ed25519ph_init(&state);
  crypto_sign_ed25519ph_update(&state, capsule.data(), capsule.size());
  crypto_sign_ed25519ph_final_create(&state, capsule.data() + sim::capsule::kSignatureOffset,
                                     nullptr, key.secretKey.data());
  // This proves that the signature made by hand is accepted, so the mode 4 refusal below must come
  // from the header field and not from a signing mistake.
  ASSERT_TRUE(sim::capsule::signatureValid(capsule, key.publicKey));
  ScopedBoard board;
  ASSERT_TRUE(testing_support::LoadCapsule(*board, capsule));
  // Mode 2 accepts the same bytes that mode 4 refuses, because mode 2 looks at the signature and
  // not at this field.
  EXPECT_EQ(testing_support::Verify(*board, 2, 0x2001000), 0);
  EXPECT_EQ(testing_support::Verify(*board, 4, 0x2001000), uint8_t(sim::VerifyResult::kRefused));
}

// The firmware's memory outlives the host process, not the board's power.
TEST(SecureFlashService, AWholeCapsuleAndItsVerdictSurviveIntoTheNextRun) {
  testing_support::TempDir dir;
  const std::string state = dir.path("state");
  {
    ScopedBoard board;
    ASSERT_TRUE(testing_support::LoadCapsule(*board, demoCapsule()));
    // The save comes before the first board goes out of scope, and the second board is then opened
    // from the saved files alone.
    board->saveState(state);
  }
  {
    ScopedBoard board(ScopedBoard::Adopt{}, sim::openBoard("", state));
    // The full length is reported again, so a verify request that names it is answered from the
    // saved verdict and not as incomplete.
    EXPECT_EQ(board->get<sim::SecureFlashService>().loadedLength(), 0x2001000u);
    EXPECT_EQ(testing_support::Verify(*board, 2, 0x2001000), 0);
    // Its bytes stayed behind: it cannot be continued, only loaded afresh.
    EXPECT_EQ(testing_support::LoadPiece(*board, testing_support::kScratchCapsule, 0x10000, 16),
              uint8_t(sim::LoadStatus::kOutOfOrder));
  }
}

TEST(SecureFlashService, ARefusedCapsuleStaysRefusedInTheNextRun) {
  testing_support::TempDir dir;
  auto capsule = demoCapsule();
  // This is the first byte of the image, directly behind the header.
  capsule[0x1000] ^= 1;
  {
    ScopedBoard board;
    ASSERT_TRUE(testing_support::LoadCapsule(*board, capsule));
    // No verification is asked for before the save, so the refusal in the next run cannot depend
    // on the host having requested a verdict in this one.
    board->saveState(dir.path("state"));
  }
  ScopedBoard board(ScopedBoard::Adopt{}, sim::openBoard("", dir.path("state")));
  EXPECT_EQ(testing_support::Verify(*board, 2, 0x2001000), uint8_t(sim::VerifyResult::kRefused));
}

TEST(SecureFlashService, APartialLoadOrAPowerCutLosesTheCapsule) {
  // The first pass leaves 0x30000 of the 0x2001000 bytes loaded with the power on; the second
  // loads all of them and then cuts the power before saving.
  for (const bool cut : {false, true}) {
    testing_support::TempDir dir;
    {
      ScopedBoard board;
      const auto capsule = demoCapsule();
      if (cut) {
        ASSERT_TRUE(testing_support::LoadCapsule(*board, capsule));
        board->powerOff();
      } else {
        ASSERT_TRUE(testing_support::LoadCapsule(
            *board, std::span<const uint8_t>(capsule.data(), 0x30000)));
      }
      board->saveState(dir.path("state"));
    }
    ScopedBoard board(ScopedBoard::Adopt{}, sim::openBoard("", dir.path("state")));
    // A lost capsule reads as nothing loaded, so the verification below answers incomplete and not
    // refused.
    EXPECT_EQ(board->get<sim::SecureFlashService>().loadedLength(), 0u) << cut;
    EXPECT_EQ(testing_support::Verify(*board, 2, 0x2001000),
              uint8_t(sim::VerifyResult::kIncomplete))
        << cut;
  }
}

// ---- POST codes ----

TEST(PostCodes, BothPortsKeepEveryByteInOrder) {
  ScopedBoard board;
  for (const uint32_t code : {0xF0u, 0xF1u, 0xFFu}) SetPortVal(0x80, code, 1);
  SetPortVal(0xE0, 0x22, 1);
  SetPortVal(0xE0, 0x23, 1);
  const auto& codes = board->get<sim::PostCodes>();
  EXPECT_EQ(codes.postCodes(), (std::vector<uint8_t>{0xF0, 0xF1, 0xFF}));
  EXPECT_EQ(codes.debugCodes(), (std::vector<uint8_t>{0x22, 0x23}));
  // Reading port 0x80 gives back the last code written to it, and the writes to 0xE0 in between do
  // not disturb it.
  uint32_t shown = 0;
  GetPortVal(0x80, &shown, 1);
  EXPECT_EQ(shown, 0xFFu);
}

// ---- variables ----

const std::string kGuid = "4AA487E8-599C-4445-A8B8-1BA1F0AAB43F";

TEST(VariableService, SetThenGetGivesTheBytesAndAttributesBack) {
  ScopedBoard board;
  const std::vector<uint8_t> value{1, 2, 3, 4};
  auto set = testing_support::VariableCall(*board, 3, kGuid, u"MbSwVar", 7, 4, value);
  // The request goes out with 0xEF in the low byte of its command word, and the service clears
  // that byte to mark it as handled. Success or failure is told separately, by the error code and
  // the failed flag.
  EXPECT_EQ(set.command & 0xFF, 0u);  // handled
  EXPECT_EQ(set.error(), 0);
  EXPECT_EQ(set.failed, 0u);
  auto get = testing_support::VariableCall(*board, 1, kGuid, u"MbSwVar", 0, 16);
  EXPECT_EQ(get.error(), 0);
  // The request offered room for 16 bytes, and the size field comes back as the 4 actually stored.
  EXPECT_EQ(get.size, 4u);
  EXPECT_EQ(get.attributes, 7u);
  EXPECT_EQ(get.data, value);
  // Looking in the store itself shows that the set arrived there, and not merely that the two
  // calls agree with each other.
  const auto* stored = board->get<sim::VariableStore>().find(*sim::Guid::parse(kGuid), u"MbSwVar");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->data, value);
}

TEST(VariableService, ATooSmallBufferLearnsTheSizeNeeded) {
  ScopedBoard board;
  const std::vector<uint8_t> value{9, 9};
  testing_support::VariableCall(*board, 3, kGuid, u"Two", 7, 2, value);
  // The variable holds two bytes and the buffer has room for one. The call fails, but its size
  // field still reports 2, so a caller can retry with enough room.
  auto get = testing_support::VariableCall(*board, 1, kGuid, u"Two", 0, 1);
  EXPECT_EQ(get.error(), sim::variable_error::kBufferTooSmall);
  EXPECT_EQ(get.failed & 1, 1u);
  EXPECT_EQ(get.size, 2u);
}

TEST(VariableService, BadRequestsGetTheirErrorCodeAndLeaveTheStoreAlone) {
  struct Case {
    const char* what;
    uint8_t function;
    std::u16string name;
    uint32_t attributes;
    uint32_t size;
    uint8_t error;
  };
  // 256 characters of two bytes each fill the 512 bytes exactly and leave no place for a
  // terminator.
  const std::u16string tooLong(256, u'x');  // no terminator within 512 bytes
  // Attribute value 7 is accepted elsewhere in these tests. 0x47 adds the unknown bit 0x40, and 5
  // keeps the bits 1 and 4 but lacks 2, the boot service bit that run time access requires. The
  // size 0x20001 is one above the limit and is refused for a get as well as a set.
  const Case cases[] = {
      {"get of an unknown name", 1, u"Nothing", 0, 16, sim::variable_error::kNotFound},
      {"name without a terminator", 1, tooLong, 0, 16, sim::variable_error::kInvalidParameter},
      {"empty name", 3, u"", 7, 4, sim::variable_error::kInvalidParameter},
      {"set above 0x20000", 3, u"Big", 7, 0x20001, sim::variable_error::kInvalidParameter},
      {"get room above 0x20000", 1, u"Kept", 0, 0x20001, sim::variable_error::kInvalidParameter},
      {"unknown attribute bits", 3, u"Odd", 0x47, 4, sim::variable_error::kInvalidParameter},
      {"run time without boot service", 3, u"Odd", 5, 4, sim::variable_error::kInvalidParameter},
      {"unknown sub-function", 2, u"Kept", 7, 4, sim::variable_error::kUnsupported},
  };
  for (const Case& c : cases) {
    ScopedBoard board;
    const std::vector<uint8_t> value{5, 6, 7, 8};
    // A known variable is stored first, so a bad request that altered, removed or added one would
    // show in the checks below.
    testing_support::VariableCall(*board, 3, kGuid, u"Kept", 7, 4, value);
    const auto before = board->get<sim::VariableStore>().all();
    auto answer = testing_support::VariableCall(*board, c.function, kGuid, c.name, c.attributes,
                                                c.size, value);
    // A refused request still counts as handled; only the error code and the failed flag report
    // the refusal.
    EXPECT_EQ(answer.command & 0xFF, 0u) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
    EXPECT_EQ(answer.failed & 1, 1u) << c.what;
    EXPECT_EQ(board->get<sim::VariableStore>().all().size(), before.size()) << c.what;
    EXPECT_EQ(board->get<sim::VariableStore>().find(*sim::Guid::parse(kGuid), u"Kept")->data, value)
        << c.what;
  }
}

TEST(VariableService, AWriteTheFlashDoesNotTakeIsADeviceError) {
  // Every block of NVRAM worn: programs are ignored, erases still work.
  nlohmann::json worn = nlohmann::json::array();
  // One entry is made for each block from the start of the NVRAM region up to, but not including,
  // its end.
  for (uint32_t at = sim::nvram::kRegionOffset;
       at < sim::nvram::kRegionOffset + sim::nvram::kRegionSize; at += sim::kFlashBlockSize) {
    worn.push_back(at);
  }
  ScopedBoard board(nlohmann::json{{"flash", {{"stuckBlocks", worn}}}});
  // The board builder lays the factory's variables all the same.
  auto get = testing_support::VariableCall(*board, 1, sim::kSetupGuid, u"AutoDetectData", 0, 128);
  ASSERT_EQ(get.error(), 0);
  // Kept for the end of the test, where the variable must still have these bytes after the failed
  // deletion.
  const std::vector<uint8_t> factory = get.data;

  const std::vector<uint8_t> value{1, 2, 3, 4};
  auto set = testing_support::VariableCall(*board, 3, kGuid, u"MbSwVar", 7, 4, value);
  EXPECT_EQ(set.command & 0xFF, 0u);
  EXPECT_EQ(set.error(), sim::variable_error::kDeviceError);
  EXPECT_EQ(set.failed & 1, 1u);
  // The failed set must not leave the variable readable, or a caller would see a value the flash
  // never took.
  EXPECT_EQ(testing_support::VariableCall(*board, 1, kGuid, u"MbSwVar", 0, 4).error(),
            sim::variable_error::kNotFound);

  // A deletion is a write too.
  auto erase = testing_support::VariableCall(*board, 3, sim::kSetupGuid, u"AutoDetectData", 7, 0);
  // A set with size 0 is the deletion. It has to be programmed into the flash like other changes,
  // so the worn blocks make it fail too.
  EXPECT_EQ(erase.error(), sim::variable_error::kDeviceError);
  EXPECT_EQ(erase.failed & 1, 1u);
  get = testing_support::VariableCall(*board, 1, sim::kSetupGuid, u"AutoDetectData", 0, 128);
  EXPECT_EQ(get.error(), 0);
  EXPECT_EQ(get.data, factory);
}

TEST(VariableService, ADescriptorOutsideMemoryIsABadParameter) {
  ScopedBoard board;
  std::vector<uint8_t> request(48, 0);
  // The request block itself lies in valid memory, and only the descriptor address inside it
  // points to where no memory is. The service can therefore still write its answer into the block.
  const uint32_t command = 0x01EF, descriptor = 0x200000;
  std::memcpy(request.data(), &command, 4);
  std::memcpy(request.data() + 4, &descriptor, 4);
  board->memory().write(testing_support::kScratchBlock, request.data(), request.size());
  tarmo::SmiRegisters registers{};
  // The variable service takes the address of its block from word 4, where the flash commands use
  // word 1.
  registers.word[4] = static_cast<uint32_t>(testing_support::kScratchBlock);
  SetPortValReg(0xB2, 0xEF, 1, registers);
  const auto answer = board->memory().readValue<uint32_t>(testing_support::kScratchBlock);
  // The whole command word is compared: the error code stands in the second byte, and the low byte
  // is 0 because the request was handled.
  EXPECT_EQ(answer, uint32_t{sim::variable_error::kInvalidParameter} << 8);
}

TEST(VariableService, ABoardWithoutTheServiceLeavesRequestsUnhandled) {
  ScopedBoard board(nlohmann::json{{"variableService", {{"present", false}}}});
  auto answer = testing_support::VariableCall(*board, 1, kGuid, u"MbSwVar", 0, 4);
  // The word is exactly as sent. Its low byte is still 0xEF, which is how a caller tells a missing
  // service from one that answered with an error.
  EXPECT_EQ(answer.command, 0x01EFu);
}

}  // namespace
