// OemLib over the simulated Super I/O: configuration sequences, the monitor's banks, GPIO pins
// and the level-sense block.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chips/super_io.h"
#include "platform/primitives.h"
#include "sim/core/plant.h"
#include "sim/core/state_files.h"
#include "sim/devices/super_io.h"
#include "tests/support/board_fixture.h"
#include "tests/support/flashsim_files.h"
#include "tests/support/super_io_records.h"
#include "tests/support/violations.h"

namespace {

using quellan::OemLib;
using testing_support::ScopedBoard;
using testing_support::SuperIoRecords;
using Accesses = std::vector<std::string>;

// Matches a substring, so the caller gives just the part of the debug line it cares about;
// whatever precedes or follows that text on the line is ignored.
bool traced(sim::Board& board, const std::string& line) {
  for (const std::string& text : board.debugLines()) {
    if (text.find(line) != std::string::npos) return true;
  }
  return false;
}

// setReg plants 0x5A directly in the model, so the test needs no unlocked chip to prepare it. The
// helper then reads by raw port writes, without the entry keys, which leaves the lock state
// entirely to the test body.
TEST(SuperIoChip, RegistersAnswerOnlyBetweenTheEntryKeysAndTheExitKey) {
  ScopedBoard board;
  auto& chip = board->get<sim::SuperIo>();
  chip.setReg(0x0D, 0xE1, 0x5A);
  // The logical device is chosen first through register 0x07, then the register index is written;
  // 0xE1 means nothing until device 0x0D is selected.
  auto readE1 = [] {
    platform::WritePortByte(0x2E, 0x07);
    platform::WritePortByte(0x2F, 0x0D);
    platform::WritePortByte(0x2E, 0xE1);
    return platform::ReadPortByte(0x2F);
  };
  EXPECT_EQ(readE1(), 0xFF) << "locked chip answered";
  platform::WritePortByte(0x2E, 0x87);
  EXPECT_EQ(readE1(), 0xFF) << "one key unlocked the chip";
  // Both keys are sent again because the failed read in between wrote 0x07 to the index port, so
  // the single key before it was not followed by its partner.
  platform::WritePortByte(0x2E, 0x87);
  platform::WritePortByte(0x2E, 0x87);
  EXPECT_EQ(readE1(), 0x5A);
  platform::WritePortByte(0x2E, 0xAA);
  EXPECT_FALSE(chip.configMode());
  EXPECT_EQ(readE1(), 0xFF) << "registers stayed reachable after the exit key";
  // The index port was last given 0xE1, so a chip that still listened would put this 0x00 over the
  // 0x5A checked next.
  platform::WritePortByte(0x2F, 0x00);
  EXPECT_EQ(chip.reg(0x0D, 0xE1), 0x5A) << "a locked chip took a write";
}

// A read and a write each carry their own entry and exit, and the chip ends up locked. In the
// recorded text "r0D:E1" is a read of device 0x0D, register 0xE1, and "w08:F9=05" a write of 0x05
// to device 0x08, register 0xF9.
TEST(OemLib, RegisterAccessIsOneCompleteSequence) {
  ScopedBoard board;
  SuperIoRecords records(*board);
  auto& chip = board->get<sim::SuperIo>();
  chip.setReg(0x0D, 0xE1, 0xF2);
  EXPECT_EQ(OemLib::ReadSioReg(0x0D, 0xE1), 0xF2);
  OemLib::WriteSioReg(0x08, 0xF9, 0x05);
  EXPECT_EQ(chip.reg(0x08, 0xF9), 0x05);
  EXPECT_EQ(records.all(), (Accesses{"enter", "r0D:E1", "exit", "enter", "w08:F9=05", "exit"}));
  EXPECT_FALSE(chip.configMode());
}

// The identity is the pair of registers 0x20 and 0x21, and it is refused only when both bytes are
// 0x00 or both are 0xFF. A single such byte is accepted: 0x00/0x01 and 0xFF/0x00 both count as a
// chip.
TEST(OemLib, ChipPresentAsksTheChipForItsIdentity) {
  struct Case {
    const char* board;
    int idHigh, idLow;  // -1: as the chip has it
    bool present;
  } cases[] = {
      {R"({})", -1, -1, true},
      {R"({"superIo": {"present": false}})", -1, -1, false},  // a floating bus reads 0xFF
      {R"({})", 0x00, 0x00, false},
      {R"({})", 0xFF, 0xFF, false},
      {R"({})", 0x00, 0x01, true},
      {R"({})", 0xFF, 0x00, true},
  };
  for (const Case& c : cases) {
    ScopedBoard board(nlohmann::json::parse(c.board));
    // Cases with -1 must not touch the registers: they either test the chip's own identity or run
    // on a board that has no chip object to write to.
    if (c.idHigh >= 0) {
      auto& chip = board->get<sim::SuperIo>();
      chip.setReg(0, 0x20, static_cast<uint8_t>(c.idHigh));
      chip.setReg(0, 0x21, static_cast<uint8_t>(c.idLow));
    }
    EXPECT_EQ(OemLib::ChipPresent(), c.present) << c.board << " " << c.idHigh << " " << c.idLow;
  }
  // A fresh board with the default identity shows the access pattern: both bytes are read within
  // one entry and exit, and the chip is left locked.
  ScopedBoard board;
  SuperIoRecords records(*board);
  EXPECT_TRUE(OemLib::ChipPresent());
  EXPECT_EQ(records.all(), (Accesses{"enter", "r00:20", "r00:21", "exit"}));
  EXPECT_FALSE(board->get<sim::SuperIo>().configMode());
}

// Setting gives before | mask and clearing gives before & ~mask: 0x02 with mask 0x01 becomes 0x03,
// and 0x0D without 0x04 becomes 0x09. The case 0x08 with mask 0x08 changes nothing, yet the write
// is still expected.
TEST(OemLib, SetAndClearBitsRewriteWithoutASecondIndexWrite) {
  struct Case {
    bool set;
    uint8_t before, mask, after;
  } cases[] = {{true, 0x02, 0x01, 0x03},
               {true, 0x08, 0x08, 0x08},
               {false, 0x0D, 0x04, 0x09},
               {false, 0xF0, 0x10, 0xE0}};
  for (const Case& c : cases) {
    ScopedBoard board;
    SuperIoRecords records(*board);
    auto& chip = board->get<sim::SuperIo>();
    chip.setReg(0x0D, 0xE1, c.before);
    // Recording starts afresh here, so that the comparison below holds nothing but the call under
    // test.
    records.clear();
    if (c.set) {
      OemLib::SetSioRegBits(0x0D, 0xE1, c.mask);
    } else {
      OemLib::ClearSioRegBits(0x0D, 0xE1, c.mask);
    }
    EXPECT_EQ(chip.reg(0x0D, 0xE1), c.after) << int(c.before) << " mask " << int(c.mask);
    EXPECT_EQ(records.registers(), (Accesses{"r0D:E1", "w0D:E1=" + [&] {
                                               char t[4];
                                               std::snprintf(t, sizeof t, "%02X", c.after);
                                               return std::string(t);
                                             }()}));
    // Counts the writes of 0xE1 to index port 0x2E in the driver log. Exactly one means that the
    // index set for the read also serves the write-back.
    size_t indexWrites = 0;
    for (const sim::DriverCall& e : board->log().entries()) {
      if (std::string(e.op()) == "SetPortVal" && e.arg(0) == 0x2E && e.arg(1) == 0xE1) {
        ++indexWrites;
      }
    }
    EXPECT_EQ(indexWrites, 1u);
  }
}

// The new value is the old upper nibble joined with the low nibble of the bank. Bank 0x1C over
// 0x80 gives 0x8C, so bit 4 of the argument is dropped instead of leaking into the kept bits; 0x0F
// with bank 0 gives 0x00.
TEST(OemLib, BankSelectKeepsTheUpperBitsOfTheSelectRegister) {
  struct Case {
    uint8_t before, bank, after;
  } cases[] = {{0x80, 0x1C, 0x8C}, {0xA5, 0x02, 0xA2}, {0x0F, 0x00, 0x00}};
  for (const Case& c : cases) {
    ScopedBoard board;
    auto& chip = board->get<sim::SuperIo>();
    chip.setHwm(0, 0x4E, c.before);
    OemLib::SelectHwmBank(c.bank);
    EXPECT_EQ(chip.hwm(0, 0x4E), c.after) << int(c.before) << " bank " << int(c.bank);
  }
}

// Each access selects its bank first, so the read from bank 2 is right even though the write
// before it left bank 12 selected. The record names the bank in decimal in "bank 12" but in hex in
// "hC:31=2D", where 2D is the 45 written.
TEST(OemLib, MonitorRegistersAreReachedInTheirBank) {
  ScopedBoard board;
  SuperIoRecords records(*board);
  auto& chip = board->get<sim::SuperIo>();
  chip.setHwm(2, 0x00, 0xE4);
  OemLib::WriteHwmReg(12, 0x31, 45);
  EXPECT_EQ(chip.hwm(12, 0x31), 45);
  EXPECT_EQ(chip.hwm(2, 0x31), 0) << "the write went to another bank";
  EXPECT_EQ(OemLib::ReadHwmReg(2, 0x00), 0xE4);
  EXPECT_EQ(records.all(), (Accesses{"bank 12", "hC:31=2D", "bank 2", "hr2:00"}));
}

// Pin 71 is bit 1 of group 7. The three steps set bit 1 in activation register 0x30, clear it in
// direction register 0xE0 (0xFF becomes 0xFD, where 0 means output) and set it in data register
// 0xE1. Activation has to come first, since an inactive group ignores writes and records a
// violation.
TEST(OemLib, GpioOutputIsActivatedThenTurnedThenDriven) {
  ScopedBoard board;
  SuperIoRecords records(*board);
  auto& chip = board->get<sim::SuperIo>();
  // Starting the data register from zero makes the expected 0x02 come from pin 71 alone.
  chip.setReg(0x07, 0xE1, 0x00);
  OemLib::ConfigSioGpio(71, 0, 1);
  EXPECT_EQ(records.registers(),
            (Accesses{"r07:30", "w07:30=02", "r07:E0", "w07:E0=FD", "r07:E1", "w07:E1=02"}));
  // Six entries for six register accesses: the read and the write-back of each step are separate
  // sequences here, unlike in the set and clear bit calls.
  size_t sequences = 0;
  for (const std::string& a : records.all()) sequences += a == "enter" ? 1 : 0;
  EXPECT_EQ(sequences, 6u);
  EXPECT_TRUE(chip.pinIsOutput(71));
  EXPECT_TRUE(chip.pinLevel(71));
  EXPECT_TRUE(board->violations().empty());
  EXPECT_TRUE(traced(*board, "OemLib::ConfigSioGpio, Pin = 71, InOut = 0, Level = 1."));
}

// For an input the level argument, 1 here, has no effect. Pin 50 is bit 0 of group 5, so direction
// register 0xF4 goes from 0x00 to 0x01 and the other seven pins remain outputs.
TEST(OemLib, GpioInputNeverTouchesTheDataRegister) {
  ScopedBoard board;
  SuperIoRecords records(*board);
  auto& chip = board->get<sim::SuperIo>();
  chip.setReg(0x09, 0xF4, 0x00);  // all of group 5 outputs
  OemLib::ConfigSioGpio(50, 1, 1);
  EXPECT_EQ(records.registers(), (Accesses{"r09:30", "w09:30=08", "r09:F4", "w09:F4=01"}));
  EXPECT_FALSE(chip.pinIsOutput(50));
}

// The tens of the pin number are the group and the units the pin. 78 and 79 fail on the units, 100
// and 255 on the group (10 and 25). Both calls must give up before reaching a port, and the read
// then answers false.
TEST(OemLib, PinsOutOfRangeAreRefusedWithoutAPortAccess) {
  for (uint8_t pin : {78, 79, 100, 255}) {
    ScopedBoard board;
    SuperIoRecords records(*board);
    OemLib::ConfigSioGpio(pin, 0, 1);
    EXPECT_FALSE(OemLib::ReadSioGpioLevel(pin)) << int(pin);
    EXPECT_EQ(records.portAccesses(), 0u) << int(pin);
    EXPECT_TRUE(traced(*board, "Pin Number over 7 or Pin Group over 9.")) << int(pin);
  }
}

TEST(OemLib, ReadGpioLevelReadsThePinWithoutChangingIt) {
  struct Case {
    uint8_t pin;
    bool boardDrives, expected;
  } cases[] = {{52, true, true}, {52, false, false}, {16, true, true}, {97, true, true}};
  for (const Case& c : cases) {
    ScopedBoard board;
    SuperIoRecords records(*board);
    auto& chip = board->get<sim::SuperIo>();
    // The firmware activated the group: the read itself does not.
    const auto& group = sim::SuperIo::kGpioGroups[c.pin / 10];
    // Activation is planted straight into the model so that it does not show up in the records,
    // where a single read is expected.
    chip.setReg(group.device, 0x30, group.enableMask);
    chip.driveInput(c.pin, c.boardDrives);
    EXPECT_EQ(OemLib::ReadSioGpioLevel(c.pin), c.expected) << int(c.pin);
    const auto accesses = records.registers();
    // An assertion that ends the test, because the next line indexes the first element.
    ASSERT_EQ(accesses.size(), 1u) << int(c.pin);
    EXPECT_EQ(accesses[0][0], 'r') << "the read changed a register";
  }
}

// The board holds pin 34 high while the chip's latch is 0, so the two sources of a level always
// differ. As an output the pin must read 0 from the latch; turned to an input it must read 1 from
// the board.
TEST(OemLib, OutputLevelIsWhatTheChipDrives) {
  ScopedBoard board;
  auto& chip = board->get<sim::SuperIo>();
  chip.driveInput(34, true);
  OemLib::ConfigSioGpio(34, 0, 0);
  EXPECT_FALSE(OemLib::ReadSioGpioLevel(34)) << "an output read the board's level";
  OemLib::ConfigSioGpio(34, 1, 0);
  EXPECT_TRUE(OemLib::ReadSioGpioLevel(34)) << "an input read the chip's latch";
}

// A successful call returns the pin's bit in place, not 0 or 1: pin 8 high gives 1 << 8. An
// unavailable pin returns false after one mapping and leaves the caller's variable alone. The
// other cases count two mappings. With a page that cannot be mapped the pin counts as available
// and low, although both configured words are all ones.
TEST(OemLib, SenseBlockGivesAvailabilityAndLevel) {
  struct Case {
    const char* what;
    uint32_t unavailable, levels;
    bool mappable;
    uint8_t pin;
    bool answer;
    uint32_t level;
    uint64_t maps;
  } cases[] = {
      {"unavailable", 1u << 8, 1u << 8, true, 8, false, 0xBAD, 1},
      {"high", 0, 1u << 8, true, 8, true, 1u << 8, 2},
      {"low", 0, ~(1u << 14), true, 14, true, 0, 2},
      {"page not mapped", 0xFFFFFFFF, 0xFFFFFFFF, false, 15, true, 0, 2},
  };
  for (const Case& c : cases) {
    ScopedBoard board(nlohmann::json{
        {"superIo",
         {{"levelSense",
           {{"unavailable", c.unavailable}, {"levels", c.levels}, {"mappable", c.mappable}}}}}});
    // A value no successful case produces, so an untouched output can be told from a written zero.
    uint32_t level = 0xBAD;
    EXPECT_EQ(OemLib::ReadSenseGpio(c.pin, level), c.answer) << c.what;
    EXPECT_EQ(level, c.level) << c.what;
    EXPECT_EQ(board->counters().maps, c.maps) << c.what;
    testing_support::ExpectNoOpenMappings(*board);
  }
}

// Flattens the violations in the order they occurred. Comparing the whole list also catches an
// extra or a repeated violation, not just a missing one.
std::vector<std::string> rules(sim::Board& board) {
  std::vector<std::string> out;
  for (const auto& v : board.violations()) out.push_back(v.device + ": " + v.rule);
  return out;
}

// Activation is one bit per group, so switching on a neighbour in the same device must not open
// the group under test. While inactive, the group drops writes and reads 0xFF, and each attempt
// adds one violation.
TEST(SuperIoRules, AGpioGroupAnswersOnlyOnceActivated) {
  testing_support::ExpectViolation expected("superio", "before its activation in register 0x30");
  struct Case {
    uint8_t group;
    uint8_t otherMask;  // another group of the same device, activated first
  } cases[] = {{7, 0x04}, {0, 0x80}, {4, 0x01}, {9, 0x01}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.group));
    ScopedBoard board;
    auto& chip = board->get<sim::SuperIo>();
    const auto& g = sim::SuperIo::kGpioGroups[c.group];
    chip.driveInput(static_cast<uint8_t>(c.group * 10), false);
    OemLib::SetSioRegBits(g.device, 0x30, c.otherMask);
    OemLib::WriteSioReg(g.device, g.direction, 0x00);
    EXPECT_EQ(chip.reg(g.device, g.direction), 0xFF) << "an inactive group took a write";
    EXPECT_EQ(OemLib::ReadSioReg(g.device, g.data), 0xFF) << "an inactive group answered";
    const std::string group = "superio: GPIO group " + std::to_string(c.group);
    EXPECT_EQ(rules(*board), (Accesses{group + " written before its activation in register 0x30",
                                       group + " read before its activation in register 0x30"}));
    // Setting the bit, not writing the register, keeps the neighbouring group active. The same two
    // accesses now work, and the violation count has to stay at two.
    OemLib::SetSioRegBits(g.device, 0x30, g.enableMask);
    OemLib::WriteSioReg(g.device, g.direction, 0xFE);
    EXPECT_EQ(chip.reg(g.device, g.direction), 0xFE);
    EXPECT_EQ(OemLib::ReadSioReg(g.device, g.data), 0x00) << "pin 0 is an output at latch 0";
    EXPECT_EQ(board->violations().size(), 2u);
  }
}

// Writing plain 0x02 over the power-on 0x80 would clear bit 7, so the model rejects the whole
// write and bank 0 stays selected. SelectHwmBank gets to the same bank with 0x82, which keeps the
// upper bits and adds no violation.
TEST(SuperIoRules, ABankSelectThatOverwritesBits7To4IsRefused) {
  testing_support::ExpectViolation expected("superio", "bank select write changed bits 7-4");
  ScopedBoard board;
  auto& chip = board->get<sim::SuperIo>();
  EXPECT_EQ(chip.hwm(0, 0x4E), 0x80) << "power-on value";
  // Bank 2 written over the whole register.
  platform::WritePortByte(0x295, 0x4E);
  platform::WritePortByte(0x296, 0x02);
  EXPECT_EQ(chip.hwm(0, 0x4E), 0x80);
  EXPECT_EQ(rules(*board),
            (Accesses{"superio: bank select write changed bits 7-4 of register 0x4E"}));
  // Still bank 0: the access that follows misses the bank it meant.
  platform::WritePortByte(0x295, 0x31);
  platform::WritePortByte(0x296, 45);
  EXPECT_EQ(chip.hwm(0, 0x31), 45);
  EXPECT_EQ(chip.hwm(2, 0x31), 0);
  OemLib::SelectHwmBank(2);
  EXPECT_EQ(chip.hwm(0, 0x4E), 0x82);
  EXPECT_EQ(board->violations().size(), 1u);
}

// Bit 4 of register 0x28 in device 0x07 is set at power-on, and while it is set, writes to the
// source registers are dropped. A source change therefore has three steps: clear the bit, write
// the source, set the bit again. Between the first and last step the duty stays frozen, and it is
// worked out from the new source only at the end.
TEST(SuperIoRules, FanSourcesAreRewrittenOnlyWhileRegister28Bit4IsClear) {
  testing_support::ExpectViolation expected(
      "superio", "fan source register written while register 0x28 bit 4 is set");
  ScopedBoard board;
  auto& chip = board->get<sim::SuperIo>();
  OemLib::WriteHwmReg(12, 0x2F, 80);
  // Taken after the 80 is stored in bank 12, so any later difference comes from the source change
  // and not from that write.
  const double before = chip.duty(1);
  OemLib::WriteHwmReg(1, 0x00, 11);
  EXPECT_EQ(chip.hwm(1, 0x00), 1) << "a running controller took a new source";
  OemLib::WriteHwmReg(1, 0x1F, 0x01);
  EXPECT_EQ(chip.hwm(1, 0x1F), 0);
  EXPECT_EQ(rules(*board),
            (Accesses{"superio: fan source register written while register 0x28 bit 4 is set",
                      "superio: fan source register written while register 0x28 bit 4 is set"}));
  OemLib::ClearSioRegBits(0x07, 0x28, 0x10);
  OemLib::WriteHwmReg(1, 0x00, 11);
  EXPECT_EQ(chip.hwm(1, 0x00), 11);
  EXPECT_DOUBLE_EQ(chip.duty(1), before) << "the controller followed a half-written source";
  OemLib::SetSioRegBits(0x07, 0x28, 0x10);
  EXPECT_DOUBLE_EQ(chip.duty(1), 1.0) << "80 °C from bank 12";
  EXPECT_EQ(board->violations().size(), 2u);
}

// Reading the high byte freezes the low byte that belongs to it. For 0x12F0 changing to 0x1305
// between the reads, the pair still gives 0x12F0; without the latch it would give 0x1205, a speed
// the fan never had. One high read covers one low read, so a second low read is a violation.
TEST(SuperIoRules, AFanSpeedIsLatchedWhenItsHighByteIsRead) {
  testing_support::ExpectViolation expected("superio", "read before its high byte");
  ScopedBoard board(nlohmann::json{{"superIo", {{"thermalModel", false}}}});
  sim::Plant& plant = sim::PlantOf(*board);
  plant.set("fan.cpu", 0x12F0);
  EXPECT_EQ(platform::ReadPortByte(0xA3C), 0x12);
  plant.set("fan.cpu", 0x1305);  // the fan speeds up between the two reads
  EXPECT_EQ(platform::ReadPortByte(0xA3D), 0xF0);
  EXPECT_TRUE(board->violations().empty());
  // Low byte first: the chip answers the stale latch.
  EXPECT_EQ(platform::ReadPortByte(0xA3D), 0xF0);
  EXPECT_EQ(rules(*board),
            (Accesses{"superio: fan speed low byte 0x3D read before its high byte"}));
  // A new high read refreshes the latch, and the pair now gives the current 0x1305 without a
  // further violation.
  EXPECT_EQ(platform::ReadPortByte(0xA3C), 0x13);
  EXPECT_EQ(platform::ReadPortByte(0xA3D), 0x05);
  EXPECT_EQ(board->violations().size(), 1u);
}

// All four combinations are tried to show that neither part depends on the other. Without the
// chip, register 0x28 reads 0xFF instead of its power-on 0x10, while pin 8 still gives its level;
// without the mapping, only the level drops to 0.
TEST(SuperIoChip, TheChipAndTheLevelSenseBlockAreAbsentApart) {
  struct Case {
    bool chip, mappable;
    uint8_t configRead;  // register 0x28
    bool senseAnswer;
    uint32_t level;
  } cases[] = {
      {false, true, 0xFF, true, 1u << 8},
      {true, false, 0x10, true, 0},
      {false, false, 0xFF, true, 0},
      {true, true, 0x10, true, 1u << 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chip) + "/" + std::to_string(c.mappable));
    ScopedBoard board(nlohmann::json{
        {"superIo",
         {{"present", c.chip}, {"levelSense", {{"levels", 0x100}, {"mappable", c.mappable}}}}}});
    EXPECT_EQ(board->find<sim::SuperIo>() != nullptr, c.chip);
    EXPECT_EQ(OemLib::ReadSioReg(0x07, 0x28), c.configRead);
    uint32_t level = 0xBAD;
    EXPECT_EQ(OemLib::ReadSenseGpio(8, level), c.senseAnswer);
    EXPECT_EQ(level, c.level);
  }
}

TEST(SuperIoChip, EveryAccessIsLoggedAsThePortAndTheRegisterItReaches) {
  using Access = sim::AccessRecorder::Access;
  ScopedBoard board;
  board->get<sim::SuperIo>().setReg(0x0D, 0xE1, 0x5A);
  sim::AccessRecorder recorder;
  // The sink is attached after the register is prepared, so the list begins with the first entry
  // key.
  board->log().setSink(&recorder);
  EXPECT_EQ(OemLib::ReadSioReg(0x0D, 0xE1), 0x5A);
  OemLib::WriteHwmReg(12, 0x31, 45);
  // Detached before the recorder goes away: it is declared after the board and destroyed first,
  // which would leave the log with a dangling pointer.
  board->log().setSink(nullptr);
  auto port = [](const char* bank, const char* name, uint32_t offset, bool write, uint32_t value) {
    return Access{"superio", bank, name, offset, 1, write, value, sim::Via::Port, "", 0, true};
  };
  // The offset of a banked register joins device or bank with the register number: device 0x0D,
  // register 0xE1 is 0xDE1, and bank 12, register 0x31 is 0xC31. The two selectors, 0x07 and 0x4E,
  // stand alone.
  auto indirect = [](const char* bank, const char* name, uint32_t offset, bool write,
                     uint32_t value) {
    return Access{"superio", bank, name, offset, 1, write, value, sim::Via::Indirect, "", 0, true};
  };
  // For a write, the port access comes before the register access it causes; for a read, the
  // register comes first and the port value after it. Entry and exit keys reach no register and so
  // have no second record.
  const std::vector<Access> expected = {
      port("ports", "SIO_INDEX", 0, true, 0x87),
      port("ports", "SIO_INDEX", 0, true, 0x87),
      port("ports", "SIO_INDEX", 0, true, 0x07),
      port("ports", "SIO_DATA", 1, true, 0x0D),
      indirect("config", "LDN", 0x07, true, 0x0D),
      port("ports", "SIO_INDEX", 0, true, 0xE1),
      indirect("config", "FAN_LOW_SPEED", 0xDE1, false, 0x5A),
      port("ports", "SIO_DATA", 1, false, 0x5A),
      port("ports", "SIO_INDEX", 0, true, 0xAA),
      // The bank select: read, then written back with bits 7-4 kept.
      port("hwm ports", "HWM_INDEX", 0, true, 0x4E),
      indirect("monitor", "BANK_SELECT", 0x4E, false, 0x80),
      port("hwm ports", "HWM_DATA", 1, false, 0x80),
      port("hwm ports", "HWM_INDEX", 0, true, 0x4E),
      port("hwm ports", "HWM_DATA", 1, true, 0x8C),
      indirect("monitor", "BANK_SELECT", 0x4E, true, 0x8C),
      port("hwm ports", "HWM_INDEX", 0, true, 0x31),
      port("hwm ports", "HWM_DATA", 1, true, 45),
      indirect("monitor", "", 0xC31, true, 45),
  };
  EXPECT_EQ(recorder.all, expected);
}

// The first board is destroyed before the second is built, so the state can travel only through
// the saved directory, which outlives both.
TEST(SuperIoChip, ItsRegistersComeBackInTheNextRun) {
  testing_support::TempDir dir;
  {
    ScopedBoard board;
    OemLib::SetSioRegBits(0x0D, 0xE1, 0x04);
    OemLib::ConfigSioGpio(50, 0, 0);
    OemLib::WriteHwmReg(12, 0x2F, 61);
    // Clearing the bit freezes the fan duty, so the save has to carry the frozen value as well as
    // the registers.
    OemLib::ClearSioRegBits(0x07, 0x28, 0x10);
    EXPECT_EQ(platform::ReadPortByte(0xA3A), board->get<sim::SuperIo>().window(0x3A));
    board->saveState(dir.path("state"));
  }
  ScopedBoard again;
  auto& chip = again->get<sim::SuperIo>();
  // Read before loading, this is the duty of a fresh board; the restored run must show the same
  // one in its held state.
  const double duty = chip.duty(1);
  again->loadState(dir.path("state"));
  EXPECT_EQ(chip.reg(0x0D, 0xE1), 0x04);
  EXPECT_TRUE(chip.pinIsOutput(50));
  EXPECT_FALSE(chip.pinLevel(50));
  EXPECT_EQ(chip.hwm(12, 0x2F), 61);
  EXPECT_TRUE(chip.fanControlHeld());
  EXPECT_DOUBLE_EQ(chip.duty(1), duty) << "the held duty was not kept";
  // The high byte read before the save latched the low byte, which the next run still answers.
  EXPECT_TRUE(again->violations().empty());
  // This is the low byte belonging to the 0xA3A read of the first run. Had the latch not been
  // restored, the read would count as low byte first and add a violation.
  platform::ReadPortByte(0xA3B);
  EXPECT_TRUE(again->violations().empty()) << "the latch was lost";
}

// The three texts fail at different places: a key stage of 7, held duty and latch lists of the
// wrong content, and a word where a register needs a number. The last one aims at 0xDE1, the
// register checked afterwards, which must keep its 0x00.
TEST(SuperIoChip, ADamagedStateIsRefusedAndChangesNothing) {
  const char* damaged[] = {
      R"({"banks": {}, "device": {"keyStage": 7}})",
      R"({"banks": {}, "device": {"keyStage": 0, "heldDuty": [0.5], "latches": [], )"
      R"("watchdogIntoSecondNs": 0}})",
      R"({"banks": {"config": {"registers": {"0xDE1": "high"}}}})",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    testing_support::TempDir dir;
    std::filesystem::create_directories(dir.path("devices"));
    testing_support::WriteText(dir.path("devices/superio.json"), text);
    ScopedBoard board;
    EXPECT_THROW(board->loadState(dir.dir().string()), sim::StateError);
    EXPECT_EQ(board->get<sim::SuperIo>().reg(0x0D, 0xE1), 0x00);
  }
}

// Covers the three ways to the chip: configuration registers, monitor banks and the directly
// mapped ports. With no chip behind them, each one reads 0xFF.
TEST(SuperIoChip, AnAbsentChipReadsAsAFloatingBus) {
  ScopedBoard board(nlohmann::json{{"superIo", {{"present", false}}}});
  EXPECT_EQ(board->find<sim::SuperIo>(), nullptr);
  EXPECT_EQ(OemLib::ReadSioReg(0x08, 0x30), 0xFF);
  EXPECT_EQ(OemLib::ReadHwmReg(2, 0x00), 0xFF);
  EXPECT_EQ(platform::ReadPortByte(0xA71), 0xFF);
}

}  // namespace
