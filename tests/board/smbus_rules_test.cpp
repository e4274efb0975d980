// What the SMBus controllers and the regulator controller hold a driver to: the FCH routing of
// port 1, a busy slave status, a semaphore another owner wants back, a device that drops a
// transaction now and then, and a regulator frame that hands the controller back as it found it.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "chips/smbus.h"
#include "platform/efi.h"
#include "platform/primitives.h"
#include "sim/core/smbus.h"
#include "sim/devices/fch_smbus.h"
#include "tests/support/board_fixture.h"
#include "tests/support/violations.h"

namespace {

using namespace quellan;
using testing_support::ExpectViolation;
using testing_support::ScopedBoard;

// Device keys are merged into the probe instead of replacing it: {"nackEvery", 3} adds that key
// and keeps the address and the register holding 0xA5. A key given in both takes the device's
// value.
nlohmann::json Port1(nlohmann::json controller, nlohmann::json device = nlohmann::json::object()) {
  nlohmann::json probe = {{"address", "0x84"}, {"registers", {{"0x13", "0xA5"}}}};
  probe.merge_patch(device);
  return {{"smbus", {{"port1", {{"controller", controller}, {"devices", {{"probe", probe}}}}}}}};
}

enum class Skip { Nothing, SlaveClear, RouteA, RouteB, PortA, PortB };

// One read of register 0x13 at 0x84 on port 1, by hand, with one step left out.
uint8_t RawRead(Skip skip) {
  constexpr uint16_t b = smbus::kBase1;
  // The semaphore is claimed before any other controller register is touched and released at the
  // end, whether or not the read succeeded.
  platform::WritePortByte(b + smbus::kSemaphore, smbus::kSemaphoreClaim);
  platform::WritePortByte(b + smbus::kHostStatus, 0xFF);
  if (skip != Skip::SlaveClear) platform::WritePortByte(b + smbus::kSlaveStatus, 0x3F);
  platform::WritePortByte(b + smbus::kHostCommand, 0x13);
  // The address is in its 8-bit form with bit 0 as the read flag, so 0x84 goes out as 0x85.
  platform::WritePortByte(b + smbus::kSlaveAddress, 0x84 | 1);
  uint32_t value = 0;
  if (skip != Skip::RouteA) {
    // Each routing step reads the register first and changes only its own bits, so the other
    // settings held there survive.
    platform::ReadPhysical32(0xFED80300, &value);
    platform::WritePhysical32(0xFED80300, value | (1u << 16));
  }
  if (skip != Skip::RouteB) {
    platform::ReadPhysical32(0xFED802A8, &value);
    platform::WritePhysical32(0xFED802A8, value & ~(3u << 26));
  }
  if (skip != Skip::PortA) platform::WritePortByte(0xB29, platform::ReadPortByte(0xB29) & ~1u);
  if (skip != Skip::PortB) platform::WritePortByte(0xB35, platform::ReadPortByte(0xB35) & ~2u);
  // The start bit comes last: command, address and route must already be in place when the
  // transaction runs.
  platform::WritePortByte(b + smbus::kHostControl, smbus::kProtocolByteData | smbus::kStart);
  uint8_t status = 0;
  // Stops at the first ended status or after 1000 polls. In the second case the caller gets a
  // status without an ended bit, which fails the checks on it.
  for (int poll = 0; poll < 1000 && (status & smbus::kStatusEnded) == 0; ++poll) {
    status = platform::ReadPortByte(b + smbus::kHostStatus);
  }
  platform::WritePortByte(b + smbus::kSemaphore, smbus::kSemaphoreRelease);
  return status;
}

TEST(SmbusRules, PortOneReachesItsBusOnlyWhenTheFchRoutesIt) {
  struct Case {
    Skip skip;
    const char* rule;  // null: the read goes through
  };
  const Case cases[] = {
      {Skip::Nothing, nullptr},
      {Skip::RouteA, "bit 16 of 0xFED80300 clear"},
      {Skip::RouteB, "bits 27:26 of 0xFED802A8 set"},
      {Skip::PortA, "bit 0 of port 0xB29 set"},
      {Skip::PortB, "bit 1 of port 0xB35 set"},
      {Skip::SlaveClear, "slave status is busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule == nullptr ? "every step" : c.rule);
    // The slave status is busy in every row, so the complete sequence passes only because it
    // clears it, and leaving that step out has something to trip over.
    ScopedBoard board(Port1({{"slaveBusy", true}}));
    std::optional<ExpectViolation> expect;
    // Only rows with a rule expect a violation, and the rule text must be reported by this
    // controller.
    if (c.rule != nullptr) expect.emplace("smbus1.controller", c.rule);
    const uint8_t status = RawRead(c.skip);
    auto& controller = board->get<sim::FchSmbusController>("smbus1.controller");
    // A refused read is still recorded, so each row shows exactly one transaction. The assertion
    // also guards the index below.
    ASSERT_EQ(controller.transactions().size(), 1u);
    if (c.rule == nullptr) {
      EXPECT_EQ(status & smbus::kStatusEnded, smbus::kStatusDone);
      EXPECT_EQ(controller.transactions()[0].data, 0xA5);
    } else {
      EXPECT_EQ(status & smbus::kStatusFailed, smbus::kStatusFailed);
    }
  }
}

TEST(SmbusRules, TheDriverClearsABusySlaveStatusAndOpensTheRouteEveryTime) {
  // This is the busy setup that fails the hand-written read when the slave clear is left out; here
  // the driver itself has to deal with it, three times in a row.
  ScopedBoard board(Port1({{"slaveBusy", true}}));
  for (int i = 0; i < 3; ++i) {
    uint8_t data = 0;
    EXPECT_EQ(SmbusByteTransfer(1, 0x84, smbus::kKindRead, 0x13, &data), platform::EFI_SUCCESS);
    EXPECT_EQ(data, 0xA5);
  }
}

TEST(SmbusRules, ADeviceThatDropsEveryThirdTransaction) {
  // The count runs on after a loss, so transactions 3 and 6 are the ones dropped.
  ScopedBoard board(Port1(nlohmann::json::object(), {{"nackEvery", 3}}));
  std::vector<uint32_t> statuses;
  for (int i = 0; i < 6; ++i) {
    uint8_t data = 0;
    statuses.push_back(SmbusByteTransfer(1, 0x84, smbus::kKindRead, 0x13, &data));
  }
  const uint32_t ok = platform::EFI_SUCCESS, lost = platform::EFI_DEVICE_ERROR;
  // The driver must report each loss and not retry it: a retry would be the next transaction, go
  // through and hide the error.
  EXPECT_EQ(statuses, (std::vector<uint32_t>{ok, ok, lost, ok, ok, lost}));
}

TEST(SmbusRules, TheOtherOwnerTakesItsTurnAfterEveryRelease) {
  struct Case {
    uint64_t contendUs;
    uint32_t second;  // the status of a transaction right after the first
  };
  // 100 claim attempts take a few hundred microseconds of board time.
  for (const Case c : {Case{20, platform::EFI_SUCCESS}, Case{50000, platform::EFI_DEVICE_ERROR}}) {
    SCOPED_TRACE(c.contendUs);
    ScopedBoard board(Port1({{"contendUs", c.contendUs}}));
    uint8_t data = 0;
    EXPECT_EQ(SmbusByteTransfer(1, 0x84, smbus::kKindRead, 0x13, &data), platform::EFI_SUCCESS);
    // Runs while the other owner may hold the semaphore. A hold of 20 microseconds ends within the
    // claim attempts, so the transfer only waits; one of 50000 outlasts them and the transfer
    // fails.
    EXPECT_EQ(SmbusByteTransfer(1, 0x84, smbus::kKindRead, 0x13, &data), c.second);
    // 60 ms is longer than the longest hold of 50 ms, so the semaphore is free again and the
    // earlier failure must not linger.
    board->sleep(60);
    EXPECT_EQ(SmbusByteTransfer(1, 0x84, smbus::kKindRead, 0x13, &data), platform::EFI_SUCCESS);
  }
}

// The regulator controller at 0x80 on port 1 of the built-in board.
TEST(SmbusRules, ARegulatorFrameHandsTheControllerBackAsItFoundIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    const char* rule;  // null: a sound frame
  };
  const std::pair<uint8_t, uint8_t> open[] = {{0xF1, 0x24}, {0xF1, 0x54}, {0xF1, 0x00}};
  // Puts the three opening writes before the given ones and, if asked, the closing write of 0xFF
  // to the same register after them.
  auto frame = [&](std::vector<std::pair<uint8_t, uint8_t>> middle, bool close) {
    std::vector<std::pair<uint8_t, uint8_t>> all(std::begin(open), std::end(open));
    all.insert(all.end(), middle.begin(), middle.end());
    if (close) all.push_back({0xF1, 0xFF});
    return all;
  };
  // The first frame selects page 3 and never closes; a complete second frame follows. The
  // controller can notice the first only when it is opened again, so eight writes are needed to
  // show this case.
  std::vector<std::pair<uint8_t, uint8_t>> twice = frame({{0xEF, 3}}, false);
  for (const auto& w : frame({}, true)) twice.push_back(w);
  // The first two rows differ only in the write that selects page 0 again before closing, which is
  // the step that makes a frame sound.
  const Case cases[] = {
      {"page restored", frame({{0xEF, 3}, {0xEF, 0}}, true), nullptr},
      {"page left", frame({{0xEF, 3}}, true), "closed on page 3; it opened on page 0"},
      {"left open", twice, "left it open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedBoard board;
    std::optional<ExpectViolation> expect;
    if (c.rule != nullptr) expect.emplace("vr-controller", c.rule);
    for (const auto& [reg, value] : c.writes) {
      // Each write must succeed on the bus even in the unsound frames: the broken rule shows as a
      // violation, not as a transfer error.
      EXPECT_EQ(SmbusWriteByteData(1, 0x80, reg, value), platform::EFI_SUCCESS);
    }
  }
}

}  // namespace
