// Group 0x0B over the simulated board, through the entry points the whole plug-in registers:
// the voltage downgrade lookup, the power-saving items driving the CPU core rail, and the
// package-power items with the SMU and the OCMR fields behind them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "sim/core/access_log.h"
#include "sim/devices/smu.h"
#include "tests/support/plugin_items.h"
#include "tests/support/smbus_items.h"
#include "tuning/power_items.h"

namespace {

using namespace quellan;
using nlohmann::json;
using testing_support::Merged;
using testing_support::PluginItems;

constexpr ItemId kDowngrade = 0x0B060025;
constexpr ItemId kLevelSwitch = 0x0B060010;
constexpr ItemId kPacerVoltage = 0x0B060023;
constexpr ItemId kSystemPerformance = 0x0B060001;
constexpr ItemId kPbo = 0x0B060050;
constexpr ItemId kPptCtrl = 0x0B060060;
constexpr ItemId kPptLimit = 0x0B060061;
constexpr ItemId kPptValue = 0x0B060062;
constexpr ItemId kPptPsFlag = 0x0B060063;

constexpr uint32_t kPptMessage = 0x15;  // of the 19h-74h processor the built-in board carries

const char* const kModels[] = {"19h-44h", "19h-61h", "19h-74h", "19h-78h", "1Ah-44h", "17h-71h"};

json Model(const char* model) {
  return {{"cpus", {{"model", model}}}};
}

// ---- CPU Voltage Downgrade ----

TEST(VcoreDowngrade, AnswersTwentyBytesOfZerosAndTheTerminatorOnEveryProcessor) {
  for (const char* model : kModels) {
    SCOPED_TRACE(model);
    PluginItems plugin(Model(model));
    // Exactly 20 bytes: the sanitizer sees any write past them.
    auto buffer = std::make_unique<uint8_t[]>(20);
    std::memset(buffer.get(), 0xA5, 20);
    const ItemStatus got = plugin.get(kDowngrade, buffer.get(), 20);
    EXPECT_EQ(got.status, STS_SUCCESS);
    EXPECT_EQ(got.bufferSize, 20u);
    const uint32_t expected[] = {0, 0, 0, 0, 0xFFFFFFFF};
    for (uint32_t i = 0; i < 5; ++i)
      EXPECT_EQ(platform::LoadU32(buffer.get() + 4 * i), expected[i]);
    EXPECT_EQ(plugin.set(kDowngrade, 1, MODE_STORE, buffer.get(), 20).status, STS_UNSUPPORTED);
  }
}

TEST(VcoreDowngrade, AShortOrMissingBufferIsAnsweredWithoutAWrite) {
  PluginItems plugin;
  for (uint32_t size : {19u, 16u, 4u, 1u, 0u}) {
    SCOPED_TRACE(size);
    auto buffer = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
    std::memset(buffer.get(), 0xA5, size);
    const std::vector<uint8_t> before(buffer.get(), buffer.get() + size);
    const ItemStatus got = plugin.get(kDowngrade, size == 0 ? nullptr : buffer.get(), size);
    EXPECT_EQ(got.status, STS_INVALID_BUFFER);
    EXPECT_EQ(got.bufferSize, 20u) << "the size the answer needs";
    EXPECT_EQ(std::vector<uint8_t>(buffer.get(), buffer.get() + size), before);
  }
  // A null buffer with a size that claims room is no buffer either.
  EXPECT_EQ(plugin.get(kDowngrade, nullptr, 20).status, STS_INVALID_BUFFER);
}

TEST(VcoreDowngrade, TheFirstRowTheFiguresFallIntoGivesTheResults) {
  using vcore_table::MakeRow;
  const vcore_table::Row table[] = {
      MakeRow('A', 0, 10, 20, 8, 16, 1000, 5000, 7, 9),
      MakeRow('A', 0, 0, 255, 0, 255, 0, 0xFFFFFFFF, 1, 2),
  };
  struct Case {
    const char* what;
    VcoreFigures figures;
    uint16_t first, second;
  } cases[] = {
      {"low bounds", {0, 10, 8, 'A', 1000}, 7, 9},
      {"high bounds", {0, 20, 16, 'A', 5000}, 7, 9},
      {"CMOS byte above", {0, 21, 16, 'A', 5000}, 1, 2},
      {"threads below", {0, 10, 7, 'A', 1000}, 1, 2},
      {"ratio above", {0, 15, 12, 'A', 5001}, 1, 2},
      {"other text", {0, 15, 12, 'B', 2000}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const VcoreResult result = LookUpVcore(table, c.figures);
    EXPECT_EQ(result.first, c.first);
    EXPECT_EQ(result.second, c.second);
  }
}

TEST(VcoreDowngrade, TheTableFollowsTheProcessorType) {
  EXPECT_EQ(PsvVcoreTable(0x0001).data(), C_PSV_VCORE_TBL[0].data());
  EXPECT_EQ(PsvVcoreTable(0x0002).data(), C_PSV_VCORE_TBL[1].data());
  for (uint32_t type : {0x0000u, 0x0003u, 0x0004u, 0x0010u}) {
    EXPECT_EQ(PsvVcoreTable(type).data(), C_PSV_VCORE_TBL[2].data()) << type;
  }
  // This board's row never matches, whatever the figures.
  for (const auto& table : C_PSV_VCORE_TBL) {
    for (uint32_t ratio : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
      const VcoreResult result = LookUpVcore(table, {0, 0, 0, 0xFF, ratio});
      EXPECT_EQ(result.first | result.second, 0u) << ratio;
    }
  }
}

// ---- the power-saving items ----

TEST(PacerItems, LevelSwitchKeepsTheLowByteAndStopsAtThree) {
  struct Case {
    uint32_t value, level;
  } cases[] = {{0, 0}, {2, 2}, {3, 3}, {4, 3}, {7, 3}, {0x102, 2}, {0xFF, 3}};
  PluginItems plugin;
  for (const Case& c : cases) {
    EXPECT_EQ(plugin.set(kLevelSwitch, c.value, 0).status, STS_SUCCESS);
    EXPECT_EQ(plugin.get(kLevelSwitch).value, c.level) << c.value;
  }
}

TEST(PacerItems, EachItemKeepsItsOwnFields) {
  PluginItems plugin;
  plugin.set(kPacerVoltage, 0x109, 0);
  EXPECT_EQ(plugin.get(kPacerVoltage).value, 9u);
  // The level chosen on "Level Switch" is that item's own: "Pacer CPU voltage" stays on level 0.
  plugin.set(kLevelSwitch, 3, 0);
  EXPECT_EQ(plugin.get(kPacerVoltage).value, 9u);
  EXPECT_EQ(plugin.get(kLevelSwitch).value, 3u);
}

// The core rail in absolute mode at step index 40 (1000 mV, VID 0x97).
json CoreRail(uint32_t vid = 0x97) {
  return testing_support::SmbusDevice(
      1, "vr-controller",
      {{"registers", {{"3:0x0B", "0x01"}, {"3:0x0C", vid & 0xFF}, {"3:0x0D", vid >> 8}}}});
}

struct RailAccesses {
  size_t vidReads = 0;
  std::vector<uint32_t> vidLowWrites;
};

RailAccesses Rail(const sim::AccessRecorder& recorder) {
  RailAccesses out;
  for (const auto& call : recorder.calls) {
    for (const auto& access : call.accesses) {
      if (access.device != "vr-controller") continue;
      if (!access.write && access.name == "VID_HIGH") ++out.vidReads;
      if (access.write && access.name == "VID_LOW") out.vidLowWrites.push_back(access.value);
    }
  }
  return out;
}

TEST(SystemPerformance, SetToZeroBeforeAnySetToOneChangesNothing) {
  PluginItems plugin(CoreRail());
  sim::AccessRecorder recorder;
  plugin.board().log().setSink(&recorder);
  EXPECT_EQ(plugin.set(kSystemPerformance, 0, MODE_APPLY).status, STS_SUCCESS);
  plugin.board().log().setSink(nullptr);
  EXPECT_EQ(plugin.get(kSystemPerformance).value, 0u);
  EXPECT_TRUE(recorder.all.empty()) << recorder.all.size() << " accesses";
}

TEST(SystemPerformance, SetToOneTwiceSavesTheCoreVoltageOnceAndZeroRestoresIt) {
  PluginItems plugin(CoreRail());
  sim::AccessRecorder recorder;
  plugin.board().log().setSink(&recorder);
  plugin.set(kSystemPerformance, 1, 0);
  plugin.set(kSystemPerformance, 1, 0);
  plugin.board().log().setSink(nullptr);
  const RailAccesses first = Rail(recorder);
  EXPECT_EQ(first.vidReads, 1u);
  EXPECT_EQ(first.vidLowWrites, (std::vector<uint32_t>{0x97, 0x97}));
  EXPECT_EQ(plugin.get(kSystemPerformance).value, 1u);

  // The rail moved on meanwhile: going back to 0 applies the saved setting, not the rail's.
  ASSERT_EQ(plugin.set(0x03020012, 60, MODE_APPLY).status, STS_SUCCESS);
  sim::AccessRecorder restore;
  plugin.board().log().setSink(&restore);
  plugin.set(kSystemPerformance, 0, 0);
  plugin.board().log().setSink(nullptr);
  EXPECT_EQ(Rail(restore).vidReads, 0u);
  EXPECT_EQ(Rail(restore).vidLowWrites, std::vector<uint32_t>{0x97});
  EXPECT_EQ(plugin.get(0x03020012).value, 40u);
  EXPECT_EQ(plugin.get(kSystemPerformance).value, 0u);
}

TEST(SystemPerformance, OtherValuesReapplyTheRailAsRead) {
  PluginItems plugin(CoreRail());
  sim::AccessRecorder recorder;
  plugin.board().log().setSink(&recorder);
  plugin.set(kSystemPerformance, 2, 0);
  plugin.board().log().setSink(nullptr);
  EXPECT_EQ(Rail(recorder).vidReads, 1u);
  EXPECT_EQ(Rail(recorder).vidLowWrites, std::vector<uint32_t>{0x97});
  EXPECT_EQ(plugin.get(kSystemPerformance).value, 2u);
}

TEST(SystemPerformance, ARailThatCannotBeReadIsNeitherSavedNorDriven) {
  // The firmware takes the lock for good once the plug-in has loaded.
  uint64_t loadedAtMs = 0;
  {
    PluginItems probe(CoreRail());
    loadedAtMs = probe.board().nowMs();
  }
  PluginItems plugin(Merged({CoreRail(), {{"globalLock", {{"requestAtMs", loadedAtMs + 10}}}}}));
  ASSERT_LT(plugin.board().nowMs(), loadedAtMs + 10);
  plugin.board().sleep(20);
  sim::AccessRecorder recorder;
  plugin.board().log().setSink(&recorder);
  EXPECT_EQ(plugin.set(kSystemPerformance, 1, 0).status, STS_FAILED);
  plugin.board().log().setSink(nullptr);
  EXPECT_TRUE(Rail(recorder).vidLowWrites.empty());
  EXPECT_EQ(plugin.get(kSystemPerformance).value, 0u) << "nothing was saved to restore";
}

TEST(SystemPerformance, OnlyAReadingOfTheCoreVoltageRangeIsSavedAndApplied) {
  struct Case {
    const char* what;
    json registers;    // core page of the regulator controller
    uint32_t reading;  // "CPU Core Voltage"
    bool inRange;
  };
  const Case cases[] = {
      {"absolute, 1000 mV", {{"3:0x0B", "0x01"}, {"3:0x0C", "0x97"}, {"3:0x0D", "0x00"}}, 40, true},
      {"absolute, 745 mV",
       {{"3:0x0B", "0x01"}, {"3:0x0C", "0x64"}, {"3:0x0D", "0x00"}},
       0xFFFFFFF5,
       false},
      {"offset, -100 mV", {{"3:0x0B", "0x00"}, {"3:0x08", "0xEC"}}, 80, true},
      // A raising offset lies beyond the item's -500 ... 0 mV.
      {"offset, +100 mV", {{"3:0x0B", "0x00"}, {"3:0x08", "0x14"}}, 120, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PluginItems plugin(
        testing_support::SmbusDevice(1, "vr-controller", {{"registers", c.registers}}));
    ASSERT_EQ(plugin.get(0x03020012).value, c.reading);
    sim::AccessRecorder recorder;
    plugin.board().log().setSink(&recorder);
    const ItemStatus set = plugin.set(kSystemPerformance, 1, 0);
    plugin.board().log().setSink(nullptr);
    size_t writes = 0;
    for (const auto& call : recorder.calls) {
      for (const auto& access : call.accesses) {
        writes += access.device == "vr-controller" && access.write &&
                  (access.name == "VID_LOW" || access.name == "VOUT_OFFSET");
      }
    }
    EXPECT_EQ(set.status, c.inRange ? STS_SUCCESS : STS_FAILED);
    EXPECT_EQ(writes, c.inRange ? 1u : 0u);
    EXPECT_EQ(plugin.get(kSystemPerformance).value, c.inRange ? 1u : 0u);
    EXPECT_EQ(plugin.get(0x03020012).value, c.reading);
  }
}

// ---- the package-power items ----

std::vector<sim::Smu::Request> PptRequests(PluginItems& plugin) {
  std::vector<sim::Smu::Request> out;
  for (const auto& r : plugin.board().get<sim::Smu>().requests()) {
    if (r.mailbox == 0 && r.message == kPptMessage) out.push_back(r);
  }
  return out;
}

std::vector<uint32_t> PptMilliwatts(PluginItems& plugin) {
  std::vector<uint32_t> out;
  for (const auto& r : PptRequests(plugin)) out.push_back(r.arguments[0]);
  return out;
}

TEST(PackagePower, EveryItemAsksTheSmuTwiceAtLoad) {
  PluginItems plugin;
  size_t tdp = 0, capability = 0;
  for (const auto& r : plugin.board().get<sim::Smu>().requests()) {
    tdp += r.mailbox == 0 && r.message == 0x5F;
    capability += r.mailbox == 0 && r.message == 0x5E;
  }
  EXPECT_EQ(tdp, 5u);
  // The multiplier item of group 0x03 asks for the capability word too.
  EXPECT_EQ(capability, 6u);
}

TEST(PackagePower, PptCtrlOneAppliesThePowerSavingTdp) {
  // A 105 W processor of type 0x0004: 90 W power saving, 142 W maximum.
  for (uint32_t mode : {MODE_STORE, 0u}) {
    SCOPED_TRACE(mode);
    PluginItems plugin(json{{"smu", {{"tdpWatts", 105}}}});
    const ItemStatus set = plugin.set(kPptCtrl, 1, mode);
    EXPECT_EQ(set.status, STS_SUCCESS);
    EXPECT_EQ(PptMilliwatts(plugin), std::vector<uint32_t>{90000});
    EXPECT_EQ(plugin.ocmr(107), mode == MODE_STORE ? 2u : 0u);
    EXPECT_EQ(plugin.ocmr(111, 4), mode == MODE_STORE ? 91u : 0u);
    EXPECT_EQ(plugin.get(kPptCtrl).value, 1u);
    EXPECT_EQ(plugin.get(kPptLimit).value, 90u) << "the SMU took the limit";
  }
}

TEST(PackagePower, PptCtrlZeroAppliesTheMaximumAndClearsWhatWasStored) {
  PluginItems plugin(json{{"smu", {{"tdpWatts", 105}}}});
  plugin.set(kPptLimit, 88, MODE_STORE);
  ASSERT_EQ(plugin.ocmr(107), 2u);
  ASSERT_EQ(plugin.ocmr(111, 4), 89u);
  const ItemStatus set = plugin.set(kPptCtrl, 0, MODE_STORE);
  EXPECT_EQ(set.status, STS_SUCCESS);
  EXPECT_EQ(set.value, 0u);
  EXPECT_EQ(PptMilliwatts(plugin), (std::vector<uint32_t>{88000, 142000}));
  EXPECT_EQ(plugin.ocmr(107), 0u);
  EXPECT_EQ(plugin.ocmr(111, 4), 0u);
}

TEST(PackagePower, PptCtrlZeroWithoutAKnownMaximumAppliesNothing) {
  // 100 W has no row: no maximum and no power-saving figure, so the item is hidden, and a
  // set of 0 would have sent a package power of 0 W.
  PluginItems plugin(json{{"smu", {{"tdpWatts", 100}}}});
  ASSERT_NE(plugin.describe(kPptCtrl).flags & ITEM_FLAG_HIDDEN, 0u);
  EXPECT_EQ(plugin.set(kPptCtrl, 0, MODE_STORE).status, STS_FAILED);
  EXPECT_TRUE(PptMilliwatts(plugin).empty());
  EXPECT_EQ(plugin.get(kPptCtrl).value, 0u);
  // Without a power-saving figure, 1 has nothing to apply, as before.
  EXPECT_EQ(plugin.set(kPptCtrl, 1, MODE_STORE).status, STS_SUCCESS);
  EXPECT_TRUE(PptMilliwatts(plugin).empty());
}

TEST(PackagePower, PptCtrlZeroWithoutStoreKeepsTheStoredFields) {
  PluginItems plugin(json{{"smu", {{"tdpWatts", 105}}}});
  plugin.set(kPptLimit, 88, MODE_STORE);
  plugin.set(kPptCtrl, 0, MODE_APPLY);
  EXPECT_EQ(PptMilliwatts(plugin), (std::vector<uint32_t>{88000, 142000}));
  EXPECT_EQ(plugin.ocmr(107), 2u);
  EXPECT_EQ(plugin.ocmr(111, 4), 89u);
}

TEST(PackagePower, PptLimitTakesEffectAtOnceAndIsStoredOnlyOnRequest) {
  for (uint32_t mode : {0u, MODE_APPLY, MODE_STORE}) {
    SCOPED_TRACE(mode);
    PluginItems plugin;
    EXPECT_EQ(plugin.set(kPptLimit, 88, mode).status, STS_SUCCESS);
    EXPECT_EQ(PptMilliwatts(plugin), std::vector<uint32_t>{88000});
    EXPECT_EQ(plugin.get(kPptLimit).value, 88u);
    EXPECT_EQ(plugin.ocmr(107), mode == MODE_STORE ? 2u : 0u);
    EXPECT_EQ(plugin.ocmr(111, 4), mode == MODE_STORE ? 89u : 0u);
  }
}

// A limit the SMU did not put in force is not a success, whichever way the SMU failed; a
// stored limit is still stored.
TEST(PackagePower, ALimitTheSmuDidNotTakeFails) {
  struct Case {
    const char* what;
    json board;
  };
  const Case cases[] = {
      {"refused", {{"smu", {{"rejectMessages", {"0x15"}}}}}},
      {"busy", {{"smu", {{"busyAnswers", 1000}}}}},
      {"silent", {{"smu", {{"silent", true}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PluginItems plugin(c.board);
    EXPECT_EQ(plugin.set(kPptLimit, 88, MODE_APPLY).status, STS_FAILED);
    EXPECT_EQ(plugin.set(kPptLimit, 88, MODE_STORE).status, STS_FAILED);
    EXPECT_EQ(plugin.ocmr(111, 4), 89u);
    // The power figures were not had at load either: no limit to put in force.
    EXPECT_EQ(plugin.set(kPptCtrl, 0, MODE_APPLY).status, STS_FAILED);
    if (std::string(c.what) != "refused") {
      EXPECT_EQ(plugin.set(kPptCtrl, 1, MODE_APPLY).status, STS_FAILED);
    }
  }
}

TEST(PackagePower, ReadingsComeFromTheSmuTable) {
  PluginItems plugin(
      json{{"plant", {{"power.package.limit", 45.5}, {"power.package.demand", 100}}}});
  EXPECT_EQ(plugin.get(kPptLimit).value, 45u);
  EXPECT_EQ(plugin.get(kPptValue).value, 455u);
  const ItemStatus set = plugin.set(kPptValue, 300, MODE_STORE);
  EXPECT_EQ(set.status, STS_SUCCESS);
  EXPECT_EQ(set.value, 0u);
  EXPECT_TRUE(PptRequests(plugin).empty());
}

// The 32-bit plug-in cannot read a table above 4 GB: no reading, rather than 0 W as one.
TEST(PackagePower, ATableAbove4GbIsNoReading) {
  PluginItems plugin(json{{"variables", {{"AutoDetectData", {{"set", {{"62", 1}}}}}}}});
  EXPECT_EQ(plugin.get(kPptLimit).status, STS_FAILED);
  EXPECT_EQ(plugin.get(kPptValue).status, STS_FAILED);
}

TEST(PackagePower, DescriptorsAfterConstruction) {
  PluginItems plugin;
  const ItemDescriptor limit = plugin.describe(kPptLimit);
  EXPECT_EQ(limit.minimum, 0u);
  EXPECT_EQ(limit.step, 1u);
  EXPECT_EQ(limit.count, 1001u);
  const ItemDescriptor value = plugin.describe(kPptValue);
  EXPECT_EQ(value.minimum, 0xFF000000u);
  EXPECT_EQ(value.count, 10001u);
  EXPECT_EQ(plugin.describe(kPbo).flags, ITEM_FLAG_BIT27);
  EXPECT_EQ(plugin.describe(kPptCtrl).flags, ITEM_FLAG_BIT27);
}

TEST(PackagePower, PptCtrlIsHiddenWithoutAPowerSavingTdp) {
  struct Case {
    uint32_t tdp;
    bool hidden;
  } cases[] = {{170, false}, {105, false}, {95, true}, {100, true}};
  for (const Case& c : cases) {
    PluginItems plugin(json{{"smu", {{"tdpWatts", c.tdp}}}});
    EXPECT_EQ((plugin.describe(kPptCtrl).flags & ITEM_FLAG_HIDDEN) != 0, c.hidden) << c.tdp;
    if (!c.hidden) continue;
    // Without it, "PPT Ctrl" 1 has nothing to apply.
    plugin.set(kPptCtrl, 1, MODE_STORE);
    EXPECT_TRUE(PptRequests(plugin).empty()) << c.tdp;
  }
}

TEST(PackagePower, PboStoresItsModeByteOnlyWithTheCapability) {
  struct Case {
    const char* what;
    uint32_t value, mode;
    uint32_t byte;
  } cases[] = {
      {"on, store", 1, MODE_STORE, 3},
      {"off, store", 0, MODE_STORE, 0xFF},
      {"on, apply", 1, MODE_APPLY, 7},
      {"other value", 2, MODE_STORE, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PluginItems plugin(testing_support::OcmrVariable({{"107", 7}}));
    EXPECT_EQ(plugin.set(kPbo, c.value, c.mode).status, STS_SUCCESS);
    EXPECT_EQ(plugin.ocmr(107), c.byte);
  }
}

TEST(PackagePower, WithoutTheCapabilityPboIsHiddenAndItsSetDoesNothing) {
  // No auto-detected overclocking: the 19h-74h capability word lacks bit 0x04.
  PluginItems plugin(Merged({testing_support::OcmrVariable({{"107", 3}}),
                             {{"variables", {{"AutoDetectData", {{"set", {{"70", 0}}}}}}}}}));
  EXPECT_NE(plugin.describe(kPbo).flags & ITEM_FLAG_HIDDEN, 0u);
  EXPECT_EQ(plugin.set(kPbo, 0, MODE_STORE).status, STS_SUCCESS);
  EXPECT_EQ(plugin.ocmr(107), 3u);
  EXPECT_EQ(plugin.get(kPbo).value, 1u) << "the get still reads the byte";
}

TEST(PackagePower, PsFlagTellsWhetherThePowerSavingLimitIsInForce) {
  // 170 W processor: 100 W power saving, 230 W maximum.
  struct Case {
    double limit;
    uint32_t field;
    uint32_t flag;
  } cases[] = {{100, 0, 1}, {100, 1, 1}, {230, 0, 1}, {230, 1, 0}, {150, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " W, field " << c.field);
    PluginItems plugin(json{{"plant", {{"power.package.limit", c.limit}}},
                            {"variables", {{"AutoDetectData", {{"set", {{"66", c.field}}}}}}}});
    const ItemStatus got = plugin.get(kPptPsFlag);
    EXPECT_EQ(got.status, STS_SUCCESS);
    EXPECT_EQ(got.value, c.flag);
  }
}

size_t TdpRequests(PluginItems& plugin) {
  size_t count = 0;
  for (const auto& r : plugin.board().get<sim::Smu>().requests()) {
    count += r.mailbox == 0 && r.message == 0x5F;
  }
  return count;
}

// The TDP figures and the capability word are read at load. An SMU that did not give them then
// is asked again by the call that needs them, until it does; they are never made up from its
// silence, and a healthy load's figures are not asked for again.
TEST(PackagePower, FiguresTheSmuDidNotGiveAtLoadAreAskedForWhenItAnswersAgain) {
  // Without auto-detected overclocking the PBO capability is the SMU's word alone.
  const json board = Merged({testing_support::OcmrVariable({{"107", 7}}),
                             {{"variables", {{"AutoDetectData", {{"set", {{"70", 0}}}}}}},
                              {"smu", {{"silentMs", 3000}, {"overclockCapability", 4}}}}});
  PluginItems plugin(board);
  ASSERT_LT(plugin.board().nowMs(), 3000u) << "the load ended inside the silence";
  EXPECT_EQ(plugin.get(kPptPsFlag).status, STS_FAILED);
  EXPECT_EQ(plugin.set(kPptCtrl, 1, MODE_APPLY).status, STS_FAILED);
  EXPECT_EQ(plugin.set(kPbo, 1, MODE_STORE).status, STS_FAILED);
  EXPECT_EQ(plugin.ocmr(107), 7u);

  plugin.board().sleep(5000);
  // The table's address is a variable's, not the SMU's: the readings are back with the SMU.
  EXPECT_EQ(plugin.get(kPptLimit).value, 230u);
  EXPECT_EQ(plugin.get(kPptValue).value, 450u);
  const ItemStatus flag = plugin.get(kPptPsFlag);
  EXPECT_EQ(flag.status, STS_SUCCESS);
  EXPECT_EQ(flag.value, 1u) << "230 W is the 170 W processor's maximum";
  EXPECT_EQ(plugin.set(kPptCtrl, 1, MODE_APPLY).status, STS_SUCCESS);
  EXPECT_EQ(PptMilliwatts(plugin).back(), 100000u);
  EXPECT_EQ(plugin.get(kPptLimit).value, 100u);
  EXPECT_EQ(plugin.describe(kPptCtrl).flags & ITEM_FLAG_HIDDEN, 0u);
  EXPECT_EQ(plugin.set(kPbo, 1, MODE_STORE).status, STS_SUCCESS);
  EXPECT_EQ(plugin.ocmr(107), 3u);
  EXPECT_EQ(plugin.describe(kPbo).flags & ITEM_FLAG_HIDDEN, 0u);

  // Had once, kept.
  const size_t asked = TdpRequests(plugin);
  plugin.get(kPptPsFlag);
  plugin.set(kPptCtrl, 1, MODE_APPLY);
  EXPECT_EQ(TdpRequests(plugin), asked);

  PluginItems healthy;
  const size_t atLoad = TdpRequests(healthy);
  EXPECT_EQ(healthy.get(kPptPsFlag).status, STS_SUCCESS);
  EXPECT_EQ(healthy.set(kPptCtrl, 1, MODE_APPLY).status, STS_SUCCESS);
  EXPECT_EQ(TdpRequests(healthy), atLoad);
}

// An SMU that never gives the figures: every call that needs them fails, also where the table
// still reads (the TDP message refused alone); once a silent SMU is given up on such a call only
// looks at it.
TEST(PackagePower, FiguresAnSmuNeverGaveFailEveryCallThatNeedsThem) {
  struct Case {
    const char* what;
    json board;
    bool tableReads;
  };
  const Case cases[] = {
      {"silent", {{"smu", {{"silent", true}}}}, false},
      {"TDP refused", {{"smu", {{"rejectMessages", {"0x5F"}}}}}, true},
  };
  for (const Case& c : cases) {
    PluginItems plugin(c.board);
    for (int call = 0; call < 3; ++call) {
      SCOPED_TRACE(testing::Message() << c.what << ", call " << call);
      const uint64_t start = plugin.board().nowMs();
      EXPECT_EQ(plugin.get(kPptPsFlag).status, STS_FAILED);
      EXPECT_EQ(plugin.set(kPptCtrl, 0, MODE_APPLY).status, STS_FAILED);
      EXPECT_EQ(plugin.set(kPptCtrl, 1, MODE_APPLY).status, STS_FAILED);
      EXPECT_LE(plugin.board().nowMs() - start, 5u) << "no whole wait";
      EXPECT_EQ(plugin.get(kPptLimit).status, c.tableReads ? STS_SUCCESS : STS_FAILED);
    }
    EXPECT_TRUE(PptRequests(plugin).empty()) << c.what;
  }
}

}  // namespace
