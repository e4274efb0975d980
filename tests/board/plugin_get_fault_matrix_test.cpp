// Every item's get under one board fault at a time. A get whose device did not answer must say
// so: when it answers success, its value is the one the healthy board gives, since a host shows
// it as a reading and "System Performance" saves and re-applies what it reads.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "item/item.h"
#include "sim/core/plant.h"
#include "tests/support/board_faults.h"
#include "tests/support/plugin_items.h"

namespace {

using namespace quellan;
using nlohmann::json;
using testing_support::ItemHex;
using testing_support::PluginItems;

// As a host's first poll a while after the load, and past the lock's giving up.
constexpr uint32_t kPauseMs = 11000;

struct GetFault {
  std::string name;
  json board;
};

json Device(const char* port, const char* device, const json& keys) {
  return {{"smbus", {{port, {{"devices", {{device, keys}}}}}}}};
}

// The board's own faults, and the devices of the SMBus one by one.
const std::vector<GetFault>& Faults() {
  static const std::vector<GetFault> faults = [] {
    std::vector<GetFault> out;
    for (const auto& fault : testing_support::BoardFaults())
      out.push_back({fault.name, fault.board});
    const json silent{{"answers", false}};
    out.push_back({"port 1 semaphore held",
                   {{"smbus", {{"port1", {{"controller", {{"semaphoreOwner", "firmware"}}}}}}}}});
    out.push_back({"vr-controller silent", Device("port1", "vr-controller", silent)});
    out.push_back(
        {"vr-controller NACKs every 5th", Device("port1", "vr-controller", {{"nackEvery", 5}})});
    out.push_back({"board-regulator-a silent", Device("port1", "board-regulator-a", silent)});
    out.push_back({"board-regulator-b silent", Device("port1", "board-regulator-b", silent)});
    out.push_back({"dimm-a1-pmic silent", Device("port0", "dimm-a1-pmic", silent)});
    out.push_back({"dimm-b1-pmic silent", Device("port0", "dimm-b1-pmic", silent)});
    out.push_back(
        {"both PMICs silent",
         {{"smbus",
           {{"port0", {{"devices", {{"dimm-a1-pmic", silent}, {"dimm-b1-pmic", silent}}}}}}}}});
    return out;
  }();
  return faults;
}

struct Reading {
  uint32_t status = STS_NOT_SET;
  uint32_t value = 0;
};

// Every registered item's get, in registration order, with a token where the item takes one.
std::map<ItemId, Reading> GetEvery(PluginItems& plugin) {
  std::map<ItemId, Reading> readings;
  for (ItemId id : plugin.registered()) {
    const ItemDescriptor d = plugin.describe(id);
    ItemStatus record{};
    if ((d.flags & ITEM_FLAG_TOKEN_BUFFER) != 0) {
      auto buffer = testing_support::TokenBuffer(264 + 64, {0}, testing_support::kBoardToken);
      record = plugin.get(id, buffer.get(), 264 + 64);
    } else {
      record = plugin.get(id);
    }
    readings[id] = {record.status, record.value};
  }
  return readings;
}

const std::map<ItemId, Reading>& Healthy() {
  static const std::map<ItemId, Reading> readings = [] {
    PluginItems plugin;
    plugin.board().sleep(kPauseMs);
    return GetEvery(plugin);
  }();
  return readings;
}

// Readings a fault legitimately changes: a success there is the figure as the board now has
// it. (fault, item, why)
struct Changed {
  const char* fault;
  ItemId item;
  const char* reason;
};

// The fault is the core rail at 745 mV: what reads the rail reads that.
constexpr const char* kCoreRailLow = "the core rail is at 745 mV, as the fault sets it";

const Changed kChanged[] = {
    {"core rail below its range", 0x03020012, kCoreRailLow},  // "CPU Core Voltage"
    {"core rail below its range", 0x06020011, kCoreRailLow},  // its sensor
    {"core rail below its range", 0x0E0B0013, kCoreRailLow},  // the power, current x voltage
};

bool Listed(const Changed* begin, const Changed* end, const std::string& fault, ItemId id) {
  for (const Changed* c = begin; c != end; ++c) {
    if (fault == c->fault && id == c->item) return true;
  }
  return false;
}

bool Excused(const std::string& fault, ItemId id) {
  return Listed(std::begin(kChanged), std::end(kChanged), fault, id);
}

// A made-up figure can equal the healthy one (load line 0, a rail at its default): the items
// that only this device answers for must not answer success at all while it is silent.
struct Unanswered {
  const char* fault;
  std::vector<ItemId> items;
};

const std::vector<ItemId> kRegulatorItems = {
    0x03020012, 0x03020015,  // "CPU Core Voltage", "CPU SOC Voltage"
    0x0E0B0013, 0x0E080020,  // "PCPU Value", "CPU Load-line Calibration"
    0x0E080026,              // "CPU Power Phase Control"
};

std::vector<ItemId> WithBoardRails(std::vector<ItemId> items) {
  for (ItemId id : {0x03020032u, 0x0302004Fu, 0x03020047u, 0x03020046u, 0x03020037u}) {
    items.push_back(id);
  }
  return items;
}

const std::vector<ItemId> kPmicItems = {0x030E0010, 0x030E0014, 0x030E0016, 0x030E0017, 0x030E0018,
                                        0x030E0020, 0x030E0021, 0x030E0023, 0x030E0025};
// "PPT Limit[W]", "PPT Value", "PPT PS Flag": the SMU's table, refreshed on request.
const std::vector<ItemId> kSmuTableItems = {0x0B060061, 0x0B060062, 0x0B060063};

const std::vector<Unanswered>& UnansweredItems() {
  static const std::vector<Unanswered> table = {
      {"vr-controller silent", kRegulatorItems},
      {"port 1 semaphore held", WithBoardRails(kRegulatorItems)},
      {"SMBus semaphores held for good", WithBoardRails(kRegulatorItems)},
      {"SMBus controllers stuck busy", WithBoardRails(kRegulatorItems)},
      {"board-regulator-a silent", {0x03020032, 0x0302004F}},
      {"board-regulator-b silent", {0x03020047, 0x03020046, 0x03020037}},
      {"both PMICs silent", kPmicItems},
      // Every regulator sequence and SMU request is made under the global lock.
      {"lock held for good", WithBoardRails(kRegulatorItems)},
      {"lock held for good", kSmuTableItems},
      {"GBL_EN never set", WithBoardRails(kRegulatorItems)},
      {"GBL_EN never set", kSmuTableItems},
      {"SMU silent", kSmuTableItems},
      {"SMU busy for every request", kSmuTableItems},
      // The PWM-DC items combine two variable bytes: 0 and 0 is a mailbox that left its
      // request as sent unless the firmware says otherwise.
      {"both mailboxes silent", {0x04060018, 0x04070078, 0x04070068, 0x04070058, 0x04070048}},
      // The hardware monitor's window: every sensor the chip measures.
      {"Super I/O absent",
       {0x06020011, 0x06020019, 0x06020080, 0x06020081, 0x06020082, 0x06020083, 0x06030012,
        0x06030015, 0x06030020, 0x06040013, 0x06040050, 0x06040051, 0x06040055, 0x06040059,
        0x0604005F}},
  };
  return table;
}

class GetFaultMatrix : public testing::TestWithParam<size_t> {};

TEST_P(GetFaultMatrix, ASuccessfulGetReadsWhatTheHealthyBoardReads) {
  const GetFault& fault = Faults()[GetParam()];
  const auto& healthy = Healthy();  // before the load: its own load replaces the active one
  PluginItems plugin(fault.board);
  plugin.board().sleep(kPauseMs);
  for (const auto& [id, reading] : GetEvery(plugin)) {
    const auto expected = healthy.find(id);
    ASSERT_NE(expected, healthy.end())
        << fault.name << ": " << ItemHex(id) << " only under the fault";
    for (const Unanswered& u : UnansweredItems()) {
      if (fault.name != u.fault) continue;
      for (ItemId silent : u.items) {
        if (silent == id) {
          EXPECT_NE(reading.status, STS_SUCCESS) << fault.name << ": " << ItemHex(id);
        }
      }
    }
    if (reading.status != STS_SUCCESS || Excused(fault.name, id)) continue;
    EXPECT_EQ(reading.value, expected->second.value)
        << fault.name << ": get " << ItemHex(id) << " answers success with " << reading.value
        << ", the healthy board " << expected->second.value;
  }
}

// A fault that ends leaves nothing behind: a get that failed under it cached no made-up value,
// and every get then reads what the healthy board reads.
TEST(GetsAfterAFault, ReadAsTheHealthyBoardOnceTheDevicesAnswerAgain) {
  const auto& healthy = Healthy();
  json board{
      {"smbus",
       {{"port0", {{"controller", {{"semaphoreOwner", "firmware"}, {"ownerHoldsMs", 3000}}}}},
        {"port1", {{"controller", {{"semaphoreOwner", "firmware"}, {"ownerHoldsMs", 3000}}}}}}}};
  PluginItems plugin(board);
  size_t failed = 0;
  for (const auto& [id, reading] : GetEvery(plugin)) {
    if (reading.status != STS_SUCCESS) ++failed;
  }
  EXPECT_GT(failed, 0u) << "the semaphores held no get back";
  plugin.board().sleep(kPauseMs);
  for (const auto& [id, reading] : GetEvery(plugin)) {
    const Reading& expected = healthy.at(id);
    EXPECT_EQ(reading.status, expected.status) << ItemHex(id);
    if (expected.status == STS_SUCCESS) {
      EXPECT_EQ(reading.value, expected.value) << ItemHex(id);
    }
  }
}

double Figure(PluginItems& plugin, const char* name) {
  return plugin.board().get<sim::Plant>().figures().at(name);
}

// The core rail's controller is shared with the firmware. A transaction it does not acknowledge,
// anywhere in the plug-in's frames (at the load too), is tried once more: with no two NACKs in a
// row, the set moves the rail and the get reads it, and every frame still closes on the page it
// opened on with the protection closed (the board reports a violation otherwise).
TEST(CoreRailUnderNacks, ASingleNackIsTriedAgainAndTheFrameClosesAsItOpened) {
  constexpr uint32_t kIndex = 90;  // 800 mV + 90 x 5 mV
  constexpr double kMillivolts = 1250;
  for (uint32_t every = 2; every <= 12; ++every) {
    SCOPED_TRACE(::testing::Message() << "NACK every " << every);
    PluginItems plugin(Device("port1", "vr-controller", {{"nackEvery", every}}));
    EXPECT_EQ(plugin.set(0x03020012, kIndex, MODE_APPLY).status, STS_SUCCESS);
    EXPECT_DOUBLE_EQ(Figure(plugin, "rail.vcore"), kMillivolts);
    const ItemStatus got = plugin.get(0x03020012);
    EXPECT_EQ(got.status, STS_SUCCESS);
    EXPECT_EQ(got.value, kIndex);
  }
}

// Two failures in a row, wherever they fall in a frame (every other transaction not
// acknowledged, and the k-th one failed by the controller): a frame that could not read the
// page leaves it as it found it (the firmware left page 4 here), a set that answers success
// moved the rail and a get that answers success reads it.
TEST(CoreRailUnderNacks, TwoFailuresInARowAnywhereLeaveTheFrameAsFound) {
  constexpr uint32_t kIndex = 90;
  size_t failedGets = 0;
  for (uint32_t k = 1; k <= 90; ++k) {
    SCOPED_TRACE(::testing::Message() << "transaction " << k << " failed");
    json board =
        Device("port1", "vr-controller", {{"nackEvery", 2}, {"registers", {{"0xEF", "0x04"}}}});
    board["smbus"]["port1"]["controller"] = {{"failTransactionAt", k}};
    PluginItems plugin(board);
    const double before = Figure(plugin, "rail.vcore");
    const ItemStatus set = plugin.set(0x03020012, kIndex, MODE_APPLY);
    const double after = Figure(plugin, "rail.vcore");
    if (set.status == STS_SUCCESS) {
      EXPECT_DOUBLE_EQ(after, 1250);
    } else {
      EXPECT_EQ(set.status, STS_FAILED);
    }
    const ItemStatus got = plugin.get(0x03020012);
    if (got.status == STS_SUCCESS) {
      EXPECT_EQ(got.value, static_cast<uint32_t>((after - 800) / 5)) << before;
    } else {
      ++failedGets;
    }
  }
  // Some of them fell on the get's own frame.
  EXPECT_GT(failedGets, 0u);
}

// Every transaction refused: nothing is read, nothing is set, and nothing answers success.
TEST(CoreRailUnderNacks, AControllerThatAcknowledgesNothingFailsTheGetAndTheSet) {
  PluginItems plugin(Device("port1", "vr-controller", {{"nackEvery", 1}}));
  const double before = Figure(plugin, "rail.vcore");
  EXPECT_EQ(plugin.set(0x03020012, 90, MODE_APPLY).status, STS_FAILED);
  EXPECT_EQ(plugin.get(0x03020012).status, STS_FAILED);
  EXPECT_DOUBLE_EQ(Figure(plugin, "rail.vcore"), before);
}

std::string FaultName(const testing::TestParamInfo<size_t>& param) {
  return testing_support::FaultTestName(Faults()[param.param].name);
}

INSTANTIATE_TEST_SUITE_P(EachFault, GetFaultMatrix, testing::Range<size_t>(0, Faults().size()),
                         FaultName);

}  // namespace
