// The simulated regulator controller, board regulators and PMICs keep their rails in the plant,
// as the items drive them.
#include <gtest/gtest.h>

#include "board/group0e.h"
#include "cpu/group03_pmic.h"
#include "cpu/group03_voltage.h"
#include "item/chain.h"
#include "sim/core/plant.h"
#include "tests/support/smbus_items.h"

namespace {

using namespace quellan;
using testing_support::SmbusDevice;
using testing_support::SmbusItems;

// The three tables are joined so that one board can resolve the core, SoC and auxiliary rail
// items, the DIMM items and the power reading used in the tests below.
constexpr auto kLinks = JoinLinks(kGroup03VoltageLinks, kGroup03PmicLinks, kGroup0ELinks);

// Reads the plant directly in millivolts, not through an item's get, so a test sees what the
// device did. The -1 is a value none of the expectations use.
double Rail(SmbusItems& items, const std::string& name) {
  return sim::PlantOf(items.board()).get("rail." + name, -1);
}

TEST(SimulatedRails, TheBuiltInBoardStartsAtItsRegistersOutputs) {
  SmbusItems items(nlohmann::json::object(), kLinks);
  EXPECT_DOUBLE_EQ(Rail(items, "vcore"), 1200);
  EXPECT_DOUBLE_EQ(Rail(items, "vsoc"), 1050);
  EXPECT_DOUBLE_EQ(Rail(items, "vddio_mc"), 1100);
  EXPECT_DOUBLE_EQ(Rail(items, "misc_alw"), 750);
  EXPECT_DOUBLE_EQ(Rail(items, "pll_1v8"), 1800);
  EXPECT_DOUBLE_EQ(Rail(items, "standby_1v8"), 1800);
  EXPECT_DOUBLE_EQ(Rail(items, "chipset_1v05"), 1050);
  EXPECT_DOUBLE_EQ(Rail(items, "dimm-a1.vdd"), 1100);
  EXPECT_DOUBLE_EQ(Rail(items, "dimm-b1.vddq"), 1100);
  EXPECT_DOUBLE_EQ(Rail(items, "dimm-a1.vpp"), 1800);
}

TEST(SimulatedRails, EachItemSetMovesTheRailItsDeviceDrives) {
  struct Case {
    ItemId id;
    uint32_t value;
    const char* rail;
    double millivolts;
  };
  // The two vcore rows fix the scale: 150 steps span 800 to 1550 mV, so one step is 5 mV. Item
  // 0x030E0016 appears twice because one set has to move the VDD rail of both DIMMs.
  const Case cases[] = {
      {0x03020012, 150, "vcore", 1550},       {0x03020012, 0, "vcore", 800},
      {0x03020015, 40, "vsoc", 1000},         {0x03020032, 10, "vddio_mc", 1200},
      {0x0302004F, 4, "misc_alw", 770},       {0x03020047, 6, "pll_1v8", 1830},
      {0x03020046, 2, "standby_1v8", 1810},   {0x03020037, 3, "chipset_1v05", 1065},
      {0x030E0016, 46, "dimm-a1.vdd", 1030},  {0x030E0016, 46, "dimm-b1.vdd", 1030},
      {0x030E0017, 40, "dimm-b1.vddq", 1000}, {0x030E0018, 10, "dimm-a1.vpp", 1550},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id << std::dec << " = " << c.value);
    // A fresh board for each row, so a rail moved by an earlier row cannot satisfy a later one.
    SmbusItems items(nlohmann::json::object(), kLinks);
    EXPECT_EQ(items.set(c.id, c.value, MODE_APPLY).status, STS_SUCCESS);
    EXPECT_DOUBLE_EQ(Rail(items, c.rail), c.millivolts);
  }
}

TEST(SimulatedRails, OffsetModeMovesTheCoreRailFromItsVid) {
  // Overriding register 0x0B of page 3 selects the offset path. On the absolute scale 80 would
  // mean 800 + 80 x 5 = 1200 mV, the starting value, so only an offset gives 1100.
  SmbusItems items(SmbusDevice(1, "vr-controller", {{"registers", {{"3:0x0B", "0x00"}}}}), kLinks);
  items.set(0x03020012, 80, MODE_APPLY);  // -100 mV
  EXPECT_DOUBLE_EQ(Rail(items, "vcore"), 1100);
}

TEST(SimulatedRails, ThePowerReadingFollowsTheCoreRailAndTheLoad) {
  SmbusItems items({{"plant", {{"load.vcore", 0.5}}}}, kLinks);
  // 512 x 1023 / 4131 = 126, x 1200 mV.
  EXPECT_EQ(items.get(0x0E0B0013).value, 126u * 1200);
  // The load stays at 0.5, so the factor 126 must stay and only the voltage changes: 126 x 1550 =
  // 195300.
  items.set(0x03020012, 150, MODE_APPLY);
  EXPECT_EQ(items.get(0x0E0B0013).value, 126u * 1550);
  sim::PlantOf(items.board()).set("load.vcore", 0);
  EXPECT_EQ(items.get(0x0E0B0013).value, 0u);
}

TEST(SimulatedRails, ALockedControllerRefusesRailWrites) {
  SmbusItems items(nlohmann::json::object(), kLinks);
  auto& vr = items.device("vr-controller");
  // The refusals below mean something only on a locked controller, so the test stops here
  // otherwise.
  ASSERT_TRUE(vr.locked());
  EXPECT_TRUE(vr.writeByteData(0xEF, 3));  // the page register is never guarded
  EXPECT_FALSE(vr.writeByteData(0x0C, 0x05));
  // Checks the register itself on page 3 as well as the rail, so a write that returns false but
  // still lands would fail.
  EXPECT_EQ(vr.value(3, 0x0C), 0xBF);
  EXPECT_DOUBLE_EQ(Rail(items, "vcore"), 1200);
}

}  // namespace
