// The ACPI Global Lock between the plug-in and the simulated firmware, on the virtual clock.
#include <gtest/gtest.h>

#include "firmware/firmware_channel.h"
#include "platform/os.h"
#include "sim/boards/json_reader.h"
#include "tests/support/platform_fixture.h"

namespace {

using quellan::FirmwareChannel;
using testing_support::ExpectNoOpenMappings;
using testing_support::PlatformBoard;

nlohmann::json lock(const nlohmann::json& section) {
  return {{"globalLock", section}};
}

size_t portWrites(sim::Board& board) {
  return board.log().count("SetPortVal");
}

TEST(GlobalLock, FreeLockIsTakenAtOnceAndReleasedQuietly) {
  PlatformBoard board;
  FirmwareChannel channel;
  ASSERT_TRUE(channel.AcquireGlobalLock(3000));
  EXPECT_EQ(board.acpi().globalLock(), 2u);
  EXPECT_EQ(board->nowMs(), 0u);
  board->log().clear();
  channel.ReleaseGlobalLock();
  EXPECT_EQ(board.acpi().globalLock(), 0u);
  EXPECT_EQ(portWrites(*board), 0u);
  const auto signals = board->get<sim::GlobalLockFirmware>().signals();
  EXPECT_EQ(signals.pm1Enable + signals.pm1Status + signals.fch, 0u);
  ExpectNoOpenMappings(*board);
}

TEST(GlobalLock, OtherBitsOfTheLockWordAreLeftAlone) {
  PlatformBoard board;
  board.acpi().setGlobalLock(0xA5A50000);
  FirmwareChannel channel;
  ASSERT_TRUE(channel.AcquireGlobalLock(3000));
  EXPECT_EQ(board.acpi().globalLock(), 0xA5A50002u);
  channel.ReleaseGlobalLock();
  EXPECT_EQ(board.acpi().globalLock(), 0xA5A50000u);
}

TEST(GlobalLock, FirmwareOwnerForeverMakesEveryTryFail) {
  PlatformBoard board(lock({{"owner", "firmware"}}));
  FirmwareChannel channel;
  EXPECT_FALSE(channel.AcquireGlobalLock(3000));
  // Marked pending, polled 3000 times a millisecond apart, on the virtual clock.
  EXPECT_EQ(board.acpi().globalLock(), 3u);
  EXPECT_EQ(board->nowMs(), 3000u);
  EXPECT_EQ(board->log().count("Sleep"), 3000u);
  EXPECT_TRUE(board->get<sim::GlobalLockFirmware>().holds());
  ExpectNoOpenMappings(*board);
}

TEST(GlobalLock, FirmwareOwnerThatFreesTheLockGivesItUpToTheNextExchange) {
  // 2998: the last of the 3000 tries is the one that takes it.
  for (uint64_t holdMs : {1ull, 7ull, 2998ull}) {
    PlatformBoard board(lock({{"owner", "firmware"}, {"holdMs", holdMs}}));
    FirmwareChannel channel;
    ASSERT_TRUE(channel.AcquireGlobalLock(3000)) << holdMs;
    EXPECT_EQ(board.acpi().globalLock(), 2u);
    EXPECT_EQ(board->get<sim::GlobalLockFirmware>().releasedAtMs(), holdMs);
    // The exchange right after the release sees it free; with the pending mark it had to find
    // the word changed once first.
    EXPECT_LE(board->nowMs(), holdMs + 1) << holdMs;
    EXPECT_GE(board->nowMs(), holdMs);
    // The firmware freed a lock marked pending: it raised GBL_STS for the waiter.
    EXPECT_NE(board->get<sim::Pm1EventBlock>().status() & sim::Pm1EventBlock::kGlobal, 0);
  }
}

TEST(GlobalLock, TriesRunOutJustBeforeTheFirmwareLetsGo) {
  PlatformBoard board(lock({{"owner", "firmware"}, {"holdMs", 50}}));
  FirmwareChannel channel;
  EXPECT_FALSE(channel.AcquireGlobalLock(40));
  EXPECT_EQ(board->nowMs(), 40u);
  EXPECT_TRUE(channel.AcquireGlobalLock(40));
}

TEST(GlobalLock, NoLimitWaitsAsLongAsItTakes) {
  PlatformBoard board(lock({{"owner", "firmware"}, {"holdMs", 20000}}));
  FirmwareChannel channel;
  EXPECT_TRUE(channel.AcquireGlobalLock(0));
  EXPECT_GE(board->nowMs(), 20000u);
}

TEST(GlobalLock, NoLimitStillEndsWhenTheFirmwareNeverLetsGo) {
  PlatformBoard board(lock({{"owner", "firmware"}}));
  FirmwareChannel channel;
  EXPECT_FALSE(channel.AcquireGlobalLock(0));
  EXPECT_EQ(board->nowMs(), quellan::firmware_layout::kUnlimitedLockWaitMs);
}

// A Sleep(1) that lasts a whole timer tick must not stretch a wait of 3000 tries (10000 GBL_EN
// reads) to 16 times its length: the clock ends it.
TEST(GlobalLock, WaitsEndOnTheClockWhenSleepsLastATimerTick) {
  struct Case {
    const char* what;
    nlohmann::json globalLock;
    uint64_t countedMs;  // the wait's own length
  };
  const Case cases[] = {
      {"lock held", {{"owner", "firmware"}}, 3000},
      {"GBL_EN never set", {{"gblEn", false}}, 10000},
  };
  for (const Case& c : cases) {
    PlatformBoard board(
        nlohmann::json{{"globalLock", c.globalLock}, {"timing", {{"sleepTickMs", 16}}}});
    FirmwareChannel channel;
    EXPECT_FALSE(channel.AcquireGlobalLock(3000)) << c.what;
    EXPECT_GE(board->nowMs(), c.countedMs) << c.what;
    EXPECT_LE(board->nowMs(), c.countedMs + 100 + 16) << c.what;
    EXPECT_LT(board->log().count("Sleep"), c.countedMs / 15) << c.what;
  }
}

// Many lock users in a row (start-up has about a hundred) against a lock that stays out of
// reach: once it has been for kLockPatienceMs, the next ones fail at once.
TEST(GlobalLock, AfterTheLockStayedOutOfReachLaterUsersFailAtOnce) {
  struct Case {
    const char* what;
    nlohmann::json globalLock;
    uint64_t givenUpAtMs;  // two failed waits of 3000 tries, or one GBL_EN wait
  };
  const Case cases[] = {
      {"lock held", {{"owner", "firmware"}}, 6000},
      {"GBL_EN never set", {{"gblEn", false}}, 10000},
  };
  for (const Case& c : cases) {
    PlatformBoard board(lock(c.globalLock));
    FirmwareChannel channel;
    while (board->nowMs() < c.givenUpAtMs) {
      ASSERT_FALSE(channel.AcquireGlobalLock(3000)) << c.what;
    }
    const uint64_t givenUpAt = board->nowMs();
    // The GBL_EN wait's port reads add their microseconds.
    EXPECT_LE(givenUpAt, c.givenUpAtMs + 20) << c.what;
    const size_t sleeps = board->log().count("Sleep");
    for (int user = 0; user < 100; ++user) EXPECT_FALSE(channel.AcquireGlobalLock(3000)) << c.what;
    EXPECT_EQ(board->nowMs(), givenUpAt) << c.what;
    EXPECT_EQ(board->log().count("Sleep"), sleeps) << c.what;
    EXPECT_TRUE(board->get<sim::GlobalLockFirmware>().holds() || c.givenUpAtMs == 10000);
    ExpectNoOpenMappings(*board);
  }
}

// A lock that could not be reached at all (its FACS mapping refused) was not waited for: no
// reason to give up waiting for it later.
TEST(GlobalLock, AFailureWithoutAWaitDoesNotCountAsOutOfReach) {
  PlatformBoard board(nlohmann::json{{"faults", {{"failMapAt", 1}}}});
  FirmwareChannel channel;
  EXPECT_FALSE(channel.AcquireGlobalLock(3000));
  EXPECT_EQ(board->nowMs(), 0u);
  os::Sleep(7000);
  board.acpi().setGlobalLock(2);  // the firmware holds it now
  EXPECT_FALSE(channel.AcquireGlobalLock(40));
  EXPECT_EQ(board->nowMs(), 7040u);
}

TEST(GlobalLock, AWholeWaitIsMadeAgainOnlyAfterTheRetryTime) {
  PlatformBoard board(lock({{"owner", "firmware"}}));
  FirmwareChannel channel;
  EXPECT_FALSE(channel.AcquireGlobalLock(3000));
  EXPECT_FALSE(channel.AcquireGlobalLock(3000));
  ASSERT_EQ(board->nowMs(), 6000u);
  os::Sleep(quellan::firmware_layout::kLockRetryAfterMs - 1);
  EXPECT_FALSE(channel.AcquireGlobalLock(3000));
  EXPECT_EQ(board->nowMs(), 6000u + quellan::firmware_layout::kLockRetryAfterMs - 1);
  os::Sleep(1);
  // One whole wait, then fast again.
  EXPECT_FALSE(channel.AcquireGlobalLock(3000));
  const uint64_t afterWait = board->nowMs();
  EXPECT_EQ(afterWait, 6000u + quellan::firmware_layout::kLockRetryAfterMs + 3000);
  EXPECT_FALSE(channel.AcquireGlobalLock(3000));
  EXPECT_EQ(board->nowMs(), afterWait);
}

// Failing fast must not outlast the fault: the first user after the firmware let go gets the
// lock from one look, and the users after it wait as before.
TEST(GlobalLock, AFreedLockIsTakenByTheNextLookAndWaitingResumes) {
  PlatformBoard board(lock({{"owner", "firmware"}, {"holdMs", 8000}}));
  FirmwareChannel channel;
  EXPECT_FALSE(channel.AcquireGlobalLock(3000));
  EXPECT_FALSE(channel.AcquireGlobalLock(3000));
  EXPECT_FALSE(channel.AcquireGlobalLock(3000));  // a look: still held
  EXPECT_EQ(board->nowMs(), 6000u);
  os::Sleep(2000);
  const size_t sleeps = board->log().count("Sleep");
  ASSERT_TRUE(channel.AcquireGlobalLock(3000));
  EXPECT_EQ(board->log().count("Sleep"), sleeps);
  EXPECT_EQ(board.acpi().globalLock() & 3, 2u);
  channel.ReleaseGlobalLock();
  EXPECT_EQ(board.acpi().globalLock() & 3, 0u);
  // Held again by the firmware for a while: waited for, as at the start.
  board.acpi().setGlobalLock(2);
  EXPECT_FALSE(channel.AcquireGlobalLock(40));
  EXPECT_EQ(board->nowMs(), 8040u);
  ExpectNoOpenMappings(*board);
}

TEST(GlobalLock, ALookLeavesAHeldLockAsItFoundIt) {
  PlatformBoard board(lock({{"owner", "firmware"}}));
  FirmwareChannel channel;
  EXPECT_FALSE(channel.AcquireGlobalLock(3000));
  EXPECT_FALSE(channel.AcquireGlobalLock(3000));
  // The firmware saw the pending mark and cleared it (as on a release it then took back).
  board.acpi().setGlobalLock(2);
  EXPECT_FALSE(channel.AcquireGlobalLock(3000));
  EXPECT_EQ(board.acpi().globalLock(), 2u);
}

TEST(GlobalLock, ReleaseWithPendingSetSignalsTheFirmware) {
  PlatformBoard board;
  FirmwareChannel channel;
  ASSERT_TRUE(channel.AcquireGlobalLock(3000));
  board.acpi().setGlobalLock(3);  // the firmware asked for the lock meanwhile
  channel.ReleaseGlobalLock();
  EXPECT_EQ(board.acpi().globalLock(), 0u);
  const auto signals = board->get<sim::GlobalLockFirmware>().signals();
  EXPECT_EQ(signals.pm1Enable, 1u);
  EXPECT_EQ(signals.pm1Status, 1u);
  EXPECT_EQ(signals.fch, 1u);
  EXPECT_NE(board->get<sim::Pm1EventBlock>().enable() & 0x20, 0);  // GBL_EN stays on
  // The firmware took the signal: the bit reads back clear.
  EXPECT_EQ(board->get<sim::FchMmio>().byte(0x374) & 0x80, 0);
  ExpectNoOpenMappings(*board);
}

// The OS's ACPI driver has events pending in both status bytes; the release signal must reach
// the firmware without clearing any of them.
TEST(GlobalLock, ReleaseSignalLeavesTheOperatingSystemsEventsPending) {
  PlatformBoard board(lock({{"pm1Events", {"timer", "busMaster", "powerButton", "wake"}}}));
  auto& pm1 = board->get<sim::Pm1EventBlock>();
  const uint16_t pending = 0x0001 | 0x0010 | 0x0100 | 0x8000;
  ASSERT_EQ(pm1.status(), pending);
  FirmwareChannel channel;
  ASSERT_TRUE(channel.AcquireGlobalLock(3000));
  board.acpi().setGlobalLock(3);
  channel.ReleaseGlobalLock();
  EXPECT_EQ(board->get<sim::GlobalLockFirmware>().signals().pm1Status, 1u);
  EXPECT_EQ(pm1.status() & pending, pending);
}

TEST(GlobalLock, UnknownPm1EventIsRefusedByName) {
  EXPECT_THROW(
      {
        try {
          PlatformBoard board(lock({{"pm1Events", {"powerButton", "lid"}}}));
        } catch (const sim::BoardFileError& error) {
          EXPECT_NE(std::string(error.what()).find("pm1Events"), std::string::npos);
          EXPECT_NE(std::string(error.what()).find("lid"), std::string::npos);
          throw;
        }
      },
      sim::BoardFileError);
}

TEST(GlobalLock, FirmwareAskingWhileThePluginHoldsTheLockGetsItAtTheRelease) {
  PlatformBoard board(lock({{"requestAtMs", 2}, {"requestHoldMs", 10}}));
  FirmwareChannel channel;
  auto& firmware = board->get<sim::GlobalLockFirmware>();
  ASSERT_TRUE(channel.AcquireGlobalLock(3000));
  os::Sleep(5);  // a hardware sequence under the lock
  EXPECT_TRUE(firmware.waiting());
  EXPECT_EQ(board.acpi().globalLock(), 3u);
  channel.ReleaseGlobalLock();
  // Told of the release, the firmware took the lock at once.
  EXPECT_FALSE(firmware.waiting());
  EXPECT_TRUE(firmware.holds());
  EXPECT_EQ(firmware.acquiredAtMs(), 5u);
  EXPECT_EQ(board.acpi().globalLock(), 2u);
  // The plug-in's next sequence waits for the firmware's to end.
  ASSERT_TRUE(channel.AcquireGlobalLock(3000));
  EXPECT_EQ(firmware.releasedAtMs(), 15u);
  EXPECT_GE(board->nowMs(), 15u);
  EXPECT_LE(board->nowMs(), 17u);
  ExpectNoOpenMappings(*board);
}

TEST(GlobalLock, WithoutTheFchSignalTheWaitingFirmwareNeverGetsTheLock) {
  PlatformBoard board(nlohmann::json{{"fch", nullptr}, {"globalLock", {{"requestAtMs", 1}}}});
  FirmwareChannel channel;
  ASSERT_TRUE(channel.AcquireGlobalLock(3000));
  os::Sleep(2);
  channel.ReleaseGlobalLock();
  EXPECT_TRUE(board->get<sim::GlobalLockFirmware>().waiting());
  EXPECT_EQ(board.acpi().globalLock(), 0u);
}

TEST(GlobalLock, SignalsGoEnableStatusThenFch) {
  PlatformBoard board;
  FirmwareChannel channel;
  ASSERT_TRUE(channel.AcquireGlobalLock(3000));
  board.acpi().setGlobalLock(3);
  board->log().clear();
  channel.ReleaseGlobalLock();
  std::vector<std::string> order;
  for (const sim::DriverCall& entry : board->log().entries()) {
    const std::string op = entry.op();
    if (op == "SetPortVal") order.push_back("port " + std::to_string(entry.arg(0)));
    if (op == "MapPhysToLin" && entry.arg(0) == 0xFED80000) order.push_back("fch");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"port 2050", "port 2048", "fch"}));
}

TEST(GlobalLock, GblEnNeverSetGivesUpAfterTenSeconds) {
  PlatformBoard board(lock({{"gblEn", false}}));
  FirmwareChannel channel;
  EXPECT_FALSE(channel.AcquireGlobalLock(3000));
  // Ten thousand sleeps of 1 ms, and a PM1 port read before each and after the last.
  EXPECT_EQ(board->nowNs(), 10000 * sim::Board::kNsPerMs + 10001 * board->timing().portAccessNs);
  EXPECT_EQ(board.acpi().globalLock(), 0u);
  EXPECT_EQ(board->log().count("MapPhysToLin"), 0u);  // the FACS was never reached
}

TEST(GlobalLock, WaitsForGblEnThenTakesTheLock) {
  PlatformBoard board(lock({{"gblEn", false}, {"gblEnAfterMs", 25}}));
  FirmwareChannel channel;
  EXPECT_TRUE(channel.AcquireGlobalLock(3000));
  EXPECT_EQ(board->nowMs(), 25u);
  EXPECT_EQ(board.acpi().globalLock(), 2u);
}

TEST(GlobalLock, WithoutPm1BlockOrFacsTheLockIsNotTaken) {
  struct Case {
    const char* what;
    nlohmann::json board;
  };
  const Case cases[] = {
      {"no PM1 block in the FADT", {{"acpi", {{"fadt", {{"pm1aEventBlock", 0}}}}}}},
      {"no FADT for the service", {{"acpi", {{"service", {{"hides", {"FACP"}}}}}}}},
      {"FACS not mappable", {{"faults", {{"failMapAt", 1}}}}},
  };
  for (const Case& c : cases) {
    PlatformBoard board(c.board);
    FirmwareChannel channel;
    EXPECT_FALSE(channel.AcquireGlobalLock(3000)) << c.what;
    EXPECT_EQ(board.acpi().globalLock(), 0u) << c.what;
    EXPECT_EQ(board->nowMs(), 0u) << c.what;
    ExpectNoOpenMappings(*board);
  }
}

}  // namespace
