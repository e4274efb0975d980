// "Watch Dog Timer" (group 0x11) and the lighting items of group 0x13 over the simulated board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/group11.h"
#include "board/group13.h"
#include "sim/devices/super_io.h"
#include "sim/firmware/request_mailbox.h"
#include "sim/firmware/variable_store.h"
#include "tests/support/chain_items.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/super_io_records.h"

namespace {

using namespace quellan;
using nlohmann::json;
using testing_support::ChainItems;
using testing_support::PlatformBoard;

// Drives the watchdog and lighting items through their get and set calls and checks what reaches
// the simulated hardware. Each test builds its own board, some with a JSON overlay describing the
// starting state, then opens a group's items over that board's services. Results are read behind
// the items' backs: chip registers, the bytes of "SetupLedData", recorded resets and driver calls.
// Time is board time and moves on through sleep, so countdowns are exact to the millisecond.
constexpr ItemId kWatchdog = 0x11060007;
constexpr ItemId kGlimra = 0x13060056;
constexpr ItemId kS0Switch = 0x13060040;

// Arming turns bits 3-4 of 0xF0 into 01 and sets bit 4 of 0x30; disarming clears all three and
// keeps the other bits. So 0xE7 becomes 0xEF when armed and 0xFF becomes 0xE7 when disarmed. The
// low byte alone decides: 0x100 disarms.
TEST(WatchDogTimer, SetArmsOrDisarmsThroughThreeSequences) {
  struct Case {
    uint32_t value;
    uint8_t routeBefore, routeAfter, activeBefore, activeAfter, count;
  } cases[] = {
      {0, 0x18, 0x00, 0x11, 0x01, 0},
      {5, 0x10, 0x08, 0x01, 0x11, 5},
      {0x1FF, 0xE7, 0xEF, 0x00, 0x10, 0xFF},  // the low byte only
      {0x100, 0xFF, 0xE7, 0xFF, 0xEF, 0},
  };
  for (const Case& c : cases) {
    PlatformBoard board;
    ChainItems items(board.services, kGroup11Links);
    auto& chip = board->get<sim::SuperIo>();
    chip.setReg(0x0D, 0xF0, c.routeBefore);
    chip.setReg(0x08, 0x30, c.activeBefore);
    testing_support::SuperIoRecords records(*board);
    EXPECT_EQ(items.set(kWatchdog, c.value).status, STS_SUCCESS);
    EXPECT_EQ(chip.reg(0x0D, 0xF0), c.routeAfter) << c.value;
    EXPECT_EQ(chip.reg(0x08, 0x30), c.activeAfter) << c.value;
    EXPECT_EQ(chip.reg(0x08, 0xF9), c.count) << c.value;
    size_t sequences = 0;
    // One "enter" marks one configuration sequence: 1 for the identity, 2 for each of the two
    // read-modify-write registers and 1 for the count make 6.
    for (const std::string& a : records.all()) {
      sequences += a == "enter" ? 1 : 0;
    }
    EXPECT_EQ(sequences, 6u)
        << "the chip's identity, read and write of 0xF0 and 0x30, write of 0xF9";
  }
}

// The firmware owns the global lock throughout, so a set that waited for it could not succeed
// here.
TEST(WatchDogTimer, HasNoGetAndTakesNoLock) {
  PlatformBoard board(json{{"globalLock", {{"owner", "firmware"}}}});
  ChainItems items(board.services, kGroup11Links);
  EXPECT_EQ(items.get(kWatchdog).status, STS_UNSUPPORTED);
  EXPECT_EQ(items.set(kWatchdog, 3).status, STS_SUCCESS);
  EXPECT_EQ(board->get<sim::SuperIo>().reg(0x08, 0xF9), 3);
}

// The chip is missing in the first board and reports a zero identity in the second. Disarming with
// 0 must fail as well, not pass as a harmless no-op.
TEST(WatchDogTimer, WithoutTheChipTheSetFailsAndWritesNothing) {
  for (const char* file :
       {R"({"superIo": {"present": false}})",
        R"({"superIo": {"registers": {"0": {"0x20": "0x00", "0x21": "0x00"}}}})"}) {
    PlatformBoard board(json::parse(file));
    ChainItems items(board.services, kGroup11Links);
    // Drops the calls made while the board and items were set up, leaving those of the sets.
    board->log().clear();
    for (uint32_t value : {0u, 5u, 0xFFu}) {
      EXPECT_EQ(items.set(kWatchdog, value).status, STS_FAILED) << file << " " << value;
    }
    for (const sim::DriverCall& e : board->log().entries()) {
      EXPECT_FALSE(std::string(e.op()) == "SetPortVal" && e.arg(0) == 0x2F)
          << file << ": data written to the chip";
    }
  }
}

// The count is in seconds: 5 leaves 1 after 4000 ms and resets at 5000 ms. The long sleep
// afterwards shows that the reset does not repeat.
TEST(WatchDogTimer, AnExpiredWatchdogResetsTheBoard) {
  PlatformBoard board;
  ChainItems items(board.services, kGroup11Links);
  auto& chip = board->get<sim::SuperIo>();
  items.set(kWatchdog, 5);
  board->sleep(4000);
  EXPECT_TRUE(board->resets().empty());
  EXPECT_EQ(chip.watchdogCount(), 1);
  board->sleep(1000);
  ASSERT_EQ(board->resets().size(), 1u);
  EXPECT_EQ(board->resets()[0].cause, "watchdog");
  EXPECT_EQ(board->resets()[0].atMs, 5000u);
  // Back as after power-on: disarmed, the fan controllers on their firmware sources.
  EXPECT_FALSE(chip.watchdogArmed());
  EXPECT_EQ(chip.reg(0x08, 0x30), 0);
  EXPECT_EQ(chip.hwm(2, 0x00), 28);
  board->sleep(10000);
  EXPECT_EQ(board->resets().size(), 1u);
}

// The countdown runs from the write, not from whole seconds of board time: armed at 1999 it fires
// at 4999. A reload starts it over: armed at 300 it would fire at 3300, but the write at 2500
// moves that to 5500.
TEST(WatchDogTimer, CountsFromTheMomentItIsArmedOrLoaded) {
  struct Case {
    uint32_t armAtMs;
    uint32_t reloadAtMs;  // 0: none; else the count is written again with 3
    uint64_t resetAtMs;
  } cases[] = {{700, 0, 3700}, {1999, 0, 4999}, {0, 0, 3000}, {300, 2500, 5500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.armAtMs);
    PlatformBoard board;
    ChainItems items(board.services, kGroup11Links);
    board->sleep(c.armAtMs);
    items.set(kWatchdog, 3);
    if (c.reloadAtMs != 0) {
      board->sleep(c.reloadAtMs - c.armAtMs);
      items.set(kWatchdog, 3);
    }
    while (board->resets().empty() && board->nowMs() < 10000) board->sleep(1);
    ASSERT_EQ(board->resets().size(), 1u);
    // Start-up of the items takes well under a millisecond of board time.
    EXPECT_EQ(board->resets()[0].atMs, c.resetAtMs);
  }
}

TEST(WatchDogTimer, ADisarmedWatchdogNeverFires) {
  PlatformBoard board;
  ChainItems items(board.services, kGroup11Links);
  items.set(kWatchdog, 3);
  board->sleep(2000);
  // One second is left on the count at this point.
  items.set(kWatchdog, 0);
  board->sleep(10000);
  EXPECT_TRUE(board->resets().empty());
}

json ledData(const std::string& hex) {
  return json{{"variables", {{"SetupLedData", {{"guid", sim::kSetupGuid}, {"hex", hex}}}}}};
}

// Reads the stored variable directly, bypassing anything an item remembers. The variable must
// exist, and at() throws if the offset lies past its data.
uint8_t ledByte(PlatformBoard& board, size_t offset) {
  static const auto guid = *sim::Guid::parse(sim::kSetupGuid);
  return board.variables().find(guid, u"SetupLedData")->data.at(offset);
}

// Byte 4 holds the switch and a companion bit together. With companion 0, off is 1 and on is 2;
// with companion 1, off is 3 and on is 0. A get remembers the companion and the next set keeps it,
// so switching off from 2 writes 1 but from 0 writes 3.
TEST(LightingItems, SwitchDecodesItsByteAndEncodesWithTheCompanionLastSeen) {
  struct Case {
    const char* bytes;  // five bytes of "SetupLedData"
    uint32_t got;
    uint32_t setTo;
    uint8_t written;
  } cases[] = {
      {"0000000002", 1, 0, 1},  // companion 0
      {"0000000000", 1, 0, 3},  // companion 1
      {"0000000001", 0, 1, 2},
      {"0000000003", 0, 1, 0},
  };
  for (const Case& c : cases) {
    PlatformBoard board(ledData(c.bytes));
    ChainItems items(board.services, kGroup13Links);
    const ItemStatus got = items.get(kS0Switch);
    EXPECT_EQ(got.status, STS_SUCCESS);
    EXPECT_EQ(got.value, c.got) << c.bytes;
    EXPECT_EQ(items.set(kS0Switch, c.setTo).status, STS_SUCCESS);
    EXPECT_EQ(ledByte(board, 4), c.written) << c.bytes;
    // Later gets answer what was written, without asking the firmware again.
    const uint64_t before = board->get<sim::RequestMailbox>().requests();
    EXPECT_EQ(items.get(kS0Switch).value, c.setTo) << c.bytes;
    EXPECT_EQ(board->get<sim::RequestMailbox>().requests(), before);
  }
}

// The stored 0 stands for companion 1, so a get first would make this set write 0. Without one the
// companion counts as 0 and the byte becomes 2.
TEST(LightingItems, ASetBeforeAnyGetEncodesWithCompanionZero) {
  PlatformBoard board(ledData("0000000000"));
  ChainItems items(board.services, kGroup13Links);
  items.set(kS0Switch, 1);
  EXPECT_EQ(ledByte(board, 4), 2);
}

// Success alone does not prove that a value was decoded: 9 is outside 0 to 3, and the result keeps
// its earlier content.
TEST(LightingItems, AByteAboveThreeLeavesTheValueAsItWas) {
  PlatformBoard board(ledData("0000000009"));
  ChainItems items(board.services, kGroup13Links);
  const ItemStatus got = items.get(kS0Switch);
  EXPECT_EQ(got.status, STS_SUCCESS);
  EXPECT_EQ(got.value, 0xC0FFEEu);
}

// Byte 3 is 1 here, and the switch's set then reports success while byte 4 stays 2 instead of
// becoming 1. Setting the other item to 0 also succeeds without changing its byte or its reading.
TEST(LightingItems, GlimraWdlAtOneKeepsTheSwitchFromWriting) {
  PlatformBoard board(ledData("0000000102"));
  ChainItems items(board.services, kGroup13Links);
  EXPECT_EQ(items.get(kGlimra).value, 1u);
  EXPECT_EQ(items.set(kS0Switch, 0).status, STS_SUCCESS);
  EXPECT_EQ(ledByte(board, 4), 2);
  EXPECT_EQ(items.set(kGlimra, 0).status, STS_SUCCESS);
  EXPECT_EQ(items.get(kGlimra).value, 1u);
  EXPECT_EQ(ledByte(board, 3), 1);
}

// A null entry removes the variable from the board. The switch then decodes a zero byte, which
// reads as 1 with companion 1.
TEST(LightingItems, WithoutTheFirmwareTheyStartAtZero) {
  PlatformBoard board(json{{"variables", {{"SetupLedData", nullptr}}}});
  ChainItems items(board.services, kGroup13Links);
  EXPECT_EQ(items.get(kGlimra).value, 0u);
  const ItemStatus got = items.get(kS0Switch);
  EXPECT_EQ(got.value, 1u);
  // There is no variable to keep the byte (3): the set fails and the switch reads as before.
  EXPECT_EQ(items.set(kS0Switch, 0).status, STS_FAILED);
  EXPECT_EQ(items.get(kS0Switch).value, 1u);
}

// The firmware holds the lock for longer than the set waits, so the byte stays 2 and the status is
// STS_NOT_SET rather than STS_FAILED.
TEST(LightingItems, TheSwitchWritesOnlyUnderTheLock) {
  PlatformBoard board(
      json{{"globalLock", {{"owner", "firmware"}, {"holdMs", 1000000}}},
           {"variables", {{"SetupLedData", {{"guid", sim::kSetupGuid}, {"hex", "0000000002"}}}}}});
  ChainItems items(board.services, kGroup13Links);
  EXPECT_EQ(items.set(kS0Switch, 0).status, STS_NOT_SET);
  EXPECT_EQ(ledByte(board, 4), 2);
}

}  // namespace
