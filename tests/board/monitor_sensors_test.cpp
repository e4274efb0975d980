// The group 0x06 readings over the simulated board: their conversions of the monitor window,
// the descriptors their constructors adjust from firmware variables, and the global lock.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "monitor/group06.h"
#include "sim/core/plant.h"
#include "sim/devices/super_io.h"
#include "sim/firmware/variable_store.h"
#include "tests/support/chain_items.h"
#include "tests/support/platform_fixture.h"

namespace {

using namespace quellan;
using nlohmann::json;
using testing_support::ChainItems;
using testing_support::PlatformBoard;

// Two digits are printed for a register below 0x100, giving keys such as "0x0A"; snprintf keeps
// the text within the eight bytes.
std::string hexByte(unsigned v) {
  char t[8];
  std::snprintf(t, sizeof t, "0x%02X", v);
  return t;
}

json window(std::initializer_list<std::pair<unsigned, unsigned>> bytes) {
  json w = json::object();
  for (auto [reg, raw] : bytes) w[hexByte(reg)] = raw;
  return json{{"superIo", {{"window", w}}}};
}

TEST(SensorSourceTable, KeepsItsShape) {
  // 35 rows less the 16 unused ones leave 19 that belong to an item. A row added to or removed
  // from the table needs these counts changed with it.
  EXPECT_EQ(std::size(kSensorSourceTable), 35u);
  size_t unused = 0;
  for (const SensorSource& row : kSensorSourceTable) {
    if (row.item == kNoSensorItem) {
      ++unused;
      EXPECT_TRUE(row.kind == 4 || row.kind == 5);
    }
  }
  EXPECT_EQ(unused, 16u);
  EXPECT_EQ(FindSensorSource(0x06040050)->aux, 0x80);
  EXPECT_EQ(FindSensorSource(0x06020090)->r2, 4700u);
  // An item without a row gives null, so callers have to check before they use the result.
  EXPECT_EQ(FindSensorSource(0x12345678), nullptr);
}

TEST(SensorReadings, ConvertTheMonitorWindowAsTheBoardShowsIt) {
  struct Case {
    ItemId item;
    std::initializer_list<std::pair<unsigned, unsigned>> raw;
    int32_t expected;
  } cases[] = {
      {0x06030012, {{0x71, 0x2D}}, 450},
      {0x06030012, {{0x71, 0xF6}}, -100},
      {0x06030012, {{0x71, 0xC4}}, -3000},
      {0x06030012, {{0x71, 0xC1}}, -3000},
      {0x06030012, {{0x71, 0xC7}}, -3000},
      {0x06030012, {{0x71, 0xC0}}, -640},
      {0x06030012, {{0x71, 0xC8}}, -560},
      {0x06030015, {{0x52, 0x7F}}, 1270},
      {0x06030020, {{0x10, 0x20}}, 320},
      {0x06040013, {{0x3C, 0x00}, {0x3D, 0xA4}}, 0},
      {0x06040013, {{0x3C, 0x00}, {0x3D, 0xA5}}, 165},
      {0x06040013, {{0x3C, 0x1F}, {0x3D, 0x40}}, 8000},
      {0x0604005F, {{0x46, 0x0B}, {0x47, 0xB8}}, 3000},
      {0x06040050, {{0x42, 0x03}, {0x43, 0xE8}}, 1000},
      {0x06020081, {{0x01, 124}}, 4980},
      {0x06020082, {{0x03, 206}}, 3296},
      {0x06020011, {{0x00, 150}}, 1200},
      {0x06020080, {{0x04, 0}}, 0},
      {0x06020080, {{0x04, 125}}, 11980},
      {0x06020083, {{0x0A, 75}}, 1200},
      {0x06020019, {{0x67, 131}}, 1048},
  };
  // Temperatures are a signed byte times ten: 0x2D = 45 gives 450, 0xF6 = -10 gives -100. The
  // tested bytes 0xC1, 0xC4 and 0xC7 give -3000 instead, while their neighbours 0xC0 (-64) and
  // 0xC8 (-56) convert normally. Fans join two bytes, 0x1F40 = 8000, and 164 reads as 0 where 165
  // is kept. Voltages count 8 mV steps, 150 x 8 = 1200, with a factor for divided inputs: 206 x 8
  // x 2 = 3296.
  for (const Case& c : cases) {
    PlatformBoard board(window(c.raw));
    ChainItems items(board.services, kGroup06Links);
    const ItemStatus status = items.get(c.item);
    EXPECT_EQ(status.status, STS_SUCCESS) << std::hex << c.item;
    // The cast brings back the sign of readings below zero.
    EXPECT_EQ(static_cast<int32_t>(status.value), c.expected) << std::hex << c.item;
  }
}

TEST(SensorReadings, FanBytesAreReadHighFirst) {
  PlatformBoard board(window({{0x3C, 0x05}, {0x3D, 0xDC}}));
  ChainItems items(board.services, kGroup06Links);
  // Cleared after the items are built, so that only the accesses of the one reading below are
  // examined.
  board->log().clear();
  EXPECT_EQ(items.get(0x06040013).value, 1500u);
  std::vector<uint64_t> ports;
  for (const sim::DriverCall& e : board->log().entries()) {
    // Window register 0x3C shows up as port 0xA3C; the limit of 0xA00 leaves out port reads made
    // for other purposes. Comparing the whole list checks the order and also that each byte is
    // read once: 0x05DC = 1500.
    if (std::string(e.op()) == "GetPortVal" && e.arg(0) >= 0xA00) ports.push_back(e.arg(0));
  }
  EXPECT_EQ(ports, (std::vector<uint64_t>{0xA3C, 0xA3D}));
}

TEST(SensorReadings, FollowTheBoardsFigures) {
  PlatformBoard board(json{{"plant", {{"rail.12v", 12000}, {"rail.3v3", 3300}}}});
  ChainItems items(board.services, kGroup06Links);
  sim::Plant& plant = sim::PlantOf(*board);
  const double cpu = plant.get("temperature.cpu", 0);
  // The sensor reports whole degrees, so the figure is rounded before it is multiplied by ten.
  EXPECT_EQ(static_cast<int32_t>(items.get(0x06030012).value), 10 * std::lround(cpu));
  EXPECT_NEAR(items.get(0x06020080).value, 12000, 50);  // 8 mV steps behind an 11.98:1 divider
  // The 3.3 V input is halved, so a step is 16 mV and half a step is 8. For the 12 V rail a step
  // is about 96 mV, hence the tolerance of 50.
  EXPECT_NEAR(items.get(0x06020082).value, 3300, 8);
  EXPECT_NEAR(items.get(0x06040013).value, plant.get("fan.cpu", 0), 1);
  // 1352 = 169 x 8 falls exactly on a step, so equality can be asked for. The change is made after
  // the items were built: readings are taken anew and not kept.
  plant.set("rail.vcore", 1352);
  EXPECT_EQ(items.get(0x06020011).value, 1352u);
}

TEST(SensorReadings, WithoutTheGlobalLockNothingIsRead) {
  PlatformBoard board(json{{"globalLock", {{"owner", "firmware"}}}});
  ChainItems items(board.services, kGroup06Links);
  // One temperature, one fan and one voltage: all three must respect the lock.
  for (ItemId id : {0x06030012u, 0x06040013u, 0x06020081u}) {
    const ItemStatus status = items.get(id);
    // A refused reading is told apart by its status, and its value is 0xC0FFEE, not a 0 that could
    // pass for a real measurement.
    EXPECT_EQ(status.status, STS_NOT_SET) << std::hex << id;
    EXPECT_EQ(status.value, 0xC0FFEEu) << std::hex << id;
  }
}

TEST(SensorReadings, HaveNoSet) {
  PlatformBoard board;
  ChainItems items(board.services, kGroup06Links);
  EXPECT_EQ(items.set(0x06030012, 5).status, STS_UNSUPPORTED);
  EXPECT_EQ(items.get(0x060600A0).value, 3u);
}

json variables(json entries) {
  return json{{"variables", entries}};
}

TEST(SensorDescriptors, CpuTakesItsLimitsFromTheFirmware) {
  struct Case {
    json vars;
    uint32_t defaultValue, upper, count;
  } cases[] = {
      {json{{"CpuTempMaxLimit", {{"guid", sim::kCpuTempGuid}, {"hex", "5F"}}}}, 950, 1250, 901},
      {json{{"CpuTempMaxLimit", {{"guid", sim::kCpuTempGuid}, {"hex", "55"}}}}, 850, 1150, 801},
      {json{{"CpuTempMaxLimit", nullptr}}, 0, 300, 0},  // unreadable: reads as 0, no steps
  };
  // The variable's byte is in degrees and the descriptor in tenths: 0x5F = 95 gives a default of
  // 950, an upper limit 300 higher at 1250, and 1250 - 350 + 1 = 901 steps. With 0 the upper limit
  // of 300 lies below the minimum of 350; the count must then be 0, since the unsigned subtraction
  // would wrap.
  for (const Case& c : cases) {
    PlatformBoard board(variables(c.vars));
    // The variables must be in the board before this line, because the descriptors are adjusted
    // while the items are constructed.
    ChainItems items(board.services, kGroup06Links);
    const ItemDescriptor d = items.describe(0x06030012);
    EXPECT_EQ(d.defaultValue, c.defaultValue);
    EXPECT_EQ(d.upperLimit, c.upper);
    EXPECT_EQ(d.count, c.count);
    EXPECT_EQ(d.minimum, 350u);
    EXPECT_EQ(d.lowerLimit, 350u);
  }
}

TEST(SensorDescriptors, FansTakeTheirMinimumAndVisibilityFromTheFirmware) {
  // Each byte n above zero stands for a minimum of (n + 1) x 100: 4 gives 500, 2 gives 300, 9
  // gives 1000 and 1 gives 200. A zero byte gives 0, not 100.
  json wisp{{"guid", sim::kSetupGuid},
            {"size", 240},
            {"set", {{"7", 4}, {"55", 2}, {"103", 0}, {"151", 9}, {"199", 1}}}};
  json status{{"guid", sim::kSetupGuid}, {"size", 32}, {"set", {{"16", 2}, {"20", 1}}}};
  PlatformBoard board(variables({{"ZorvWispSetupData", wisp}, {"ZorvHwmDeviceStatus", status}}));
  ChainItems items(board.services, kGroup06Links);
  struct Case {
    ItemId item;
    uint32_t minimum, flags;
  } cases[] = {
      {0x06040013, 500, ITEM_FLAG_SENSOR},
      {0x06040050, 500, ITEM_FLAG_SENSOR},  // the CPU fan's byte as well
      {0x06040051, 300, ITEM_FLAG_SENSOR | ITEM_FLAG_HIDDEN},
      {0x06040055, 0, ITEM_FLAG_SENSOR},
      {0x06040059, 1000, ITEM_FLAG_SENSOR},
      {0x0604005F, 200, ITEM_FLAG_SENSOR},
  };
  for (const Case& c : cases) {
    const ItemDescriptor d = items.describe(c.item);
    EXPECT_EQ(d.minimum, c.minimum) << std::hex << c.item;
    EXPECT_EQ(d.flags, c.flags) << std::hex << c.item;
    // The firmware's byte moves only the minimum. 0x06040055 keeps its lower limit of 200 although
    // its minimum is 0.
    EXPECT_EQ(d.lowerLimit, c.item == 0x0604005F ? 0u : 200u) << std::hex << c.item;
  }
}

}  // namespace
