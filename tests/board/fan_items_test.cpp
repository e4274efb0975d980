// The group 0x04 items over the simulated board: fan mode detection, the low-speed switches,
// the fan sources, the software temperatures and the fan profiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fan/group04.h"
#include "platform/bytes.h"
#include "sim/core/plant.h"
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
using testing_support::Payload;
using testing_support::PlatformBoard;

// The switch items map to rows of the fan table: this one works on the pins of Chassis Fan 1 (mode
// 50, switch 52, sense 8), kAux1Switch on those of Chassis Fan 3 (mode 34, switch 46, sense 15).
constexpr ItemId kSysSwitch = 0x040D007D;
constexpr ItemId kAux1Switch = 0x040D005D;
constexpr ItemId kMultiSource = 0x040D002B;
constexpr ItemId kSioFanSource = 0x04060022;
constexpr ItemId kWispProfile = 0x040DF000;
constexpr ItemId kCpu = 0x06030012, kGpu = 0x0406002C;

// Matches a part of a debug line, so the expected text need not include what the trace puts before
// or after it.
bool traced(sim::Board& board, const std::string& line) {
  for (const std::string& text : board.debugLines()) {
    if (text.find(line) != std::string::npos) return true;
  }
  return false;
}

// Builds board overrides with both setup variables. The keys in "set" are byte offsets written as
// decimal text, and bytes not named stay 0. The 240 bytes hold five blocks of 48, one per header:
// the control byte is the first of a block (0, 48, 96, 144, 192) and the profile byte is at 8
// within it (8, 56, 104, 152, 200).
json wispVariables(json wispSet, json featuresSet = json::object()) {
  return testing_support::OwnVariables(
      {{"ZorvWispSetupData", {{"guid", sim::kSetupGuid}, {"size", 240}, {"set", wispSet}}},
       {"ZorvFanSetupFeatures", {{"guid", sim::kSetupGuid}, {"size", 8}, {"set", featuresSet}}}});
}

// One simulated board with the group's item chain on top and a recorder of its Super I/O accesses.
// Tests build a new one for each case, so no register, variable or log entry carries over.
struct Group04 {
  explicit Group04(const json& overrides = json::object()) : board(overrides) {}
  // Must stay the first member: superIo and items are initialised from it, and members are
  // constructed in the order of their declaration.
  PlatformBoard board;
  testing_support::SuperIoRecords superIo{board.board()};
  ChainItems items{board.services, kGroup04Links};
  sim::SuperIo& chip() { return board->get<sim::SuperIo>(); }
};

// Pins the table to literal values, because the items take banks, pins and name ids from it. The
// position in the table is the fan number of the source items, so reordering rows would redirect
// their writes: fan 3 is bank 8, fan 4 is bank 11.
TEST(FanRecordTable, HoldsTheFiveHeaders) {
  struct Case {
    const char* name;
    uint8_t nameId, bank, key, modePin, sensePin, switchPin;
  } cases[] = {{"CPU Fan", 0, 2, 0, 0, 0, 0},
               {"Chassis Fan 1", 3, 1, 1, 50, 8, 52},
               {"Chassis Fan 2", 4, 3, 2, 17, 14, 16},
               {"Chassis Fan 3", 5, 8, 3, 34, 15, 46},
               {"AIO Pump", 18, 11, 6, 77, 17, 0}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const FanRecord& r = kFanRecordTable[i];
    const Case& c = cases[i];
    EXPECT_STREQ(r.name, c.name);
    EXPECT_EQ(r.index, i);
    EXPECT_EQ(r.unread0, 0x6A);
    EXPECT_EQ(r.NameId, c.nameId);
    EXPECT_EQ(r.Bank, c.bank);
    EXPECT_EQ(r.SwitchKey, c.key);
    EXPECT_EQ(r.ModePin, c.modePin);
    EXPECT_EQ(r.SensePin, c.sensePin);
    EXPECT_EQ(r.SwitchPin, c.switchPin);
  }
  EXPECT_EQ(MapFanSource(0x06030015), 16);
  EXPECT_EQ(MapFanSource(0x0406002F), 11);
  // An id without a mapping gives 31, all five selector bits set, rather than an error. The
  // multi-source test relies on the same value for unknown and absent sources.
  EXPECT_EQ(MapFanSource(0x12345678), 31);
  // Five records make 4 the last valid index, so 5 is the first one without a bank.
  EXPECT_EQ(BankOfFan(5), kUnknownBank);
}

// Control 1 and 2 decide the mode alone, and control 0 leaves it to the detect byte. The SYS item
// reports the CPU item's number plus one: control 0 with detect 1 gives 0 and 1, control 0 with
// detect 0 gives 1 and 2. Control 5 is no mode, so the CPU item gives 0xFFFFFFFF and the SYS item
// 0, which is that number plus one in 32 bits.
TEST(FanModeDetect, CombinesDetectModeAndControl) {
  struct Case {
    uint8_t control, detect;
    uint32_t cpu, sys;
  } cases[] = {{0, 1, 0, 1}, {0, 0, 1, 2}, {1, 0, 0, 1}, {2, 1, 1, 2}, {5, 1, 0xFFFFFFFF, 0}};
  for (const Case& c : cases) {
    // Both headers get the same pair: bytes 0 and 48 are the control bytes of CPU and SYS, bytes 0
    // and 1 of the other variable their detect bytes.
    Group04 g(
        wispVariables({{"0", c.control}, {"48", c.control}}, {{"0", c.detect}, {"1", c.detect}}));
    const ItemStatus cpu = g.items.get(0x04060018);
    const ItemStatus sys = g.items.get(0x04070078);
    EXPECT_EQ(cpu.status, STS_SUCCESS);
    // The casts make gtest print numbers, since a uint8_t would be streamed as a character.
    EXPECT_EQ(cpu.value, c.cpu) << int(c.control) << "/" << int(c.detect);
    EXPECT_EQ(sys.value, c.sys) << int(c.control) << "/" << int(c.detect);
    EXPECT_TRUE(
        traced(*g.board, "Group04 GetFanModeFromNVRAM DetectMode = " + std::to_string(c.detect) +
                             ", Control = " + std::to_string(c.control)));
  }
  // While the firmware owns the global lock the get reports STS_NOT_SET, which keeps it apart from
  // the STS_FAILED of a mailbox that does not answer.
  Group04 locked(json{{"globalLock", {{"owner", "firmware"}}}});
  EXPECT_EQ(locked.items.get(0x04060018).status, STS_NOT_SET);
}

// Reads the 32-bit data field at byte 8 of a mailbox request, where the caller's preset is found.
uint32_t RequestData(const std::vector<uint8_t>& request) {
  return platform::LoadU32(request.data() + 8);
}

// A mailbox that does not answer leaves both bytes 0, which would read as a mode. Only two zeros
// are asked once more, with a preset a byte field cannot hold; any other pair is the firmware's
// answer, read with the two requests as sent before.
TEST(FanModeDetect, TwoZerosAreAskedAgainToTellASilentMailbox) {
  // All five mode items are run, so that each is shown to make the extra request and not just the
  // CPU one.
  constexpr ItemId kPwmDc[] = {0x04060018, 0x04070078, 0x04070068, 0x04070058, 0x04070048};
  struct Case {
    const char* what;
    json board;
    uint32_t status;
    uint64_t requests;  // per get
    uint32_t cpu, sys;  // values when answered
  };
  // With the mailbox disabled the request counter does not move either, hence 0 expected requests
  // in the failing rows.
  const json silent = {{"requestMailbox", {{"enabled", false}}}};
  // Both variables exist and hold only zeros, so the answer is truly 0. The third request proves
  // it: the firmware replaces the 0xFFFFFFFF preset, and control 0 with detect 0 then gives 1 for
  // CPU and 2 for SYS.
  const json zeros = wispVariables(json::object(), json::object());
  // Every header with a byte not 0: CPU detected 1, SYS Control 2, AUX0 detected 2, AUX1
  // Control 1, AUX4 detected 2.
  const json answering = wispVariables({{"0", 0}, {"48", 2}, {"96", 0}, {"144", 1}, {"192", 0}},
                                       {{"0", 1}, {"1", 0}, {"2", 2}, {"3", 0}, {"6", 2}});
  const Case cases[] = {
      {"both bytes 0, answered", zeros, STS_SUCCESS, 3, 1, 2},
      {"a byte not 0", answering, STS_SUCCESS, 2, 0, 2},
      {"mailbox silent", silent, STS_FAILED, 0, 0, 0},
      {"no RAMB", testing_support::WithoutDsdtName("RAMB"), STS_FAILED, 0, 0, 0},
      {"no SMI_CMD port", {{"acpi", {{"fadt", {{"smiCommandPort", 0}}}}}}, STS_FAILED, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Group04 g(c.board);
    const auto& mailbox = g.board->get<sim::RequestMailbox>();
    for (ItemId id : kPwmDc) {
      // The counter runs on over all five items of a board, so each get is judged by the
      // difference.
      const uint64_t before = mailbox.requests();
      const ItemStatus got = g.items.get(id);
      EXPECT_EQ(got.status, c.status) << std::hex << id;
      EXPECT_EQ(mailbox.requests() - before, c.requests) << std::hex << id;
      if (c.requests == 2) {
        // The last of two ordinary requests still carries a data field of 0. A preset here would
        // mean that the extra request replaced an ordinary one.
        EXPECT_EQ(RequestData(mailbox.lastRequest()), 0u);
      } else if (c.requests == 3) {
        EXPECT_EQ(RequestData(mailbox.lastRequest()), 0xFFFFFFFFu);
      }
    }
    if (c.status != STS_SUCCESS) continue;
    EXPECT_EQ(g.items.get(0x04060018).value, c.cpu);
    EXPECT_EQ(g.items.get(0x04070078).value, c.sys);
  }
}

// These items return the stored control byte itself, without the detect byte: offsets 0, 96 and
// 192 give 1, 2 and 1, and offset 48, which is not set, gives 0.
TEST(FanModeItems, ReadTheirByteOfTheFanSettings) {
  Group04 g(wispVariables({{"0", 1}, {"96", 2}, {"192", 1}}));
  EXPECT_EQ(g.items.get(0x04070010).value, 1u);
  EXPECT_EQ(g.items.get(0x04070060).value, 2u);
  EXPECT_EQ(g.items.get(0x04070040).value, 1u);
  EXPECT_EQ(g.items.get(0x04070070).value, 0u);
  EXPECT_EQ(g.items.get(0x040600A0).value, 23u);
}

// The payload is {switch, mode}. Switch 1 sets the header's bit in register 0xE1 and leaves the
// pins alone. Switch 0 clears the bit and then applies the mode: 0 drives the mode pin and the
// switch pin low, 1 drives the mode pin high and leaves the switch pin an input. Values outside
// these ranges still report success.
TEST(FanLowSpeedSwitch, SetDrivesTheSwitchBitAndThePins) {
  struct Case {
    ItemId item;
    uint8_t sw, mode;
    // The values before the set have other bits on where a bit is cleared, so a write of the whole
    // register would show: Chassis Fan 3 owns bit 3, and 0x0F must become 0x07, not 0.
    uint8_t e1Before, e1After;
    uint8_t modePin, switchPin;
    bool drivesPins, modeHigh, switchOutput;
  } cases[] = {
      {kSysSwitch, 1, 7, 0x00, 0x01, 50, 52, false, false, false},
      {kSysSwitch, 0, 0, 0x0F, 0x0E, 50, 52, true, false, true},
      {kSysSwitch, 0, 1, 0x01, 0x00, 50, 52, true, true, false},
      {kAux1Switch, 0, 1, 0x0F, 0x07, 34, 46, true, true, false},
      {0x040D006D, 1, 0, 0x00, 0x04, 17, 16, false, false, false},
      {kSysSwitch, 0, 2, 0x01, 0x00, 50, 52, false, false, false},  // no such mode: no pins
      {kSysSwitch, 3, 0, 0x01, 0x01, 50, 52, false, false, false},  // no such switch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.item) + " {" + std::to_string(c.sw) + "," +
                 std::to_string(c.mode) + "}");
    Group04 g;
    g.chip().setReg(0x0D, 0xE1, c.e1Before);
    // Holds the switch pin high from outside, so that a low level after the set can only come from
    // the chip driving it.
    g.chip().driveInput(c.switchPin, true);
    std::vector<uint8_t> payload = {c.sw, c.mode};
    const ItemStatus status = g.items.set(c.item, 0, payload.data(), 2);
    EXPECT_EQ(status.status, STS_SUCCESS);
    EXPECT_EQ(status.bufferSize, 18u);
    EXPECT_EQ(g.chip().reg(0x0D, 0xE1), c.e1After);
    EXPECT_EQ(g.chip().pinIsOutput(c.modePin), c.drivesPins);
    if (c.drivesPins) {
      EXPECT_EQ(g.chip().pinLevel(c.modePin), c.modeHigh);
      EXPECT_EQ(g.chip().pinIsOutput(c.switchPin), c.switchOutput);
      if (c.switchOutput) {
        EXPECT_FALSE(g.chip().pinLevel(c.switchPin));
      }
    } else {
      EXPECT_FALSE(g.chip().pinIsOutput(c.switchPin));
    }
  }
}

// Checks the same switch by its effect on the simulated fan, whose full speed is 1600. PWM at duty
// 0.6 gives 960. DC gives (0.6 - 0.35) / 0.65, about 0.385 or 615. Low speed halves the duty to
// 0.3, which is 480. The last two rows show that a later set fully undoes an earlier one.
TEST(FanLowSpeedSwitch, TheSwitchAndThePinsMoveTheFan) {
  // Chassis Fan 1 follows a software temperature of 55 °C: duty 0.6.
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> sets;
    double share;
  } cases[] = {
      {"PWM", {{0, 1}}, 0.6},
      {"DC", {{0, 0}}, (0.6 - 0.35) / 0.65},
      {"low speed", {{1, 0}}, 0.3},
      {"DC, then back to PWM", {{0, 0}, {0, 1}}, 0.6},
      {"low speed, then off again on DC", {{1, 0}, {0, 0}}, (0.6 - 0.35) / 0.65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Selector 11 in bank 1 makes Chassis Fan 1 follow register 0x2F of bank 12, which is preset
    // to 55.
    Group04 g(json{{"superIo", {{"hwm", {{"1", {{"0x00", 11}}}, {"12", {{"0x2F", 55}}}}}}}});
    sim::Plant& plant = sim::PlantOf(*g.board);
    // Taken before the sets as the reference for a header that must keep its speed.
    const double other = plant.get("fan.chassis2", 0);
    // Copied by value because set takes a pointer to mutable bytes and the case is const.
    for (auto payload : c.sets) {
      EXPECT_EQ(g.items.set(kSysSwitch, 0, payload.data(), 2).status, STS_SUCCESS);
    }
    // Gives the simulated fan time to reach its new speed before it is measured.
    g.board->sleep(10000);
    EXPECT_NEAR(plant.get("fan.chassis1", 0), 1600 * c.share, 5);
    EXPECT_NEAR(plant.get("fan.chassis2", 0), other, 5) << "another header moved";
    EXPECT_TRUE(g.board->violations().empty());
  }
}

// A set needs a buffer and at least two bytes. The row with a null buffer and size 2 shows that
// the size alone is not believed.
TEST(FanLowSpeedSwitch, SetWithoutBothBytesWritesNothing) {
  struct Case {
    bool null;
    uint32_t size;
  } cases[] = {{true, 0}, {true, 2}, {false, 0}, {false, 1}};
  for (const Case& c : cases) {
    Group04 g;
    // Exactly the bytes the host owns, so that a read beyond them is a sanitizer finding.
    auto owned = std::make_unique<uint8_t[]>(c.size == 0 ? 1 : c.size);
    // A first byte of 1 would ask for low speed, so a set that acted on one byte alone would reach
    // the chip and be counted.
    owned[0] = 1;
    const ItemStatus status = g.items.set(kSysSwitch, 0, c.null ? nullptr : owned.get(), c.size);
    EXPECT_EQ(status.status, STS_INVALID_BUFFER) << c.null << " " << c.size;
    EXPECT_EQ(status.bufferSize, 18u);
    // The payload is checked before anything else, so not even the chip's identity is read.
    EXPECT_EQ(g.superIo.portAccesses(), 0u);
  }
}

// Get does not return what was set but the level of the header's sense pin, found as bit SensePin
// in two masks: one for pins that cannot be read, one for levels.
TEST(FanLowSpeedSwitch, GetReadsTheSensePin) {
  struct Case {
    const char* what;
    uint32_t unavailable, levels;
    uint32_t status, value;
  } cases[] = {
      {"not available", 1u << 8, 1u << 8, STS_FAILED, 0xC0FFEE},
      {"high", 0, 1u << 8, STS_SUCCESS, 1},
      {"low", 0, ~(1u << 8), STS_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    Group04 g(json{
        {"superIo", {{"levelSense", {{"unavailable", c.unavailable}, {"levels", c.levels}}}}}});
    const ItemStatus status = g.items.get(kSysSwitch);
    EXPECT_EQ(status.status, c.status) << c.what;
    EXPECT_EQ(status.value, c.value) << c.what;
  }
  Group04 g(json{{"superIo", {{"levelSense", {{"levels", 1u << 15}}}}}});
  EXPECT_EQ(g.items.get(kAux1Switch).value, 1u);  // Chassis Fan 3 senses bit 15
}

// Bank registers before a multi-source set: bits 7-5 set everywhere, so a lost bit shows.
void presetBanks(sim::SuperIo& chip) {
  // 0xE4 is bits 7-5 plus selector 4, and 0x81 is bit 7 plus the multi-source bit 0. A set that
  // replaces only its own field turns 0xE4 into 0xE0 | new selector and 0x81 into 0x80.
  for (uint8_t bank : {1, 2, 3, 8, 11}) {
    for (uint8_t reg : {0x00, 0x1D, 0x1E}) chip.setHwm(bank, reg, 0xE4);
    chip.setHwm(bank, 0x1F, 0x81);
  }
}

// The payload is a fan number, its sources and 0xFFFFFFFF. One source changes register 0x00 and
// clears bit 0 of 0x1F. Two or three fill 0x00, 0x1D and 0x1E and set that bit, with 31 standing
// in for an absent third. Four sources are handled like one: only the first is written.
TEST(FanMultiSource, WritesTheSelectorsOfTheNamedFan) {
  struct Case {
    std::vector<uint32_t> payload;
    uint8_t bank;
    uint8_t first, second, third, multi;
  } cases[] = {
      {{1, kCpu, 0xFFFFFFFF}, 1, 0xE0 | 28, 0xE4, 0xE4, 0x80},
      {{3, kCpu, kGpu, 0xFFFFFFFF}, 8, 0xE0 | 28, 0xE0 | 11, 0xE0 | 31, 0x81},
      {{3, kCpu, kGpu, 0x06030020, 0xFFFFFFFF}, 8, 0xE0 | 28, 0xE0 | 11, 0xE0 | 1, 0x81},
      {{0, 0x12345678, 0xFFFFFFFF}, 2, 0xE0 | 31, 0xE4, 0xE4, 0x80},
      {{4, 0x06030015, kCpu, kGpu, 0x06030020, 0xFFFFFFFF}, 11, 0xE0 | 16, 0xE4, 0xE4, 0x80},
      {{0x104, kCpu, 0xFFFFFFFF}, 11, 0xE0 | 28, 0xE4, 0xE4, 0x80},  // only the low byte counts
  };
  for (const Case& c : cases) {
    Group04 g;
    presetBanks(g.chip());
    std::vector<uint8_t> bytes(c.payload.size() * 4);
    std::memcpy(bytes.data(), c.payload.data(), bytes.size());
    const ItemStatus status =
        g.items.set(kMultiSource, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    SCOPED_TRACE(c.payload.size());
    EXPECT_EQ(status.status, STS_SUCCESS);
    EXPECT_EQ(g.chip().hwm(c.bank, 0x00), c.first);
    EXPECT_EQ(g.chip().hwm(c.bank, 0x1D), c.second);
    EXPECT_EQ(g.chip().hwm(c.bank, 0x1E), c.third);
    EXPECT_EQ(g.chip().hwm(c.bank, 0x1F), c.multi);
    // Entries read as access, logical device and register, with the value on writes. The identity
    // comes first, then bit 4 of register 07:28 is cleared, and it is set again once the bank
    // registers are done.
    const auto accesses = g.superIo.registers();
    ASSERT_GE(accesses.size(), 6u);
    EXPECT_EQ(accesses[0], "r00:20") << "the chip not asked for first";
    EXPECT_EQ(accesses[1], "r00:21");
    EXPECT_EQ(accesses[2], "r07:28");
    EXPECT_EQ(accesses[3], "w07:28=00") << "bit 4 not cleared first";
    EXPECT_EQ(accesses.back(), "w07:28=10") << "bit 4 not set last";
  }
}

// A fan number alone is not enough, and such a set is ignored with success rather than refused. In
// the last row 7 bytes hold one whole value and three bytes of the next, which does not count.
TEST(FanMultiSource, WritesNothingWithoutAFanAndASource) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t size;
  } cases[] = {
      {"empty", {}, 0},
      {"null", {}, 8},
      {"one value", Payload({1, 0xFFFFFFFF}), 8},
      {"second value beyond the size", Payload({1, kCpu, 0xFFFFFFFF}), 7},
  };
  for (const Case& c : cases) {
    Group04 g;
    // One byte more than the size, so that the row of size 0 still passes a valid pointer and
    // differs from the null row.
    auto owned = std::make_unique<uint8_t[]>(c.size + 1);
    if (!c.bytes.empty()) std::memcpy(owned.get(), c.bytes.data(), c.size);
    const bool null = std::string(c.what) == "null";
    const ItemStatus status = g.items.set(kMultiSource, 0, null ? nullptr : owned.get(), c.size);
    EXPECT_EQ(status.status, STS_SUCCESS) << c.what;
    EXPECT_EQ(g.superIo.portAccesses(), 0u) << c.what;
  }
}

// Fan 7 has no bank, which is found only after the control bit was cleared. The bit must still be
// set again, or the chip would stay as the aborted set left it.
TEST(FanMultiSource, AFanWithoutARecordOnlyTogglesTheControlBit) {
  Group04 g;
  const auto bytes = Payload({7, kCpu, 0xFFFFFFFF});
  g.items.set(kMultiSource, 0, const_cast<uint8_t*>(bytes.data()), 12);
  EXPECT_EQ(g.superIo.registers(), (std::vector<std::string>{"r00:20", "r00:21", "r07:28",
                                                             "w07:28=00", "r07:28", "w07:28=10"}));
}

TEST(FanMultiSource, CountsBeyond255AreNotCutToAByte) {
  // 257 values before the terminator would count as 1 in a byte, and be ignored.
  std::vector<uint32_t> values(257, 0x06030015);
  // The first value is the fan, here 0 with bank 2, and the other 256 are sources. As that is more
  // than three, only the first source is written, as selector 16.
  values[0] = 0;
  values.push_back(0xFFFFFFFF);
  Group04 g;
  presetBanks(g.chip());
  const ItemStatus status = g.items.set(kMultiSource, 0, reinterpret_cast<uint8_t*>(values.data()),
                                        static_cast<uint32_t>(values.size() * 4));
  EXPECT_EQ(status.status, STS_SUCCESS);
  EXPECT_EQ(g.chip().hwm(2, 0x00), 0xE0 | 16);
  EXPECT_TRUE(traced(*g.board, "bSourceCnt = 00000101."));
}

// The payload is pairs of fan and temperature. Each pair stores the temperature in the fan's own
// register of bank 12, points the fan's selector at 11 and clears the multi-source bit. In the
// last row fan 7 stops the loop, so the pair for fan 4 after it is not written while fan 3 keeps
// its new values.
TEST(SioFanSource, WritesTheTemperaturesAndSwitchesTheFansToThem) {
  struct Case {
    std::vector<uint32_t> payload;
    std::vector<std::pair<uint8_t, uint8_t>> software;  // bank 12 register, temperature
    std::vector<uint8_t> banks;
  } cases[] = {
      {{0, 45, 0xFFFFFFFF}, {{0x31, 45}}, {2}},
      {{1, 50, 4, 60, 0xFFFFFFFF}, {{0x2F, 50}, {0x3C, 60}}, {1, 11}},
      {{2, 0x128, 0xFFFFFFFF}, {{0x33, 0x28}}, {3}},           // the low byte only
      {{3, 30, 7, 40, 4, 70, 0xFFFFFFFF}, {{0x35, 30}}, {8}},  // a wrong fan ends the loop
  };
  for (const Case& c : cases) {
    Group04 g;
    presetBanks(g.chip());
    std::vector<uint8_t> bytes(c.payload.size() * 4);
    std::memcpy(bytes.data(), c.payload.data(), bytes.size());
    const ItemStatus status =
        g.items.set(kSioFanSource, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(status.status, STS_SUCCESS);
    for (auto [reg, t] : c.software) EXPECT_EQ(g.chip().hwm(12, reg), t) << int(reg);
    // All five banks are checked, so a write to a fan that was not named shows as a change from
    // the preset.
    for (uint8_t bank : {1, 2, 3, 8, 11}) {
      const bool switched = std::find(c.banks.begin(), c.banks.end(), bank) != c.banks.end();
      EXPECT_EQ(g.chip().hwm(bank, 0x00), switched ? 0xE0 | 11 : 0xE4) << int(bank);
      EXPECT_EQ(g.chip().hwm(bank, 0x1F), switched ? 0x80 : 0x81) << int(bank);
    }
    const auto accesses = g.superIo.registers();
    EXPECT_EQ(accesses[3], "w07:28=00");
    EXPECT_EQ(accesses.back(), "w07:28=10");
  }
}

// Pins the full order of one pair. The temperature (45 is 2D) is stored before the fan is switched
// to it, so the fan never follows an old value, and the multi-source bit goes before the selector
// (11 is 0B). The bank is selected again before every single access.
TEST(SioFanSource, TheFirstPairIsWrittenInItsOrder) {
  Group04 g;
  const auto bytes = Payload({0, 45, 0xFFFFFFFF});
  g.items.set(kSioFanSource, 0, const_cast<uint8_t*>(bytes.data()), 12);
  const auto all = g.superIo.all();
  // The chip's identity first, inside the lock like the rest.
  const std::vector<std::string> expected = {
      "enter",   "r00:20",   "r00:21", "exit",   "enter",     "r07:28",   "w07:28=00", "exit",
      "bank 12", "hC:31=2D", "bank 2", "hr2:1F", "bank 2",    "h2:1F=00", "bank 2",    "hr2:00",
      "bank 2",  "h2:00=0B", "enter",  "r07:28", "w07:28=10", "exit"};
  EXPECT_EQ(all, expected);
}

// Two kinds of bad payload stop at different points: an odd count is refused before the chip is
// touched, a wrong fan only inside the loop, after the control bit was cleared. Both still return
// success, so the traces are what tells them apart.
TEST(SioFanSource, RefusesAnOddPayloadAndAWrongFan) {
  {
    Group04 g;
    // Three values: the first pair is valid, yet it is not written either.
    const auto bytes = Payload({0, 45, 1, 0xFFFFFFFF});
    EXPECT_EQ(g.items.set(kSioFanSource, 0, const_cast<uint8_t*>(bytes.data()), 16).status,
              STS_SUCCESS);
    EXPECT_TRUE(traced(*g.board, "Error: Wrong input buffer size = 3."));
    EXPECT_EQ(g.superIo.portAccesses(), 0u);
  }
  {
    Group04 g;
    const auto bytes = Payload({7, 40, 0xFFFFFFFF});
    EXPECT_EQ(g.items.set(kSioFanSource, 0, const_cast<uint8_t*>(bytes.data()), 12).status,
              STS_SUCCESS);
    EXPECT_TRUE(traced(*g.board, "Fan 7 Bank = 0xFF, Temperature = 40."));
    EXPECT_TRUE(traced(*g.board, "Error: Wrong Fan 7 Bank = 0xFF."));
    EXPECT_EQ(g.superIo.registers(),
              (std::vector<std::string>{"r00:20", "r00:21", "r07:28", "w07:28=00", "r07:28",
                                        "w07:28=10"}));
  }
  {
    // The host's bufferSize cuts the pair: one value counts, which is odd.
    Group04 g;
    // Exactly four bytes and no terminator, so a read of the second value would leave the
    // allocation.
    auto owned = std::make_unique<uint8_t[]>(4);
    platform::StoreU32(owned.get(), 0);
    EXPECT_EQ(g.items.set(kSioFanSource, 0, owned.get(), 4).status, STS_SUCCESS);
    EXPECT_EQ(g.superIo.portAccesses(), 0u);
  }
  {
    // Without the lock this item reports STS_NOT_SET, where the multi-source item reports
    // STS_FAILED for the same board.
    Group04 g(json{{"globalLock", {{"owner", "firmware"}}}});
    const auto bytes = Payload({0, 45, 0xFFFFFFFF});
    EXPECT_EQ(g.items.set(kSioFanSource, 0, const_cast<uint8_t*>(bytes.data()), 12).status,
              STS_NOT_SET);
  }
}

// Data written to the chip's configuration or monitor data ports.
size_t DataPortWrites(sim::Board& board) {
  // Only the data ports count. Looking for the chip also writes to index ports to choose a
  // register, and that changes no setting.
  size_t writes = 0;
  for (const sim::DriverCall& e : board.log().entries()) {
    if (std::string(e.op()) == "SetPortVal" && (e.arg(0) == 0x2F || e.arg(0) == 0x296)) ++writes;
  }
  return writes;
}

// Nothing written is no success: without the lock, or without the chip.
TEST(FanMultiSource, WithoutTheLockOrTheChipTheSetFailsAndWritesNothing) {
  // One board has the lock held by the firmware, the other has no Super I/O chip. Both must end
  // the same way for this item.
  for (const json& board :
       {json{{"globalLock", {{"owner", "firmware"}}}}, json{{"superIo", {{"present", false}}}}}) {
    Group04 g(board);
    const auto bytes = Payload({0, kCpu, 0xFFFFFFFF});
    EXPECT_EQ(g.items.set(kMultiSource, 0, const_cast<uint8_t*>(bytes.data()), 12).status,
              STS_FAILED)
        << board.dump();
    EXPECT_EQ(DataPortWrites(*g.board), 0u) << board.dump();
  }
}

TEST(FanLowSpeedSwitch, WithoutTheChipTheSetFailsAndWritesNothing) {
  Group04 g(json{{"superIo", {{"present", false}}}});
  uint8_t bytes[] = {1, 0};
  // Drops what was logged while the board and the items were set up, so that only the set itself
  // is counted.
  g.board->log().clear();
  EXPECT_EQ(g.items.set(kSysSwitch, 1, bytes, sizeof bytes).status, STS_FAILED);
  EXPECT_EQ(DataPortWrites(*g.board), 0u);
}

// The empty board is the counter-check: there the same set succeeds and does write, which proves
// that the count of 0 in the other rows is not just a counter that sees nothing.
TEST(SioFanSource, WithoutTheChipTheSetFailsAndWritesNothing) {
  struct Case {
    const char* board;
    uint32_t status;
  } cases[] = {
      {R"({"superIo": {"present": false}})", STS_FAILED},
      // A chip whose identity reads as a floating bus is not taken for ours either.
      {R"({"superIo": {"registers": {"0": {"0x20": "0xFF", "0x21": "0xFF"}}}})", STS_FAILED},
      {R"({})", STS_SUCCESS},
  };
  for (const Case& c : cases) {
    Group04 g(json::parse(c.board));
    const auto bytes = Payload({0, 45, 0xFFFFFFFF});
    g.board->log().clear();
    EXPECT_EQ(g.items.set(kSioFanSource, 0, const_cast<uint8_t*>(bytes.data()), 12).status,
              c.status)
        << c.board;
    // Compares two truths: no data write exactly when the set failed.
    EXPECT_EQ(DataPortWrites(g.board.board()) == 0, c.status == STS_FAILED) << c.board;
    // Checked on success and on failure, since a path that returned early with the lock held would
    // block the firmware.
    EXPECT_EQ(g.board.acpi().globalLock(), 0u) << c.board << ": the lock given back";
  }
}

// Shows the whole path from the item to the fan. A low package power keeps the CPU fan slow at
// first, so the rise must come from the 75 written by the set.
TEST(SioFanSource, TheFanFollowsTheTemperatureItIsGiven) {
  Group04 g(json{{"plant", {{"power.package", 20}}}});
  sim::Plant& plant = sim::PlantOf(*g.board);
  const double before = plant.get("fan.cpu", 0);
  const auto bytes = Payload({0, 75, 0xFFFFFFFF});
  g.items.set(kSioFanSource, 0, const_cast<uint8_t*>(bytes.data()), 12);
  g.board->sleep(10000);
  const double after = plant.get("fan.cpu", 0);
  EXPECT_GT(after, before + 800) << before << " -> " << after;
  // The expected speed comes from the duty the chip itself computes for bank 2, times the full
  // speed of 2200, so the fan curve is not repeated here.
  EXPECT_NEAR(after, 2200 * g.chip().duty(2), 20);
  EXPECT_NEAR(plant.get("fan.chassis1", 0), 1600 * g.chip().duty(1), 20) << "another fan moved";
}

// The value is kept in software for each item, with no access to the chip. Before the first set
// there is nothing to return, so get fails instead of reporting 0.
TEST(ExternalTemperature, HoldsWhatTheHostSet) {
  Group04 g;
  EXPECT_EQ(g.items.get(kGpu).status, STS_FAILED);
  EXPECT_EQ(g.items.set(kGpu, 63).status, STS_SUCCESS);
  const ItemStatus got = g.items.get(kGpu);
  EXPECT_EQ(got.status, STS_SUCCESS);
  EXPECT_EQ(got.value, 63u);
  EXPECT_EQ(g.items.get(0x0406002D).status, STS_FAILED) << "the items share a value";
  EXPECT_EQ(g.superIo.portAccesses(), 0u);
}

// Returns a reference into the variable store, so tests see the bytes as they are after a set. The
// board must have the variable, because the result of find is dereferenced at once.
const std::vector<uint8_t>& wisp(PlatformBoard& board) {
  static const auto guid = *sim::Guid::parse(sim::kSetupGuid);
  return board.variables().find(guid, u"ZorvWispSetupData")->data;
}

const std::string kToken = "TALON Z770Q-B NETX API TOKEN";

// Exactly size bytes: the token block, then the payload values, then fill.
std::unique_ptr<uint8_t[]> tokenBuffer(uint32_t size, std::vector<uint32_t> payload = {},
                                       const std::string& token = kToken) {
  // The block takes 264 bytes: a length of 260 for what follows it, then the zero-padded text from
  // byte 4. Payload values start at 264.
  auto buffer = std::make_unique<uint8_t[]>(size);
  // A fill that is not 0 makes bytes that nobody wrote recognisable.
  std::memset(buffer.get(), 0xA5, size);
  if (size >= 264) {
    std::memset(buffer.get(), 0, 264);
    platform::StoreU32(buffer.get(), 260);
    std::memcpy(buffer.get() + 4, token.data(), token.size());
    // Values that do not fit whole are left out. With a size of 272 there is room for two: the
    // second ends at 264 + 4 + 4 = 272.
    for (size_t i = 0; i < payload.size() && 264 + 4 * i + 4 <= size; ++i) {
      platform::StoreU32(buffer.get() + 264 + 4 * i, payload[i]);
    }
  }
  return buffer;
}

// The buffer must hold at least 264 + 4 * values bytes, as there is no size to check against.
std::vector<uint32_t> payloadOf(const uint8_t* buffer, size_t values) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < values; ++i) out.push_back(platform::LoadU32(buffer + 264 + 4 * i));
  return out;
}

// The answer is one pair of NameId and profile per table row, then 0xFFFFFFFF: 5 * 2 + 1 = 11
// values, or 44 bytes. The fans are named by NameId (0, 3, 4, 5, 18), not by their row as in the
// source items.
TEST(WispProfile, GetReportsEveryFansProfile) {
  Group04 g(wispVariables({{"8", 0}, {"56", 1}, {"104", 2}, {"152", 3}, {"200", 4}}));
  auto buffer = tokenBuffer(264 + 44);
  const ItemStatus status = g.items.get(kWispProfile, buffer.get(), 264 + 44);
  EXPECT_EQ(status.status, STS_SUCCESS);
  EXPECT_EQ(status.value, 0u);
  EXPECT_EQ(payloadOf(buffer.get(), 11),
            (std::vector<uint32_t>{0, 0, 3, 1, 4, 2, 5, 3, 18, 4, 0xFFFFFFFF}));
}

TEST(WispProfile, GetWritesNothingIntoABufferTooSmallForItsPayload) {
  // The sizes run from one byte short of the 308 needed, over a bare token block and a cut one,
  // down to no buffer at all.
  for (uint32_t size : {264u + 43, 264u + 40, 264u, 263u, 4u, 0u}) {
    Group04 g;
    auto buffer = tokenBuffer(size == 0 ? 1 : size);
    std::vector<uint8_t> before(buffer.get(), buffer.get() + size);
    const ItemStatus status = g.items.get(kWispProfile, size == 0 ? nullptr : buffer.get(), size);
    EXPECT_NE(status.status, STS_SUCCESS) << size;
    // Either error will do, because a short buffer can fail on the token or on the payload. What
    // matters is that nothing was written.
    EXPECT_TRUE(status.status == STS_INVALID_BUFFER || status.status == STS_INVALID_API_TOKEN)
        << size;
    EXPECT_EQ(std::vector<uint8_t>(buffer.get(), buffer.get() + size), before) << size;
  }
}

// The payload is a valid pair that would change profile 2 to 4, so only the token can be what
// stops it. The get then runs on the same buffer and must leave the pair as it is.
TEST(WispProfile, ARejectedTokenTouchesNeitherPayloadNorProfiles) {
  Group04 g(wispVariables({{"8", 2}}));
  auto buffer = tokenBuffer(264 + 44, {0, 4, 0xFFFFFFFF}, "NOT THE TOKEN");
  EXPECT_EQ(g.items.set(kWispProfile, 0, buffer.get(), 264 + 44).status, STS_INVALID_API_TOKEN);
  EXPECT_EQ(g.items.get(kWispProfile, buffer.get(), 264 + 44).status, STS_INVALID_API_TOKEN);
  EXPECT_EQ(payloadOf(buffer.get(), 3), (std::vector<uint32_t>{0, 4, 0xFFFFFFFF}));
  EXPECT_EQ(wisp(g.board)[8], 2);
  EXPECT_TRUE(traced(*g.board, "pStatus->status = STS_INVALID_API_TOKEN."));
}

// A pair needs a NameId from the table and a profile of 0 to 4. Pairs before a wrong one stay
// written: {3, 2, 18, 7} stores 2 at offset 56 and then fails. An odd count is refused before the
// first write, so {3, 2, 18} stores nothing. NameId 18 is row 4, hence offset 4 * 48 + 8 = 200.
TEST(WispProfile, SetWritesEachPairUntilOneIsWrong) {
  struct Case {
    std::vector<uint32_t> payload;
    uint32_t status;
    std::vector<std::pair<size_t, uint8_t>> written;  // offset, profile
  } cases[] = {
      {{18, 3, 0xFFFFFFFF}, STS_SUCCESS, {{200, 3}}},
      {{6, 1, 0xFFFFFFFF}, STS_INVALID_BUFFER, {}},
      {{0, 5, 0xFFFFFFFF}, STS_INVALID_BUFFER, {}},
      {{3, 2, 18, 7, 0xFFFFFFFF}, STS_INVALID_BUFFER, {{56, 2}}},
      {{3, 2, 18, 0xFFFFFFFF}, STS_INVALID_BUFFER, {}},
      {{0, 4, 5, 1, 0xFFFFFFFF}, STS_SUCCESS, {{8, 4}, {152, 1}}},
  };
  for (const Case& c : cases) {
    Group04 g(wispVariables(json::object()));
    const uint32_t size = 264 + 4 * static_cast<uint32_t>(c.payload.size());
    auto buffer = tokenBuffer(size, c.payload);
    EXPECT_EQ(g.items.set(kWispProfile, 0, buffer.get(), size).status, c.status);
    const auto& data = wisp(g.board);
    // The whole variable is compared, so a write to any byte besides the named profiles would fail
    // the test.
    std::vector<uint8_t> expected(240, 0);
    for (auto [offset, profile] : c.written) expected[offset] = profile;
    EXPECT_EQ(data, expected) << c.payload.size();
  }
}

TEST(WispProfile, SetCountsOnlyWhatLiesWithinTheBuffer) {
  Group04 g(wispVariables(json::object()));
  // Two pairs given, but the size ends after the first: the second is never read.
  auto buffer = tokenBuffer(264 + 8, {18, 3});
  // The 8 bytes after the token block hold two values and no 0xFFFFFFFF, so the end of the buffer
  // ends the list just as the terminator does.
  EXPECT_EQ(g.items.set(kWispProfile, 0, buffer.get(), 264 + 8).status, STS_SUCCESS);
  EXPECT_EQ(wisp(g.board)[200], 3);
}

}  // namespace
