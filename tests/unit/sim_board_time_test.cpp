// The cost model on the virtual clock: each kind of work moves the clock by its figure and is
// counted under its kind, the board file's "timing" keys change the figures, and bad values are
// refused with the key's name.
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/tarmo.h"
#include "sim/boards/board_file.h"
#include "sim/devices/fch_smbus.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/flash_service.h"
#include "tests/support/board_fixture.h"
#include "tests/support/flashsim_requests.h"

namespace {

using sim::TimeKind;
using testing_support::FlashCommand;
using testing_support::kScratchData;
using testing_support::ScopedBoard;

constexpr uint64_t kUs = sim::Board::kNsPerUs;
constexpr uint64_t kMs = sim::Board::kNsPerMs;

// Figures unlike the defaults and unlike each other, so a cost charged twice, in the wrong unit
// or under the wrong kind shows.
const nlohmann::json kTiming = {{"timing",
                                 {{"sectorEraseUs", 7000},
                                  {"pageProgramUs", 300},
                                  {"smiUs", 50},
                                  {"portAccessNs", 20},
                                  {"flashReadUsPerMiB", 1000},
                                  {"firmwareHashUsPerMiB", 3000}}}};
// The kTiming figures in nanoseconds: 7000 us becomes 7,000,000 ns. A change on one side needs the
// same change on the other, or the expected charges no longer match the board.
constexpr uint64_t kErase = 7000 * kUs, kPage = 300 * kUs, kSmi = 50 * kUs, kPort = 20;
constexpr uint64_t kReadPerMiB = 1000 * kUs, kHashPerMiB = 3000 * kUs;

// Command bytes passed to FlashCommand. kEnable is sent by runCostCases before it starts
// measuring, so no case lists its cost.
constexpr uint8_t kEnable = 0x20, kClear = 0x21, kEraseCommand = 0x22, kWrite = 0x23;

// Charges of the same kind within one case add up, since runCostCases sums them per kind.
struct Charge {
  TimeKind kind;
  uint64_t ns;
};

// The work gets the board because some cases act on its memory or devices directly. Others go
// through the driver calls and ignore the parameter.
struct CostCase {
  const char* what;
  std::function<void(sim::Board&)> work;
  std::vector<Charge> charges;  // every kind not listed must stay at zero
};

// A flash command is one port write that raises one SMI, then the firmware's own work.
std::vector<Charge> flashCommand(TimeKind kind, uint64_t ns) {
  // For one erased sector the clock must move by 20 + 50,000 + 7,000,000 = 7,050,020 ns in all.
  return {{TimeKind::Port, kPort}, {TimeKind::Smi, kSmi}, {kind, ns}};
}

// Straight on the board's memory: a 32-bit driver cannot reach the full window.
void mapAndRelease(sim::Board& board, sim::PhysAddr address, uint64_t size) {
  // The handle that map fills in and the pointer it returns are both needed to unmap. If map gives
  // null, the ASSERT leaves this helper before unmap is reached.
  uint64_t handle = 0;
  const uint8_t* linear = board.memory().map(address, size, &handle);
  ASSERT_NE(linear, nullptr);
  EXPECT_TRUE(board.memory().unmap(handle, linear));
}

// Each case on a fresh board with the flash enabled: exactly its charges, and the clock moved by
// their sum.
void runCostCases(std::span<const CostCase> cases);

TEST(BoardTime, EachKindOfWorkMovesTheClockByItsFigure) {
  // Expected figures follow the sectors or pages touched, not the bytes asked for. 0x20000 bytes
  // are 32 sectors of 4 KiB. Pages are 256 bytes, so two bytes at 0x10000FF touch the pages at
  // 0x1000000 and 0x1000100 and cost two. 256 bytes from 0x1000080 end at 0x100017F and cost two
  // as well.
  const CostCase cases[] = {
      {"port read",
       [](sim::Board&) {
         uint32_t v = 0;
         GetPortVal(0x80, &v, 1);
       },
       {{TimeKind::Port, kPort}}},
      {"port write", [](sim::Board&) { SetPortVal(0x80, 0x12, 1); }, {{TimeKind::Port, kPort}}},
      {"delay port read: the access is the delay",
       [](sim::Board&) {
         uint32_t v = 0;
         GetPortVal(0xED, &v, 1);
       },
       {{TimeKind::Port, kPort}}},
      {"SMI without a handler",
       [](sim::Board&) { SetPortVal(0xB2, 0x77, 1); },
       {{TimeKind::Port, kPort}, {TimeKind::Smi, kSmi}}},
      {"4 KiB erase",
       [](sim::Board& b) { FlashCommand(b, kEraseCommand, kScratchData, 0x1000000, 0x1000); },
       flashCommand(TimeKind::Erase, kErase)},
      {"128 KiB erase: sector by sector",
       [](sim::Board& b) { FlashCommand(b, kEraseCommand, kScratchData, 0x1000000, 0x20000); },
       flashCommand(TimeKind::Erase, 32 * kErase)},
      {"clear NVRAM: both regions, 64 sectors",
       [](sim::Board& b) {
         // Eight bytes are the seven letters and the terminating zero.
         b.memory().write(kScratchData, "ClearNV", 8);
         ASSERT_EQ(FlashCommand(b, kClear, kScratchData, 0, 0), 0);
       },
       flashCommand(TimeKind::Erase, 64 * kErase)},
      {"refused erase: no flash work",
       [](sim::Board& b) { FlashCommand(b, kEraseCommand, kScratchData, 0x1000100, 0x1000); },
       {{TimeKind::Port, kPort}, {TimeKind::Smi, kSmi}}},
      {"4 KiB write: 16 pages",
       [](sim::Board& b) { FlashCommand(b, kWrite, kScratchData, 0x1000000, 0x1000); },
       flashCommand(TimeKind::Program, 16 * kPage)},
      {"one byte: a whole page",
       [](sim::Board& b) { FlashCommand(b, kWrite, kScratchData, 0x1000040, 1); },
       flashCommand(TimeKind::Program, kPage)},
      {"two bytes across a page boundary",
       [](sim::Board& b) { FlashCommand(b, kWrite, kScratchData, 0x10000FF, 2); },
       flashCommand(TimeKind::Program, 2 * kPage)},
      {"256 bytes off a page's start",
       [](sim::Board& b) { FlashCommand(b, kWrite, kScratchData, 0x1000080, 0x100); },
       flashCommand(TimeKind::Program, 2 * kPage)},
      {"mapping the full flash window: one read of 32 MiB",
       [](sim::Board& b) { mapAndRelease(b, sim::kFlashFullWindow, sim::kFlashSize); },
       {{TimeKind::FlashRead, 32 * 1000 * kUs}}},
      {"mapping 4 KiB of the ROM page window",
       [](sim::Board& b) { mapAndRelease(b, sim::kFlashTopWindow, 0x1000); },
       {{TimeKind::FlashRead, 1000 * kUs / 256}}},
  };
  runCostCases(cases);
}

// A mapping is charged when it is released, by what went on while it was open: a dump reads it
// all, the identity search reads from the window's end down to its locator, a counting pass the
// board's records, a write pass all it compares.
TEST(BoardTime, AFlashWindowIsChargedWhatItsReaderReads) {
  // Charges are bytes times the cost per MiB, divided by kMiB. The half MiB of kSearched comes to
  // 0x80000 * 1,000,000 / 0x100000 = 500,000 ns. Multiplying first keeps the part of a MiB that
  // dividing first would drop.
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // The built-in image keeps the locator at 0x1F80000: half a MiB below the top.
  constexpr uint64_t kSearched = 0x2000000 - 0x1F80000;
  // Together 0x44000 bytes, which at 1 ms per MiB is 265,625 ns.
  constexpr uint64_t kRecords = 0x40000 + 0x4000;  // FV_US_MAIN and the SICF block
  // Builds a case's work: map, run the inner work, unmap. The inner work has to sit between the
  // two, because the charge depends on what happened while the mapping was open. The returned
  // lambda copies its captures, so it stays valid after the arguments are gone.
  const auto whileMapped = [](sim::PhysAddr address, uint64_t size,
                              std::function<void(sim::Board&)> work) {
    return [=](sim::Board& b) {
      uint64_t handle = 0;
      const uint8_t* linear = b.memory().map(address, size, &handle);
      ASSERT_NE(linear, nullptr);
      work(b);
      EXPECT_TRUE(b.memory().unmap(handle, linear));
    };
  };
  // With no other work while the window is open, the board charges it as an identity search.
  const auto nothing = [](sim::Board&) {};
  // One successful piece of a capsule, sent while the window is open, makes the board charge the
  // mapping as a counting pass over the records. The command's own port write and SMI are listed
  // beside the read.
  const auto piece = [](sim::Board& b) {
    ASSERT_EQ(testing_support::LoadPiece(b, kScratchData, 0, 0x1000), 0);
  };
  // The erase covers a single sector, yet the whole 32 MiB of the window are expected as read,
  // since a flash command ran while it was open.
  const auto erase = [](sim::Board& b) {
    FlashCommand(b, kEraseCommand, kScratchData, 0x1000000, 0x1000);
  };
  const CostCase cases[] = {
      {"the identity window, mapped and read as the search reads it",
       whileMapped(sim::kFlashTopWindow, sim::kFlashPageSize, nothing),
       {{TimeKind::FlashRead, kSearched * kReadPerMiB / kMiB}}},
      {"the identity window without the locator: all of it",
       [&](sim::Board& b) {
         // Removes the locator by acting on the chip directly. The case lists no Erase charge, so
         // this step must leave the clock alone. The search then finds nothing on its way down and
         // is charged all 16 MiB.
         b.get<sim::SpiFlash>().factoryErase(0x1F80000, 0x1000);
         whileMapped(sim::kFlashTopWindow, sim::kFlashPageSize, nothing)(b);
       },
       {{TimeKind::FlashRead, 16 * kReadPerMiB}}},
      {"the full window while the firmware takes a capsule: the records a count reads",
       whileMapped(sim::kFlashFullWindow, sim::kFlashSize, piece),
       {{TimeKind::FlashRead, kRecords * kReadPerMiB / kMiB},
        {TimeKind::Port, kPort},
        {TimeKind::Smi, kSmi}}},
      {"the full window while a flash command runs: all of it, however little it erased",
       whileMapped(sim::kFlashFullWindow, sim::kFlashSize, erase),
       {{TimeKind::FlashRead, 32 * kReadPerMiB},
        {TimeKind::Port, kPort},
        {TimeKind::Smi, kSmi},
        {TimeKind::Erase, kErase}}},
  };
  runCostCases(cases);
}

TEST(BoardTime, TheFirmwareHashesTheWholeCapsuleItVerifies) {
  ScopedBoard board(kTiming);
  // A plain fill carries no valid signature, so both modes must return nonzero. The hash is
  // charged all the same, because the firmware has to read the whole capsule before it can refuse
  // it.
  const std::vector<uint8_t> capsule(sim::capsule::kCapsuleSize, 0x5A);
  ASSERT_TRUE(testing_support::LoadCapsule(*board, capsule));
  for (uint8_t mode : {2, 4}) {
    // Widened to int because a uint8_t would be printed as a character.
    SCOPED_TRACE(int{mode});
    // Taken anew for each mode, so the second mode is not measured together with the first.
    const sim::TimeSplit before = board->timeSplit();
    EXPECT_NE(testing_support::Verify(*board, mode, sim::capsule::kCapsuleSize), 0);  // unsigned
    const sim::TimeSplit charged = board->timeSplit().since(before);
    EXPECT_EQ(charged[TimeKind::FirmwareHash],
              uint64_t{sim::capsule::kCapsuleSize} * kHashPerMiB / (uint64_t{1} << 20));
    EXPECT_EQ(charged[TimeKind::Smi], kSmi);
  }
  // A request the firmware turns away before it hashes anything costs the SMI alone.
  const sim::TimeSplit before = board->timeSplit();
  // The size differs from kCapsuleSize. The result is not looked at here, just that no hashing was
  // charged.
  testing_support::Verify(*board, 2, 0x1000);
  EXPECT_EQ(board->timeSplit().since(before)[TimeKind::FirmwareHash], 0u);
}

// Checks two things that can fail apart: the split by kind, and the movement of the clock. Time
// charged under the wrong kind breaks the first, and time that passes under no kind breaks the
// second.
void runCostCases(std::span<const CostCase> cases) {
  for (const CostCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedBoard board(kTiming);
    // Enabling the flash is itself a command with a cost, so it comes before the starting values
    // are taken.
    ASSERT_EQ(FlashCommand(*board, kEnable, 0, 0, 0), 0);
    const uint64_t start = board->nowNs();
    const sim::TimeSplit before = board->timeSplit();
    c.work(*board);
    const sim::TimeSplit charged = board->timeSplit().since(before);
    sim::TimeSplit expected;
    uint64_t total = 0;
    for (const Charge& charge : c.charges) {
      // Adds rather than assigns, so a case may list one kind more than once.
      expected.ns[static_cast<size_t>(charge.kind)] += charge.ns;
      total += charge.ns;
    }
    // Compares the figures of all kinds at once, so a charge the case did not list fails here.
    EXPECT_EQ(charged.ns, expected.ns);
    EXPECT_EQ(board->nowNs() - start, total);
  }
}

TEST(BoardTime, SleepMovesTheClockUnderNoKindAndALostBoardChargesNothing) {
  ScopedBoard board(kTiming);
  const sim::TimeSplit before = board->timeSplit();
  const uint64_t start = board->nowNs();
  // sleep takes milliseconds. The clock moves by 3,000,000 ns while the sum over the kinds stays
  // at zero, which keeps waiting apart from work.
  board->sleep(3);
  EXPECT_EQ(board->nowNs() - start, 3 * kMs);
  EXPECT_EQ(board->timeSplit().since(before).charged(), 0u);

  board->powerOff();
  const uint64_t cut = board->nowNs();
  // On a running board this same write costs a port access and an SMI, 50,020 ns with these
  // figures. After powerOff the clock must stay where it was cut.
  SetPortVal(0xB2, 0x77, 1);
  EXPECT_EQ(board->nowNs(), cut);
}

TEST(BoardTime, TheBuiltInBoardHasTheTypicalFigures) {
  ScopedBoard board;
  const sim::BoardTiming& t = board->timing();
  // 0x1000 bytes are one sector, so this is the figure for a single erase.
  EXPECT_EQ(t.eraseNs(0x1000), 45 * kMs);
  EXPECT_EQ(t.programNs(0, 0x1000), 16 * 850 * kUs);  // 13.6 ms, within 10-20 ms
  EXPECT_EQ(t.smiNs, 100 * kUs);
  EXPECT_EQ(t.portAccessNs, 1 * kUs);
  EXPECT_EQ(t.flashReadNs(1 << 20), 20 * kMs);
  EXPECT_EQ(t.firmwareHashNs(1 << 20), 4 * kMs);  // 32 MiB: 128 ms
  // The board has two controllers of this class, and asking for the class without a name would
  // throw.
  for (const char* name : {"smbus0.controller", "smbus1.controller"}) {
    EXPECT_EQ(board->get<sim::FchSmbusController>(name).config().transactionNs, 150 * kUs) << name;
  }
}

TEST(BoardTime, TimingKeysSetEachFigure) {
  // The pointer to member lets one loop check a different field of BoardTiming for each key.
  struct KeyCase {
    const char* key;
    uint64_t value;
    uint64_t sim::BoardTiming::*field;
    uint64_t ns;
  };
  // Keys in microseconds are stored times 1000, so 200 becomes 200,000 ns, while portAccessNs is
  // kept as given. Zero is a valid figure, as smiUs shows.
  const KeyCase cases[] = {
      {"sectorEraseUs", 800000, &sim::BoardTiming::sectorEraseNs, 800 * kMs},
      {"pageProgramUs", 3000, &sim::BoardTiming::pageProgramNs, 3 * kMs},
      {"smiUs", 0, &sim::BoardTiming::smiNs, 0},
      {"portAccessNs", 1500, &sim::BoardTiming::portAccessNs, 1500},
      {"flashReadUsPerMiB", 250000, &sim::BoardTiming::flashReadNsPerMiB, 250 * kMs},
      {"firmwareHashUsPerMiB", 12000, &sim::BoardTiming::firmwareHashNsPerMiB, 12 * kMs},
      {"smbusTransactionUs", 200, &sim::BoardTiming::smbusTransactionNs, 200 * kUs},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.key);
    const auto board = sim::buildBoard({{"timing", {{c.key, c.value}}}});
    EXPECT_EQ(board->timing().*c.field, c.ns);
  }
}

// Port 0 sets nothing and takes the 120 us of the timing section. Port 1 keeps its own 180 us, so
// the general figure must not overwrite a controller's own.
TEST(BoardTime, TheBusFigureIsEveryControllersDefaultUnlessOneSetsItsOwn) {
  const auto board =
      sim::buildBoard({{"timing", {{"smbusTransactionUs", 120}}},
                       {"smbus", {{"port1", {{"controller", {{"transactionUs", 180}}}}}}}});
  EXPECT_EQ(board->get<sim::FchSmbusController>("smbus0.controller").config().transactionNs,
            120 * kUs);
  EXPECT_EQ(board->get<sim::FchSmbusController>("smbus1.controller").config().transactionNs,
            180 * kUs);
}

TEST(BoardTime, NegativeAbsurdOrNonNumericFiguresAreRefused) {
  struct BadCase {
    nlohmann::json board;
    const char* message;  // the key at fault and why
  };
  // Numbers may also come as decimal or hex strings, and the same limits hold for them. A misspelt
  // key such as "eraseUs" is refused instead of being ignored. Where the message is just the key,
  // the wording of the reason is left open.
  const BadCase cases[] = {
      {{{"timing", {{"sectorEraseUs", -1}}}}, "timing.sectorEraseUs: must not be negative"},
      {{{"timing", {{"smiUs", "-200"}}}}, "timing.smiUs: must not be negative"},
      {{{"timing", {{"sectorEraseUs", 10000001}}}}, "timing.sectorEraseUs: too large"},
      {{{"timing", {{"pageProgramUs", "0x10000000"}}}}, "timing.pageProgramUs: too large"},
      {{{"timing", {{"portAccessNs", 1.5}}}}, "timing.portAccessNs"},
      {{{"timing", {{"flashReadUsPerMiB", "fast"}}}}, "timing.flashReadUsPerMiB"},
      {{{"timing", {{"smbusTransactionUs", 60000001}}}}, "timing.smbusTransactionUs: too large"},
      {{{"timing", {{"eraseUs", 1}}}}, "timing.eraseUs"},
      {{{"smbus", {{"port0", {{"controller", {{"transactionUs", -5}}}}}}}},
       "smbus.port0.controller.transactionUs: must not be negative"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.board.dump());
    try {
      sim::buildBoard(c.board);
      // Reached when buildBoard throws nothing. An exception of another type is not caught here
      // and fails the test too.
      ADD_FAILURE() << "taken";
    } catch (const sim::BoardFileError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

}  // namespace
