// Byte-data transactions on the simulated FCH SMBus host controllers, their outcomes and faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chips/smbus.h"
#include "platform/efi.h"
#include "platform/wait.h"
#include "sim/core/smbus.h"
#include "sim/devices/fch_mmio.h"
#include "sim/devices/fch_smbus.h"
#include "tests/support/board_fixture.h"

namespace {

using namespace quellan;
using testing_support::ScopedBoard;

// A device of plain registers at 0x80 on port 1 and at 0x90 on port 0.
nlohmann::json Devices(nlohmann::json port0Controller = nlohmann::json::object(),
                       nlohmann::json port1Controller = nlohmann::json::object()) {
  nlohmann::json smbus = {
      {"port0",
       {{"controller", port0Controller},
        {"devices", {{"probe0", {{"address", "0x90"}, {"registers", {{"0x29", "0x5A"}}}}}}}}},
      {"port1",
       {{"controller", port1Controller},
        {"devices", {{"probe1", {{"address", "0x80"}, {"registers", {{"0x13", "0xA5"}}}}}}}}}};
  // The built-in board's own devices make way.
  for (const char* name : {"dimm-a1-pmic", "dimm-b1-pmic"})
    smbus["port0"]["devices"][name] = nullptr;
  for (const char* name : {"vr-controller", "board-regulator-a", "board-regulator-b"}) {
    smbus["port1"]["devices"][name] = nullptr;
  }
  return {{"smbus", smbus}};
}

sim::FchSmbusController& Controller(sim::Board& board, int port) {
  return board.get<sim::FchSmbusController>(port == 1 ? "smbus1.controller" : "smbus0.controller");
}

TEST(SmbusTransfer, PortNumberSelectsTheControllerAndOnlyTheSecondTouchesTheFchControls) {
  struct Case {
    uint8_t port;
    uint8_t address;
    bool second;
  };
  const Case cases[] = {{0, 0x90, false}, {1, 0x80, true}, {2, 0x90, false}, {255, 0x90, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.port});
    ScopedBoard board(Devices());
    auto& fch = board->get<sim::FchMmio>();
    // Every other bit of the controls must survive the read-modify-writes.
    fch.registers().set(0x300, 0xA5A50000u & ~(1u << 16), 4);
    fch.registers().set(0x2A8, 0xFFFFFFFFu, 4);
    auto& second = Controller(*board, 1);
    second.registers().set(0x09, 0xFF);
    second.registers().set(0x15, 0xFF);

    uint8_t data = 0x11;
    EXPECT_EQ(SmbusByteTransfer(c.port, c.address, smbus::kKindRead, c.second ? 0x13 : 0x29, &data),
              platform::EFI_SUCCESS);
    EXPECT_EQ(data, c.second ? 0xA5 : 0x5A);
    EXPECT_EQ(Controller(*board, 1).transactions().size(), c.second ? 1u : 0u);
    EXPECT_EQ(Controller(*board, 0).transactions().size(), c.second ? 0u : 1u);
    EXPECT_EQ(fch.registers().value(0x300, 4),
              c.second ? 0xA5A50000u | (1u << 16) : 0xA5A50000u & ~(1u << 16));
    EXPECT_EQ(fch.registers().value(0x2A8, 4), c.second ? 0xF3FFFFFFu : 0xFFFFFFFFu);
    EXPECT_EQ(second.registers().value(0x09), c.second ? 0xFE : 0xFF);
    EXPECT_EQ(second.registers().value(0x15), c.second ? 0xFD : 0xFF);
  }
}

TEST(SmbusTransfer, WritesAndReadsBackThroughTheDevice) {
  ScopedBoard board(Devices());
  EXPECT_EQ(SmbusWriteByteData(1, 0x80, 0x42, 0x9C), platform::EFI_SUCCESS);
  EXPECT_EQ(SmbusReadByteData(1, 0x80, 0x42), 0x9C);
  uint8_t data = 0x37;
  EXPECT_EQ(SmbusByteTransfer(1, 0x80, smbus::kKindWrite, 0x43, &data), platform::EFI_SUCCESS);
  data = 0;
  EXPECT_EQ(SmbusByteTransfer(1, 0x80, smbus::kKindRead, 0x43, &data), platform::EFI_SUCCESS);
  EXPECT_EQ(data, 0x37);
  const auto& done = Controller(*board, 1).transactions();
  ASSERT_EQ(done.size(), 4u);
  EXPECT_TRUE(done[0].write);
  EXPECT_EQ(done[0].address, 0x80);
  EXPECT_EQ(done[0].command, 0x42);
  EXPECT_EQ(done[0].data, 0x9C);
  EXPECT_FALSE(done[1].write);
}

TEST(SmbusTransfer, OtherKindsAreRefusedWithoutTouchingAnyPort) {
  for (uint8_t kind : {0, 3, 6, 255}) {
    ScopedBoard board(Devices());
    uint8_t data = 0x77;
    const uint64_t calls = board->counters().driverCalls;
    EXPECT_EQ(SmbusByteTransfer(1, 0x80, kind, 0x13, &data), platform::EFI_INVALID_PARAMETER);
    EXPECT_EQ(board->counters().driverCalls, calls) << int{kind};
    EXPECT_EQ(data, 0x77);
  }
}

TEST(SmbusTransfer, HostControlKeepsOnlyBitsZeroAndSeven) {
  ScopedBoard board(Devices());
  auto& controller = Controller(*board, 1);
  controller.registers().set(0x02, 0xBD);
  SmbusReadByteData(1, 0x80, 0x13);
  EXPECT_EQ(controller.registers().value(0x02), 0x81);
}

struct FaultCase {
  const char* fault;
  nlohmann::json controller;
  bool deviceAbsent;
  bool claimed;  // the semaphore was ours at some point
  size_t transactions;
  bool passesLater;  // the fault is gone by the next call
};

// Every fault ends in bounded virtual time with EFI_DEVICE_ERROR, the caller's byte untouched,
// the semaphore released when it was claimed, and the controller able to run the next one.
TEST(SmbusTransfer, FaultsEndBoundedWithDeviceErrorAndLeaveTheControllerUsable) {
  const FaultCase cases[] = {
      {"device does not answer", nlohmann::json::object(), true, true, 1, true},
      {"bus collision", {{"collisionAt", 1}}, false, true, 1, true},
      {"first transaction fails", {{"failTransactionAt", 1}}, false, true, 1, true},
      {"controller stuck busy", {{"stuckBusy", true}}, false, true, 0, true},
      {"firmware holds the semaphore", {{"semaphoreOwner", "firmware"}}, false, false, 0, false},
      {"OS driver holds it for 1 ms",
       {{"semaphoreOwner", "os"}, {"ownerHoldsMs", 1}},
       false,
       false,
       0,
       true},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.fault);
    ScopedBoard board(Devices(nlohmann::json::object(), c.controller));
    auto& controller = Controller(*board, 1);
    const uint8_t address = c.deviceAbsent ? 0x82 : 0x80;
    const uint64_t start = board->nowNs();
    uint8_t data = 0x66;
    EXPECT_EQ(SmbusByteTransfer(1, address, smbus::kKindRead, 0x13, &data),
              platform::EFI_DEVICE_ERROR);
    EXPECT_EQ(data, 0x66);
    EXPECT_LT(board->nowNs() - start, 500 * sim::Board::kNsPerMs);
    EXPECT_FALSE(controller.hostOwnsSemaphore());
    EXPECT_EQ(controller.claims(), c.claimed ? 1u : 0u);
    EXPECT_EQ(controller.releases(), controller.claims());
    EXPECT_EQ(controller.transactions().size(), c.transactions);

    // The next call, once the fault has passed, runs as usual.
    controller.config().stuckBusy = false;
    board->sleep(2);
    EXPECT_EQ(SmbusByteTransfer(1, 0x80, smbus::kKindRead, 0x13, &data),
              c.passesLater ? platform::EFI_SUCCESS : platform::EFI_DEVICE_ERROR);
    EXPECT_EQ(data, c.passesLater ? 0xA5 : 0x66);
    EXPECT_FALSE(controller.hostOwnsSemaphore());
  }
}

TEST(SmbusTransfer, ReadOfAFailedTransactionIsZero) {
  ScopedBoard board(Devices(nlohmann::json::object(), {{"failTransactionAt", 2}}));
  EXPECT_EQ(SmbusReadByteData(1, 0x80, 0x13), 0xA5);
  EXPECT_EQ(SmbusReadByteData(1, 0x80, 0x13), 0x00);
  EXPECT_EQ(SmbusReadByteData(1, 0x80, 0x13), 0xA5);
  EXPECT_EQ(SmbusWriteByteData(1, 0x82, 0x13, 1), platform::EFI_DEVICE_ERROR);
}

// The end wait is counted in polls with a delay read each, so a transaction that never ends
// costs 131072 delay reads, not an unbounded wait.
TEST(SmbusTransfer, ATransactionThatNeverEndsTimesOutAfterTheLastPoll) {
  ScopedBoard board(Devices(nlohmann::json::object(), {{"transactionUs", 10000000}}));
  auto& delay = board->get<sim::DelayPort>();
  uint8_t data = 0x66;
  EXPECT_EQ(SmbusByteTransfer(1, 0x80, smbus::kKindRead, 0x13, &data), platform::EFI_DEVICE_ERROR);
  EXPECT_EQ(data, 0x66);
  EXPECT_GE(delay.reads(), smbus::kEndPolls);
  EXPECT_LT(delay.reads(), smbus::kEndPolls + 1000);
  EXPECT_FALSE(Controller(*board, 1).hostOwnsSemaphore());
}

// Port cycles as slow as a board file allows (1 ms): the polls alone would take minutes, the clock
// ends each transaction within its bound, and one that ends in time still succeeds.
TEST(SmbusTransfer, SlowPortCyclesCannotStretchTheWaits) {
  struct Case {
    const char* fault;
    nlohmann::json controller;
    uint32_t status;
    uint64_t atLeastMs;  // the clock, not a count, ended it
  } cases[] = {
      {"never ends", {{"transactionUs", 10000000}}, platform::EFI_DEVICE_ERROR, smbus::kPollsMs},
      {"stuck busy", {{"stuckBusy", true}}, platform::EFI_DEVICE_ERROR, smbus::kPollsMs},
      {"firmware holds the semaphore",
       {{"semaphoreOwner", "firmware"}},
       platform::EFI_DEVICE_ERROR,
       smbus::kPollsMs},
      {"healthy", nlohmann::json::object(), platform::EFI_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    nlohmann::json doc = Devices(nlohmann::json::object(), c.controller);
    doc["timing"] = {{"portAccessNs", 1000000}};
    ScopedBoard board(doc);
    uint8_t data = 0x66;
    const uint64_t start = board->nowMs();
    EXPECT_EQ(SmbusByteTransfer(1, 0x80, smbus::kKindRead, 0x13, &data), c.status);
    const uint64_t took = board->nowMs() - start;
    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LE(took, smbus::kPollsMs + platform::kWaitSlackMs + 20);
    EXPECT_EQ(data, c.status == platform::EFI_SUCCESS ? 0xA5 : 0x66);
    EXPECT_FALSE(Controller(*board, 1).hostOwnsSemaphore());
  }
}

TEST(SmbusTransfer, ATransactionTakesItsModeledTimeOnTheVirtualClock) {
  ScopedBoard board(Devices());
  const uint64_t start = board->nowNs();
  SmbusReadByteData(1, 0x80, 0x13);
  const uint64_t took = board->nowNs() - start;
  EXPECT_GE(took, 150 * sim::Board::kNsPerUs);
  EXPECT_LT(took, 400 * sim::Board::kNsPerUs);
}

// The access log shows each transaction once as a bus access (controller's segment, address,
// read or write, register, data, acknowledged), inside the driver call that started it, beside
// the port accesses of the sequence.
TEST(SmbusTransfer, EachTransactionIsOneBusAccessInTheLog) {
  struct Case {
    const char* what;
    nlohmann::json controller;
    uint8_t address;
    bool write;
    uint32_t value;
    bool acknowledged;
  };
  const Case cases[] = {
      {"read", nlohmann::json::object(), 0x80, false, 0xA5, true},
      {"write", nlohmann::json::object(), 0x80, true, 0x3C, true},
      {"nobody at the address", nlohmann::json::object(), 0x84, false, 0xFF, false},
      {"collision", {{"collisionAt", 1}}, 0x80, true, 0x3C, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedBoard board(Devices(nlohmann::json::object(), c.controller));
    sim::AccessRecorder recorder;
    board->log().setSink(&recorder);
    uint8_t data = 0x3C;
    SmbusByteTransfer(1, c.address, c.write ? smbus::kKindWrite : smbus::kKindRead, 0x13, &data);
    board->log().setSink(nullptr);
    std::vector<sim::AccessRecorder::Access> bus;
    std::string startedBy;
    for (const auto& call : recorder.calls) {
      for (const auto& access : call.accesses) {
        if (access.via != sim::Via::Bus) continue;
        bus.push_back(access);
        startedBy = call.op;
      }
    }
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_EQ(startedBy, "SetPortVal");
    EXPECT_EQ(bus[0].segment, "smbus1");
    EXPECT_EQ(bus[0].busAddress, c.address);
    EXPECT_EQ(bus[0].offset, 0x13u);
    EXPECT_EQ(bus[0].write, c.write);
    EXPECT_EQ(bus[0].value, c.value);
    EXPECT_EQ(bus[0].acknowledged, c.acknowledged);
    EXPECT_GT(recorder.calls.size(), 20u);  // the port accesses are there too
  }
}

}  // namespace
