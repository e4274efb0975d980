// Group 0x0E over the simulated CPU voltage-regulator controller: the power reading, the
// load-line calibration and the phase-control mode.
#include <gtest/gtest.h>

#include "board/group0e.h"
#include "tests/support/smbus_items.h"

namespace {

using namespace quellan;
using testing_support::Merged;
using testing_support::OcmrVariable;
using testing_support::SmbusDevice;
using testing_support::SmbusItems;

// Checks three regulator items by building a fresh simulated board from JSON, calling get or set
// by item id, and then inspecting the answer and the registers left behind. Register keys such as
// "3:0x21" name a page and an offset, while 0xEF seeds the page the controller starts on. An
// access has to select its own page, put the earlier one back and leave the controller locked, so
// several cases start on an unrelated page. Other cases withhold the global lock or the bus
// semaphore to pin the failure statuses.
constexpr ItemId kPower = 0x0E0B0013;
constexpr ItemId kLoadLine = 0x0E080020;
constexpr ItemId kPhase = 0x0E080026;

// The telemetry holds what the case puts in its registers.
nlohmann::json Controller(const nlohmann::json& registers) {
  return SmbusDevice(1, "vr-controller", {{"registers", registers}, {"telemetry", "registers"}});
}

const nlohmann::json kLockHeld = {{"globalLock", {{"owner", "firmware"}}}};

TEST(CpuPowerItem, MultipliesTheScaledCurrentByTheVidVoltage) {
  struct Case {
    uint8_t current[2];  // 0x21, 0x22
    uint8_t voltage[2];  // 0x24, 0x25
    uint32_t power;
  };
  // Ten-bit readings, low byte first. Row one: 0x140 is 320, 320 x 1023 / 4131 truncates to 79,
  // the voltage is 0x50 x 5 + 245 = 645, and 79 x 645 = 50955. Dividing after the multiplication
  // by the voltage would give other results.
  const Case cases[] = {
      {{0x40, 0x01}, {0x50, 0x00}, 50955},
      {{0x40, 0xFD}, {0x50, 0xFC}, 50955},  // only bits 1-0 of the high bytes count
      {{0x00, 0x00}, {0x50, 0x00}, 0},
      {{0xFF, 0x03}, {0xFF, 0x03}, 253 * (1023 * 5 + 245)},
      {{0x04, 0x00}, {0xBF, 0x00}, 0},  // 4 x 1023 / 4131 truncates to 0 first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.power);
    SmbusItems items(Controller({{"0xEF", "0x07"},
                                 {"3:0x21", c.current[0]},
                                 {"3:0x22", c.current[1]},
                                 {"3:0x24", c.voltage[0]},
                                 {"3:0x25", c.voltage[1]}}),
                     kGroup0ELinks);
    const ItemStatus got = items.get(kPower);
    EXPECT_EQ(got.status, STS_SUCCESS);
    EXPECT_EQ(got.value, c.power);
    // The read needs page 3, so finding 0x07 again proves that the starting page was restored.
    EXPECT_EQ(items.device("vr-controller").page(), 0x07);
    EXPECT_TRUE(items.device("vr-controller").locked());
  }
}

TEST(CpuPowerItem, TracesThePowerAndRefusesASet) {
  // Register 0x25 is left out and counts as zero in the voltage, so the power is again 50955,
  // which the trace prints in hex as C70B.
  SmbusItems items(Controller({{"3:0x21", "0x40"}, {"3:0x22", "0x01"}, {"3:0x24", "0x50"}}),
                   kGroup0ELinks);
  items.get(kPower);
  EXPECT_EQ(items.board().debugLines().back(), "power value=C70B\r\n");
  EXPECT_EQ(items.set(kPower, 1, MODE_APPLY).status, STS_UNSUPPORTED);
}

TEST(RegulatorItems, WithoutTheLockNothingIsTouched) {
  SmbusItems items(kLockHeld, kGroup0ELinks);
  // A power reading without the lock reports STS_NOT_SET, unlike the other two items, which report
  // STS_FAILED.
  EXPECT_EQ(items.get(kPower).status, STS_NOT_SET);
  for (ItemId id : {kLoadLine, kPhase}) {
    // Nothing was read: the first level is no reading.
    EXPECT_EQ(items.get(id).status, STS_FAILED);
    // Nothing was set: not a success.
    EXPECT_EQ(items.set(id, 1, 0).status, STS_FAILED);
  }
  EXPECT_TRUE(items.controller(1).transactions().empty());
}

TEST(RegulatorItems, ASetTheControllerDidNotTakeFails) {
  // Here only the SMBus semaphore is held by the firmware, so the failure comes from the transfers
  // and not from the global lock. A set must pass it on.
  SmbusItems items(
      nlohmann::json{{"smbus", {{"port1", {{"controller", {{"semaphoreOwner", "firmware"}}}}}}}},
      kGroup0ELinks);
  for (ItemId id : {kLoadLine, kPhase}) EXPECT_EQ(items.set(id, 1, 0).status, STS_FAILED) << id;
}

TEST(LoadLineItem, GetLooksTheCodeUp) {
  struct Case {
    const char* code;
    uint32_t value;
  };
  // Codes outside the table, such as 0x55, answer 0 with success, so a 0 does not prove that the
  // register holds 0x0A.
  const Case cases[] = {{"0x0A", 0}, {"0x94", 1}, {"0x8F", 2}, {"0x8A", 3},
                        {"0x82", 4}, {"0x55", 0}, {"0x00", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The second 0x13 entry has no page prefix and is a decoy: a get that used it would answer 4
    // even where page 3 holds 0x0A.
    SmbusItems items(Controller({{"3:0x13", c.code}, {"0x13", "0x82"}}), kGroup0ELinks);
    const ItemStatus got = items.get(kLoadLine);
    EXPECT_EQ(got.status, STS_SUCCESS);
    EXPECT_EQ(got.value, c.value);
  }
}

TEST(LoadLineItem, SetWritesTheCodeOnPage3AndGivesThePageBack) {
  struct Case {
    uint32_t value;
    uint8_t code;
  };
  // Values past the table still succeed but leave the seeded 0x33 in place.
  const Case cases[] = {{0, 0x0A}, {1, 0x94}, {3, 0x8A}, {4, 0x82}, {5, 0x33}, {0xFFFFFFFF, 0x33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SmbusItems items(Controller({{"0xEF", "0x01"}, {"3:0x13", "0x33"}}), kGroup0ELinks);
    EXPECT_EQ(items.set(kLoadLine, c.value, 0).status, STS_SUCCESS);
    auto& vr = items.device("vr-controller");
    EXPECT_EQ(vr.value(3, 0x13), c.code);
    // Page 1 is selected when the set begins, so a write made before switching to page 3 would
    // land here.
    EXPECT_EQ(vr.value(1, 0x13), 0x00);
    EXPECT_EQ(vr.page(), 0x01);
    EXPECT_TRUE(vr.locked());
  }
}

TEST(PhaseControlItem, SetWritesItsTableAndKeepsTheOtherBitsOfTheModeRegister) {
  struct Case {
    uint32_t value;
    uint8_t modeRegister;
    uint32_t readBack;
  };
  // The rows fit a test of the low byte against 1: 0x101 acts as 1, while 7 acts as 0 although its
  // bit 0 is set.
  const Case cases[] = {{1, 0xA5, 1}, {0, 0xA4, 0}, {7, 0xA4, 0}, {0x101, 0xA5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SmbusItems items(Controller({{"0xEF", "0x06"}, {"3:0x12", "0xA4"}, {"2:0x43", "0x01"}}),
                     kGroup0ELinks);
    auto& vr = items.device("vr-controller");
    // Bit 0 starts as the opposite of the expected result, for example 0xA4 where 0xA5 is due, so
    // a set that skips the mode register cannot pass.
    vr.set(3, 0x12, c.modeRegister ^ 0x01);
    EXPECT_EQ(items.set(kPhase, c.value, 0).status, STS_SUCCESS);
    EXPECT_EQ(vr.value(3, 0x12), c.modeRegister);
    // Both modes write the same values to these page 2 registers; only bit 0 of the mode register
    // tells them apart.
    for (uint8_t reg = 0x43; reg <= 0x49; ++reg) {
      EXPECT_EQ(vr.value(2, reg), reg <= 0x44 ? 0x0D : 0x15) << int{reg};
    }
    EXPECT_EQ(vr.page(), 0x06);
    EXPECT_TRUE(vr.locked());
    EXPECT_EQ(items.get(kPhase).value, c.readBack);
  }
}

TEST(PhaseControlItem, GetAnswersExtremeOnlyWhenEveryRegisterMatchesIt) {
  struct Case {
    const char* what;
    nlohmann::json registers;
    uint32_t value;
  };
  const nlohmann::json table = {{"2:0x43", "0x0D"}, {"2:0x44", "0x0D"}, {"2:0x45", "0x15"},
                                {"2:0x46", "0x15"}, {"2:0x47", "0x15"}, {"2:0x48", "0x15"},
                                {"2:0x49", "0x15"}};
  // 0xFE has every bit but bit 0 set and still reads as optimized. In the last row bit 0 is set,
  // but 0x14 in place of 0x15 in a single register is enough to turn the answer to 0.
  const Case cases[] = {
      {"optimized", Merged({table, {{"3:0x12", "0xFE"}}}), 0},
      {"extreme", Merged({table, {{"3:0x12", "0x01"}}}), 1},
      {"extreme but one register off", Merged({table, {{"3:0x12", "0x01"}, {"2:0x45", "0x14"}}}),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmbusItems items(Controller(c.registers), kGroup0ELinks);
    const ItemStatus got = items.get(kPhase);
    EXPECT_EQ(got.status, STS_SUCCESS);
    EXPECT_EQ(got.value, c.value);
  }
}

TEST(PhaseControlItem, StateFourForcesExtremeWithoutTouchingTheController) {
  {
    SCOPED_TRACE("set of 2");
    SmbusItems items(Controller({{"3:0x12", "0x00"}}), kGroup0ELinks);
    // The count is compared with this baseline, so only traffic caused by the set itself would
    // show.
    const size_t before = items.controller(1).transactions().size();
    EXPECT_EQ(items.set(kPhase, 2, 0).status, STS_SUCCESS);
    EXPECT_EQ(items.controller(1).transactions().size(), before);
    // Bit 0 of the mode register is clear, so the 1 can only come from the remembered state. The
    // second get shows that reading does not use it up.
    EXPECT_EQ(items.get(kPhase).value, 1u);
    EXPECT_EQ(items.get(kPhase).value, 1u);
  }
  {
    SCOPED_TRACE("state 4 in the firmware variable");
    SmbusItems items(Merged({Controller({{"3:0x12", "0x00"}}), OcmrVariable({{"912", 4}})}),
                     kGroup0ELinks);
    EXPECT_EQ(items.get(kPhase).value, 1u);
  }
  {
    SCOPED_TRACE("state 2 in the firmware variable");
    // A stored 2 does not force anything, unlike a set with the argument 2: the answer comes from
    // the registers again and is 0.
    SmbusItems items(Merged({Controller({{"3:0x12", "0x00"}}), OcmrVariable({{"912", 2}})}),
                     kGroup0ELinks);
    EXPECT_EQ(items.get(kPhase).value, 0u);
  }
}

}  // namespace
