// The group 0x03 clock and multiplier items as the plug-in builds them at process attach, over
// the simulated processor, SMU, clock generator, CMOS and firmware variables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chips/fch_clock.h"
#include "chips/smu.h"
#include "deliverables/group_chains.h"
#include "item/chain.h"
#include "sim/core/plant.h"
#include "sim/devices/cmos.h"
#include "sim/devices/fch_clock.h"
#include "sim/devices/fch_mmio.h"
#include "sim/devices/smu.h"
#include "tests/support/board_fixture.h"
#include "tests/support/platform_fixture.h"

namespace {

using namespace quellan;
using testing_support::PlatformBoard;

// Stands in for the host's registration callback: it discards the three entry points and returns
// 0. The tests need no host because Plugin reaches the items itself, through findItem, DispatchGet
// and DispatchSet.
uint32_t VIMBEL_CALL IgnoreRegistration(DescribeEntry, GetEntry, SetEntry) {
  return 0;
}

// The plug-in's chains walked over a board: every object reachable by its ItemId.
class Plugin {
 public:
  // The overrides are in the simulated board before LibraryEntry runs, so whatever the items read
  // while they are built already sees the test's processor, CMOS and variables. A change made to
  // the board later only shows in items that read the hardware again.
  explicit Plugin(const nlohmann::json& overrides = nlohmann::json::object()) : board_(overrides) {
    LibraryEntry(*state_, &IgnoreRegistration, kProcessAttach, kGroupChains);
  }
  // The body runs before the members are destroyed, so the active plug-in is reset while state_
  // still exists. Without it a pointer to this state could outlive the test and reach the next
  // Plugin.
  ~Plugin() { SetActivePlugin(nullptr); }

  sim::Board& board() { return *board_; }
  // The id must belong to an item the attach has built, because the result is dereferenced
  // straight after the expectation.
  Item& item(ItemId id) {
    Item* found = state_->services.findItem(id);
    EXPECT_NE(found, nullptr) << std::hex << id;
    return *found;
  }
  ItemDescriptor describe(ItemId id) {
    ItemDescriptor d{};
    item(id).describe(&d);
    return d;
  }
  // The preset shows whether a getter touched the value field: when 0xBAD comes back, the getter
  // left it alone, whatever status it reported.
  ItemStatus get(ItemId id, uint32_t preset = 0xBAD) {
    ItemStatus record{};
    record.value = preset;
    DispatchGet(&item(id), &record);
    return record;
  }
  // The mode is a bit mask, so MODE_STORE and MODE_APPLY can be given together. The record is
  // returned after dispatch, and callers read the outcome from its status.
  ItemStatus set(ItemId id, uint32_t value, uint32_t mode) {
    ItemStatus record{};
    record.value = value;
    record.mode = mode;
    DispatchSet(&item(id), &record);
    return record;
  }
  sim::VariableStore& variables() { return board_->get<sim::VariableStore>(); }
  // The variable must have been given in the overrides, since the lookup is dereferenced directly.
  // The result is a reference into the store, valid only while the board lives.
  const std::vector<uint8_t>& ocmr() {
    return variables()
        .find(*sim::Guid::parse(sim::kOcmrGuid),
              sim::VariableStore::widen("VARSTORE_OCMR_SETTINGS_NAME"))
        ->data;
  }

 private:
  // Declared before state_ so that it is built first and destroyed last: the items in state_ never
  // outlive the hardware they work on.
  testing_support::ScopedBoard board_;
  std::unique_ptr<PluginState> state_ = std::make_unique<PluginState>();
};

constexpr ItemId kBclk = 0x03010011;
constexpr ItemId kMultiplier = 0x03060013;

// Wraps CMOS bytes in the shape the board overrides expect. Cmos({{"0x64", 0x12}}) gives {"cmos":
// {"bytes": {"0x64": 18}}}.
nlohmann::json Cmos(std::initializer_list<std::pair<const char*, int>> bytes) {
  nlohmann::json b = nlohmann::json::object();
  for (const auto& [index, value] : bytes) b[index] = value;
  return {{"cmos", {{"bytes", b}}}};
}

// A merge patch joins nested objects key by key, so two overrides that both fill in "cpus" combine
// instead of one replacing the other. The first argument is taken by value, which leaves the
// caller's object unchanged.
nlohmann::json Merge(nlohmann::json a, const nlohmann::json& b) {
  a.merge_patch(b);
  return a;
}

TEST(Group03Clock, DescriptorsOnTheBuiltInBoard) {
  Plugin plugin(Cmos({{"0x64", 0x12}, {"0x65", 0x5C}}));  // default ratio 4700
  struct Expected {
    ItemId id;
    const char* name;
    uint32_t flags, defaultValue, minimum, step, count;
  };
  // BCLK counts in units of 100 Hz from 960000, the low 24 bits of its minimum: 960000 + 64 x 625
  // = 1000000, so the default is 100 MHz, and the last index, 352, gives 118 MHz. The multiplier
  // starts at 800 in steps of 25: 800 + 156 x 25 = 4700, and index 368 gives 10000.
  const Expected table[] = {
      {0x030600A0, nullptr, 0x40000000, 3, 0, 0, 0},
      {kBclk, "BCLK Frequency", 0x08000000, 64, 0xFE0EA600, 625, 353},
      {kMultiplier, "APU Multiplier", 0x08000000, 156, 0xFE000320, 25, 369},
      {0x0306FF01, "APU Multiplier Sw Record High", 0, 0, 0, 0, 0},
      {0x0306FF02, "APU Multiplier Sw Record Low", 0, 0, 0, 0, 0},
      {0x030600F0, "Core Select", 0x40000000, 0, 0, 0, 8},  // 16 threads, 2 per core
  };
  for (const Expected& e : table) {
    SCOPED_TRACE(e.id);
    const ItemDescriptor d = plugin.describe(e.id);
    EXPECT_EQ(d.id, e.id);
    if (e.name == nullptr) {
      EXPECT_EQ(d.name, nullptr);
    } else {
      EXPECT_STREQ(d.name, e.name);
    }
    EXPECT_EQ(d.flags, e.flags);
    EXPECT_EQ(d.defaultValue, e.defaultValue);
    EXPECT_EQ(d.minimum, e.minimum);
    EXPECT_EQ(d.step, e.step);
    EXPECT_EQ(d.count, e.count);
  }
}

struct DefaultCase {
  int high, low;
  uint32_t defaultValue;
};

// The default is (ratio - 800) / 25 in signed arithmetic, with CMOS 0x64 as the high byte and 0x65
// as the low one. 0x2710 is 10000 and gives 368. An empty CMOS gives -800 / 25 = -32, which the
// unsigned descriptor field carries as 0xFFFFFFE0; unsigned division would give a huge positive
// index instead.
TEST(Group03Clock, MultiplierDefaultFromTheCmosRatioSigned) {
  const DefaultCase cases[] = {
      {0x12, 0x5C, 156}, {0x03, 0x20, 0}, {0x00, 0x00, static_cast<uint32_t>(-32)},
      {0x27, 0x10, 368}, {0x03, 0x0C, 0},  // 780: -20 / 25 truncates to 0
  };
  for (const DefaultCase& c : cases) {
    Plugin plugin(Cmos({{"0x64", c.high}, {"0x65", c.low}}));
    EXPECT_EQ(plugin.describe(kMultiplier).defaultValue, c.defaultValue) << c.high << " " << c.low;
  }
}

// The detected value is placed at byte 70 of the AutoDetectData variable, where the firmware's
// detection result is simulated.
struct HiddenCase {
  const char* model;
  int detected;
  bool hidden;
};

// Model and detection must both agree: of these cases only 19h-74h with a detected value of 1
// offers the item. The other models stay hidden even though the same byte is set.
TEST(Group03Clock, MultiplierHiddenWithoutTheRatioCapability) {
  const HiddenCase cases[] = {
      {"19h-74h", 1, false}, {"19h-74h", 0, true}, {"19h-78h", 1, true},
      {"19h-61h", 1, true},  {"17h-71h", 1, true},
  };
  for (const HiddenCase& c : cases) {
    Plugin plugin(
        nlohmann::json{{"cpus", {{"model", c.model}}},
                       {"variables", {{"AutoDetectData", {{"set", {{"70", c.detected}}}}}}}});
    EXPECT_EQ((plugin.describe(kMultiplier).flags & ITEM_FLAG_HIDDEN) != 0, c.hidden)
        << c.model << " D=" << c.detected;
  }
}

// The index, the CMOS record and the ratio are three forms of one number. Index 140 is 800 + 140 x
// 25 = 4300, stored as 0x10CC with the high byte first, and runs the cores at 43.00.
struct ApplyCase {
  uint32_t value;
  uint8_t high, low;  // CMOS 0x47, 0x48
  double ratio;       // the cores' effective ratio afterwards
};

// Follows an applied value all the way round: the set reaches the simulated cores through the SMU
// and leaves the ratio in CMOS 0x47 and 0x48. The get then turns that record back into the index,
// and the two record items return its bytes one by one.
TEST(Group03Clock, MultiplierApplyDrivesTheSmuAndRecordsInCmos) {
  const ApplyCase cases[] = {
      {156, 0x12, 0x5C, 47.00},   // 4700
      {140, 0x10, 0xCC, 43.00},   // 4300
      {0, 0x03, 0x20, 8.00},      // 800
      {368, 0x27, 0x10, 100.00},  // 10000
  };
  for (const ApplyCase& c : cases) {
    // A new plug-in and board for each case, so that a record left by the previous ratio cannot
    // satisfy this one.
    Plugin plugin;
    const ItemStatus set = plugin.set(kMultiplier, c.value, MODE_APPLY);
    EXPECT_EQ(set.status, STS_SUCCESS) << c.value;
    const auto& cmos = plugin.board().get<sim::Cmos>();
    EXPECT_EQ(cmos.byte(0x47), c.high) << c.value;
    EXPECT_EQ(cmos.byte(0x48), c.low) << c.value;
    EXPECT_DOUBLE_EQ(sim::PlantOf(plugin.board()).get("ratio.core", 0), c.ratio) << c.value;
    const ItemStatus got = plugin.get(kMultiplier);
    EXPECT_EQ(got.status, STS_SUCCESS) << c.value;
    EXPECT_EQ(got.value, c.value) << c.value;
    EXPECT_EQ(plugin.get(0x0306FF01).value, c.high) << c.value;
    EXPECT_EQ(plugin.get(0x0306FF02).value, c.low) << c.value;
  }
}

// Only the low byte of the value is kept, so 0x1A5 is written as 0xA5. Mode 0 writes as well,
// unlike the multiplier and BCLK items, where the mode decides what a set does.
TEST(Group03Clock, RecordItemsWriteTheirByteWhateverTheMode) {
  for (uint32_t mode : {0u, MODE_STORE, MODE_APPLY, MODE_STORE | MODE_APPLY}) {
    Plugin plugin;
    EXPECT_EQ(plugin.set(0x0306FF01, 0x1A5, mode).status, STS_SUCCESS) << mode;
    EXPECT_EQ(plugin.board().get<sim::Cmos>().byte(0x47), 0xA5) << mode;
    // Changes the byte behind the item's back; a value remembered from the set would still read
    // 0xA5.
    plugin.board().get<sim::Cmos>().setByte(0x47, 0x33);
    EXPECT_EQ(plugin.get(0x0306FF01).value, 0x33u) << mode;  // read again, never cached
  }
}

// The setup variable holds the index plus one: 156 is stored as 157. When both mode bits are
// given, storing wins and nothing is applied, so neither the SMU nor the CMOS record changes.
TEST(Group03Clock, MultiplierStoreWritesIndexPlusOneAndAppliesNothing) {
  for (uint32_t mode : {MODE_STORE, MODE_STORE | MODE_APPLY}) {
    Plugin plugin(nlohmann::json{
        {"variables",
         {{"VARSTORE_OCMR_SETTINGS_NAME", {{"guid", sim::kOcmrGuid}, {"size", 700}}}}}});
    // Attaching may already have sent SMU requests, so the test compares with the count at this
    // point and not with zero.
    const size_t atLoad = plugin.board().get<sim::Smu>().requests().size();
    EXPECT_EQ(plugin.set(kMultiplier, 156, mode).status, STS_SUCCESS);
    const std::vector<uint8_t>& ocmr = plugin.ocmr();
    // The stored value is a four-byte little-endian number at offset 25. Shifts bind tighter than
    // the bitwise or, so the bytes are put together correctly without parentheses.
    EXPECT_EQ(ocmr[25] | ocmr[26] << 8 | ocmr[27] << 16 | ocmr[28] << 24, 157) << mode;
    EXPECT_EQ(plugin.board().get<sim::Smu>().requests().size(), atLoad) << mode;
    EXPECT_EQ(plugin.board().get<sim::Cmos>().byte(0x47), 0) << mode;
  }
}

struct RecordedCase {
  const char* what;
  int high, low;  // CMOS 0x47, 0x48
  const char* model;
  uint32_t status, value;
};

// A nonzero record in CMOS 0x47 and 0x48 comes first; with both bytes zero the index comes from
// the P-state 0 frequency instead. 5200 MHz gives (5200 - 800) / 25 = 176. A recorded 799 fails
// and does not fall back to the P-state, and a failing get leaves the caller's 0xBAD in place.
TEST(Group03Clock, MultiplierGetFromTheRecordOrThePstate) {
  const RecordedCase cases[] = {
      {"recorded 4700", 0x12, 0x5C, "19h-74h", STS_SUCCESS, 156},
      {"recorded 800", 0x03, 0x20, "19h-74h", STS_SUCCESS, 0},
      {"no record: P-state 0 at 4700 MHz", 0, 0, "19h-74h", STS_SUCCESS, 156},
      {"no record: family 1Ah at 5200 MHz", 0, 0, "1Ah-44h", STS_SUCCESS, 176},
      {"recorded 799 is below any step", 0x03, 0x1F, "19h-74h", STS_FAILED, 0xBAD},
      {"no record, type 0x0001 tells no P-state", 0, 0, "19h-44h", STS_FAILED, 0xBAD},
  };
  for (const RecordedCase& c : cases) {
    Plugin plugin(
        Merge(Cmos({{"0x47", c.high}, {"0x48", c.low}}), {{"cpus", {{"model", c.model}}}}));
    const ItemStatus got = plugin.get(kMultiplier);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.value, c.value) << c.what;
  }
}

// Builds a board in per-core mode: two group ratios in the setup variable, and the map of clusters
// and cores in the detection data. A ratio of 0 means that the group has none of its own.
nlohmann::json PerCore(uint32_t ratioGroup0, uint32_t ratioGroup1) {
  // Overrides are given byte by byte under decimal offsets, so the ratio is split with the low
  // byte first. For 4800, which is 0x12C0, offset 29 gets 0xC0, offset 30 gets 0x12 and the next
  // two get 0.
  auto le = [](uint32_t v, int at, nlohmann::json& set) {
    for (int i = 0; i < 4; ++i) set[std::to_string(at + i)] = (v >> (8 * i)) & 0xFF;
  };
  nlohmann::json ocmr = nlohmann::json::object();
  le(ratioGroup0, 29, ocmr);
  le(ratioGroup1, 33, ocmr);
  // Group 0: cluster 0 with cores 0 and 1, cluster 1 absent; group 1: cluster 2 with core 3.
  nlohmann::json detect = {{"18", 1}, {"19", 1}, {"26", 1},      {"27", 0},
                           {"28", 1}, {"42", 3}, {"43", "0xFF"}, {"44", 8}};
  return {
      {"variables",
       {{"VARSTORE_OCMR_SETTINGS_NAME", {{"guid", sim::kOcmrGuid}, {"size", 700}, {"set", ocmr}}},
        {"AutoDetectData", {{"set", detect}}}}}};
}

struct PerCoreCase {
  uint32_t coreSelect;
  uint32_t status, value;
};

// Core Select counts only the cores present, so index 2 is core 3, the first one in group 1. The
// indexes are (4800 - 800) / 25 = 160 and (3300 - 800) / 25 = 100. For a core that does not exist
// the get still succeeds but writes no value, so callers cannot rely on the status alone.
TEST(Group03Clock, MultiplierReportsTheSelectedCoresGroupRatio) {
  const PerCoreCase cases[] = {
      {0, STS_SUCCESS, 160},     {1, STS_SUCCESS, 160},  // group 0 at 4800
      {2, STS_SUCCESS, 100},                             // the one core of group 1, at 3300
      {3, STS_SUCCESS, 0xBAD},                           // no such core
      {255, STS_SUCCESS, 0xBAD},
  };
  for (const PerCoreCase& c : cases) {
    Plugin plugin(PerCore(4800, 3300));
    // The selection has to come before the get, which reports the ratio for whichever core is
    // selected at that moment.
    EXPECT_EQ(plugin.set(0x030600F0, c.coreSelect, MODE_APPLY).status, STS_SUCCESS);
    const ItemStatus got = plugin.get(kMultiplier);
    EXPECT_EQ(got.status, c.status) << c.coreSelect;
    EXPECT_EQ(got.value, c.value) << c.coreSelect;
    EXPECT_EQ(plugin.board().debugLines().back(),
              "CoreSel.value(" + std::to_string(c.coreSelect) + ")\r\n");
  }
}

// A group with ratio 0 makes the get fail. It borrows neither the other group's 4800 nor the
// P-state frequency, and the value stays untouched.
TEST(Group03Clock, PerCoreGroupWithoutItsOwnRatioFails) {
  Plugin plugin(PerCore(4800, 0));
  plugin.set(0x030600F0, 2, MODE_APPLY);
  const ItemStatus got = plugin.get(kMultiplier);
  EXPECT_EQ(got.status, STS_FAILED);
  EXPECT_EQ(got.value, 0xBADu);
}

// Index 120 is a ratio of 3800, different from both groups, so the second get can only be
// reporting the applied ratio. The core selection is still 2 at that point and no longer matters.
TEST(Group03Clock, AnAppliedRatioEndsPerCoreReporting) {
  Plugin plugin(PerCore(4800, 3300));
  plugin.set(0x030600F0, 2, MODE_APPLY);
  EXPECT_EQ(plugin.get(kMultiplier).value, 100u);
  plugin.set(kMultiplier, 120, MODE_APPLY);
  EXPECT_EQ(plugin.get(kMultiplier).value, 120u);
}

// The FCH clock generator's frequency register with field F and fraction Q.
uint32_t FrequencyRegister(sim::Board& board) {
  // Looks at the simulated register block itself, so the check does not depend on the plug-in's
  // own way of reading the clock.
  return board.get<sim::FchMmio>().registers().value(0xE10, 4);
}

struct BclkCase {
  uint32_t value;
  uint32_t mode;
  uint32_t field, fraction;
  double mhz;
};

// The fraction counts in 1/65536 MHz: index 65 is 100.0625 MHz, and 0.0625 x 65536 = 4096. Index
// 24 is 960000 + 24 x 625 = 975000, or 97.5 MHz, whose half is 0x8000. The rows with MODE_STORE
// leave the clock at 100 MHz, even when MODE_APPLY is set too.
TEST(Group03Clock, BclkApplyProgramsTheClockGenerator) {
  const BclkCase cases[] = {
      {64, MODE_APPLY, 0, 0, 100.0},
      {65, MODE_APPLY, 0, 4096, 100.0625},
      {0, MODE_APPLY, 4, 0, 96.0},
      {352, MODE_APPLY, 18, 0, 118.0},
      {24, MODE_APPLY, 5, 0x8000, 97.5},
      {65, MODE_STORE, 0, 0, 100.0},
      {65, MODE_STORE | MODE_APPLY, 0, 0, 100.0},
  };
  for (const BclkCase& c : cases) {
    Plugin plugin;
    EXPECT_EQ(plugin.set(kBclk, c.value, c.mode).status, STS_SUCCESS) << c.value;
    const uint32_t reg = FrequencyRegister(plugin.board());
    // The field takes nine bits from bit 4 and the fraction the sixteen bits directly above it,
    // from bit 13.
    EXPECT_EQ((reg >> 4) & 0x1FF, c.field) << c.value;
    EXPECT_EQ((reg >> 13) & 0xFFFF, c.fraction) << c.value;
    EXPECT_NEAR(sim::PlantOf(plugin.board()).get("clock.bclk", 0), c.mhz, 1e-4) << c.value;
  }
}

// Changing the reference clock keeps the ratio applied before it: 960000 + 80 x 625 is 101 MHz,
// and 101 x 47 = 4747 MHz.
TEST(Group03Clock, TheCoreClockFollowsTheReferenceClockTimesTheRatio) {
  Plugin plugin;
  plugin.set(kMultiplier, 156, MODE_APPLY);  // 47.00
  plugin.set(kBclk, 80, MODE_APPLY);         // 101.0000 MHz
  EXPECT_NEAR(sim::PlantOf(plugin.board()).get("clock.core", 0), 101.0 * 47.0, 1e-6);
}

// The first set moves the clock away from its default, and the second asks for the frequency
// already running. The take count and the log are sampled in between, so only the second set is
// measured.
TEST(Group03Clock, SettingTheRunningClockWritesNoClockRegister) {
  Plugin plugin;
  plugin.set(kBclk, 65, MODE_APPLY);
  const uint64_t takes = plugin.board().get<sim::FchClock>().takes();
  const size_t before = plugin.board().log().entries().size();
  plugin.set(kBclk, 65, MODE_APPLY);
  EXPECT_EQ(plugin.board().get<sim::FchClock>().takes(), takes);
  // Three reads of the clock registers, each one map and one unmap; no fourth mapping.
  size_t maps = 0;
  for (size_t i = before; i < plugin.board().log().entries().size(); ++i) {
    // The operation name is turned into a string so that its text is compared and not its address;
    // each match adds one.
    maps += std::string(plugin.board().log().entries()[i].op()) == "MapPhysToLin";
  }
  EXPECT_EQ(maps, 3u);
}

// Index 400 lies past the last offered index, 352: 960000 + 400 x 625 is 1210000. The set still
// reports success, so only the unchanged register shows that the request was dropped.
TEST(Group03Clock, WholeMegahertzOutsideTheFieldsChangesNothing) {
  Plugin plugin;
  const uint32_t before = FrequencyRegister(plugin.board());
  EXPECT_EQ(plugin.set(kBclk, 400, MODE_APPLY).status, STS_SUCCESS);  // 121 MHz
  EXPECT_EQ(FrequencyRegister(plugin.board()), before);
}

// The register is changed directly after the first get, so a cached index would still read 64. The
// new contents mean (975000 - 960000) / 625 = 24.
TEST(Group03Clock, BclkGetReadsTheRegisterEveryTime) {
  Plugin plugin;
  EXPECT_EQ(plugin.get(kBclk).value, 64u);
  // F = 5 (97 MHz), Q = 0x8000: 975000, step 24.
  plugin.board().get<sim::FchMmio>().registers().set(0xE10, (0x8000u << 13) | (5u << 4), 4);
  const ItemStatus got = plugin.get(kBclk);
  EXPECT_EQ(got.status, STS_SUCCESS);
  EXPECT_EQ(got.value, 24u);
}

// Before any selection the get fails and overwrites the preset with 0. A valid selection pins the
// thread to that one processor: 3 gives the mask 8. Selecting 255 is remembered like any other
// value but does not move the thread.
TEST(Group03Clock, CoreSelectPinsTheCallingThread) {
  Plugin plugin;
  ItemStatus got = plugin.get(0x030600F0);
  EXPECT_EQ(got.status, STS_FAILED);
  EXPECT_EQ(got.value, 0u);
  EXPECT_EQ(plugin.set(0x030600F0, 3, MODE_APPLY).status, STS_SUCCESS);
  EXPECT_EQ(plugin.board().affinity(), uintptr_t{1} << 3);
  EXPECT_EQ(plugin.get(0x030600F0).value, 3u);
  // 255 selects no core and leaves the affinity.
  EXPECT_EQ(plugin.set(0x030600F0, 255, MODE_APPLY).status, STS_SUCCESS);
  EXPECT_EQ(plugin.board().affinity(), uintptr_t{1} << 3);
  EXPECT_EQ(plugin.get(0x030600F0).value, 255u);
}

TEST(Group03Clock, CoreSelectOfAnAbsentProcessorFailsAndRestoresAllProcessors) {
  Plugin plugin;
  // Pins the thread first; otherwise the full mask expected below could simply be the one the test
  // began with.
  plugin.set(0x030600F0, 3, MODE_APPLY);
  const ItemStatus set = plugin.set(0x030600F0, 20, MODE_APPLY);  // 16 processors
  EXPECT_EQ(set.status, STS_FAILED);
  // All sixteen processors are allowed again, although the failed selection itself is kept and
  // read back as 20.
  EXPECT_EQ(plugin.board().affinity(), uintptr_t{0xFFFF});
  EXPECT_EQ(plugin.get(0x030600F0).value, 20u);
}

// With no CMOS record and no per-core ratios, the multiplier comes from the P-state register of
// the processor the thread runs on. Only processor 5 is given 4000 MHz, which is (4000 - 800) / 25
// = 128, so the index changes once the selection has moved the thread there.
TEST(Group03Clock, CoreSelectDecidesWhichProcessorAnswersThePstate) {
  nlohmann::json board = {
      {"cpus", {{"perCpu", {{{"index", 5}, {"msrs", {{"0xC0010064", "0x80000000000008A0"}}}}}}}}};
  Plugin plugin(board);
  EXPECT_EQ(plugin.get(kMultiplier).value, 156u);  // 4700 MHz on processor 0
  plugin.set(0x030600F0, 5, MODE_APPLY);
  EXPECT_EQ(plugin.get(kMultiplier).value, 128u);  // 0xA0 x 200 / 8 = 4000 MHz
}

// An apply first sends the prepare request 0x57 and then the ratio 0x59, and writes CMOS only once
// both are accepted. A refused prepare therefore means no 0x59 at all, and a refused ratio is sent
// once without a retry. The later get finds no record and reports the 4700 MHz P-state, 156.
TEST(Group03Clock, ARefusedPrepareOrRatioFailsTheApplyAndRecordsNothing) {
  struct Case {
    const char* what;
    const char* rejected;
    size_t ratioMessages;  // 0x59 requests the SMU saw
  };
  for (const Case& c : {Case{"prepare refused", "0x57", 0}, Case{"ratio refused", "0x59", 1}}) {
    SCOPED_TRACE(c.what);
    Plugin plugin(nlohmann::json{{"smu", {{"rejectMessages", {c.rejected}}}}});
    EXPECT_EQ(plugin.set(kMultiplier, 120, MODE_APPLY).status, STS_FAILED);
    EXPECT_DOUBLE_EQ(sim::PlantOf(plugin.board()).get("ratio.core", 0), 47.0);
    EXPECT_EQ(plugin.board().get<sim::Cmos>().byte(0x47), 0u);
    EXPECT_EQ(plugin.board().get<sim::Cmos>().byte(0x48), 0u);
    EXPECT_EQ(plugin.get(kMultiplier).value, 156u);
    size_t ratioMessages = 0;
    for (const auto& r : plugin.board().get<sim::Smu>().requests()) {
      // Only mailbox 0 is counted, so the same message number in another mailbox does not disturb
      // the result.
      ratioMessages += r.mailbox == 0 && r.message == 0x59;
    }
    EXPECT_EQ(ratioMessages, c.ratioMessages);
  }
}

TEST(Group03Clock, SilentSmuFailsEveryRequestWithinTheBound) {
  Plugin plugin(nlohmann::json{{"smu", {{"silent", true}}}});
  // The capability word is the firmware's detection alone (0x67): the item stays offered.
  EXPECT_EQ(plugin.describe(kMultiplier).flags & ITEM_FLAG_HIDDEN, 0u);
  // This is the simulated clock, so the bound below measures how long the plug-in waits, not how
  // fast the test machine is.
  const uint64_t before = plugin.board().nowMs();
  // The cores never got the ratio: the set fails and records nothing a later get would report.
  EXPECT_EQ(plugin.set(kMultiplier, 120, MODE_APPLY).status, STS_FAILED);
  EXPECT_DOUBLE_EQ(sim::PlantOf(plugin.board()).get("ratio.core", 0), 47.0);
  EXPECT_EQ(plugin.board().get<sim::Cmos>().byte(0x47), 0u);
  EXPECT_EQ(plugin.board().get<sim::Cmos>().byte(0x48), 0u);
  // The start-up's requests went unanswered, so the SMU was given up on: the prepare only
  // looks, and the ratio is not sent after it.
  EXPECT_LT(plugin.board().nowMs() - before, 10u);
  // The debug output is searched as well, because an unsent ratio must not even be announced
  // there.
  for (const std::string& line : plugin.board().debugLines()) {
    EXPECT_EQ(line.find("Service Request 0x59"), std::string::npos) << line;
  }
}

}  // namespace
