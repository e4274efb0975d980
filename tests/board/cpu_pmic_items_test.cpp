// The memory PMIC items over simulated PMICs on SMBus port 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/group03_pmic.h"
#include "tests/support/smbus_items.h"

namespace {

using namespace quellan;
using testing_support::kAuxiliaries;
using testing_support::Merged;
using testing_support::SmbusDevice;
using testing_support::SmbusItems;

constexpr ItemId kVldo = 0x030E0010;
constexpr ItemId kVddio = 0x030E0014;
constexpr ItemId kVdd = 0x030E0016;
constexpr ItemId kVddq = 0x030E0017;
constexpr ItemId kVpp = 0x030E0018;
constexpr ItemId kFrequency = 0x030E0020;
constexpr ItemId kFrequencyA = 0x030E0021;
constexpr ItemId kFrequencyB = 0x030E0023;
constexpr ItemId kCurrent = 0x030E0025;
constexpr ItemId kExists = 0x030E0019;
// Decides which PMIC the setting items talk to: 0 is address 0x90, 1 is 0x92 and 3 is 0x96. The
// initial value, 255, leaves the choice to the presence test.
constexpr ItemId kSelect = 0x030E001A;

// PMICs at the given addresses only, each with the registers given; the built-in board's own
// make way.
nlohmann::json Pmics(const std::vector<std::pair<uint8_t, nlohmann::json>>& present) {
  // A null entry takes the named device off the built-in board; left in place, it could answer a
  // presence test the case expects to fail.
  nlohmann::json devices = {{"dimm-a1-pmic", nullptr}, {"dimm-b1-pmic", nullptr}};
  for (const auto& [address, registers] : present) {
    // The name carries the address in decimal, so the PMIC at 0x92 is looked up later as
    // "pmic-146".
    devices["pmic-" + std::to_string(address)] = {{"address", address}, {"registers", registers}};
  }
  return {{"smbus", {{"port0", {{"devices", devices}}}}}};
}

// The PMIC addresses each transaction on port 0 went to, with "w" for writes.
std::vector<std::string> Traffic(SmbusItems& items) {
  std::vector<std::string> out;
  char text[16];
  for (const auto& t : items.controller(0).transactions()) {
    // A read of register 0x29 at address 0x92 becomes "92:29" and a write to 0x21 there "w92:21",
    // so a whole exchange can be compared as a list in bus order.
    std::snprintf(text, sizeof text, "%s%02X:%02X", t.write ? "w" : "", t.address, t.command);
    out.push_back(text);
  }
  return out;
}

// Presence is tested by reading register 0x29 at 0x90, 0x92, 0x94 and 0x96 in turn. A get stops at
// the first PMIC that answers, while a set goes on through all four. The setting sits above bit 0:
// 0x5D >> 1 is 46, and setting 60 writes 60 x 2 plus the kept low bit, 0x79.
TEST(PmicSettingItem, AutomaticChoiceGetsFromTheFirstPresentAndSetsEveryPresentOne) {
  SmbusItems items(Pmics({{0x92, {{"0x29", "0x10"}, {"0x21", "0x5D"}}},
                          {0x96, {{"0x29", "0x20"}, {"0x21", "0x11"}}}}),
                   kGroup03PmicLinks);
  EXPECT_EQ(items.get(kVdd).value, 46u);
  EXPECT_EQ(Traffic(items), (std::vector<std::string>{"90:29", "92:29", "92:21"}));

  // The list also holds the traffic of the get, so the set's own part starts here.
  const size_t before = items.controller(0).transactions().size();
  EXPECT_EQ(items.set(kVdd, 60, 0).status, STS_SUCCESS);
  const std::vector<std::string> all = Traffic(items);
  EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
            (std::vector<std::string>{"90:29", "92:29", "92:21", "w92:21", "94:29", "96:29",
                                      "96:21", "w96:21"}));
  EXPECT_EQ(items.device("pmic-146").value(0, 0x21), 0x79);
  EXPECT_EQ(items.device("pmic-150").value(0, 0x21), 0x79);
}

// With a PMIC selected, register 0x29 is never read: the get is a single read, and the set is a
// read followed by a write, because the bits outside the field have to be kept.
TEST(PmicSettingItem, AFixedChoiceAddressesItsPmicWithoutAPresenceTest) {
  struct Case {
    uint32_t select;
    uint8_t address;
  };
  const Case cases[] = {{0, 0x90}, {1, 0x92}, {3, 0x96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select);
    SmbusItems items(Pmics({{c.address, {{"0x29", "0x00"}, {"0x21", "0x5D"}}}}), kGroup03PmicLinks);
    items.set(kSelect, c.select, 0);
    EXPECT_EQ(items.get(kVdd).value, 46u);
    items.set(kVdd, 60, 0);
    char read[8], written[8];
    std::snprintf(read, sizeof read, "%02X:21", c.address);
    std::snprintf(written, sizeof written, "w%02X:21", c.address);
    EXPECT_EQ(Traffic(items), (std::vector<std::string>{read, read, written}));
  }
}

// The get still tries its register at the last address, 0x96, and reports the failure of that
// read. The set stops after the four presence reads, so no write goes to an address where nothing
// answered.
TEST(PmicSettingItem, WithNoPmicPresentAGetReadsTheLastAddressAndFailsAndASetWritesNothing) {
  SmbusItems items(Pmics({}), kGroup03PmicLinks);
  // No module answered, not even the last address read: 0 is no module's setting.
  EXPECT_EQ(items.get(kCurrent).status, STS_FAILED);
  EXPECT_EQ(Traffic(items).back(), "96:1C");
  const size_t before = Traffic(items).size();
  // No module answered: nothing was set.
  EXPECT_EQ(items.set(kVdd, 3, 0).status, STS_FAILED);
  const std::vector<std::string> all = Traffic(items);
  EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
            (std::vector<std::string>{"90:29", "92:29", "94:29", "96:29"}));
}

// Registers 0x2B and 0x2A each hold two fields: 0x46 has 1 in its top two bits and 3 in bits 1 and
// 2. The current is the register shifted right by two, less one, and never below 0: 0x2C gives 11
// - 1 = 10, while 0x00 and 0x07 both give 0.
TEST(PmicSettingItem, GetsExtractTheirField) {
  struct Case {
    ItemId id;
    const char* reg;
    const char* value;
    uint32_t expected;
  };
  const Case cases[] = {
      {kVldo, "0x2B", "0x46", 1},       {kVddio, "0x2B", "0x46", 3},
      {kVdd, "0x21", "0x5D", 46},       {kVddq, "0x25", "0xFF", 127},
      {kVpp, "0x27", "0x01", 0},        {kFrequency, "0x29", "0x21", 2},
      {kFrequencyA, "0x2A", "0x31", 3}, {kFrequencyB, "0x2A", "0x31", 1},
      {kCurrent, "0x1C", "0x00", 0},    {kCurrent, "0x1C", "0x2C", 10},
      {kCurrent, "0x1C", "0x07", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id << " " << c.reg << "=" << c.value);
    // Register 0x29 is the one the presence test reads, so each PMIC has it. The kFrequency case
    // replaces the value on the next line.
    nlohmann::json registers = {{"0x29", "0x01"}};
    registers[c.reg] = c.value;
    SmbusItems items(Pmics({{0x90, registers}}), kGroup03PmicLinks);
    const ItemStatus got = items.get(c.id);
    EXPECT_EQ(got.status, STS_SUCCESS);
    EXPECT_EQ(got.value, c.expected);
  }
}

// A set changes only its own bits. For 0x85 just seven bits fit, leaving 5, and 5 x 2 plus the old
// low bit is 0x0B. A current of 10 is stored as 11 x 4 plus the old low bits, 0x2F, in 0x1C, 0x1E
// and 0x1F but not in 0x1D. Setting kFrequency also fills both fields of 0x2A, whereas sets of
// kFrequencyA and kFrequencyB leave the registers alone.
TEST(PmicSettingItem, SetsReplaceTheirFieldsInEveryRegisterTheyWrite) {
  struct Case {
    ItemId id;
    uint32_t value;
    std::vector<std::pair<uint8_t, uint8_t>> expected;  // register, value after
  };
  // Before: 0x1C-0x1F = 0x03, 0x21/0x25/0x27 = 0x5D, 0x29 = 0x0D, 0x2A = 0x00, 0x2B = 0x46.
  const Case cases[] = {
      {kVldo, 2, {{0x2B, 0x86}}},
      {kVddio, 0, {{0x2B, 0x40}}},
      {kVdd, 60, {{0x21, 0x79}, {0x25, 0x5D}}},
      {kVddq, 0x85, {{0x25, 0x0B}, {0x21, 0x5D}}},
      {kVpp, 1, {{0x27, 0x03}}},
      {kFrequency, 2, {{0x29, 0x2D}, {0x2A, 0x22}}},
      {kFrequencyA, 3, {{0x2A, 0x00}, {0x29, 0x0D}}},
      {kFrequencyB, 3, {{0x2A, 0x00}}},
      {kCurrent, 10, {{0x1C, 0x2F}, {0x1D, 0x03}, {0x1E, 0x2F}, {0x1F, 0x2F}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id << " set " << c.value);
    SmbusItems items(Pmics({{0x90,
                             {{"0x1C", 3},
                              {"0x1D", 3},
                              {"0x1E", 3},
                              {"0x1F", 3},
                              {"0x21", "0x5D"},
                              {"0x25", "0x5D"},
                              {"0x27", "0x5D"},
                              {"0x29", "0x0D"},
                              {"0x2A", "0x00"},
                              {"0x2B", "0x46"}}}}),
                     kGroup03PmicLinks);
    EXPECT_EQ(items.set(c.id, c.value, MODE_STORE).status, STS_SUCCESS);
    for (const auto& [reg, value] : c.expected) {
      EXPECT_EQ(items.device("pmic-144").value(0, reg), value) << "register " << int{reg};
    }
  }
}

// The range is taken in when the items are built, so each range needs its own set of items. The
// count stays the same while the step of VDD and VDDQ goes from 5 to 10, so the same index stands
// for a different voltage in the high range.
TEST(PmicSettingItem, HighVoltageRangeAtConstructionDoublesTheStepOfVddAndVddq) {
  struct Case {
    ItemId id;
    uint32_t lowStep, highStep;
  };
  const Case cases[] = {{kVdd, 5, 10}, {kVddq, 5, 10}, {kVpp, 5, 5}, {kVldo, 100, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id);
    SmbusItems low(Pmics({}), kGroup03PmicLinks, kAuxiliaries<0, 1>);
    SmbusItems high(Pmics({}), kGroup03PmicLinks, kAuxiliaries<0, 2>);
    EXPECT_EQ(low.describe(c.id).step, c.lowStep);
    EXPECT_EQ(high.describe(c.id).step, c.highStep);
    EXPECT_EQ(high.describe(c.id).count, low.describe(c.id).count);
  }
}

// Each flag starts at 255 and keeps only the low byte of what is set, so 0x103 reads back as 3.
// Setting one flag leaves the other alone.
TEST(PmicFlagItem, HoldsItsByteAndTouchesNoHardware) {
  SmbusItems items(Pmics({}), kGroup03PmicLinks);
  EXPECT_EQ(items.get(kExists).value, 255u);
  EXPECT_EQ(items.get(kSelect).value, 255u);
  EXPECT_EQ(items.set(kSelect, 0x103, 0).status, STS_SUCCESS);
  EXPECT_EQ(items.get(kSelect).value, 3u);
  EXPECT_EQ(items.get(kExists).value, 255u);
  EXPECT_TRUE(items.controller(0).transactions().empty());
}

// Exactly four bytes are cleared, and only for kExists with a buffer that is not null and a stated
// size of at least 4. Otherwise the buffer is left alone, yet the get still succeeds and returns
// the flag.
TEST(PmicFlagItem, DoesPmicExistClearsTheCallersBufferOnlyWhenThereIsRoom) {
  struct Case {
    ItemId id;
    bool buffer;
    uint32_t size;
    size_t cleared;
  };
  const Case cases[] = {{kExists, true, 8, 4},
                        {kExists, true, 4, 4},
                        {kExists, true, 3, 0},
                        {kExists, false, 8, 0},
                        {kSelect, true, 8, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id << " size " << c.size);
    SmbusItems items(Pmics({}), kGroup03PmicLinks);
    // The real buffer has eight bytes whatever size is stated, so a write past the four expected
    // bytes, or one made despite a size of 3, shows up as a lost 0xAA.
    std::vector<uint8_t> bytes(8, 0xAA);
    ItemStatus record{};
    record.bufferSize = c.size;
    record.buffer = c.buffer ? bytes.data() : nullptr;
    DispatchGet(&items.item(c.id), &record);
    EXPECT_EQ(record.status, STS_SUCCESS);
    EXPECT_EQ(record.value, 255u);
    for (size_t i = 0; i < bytes.size(); ++i) {
      EXPECT_EQ(bytes[i], i < c.cleared ? 0x00 : 0xAA) << "byte " << i;
    }
  }
}

}  // namespace
