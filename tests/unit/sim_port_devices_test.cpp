// CMOS, the PM1 event block and the POST codes as register devices: every port access shows in
// the access log as the register it reaches, and what they hold stays as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/boards/board_file.h"
#include "sim/core/access_log.h"
#include "sim/core/state_files.h"
#include "sim/devices/cmos.h"
#include "sim/devices/pm1.h"
#include "sim/devices/post_code.h"
#include "tests/support/flashsim_files.h"
#include "tests/support/platform_fixture.h"

namespace {

using Access = sim::AccessRecorder::Access;
using testing_support::PlatformBoard;

// Builds an expected log entry for comparison by equality. The width is fixed at 1 because the
// registers checked here are one byte wide, so a wider port access has to be written as several
// entries.
Access record(const char* device, const char* bank, const char* name, uint32_t offset, bool write,
              uint32_t value, sim::Via via = sim::Via::Port) {
  return Access{device, bank, name, offset, 1, write, value, via, "", 0, true};
}

// Picks out one device's entries and keeps their order, so that the comparisons below also check
// the sequence of accesses.
std::vector<Access> of(const sim::AccessRecorder& recorder, const std::string& device) {
  std::vector<Access> out;
  for (const Access& a : recorder.all) {
    if (a.device == device) out.push_back(a);
  }
  return out;
}

TEST(CmosDevice, ThePortsReachTheRamAndShowAsIndirectAccesses) {
  PlatformBoard board;
  sim::AccessRecorder recorder;
  // The log holds a plain pointer to this local recorder. The sink is set back to null once the
  // port accesses are done, so that later calls do not add entries and nothing points at the
  // recorder after the test.
  board->log().setSink(&recorder);
  // Port 0x70 drops bit 7 from the RAM index: 0xC7 & 0x7F is 0x47. The same value written to port
  // 0x72 below keeps all its bits and selects byte 0xC7.
  board->writePort(0x70, 0xC7, 1);  // NMI mask bit, then RAM byte 0x47
  board->writePort(0x71, 0xA5, 1);
  board->writePort(0x72, 0xC7, 1);  // the full index: a byte of the upper half
  board->writePort(0x73, 0x5A, 1);
  // The two index ports hold their values separately, so this read still reaches byte 0x47
  // although 0x72 was written since.
  EXPECT_EQ(board->readPort(0x71, 1), 0xA5u);
  board->log().setSink(nullptr);
  auto& cmos = board->get<sim::Cmos>();
  EXPECT_EQ(cmos.byte(0x47), 0xA5);
  EXPECT_EQ(cmos.byte(0xC7), 0x5A);
  // The order differs by direction. A write is logged at the port first and then at the RAM byte
  // it reaches; a read logs the RAM byte first, because the port's value comes from it.
  const std::vector<Access> expected = {
      record("cmos", "ports", "CMOS_INDEX", 0, true, 0xC7),
      record("cmos", "ports", "CMOS_DATA", 1, true, 0xA5),
      record("cmos", "ram", "", 0x47, true, 0xA5, sim::Via::Indirect),
      record("cmos", "ports", "CMOS_INDEX_HIGH", 2, true, 0xC7),
      record("cmos", "ports", "CMOS_DATA_HIGH", 3, true, 0x5A),
      record("cmos", "ram", "", 0xC7, true, 0x5A, sim::Via::Indirect),
      record("cmos", "ram", "", 0x47, false, 0xA5, sim::Via::Indirect),
      record("cmos", "ports", "CMOS_DATA", 1, false, 0xA5),
  };
  EXPECT_EQ(of(recorder, "cmos"), expected);
}

// The RAM in cmos.bin as it always was; the ports' registers (the index last written) in the
// device's state file, without the RAM a second time.
TEST(CmosDevice, TheRamAndTheIndexComeBackInTheNextRun) {
  // The first board is gone before the second is opened, so what the second one knows can come
  // only from the files in this directory.
  const testing_support::TempDir dir;
  const std::string state = dir.path("state");
  {
    const auto board = sim::builtinBoard();
    board->writePort(0x70, 0x10, 1);
    board->writePort(0x71, 0x6B, 1);
    board->writePort(0x72, 0xB3, 1);
    board->writePort(0x73, 0x9C, 1);
    board->saveState(state);
  }
  const std::vector<uint8_t> ram = *sim::readWholeFile(state + "/cmos.bin");
  ASSERT_EQ(ram.size(), 256u);
  EXPECT_EQ(ram[0x10], 0x6B);
  EXPECT_EQ(ram[0xB3], 0x9C);
  const std::vector<uint8_t> text = *sim::readWholeFile(state + "/devices/cmos.json");
  const nlohmann::json saved = nlohmann::json::parse(text.begin(), text.end());
  EXPECT_EQ(saved["banks"]["ports"]["registers"]["0x0"], "0x10");
  EXPECT_EQ(saved["banks"]["ports"]["registers"]["0x2"], "0xB3");
  EXPECT_FALSE(saved["banks"].contains("ram")) << saved.dump();

  const auto next = sim::openBoard("", state);
  EXPECT_EQ(next->get<sim::Cmos>().byte(0x10), 0x6B);
  // Read through the index the last run left.
  EXPECT_EQ(next->readPort(0x73, 1), 0x9Cu);
  EXPECT_EQ(next->readPort(0x71, 1), 0x6Bu);
}

TEST(Pm1Device, AWordAccessIsTwoByteRegistersAndAByteWriteLeavesTheOtherByte) {
  PlatformBoard board;
  auto& pm1 = board->get<sim::Pm1EventBlock>();
  const uint16_t port = pm1.port();
  // Sets status bits 15, 5 and 0. Writing a 1 clears a status bit, so the word 0x0001 below leaves
  // 0x8021 & ~0x0001 = 0x8020; the zero in its high byte clears nothing there.
  pm1.raiseStatus(0x8021);
  sim::AccessRecorder recorder;
  board->log().setSink(&recorder);
  board->writePort(port, 0x0001, 2);  // clears bit 0 only
  // Offset 3 is the high byte of the enable word, so 0x01 lands as 0x0100. The low byte keeps
  // kGlobal, which was set before the test wrote anything.
  board->writePort(static_cast<uint16_t>(port + 3), 0x01, 1);
  board->log().setSink(nullptr);
  EXPECT_EQ(pm1.status(), 0x8020);
  EXPECT_EQ(pm1.enable(), (0x0100 | sim::Pm1EventBlock::kGlobal));
  const std::vector<Access> expected = {
      record("pm1", "", "PM1_STS_LOW", 0, true, 0x01),
      record("pm1", "", "PM1_STS_HIGH", 1, true, 0x00),
      record("pm1", "", "PM1_EN_HIGH", 3, true, 0x01),
  };
  EXPECT_EQ(of(recorder, "pm1"), expected);
}

TEST(PostCodeDevice, EveryCodeIsARegisterWrite) {
  PlatformBoard board;
  sim::AccessRecorder recorder;
  board->log().setSink(&recorder);
  board->writePort(0x80, 0x12, 1);
  board->writePort(0xE0, 0x34, 1);
  EXPECT_EQ(board->readPort(0x80, 1), 0x12u);
  // The debug port does not give back what was written: it reads 0xFF after 0x34, while port 0x80
  // returns its last code. Both registers sit at offset 0, so the bank name is what tells their
  // log entries apart.
  EXPECT_EQ(board->readPort(0xE0, 1), 0xFFu);
  board->log().setSink(nullptr);
  const std::vector<Access> expected = {
      record("post-codes", "post", "POST_CODE", 0, true, 0x12),
      record("post-codes", "debug", "DEBUG_CODE", 0, true, 0x34),
      record("post-codes", "post", "POST_CODE", 0, false, 0x12),
      record("post-codes", "debug", "DEBUG_CODE", 0, false, 0xFF),
  };
  EXPECT_EQ(of(recorder, "post-codes"), expected);
}

}  // namespace
