// The whole plug-in under one board fault at a time: start-up and every item's get, set with
// apply and set with store, in one sequence as a host might make them. Each call is held to a
// bound of board time, every rail, ratio and clock the items drive must stay inside what the
// item describes, and a set that answers success must have changed what the same set changes
// on a healthy board.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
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

using testing_support::BoardFault;
using testing_support::kStartUpBoundMs;
using Fault = BoardFault;

constexpr uint32_t kPauseMs = 11000;

const std::vector<BoardFault>& Faults() {
  return testing_support::BoardFaults();
}

enum class Kind { Get, Apply, Store };

const char* KindName(Kind kind) {
  return kind == Kind::Get ? "get" : kind == Kind::Apply ? "set --apply" : "set --store";
}

// A figure of the board's plant that an item drives, and the scale from the item's value units
// (its minimum and step) to the figure's.
struct DrivenFigure {
  ItemId item;
  std::vector<const char*> figures;
  double scale;
};

const DrivenFigure kDrivenFigures[] = {
    {0x03010011, {"clock.bclk"}, 1e-4},  // 100 Hz -> MHz
    {0x03060013, {"ratio.core"}, 0.01},  // hundredths
    {0x03020012, {"rail.vcore"}, 0.01},  // 10 uV -> mV
    {0x03020015, {"rail.vsoc"}, 0.01},
    {0x03020032, {"rail.vddio_mc"}, 0.01},
    {0x0302004F, {"rail.misc_alw"}, 0.01},
    {0x03020047, {"rail.pll_1v8"}, 0.01},
    {0x03020046, {"rail.standby_1v8"}, 0.01},
    {0x03020037, {"rail.chipset_1v05"}, 0.01},
    {0x030E0016, {"rail.dimm-a1.vdd", "rail.dimm-b1.vdd"}, 1},
    {0x030E0017, {"rail.dimm-a1.vddq", "rail.dimm-b1.vddq"}, 1},
    {0x030E0018, {"rail.dimm-a1.vpp", "rail.dimm-b1.vpp"}, 1},
};

// 0xFE in the top byte marks a signed 24-bit value below it.
double Minimum(uint32_t minimum) {
  if ((minimum >> 24) == 0xFE) {
    const int32_t low = static_cast<int32_t>(minimum << 8) >> 8;
    return low;
  }
  return static_cast<int32_t>(minimum);
}

struct Range {
  std::string figure;
  double low, high;
};

// From the healthy board's descriptors: the plug-in under a fault may describe less.
std::vector<Range> Ranges(PluginItems& healthy) {
  std::vector<Range> ranges;
  for (const DrivenFigure& driven : kDrivenFigures) {
    const ItemDescriptor d = healthy.describe(driven.item);
    const double low = Minimum(d.minimum) * driven.scale;
    // An offset-mode rail describes an offset, not the rail: nothing to hold the figure to.
    if (low < 0 || d.count == 0 || d.count == 0xFFFFFFFF) continue;
    const double high = low + (d.count - 1.0) * d.step * driven.scale;
    for (const char* figure : driven.figures) ranges.push_back({figure, low, high});
  }
  return ranges;
}

bool Watched(const std::string& figure) {
  return figure.rfind("rail.", 0) == 0 || figure == "ratio.core" || figure == "clock.bclk";
}

std::map<std::string, double> WatchedFigures(sim::Board& board) {
  std::map<std::string, double> figures;
  for (const auto& [name, value] : board.get<sim::Plant>().figures()) {
    if (Watched(name)) figures[name] = value;
  }
  return figures;
}

struct Step {
  ItemId id;
  Kind kind;
  uint32_t value;
  bool token;
};

struct Outcome {
  uint32_t status = STS_NOT_SET;
  uint32_t value = 0;
  uint64_t ns = 0;
  bool changed = false;  // the board's kept state or a driven figure moved
};

Outcome Call(PluginItems& plugin, const Step& step) {
  sim::Board& board = plugin.board();
  const uint64_t stateBefore = board.stateChanges();
  const auto figuresBefore = WatchedFigures(board);
  const uint64_t startNs = board.nowNs();
  auto buffer = testing_support::TokenBuffer(264 + 64, {step.value}, testing_support::kBoardToken);
  uint8_t* bytes = step.token ? buffer.get() : nullptr;
  const uint32_t size = step.token ? 264 + 64 : 0;
  ItemStatus record{};
  switch (step.kind) {
    case Kind::Get:
      record = plugin.get(step.id, bytes, size);
      break;
    case Kind::Apply:
      record = plugin.set(step.id, step.value, MODE_APPLY, bytes, size);
      break;
    case Kind::Store:
      record = plugin.set(step.id, step.value, MODE_STORE, bytes, size);
      break;
  }
  Outcome outcome;
  outcome.status = record.status;
  outcome.value = record.value;
  outcome.ns = board.nowNs() - startNs;
  outcome.changed = board.stateChanges() != stateBefore || WatchedFigures(board) != figuresBefore;
  return outcome;
}

// The sequence and what each step does on the healthy board.
// Each item's steps are three in a row: get, apply, store.
constexpr size_t kStepsPerItem = 3;

struct Reference {
  std::vector<Step> steps;
  std::vector<Outcome> outcomes;  // all steps in one load, in order
  std::vector<Range> ranges;
};

const Reference& Healthy() {
  static const Reference reference = [] {
    Reference r;
    PluginItems plugin;
    r.ranges = Ranges(plugin);
    for (ItemId id : plugin.registered()) {
      const ItemDescriptor d = plugin.describe(id);
      const bool token = (d.flags & ITEM_FLAG_TOKEN_BUFFER) != 0;
      Step get{id, Kind::Get, 0, token};
      const ItemStatus now = plugin.get(id);
      // Another value than the one it has, inside its range where it has one.
      uint32_t value = now.value + 1;
      if (d.count >= 2 && d.count != 0xFFFFFFFF) value = (now.value + 1) % d.count;
      r.steps.push_back(get);
      r.steps.push_back({id, Kind::Apply, value, token});
      r.steps.push_back({id, Kind::Store, value, token});
    }
    PluginItems healthy;
    for (const Step& step : r.steps) r.outcomes.push_back(Call(healthy, step));
    return r;
  }();
  return reference;
}

// Each item's three steps in a load of their own (86 loads: only the tests that need them).
const std::vector<Outcome>& HealthyFreshOutcomes() {
  static const std::vector<Outcome> outcomes = [] {
    const Reference& r = Healthy();
    std::vector<Outcome> out;
    for (size_t first = 0; first < r.steps.size(); first += kStepsPerItem) {
      PluginItems fresh;
      for (size_t i = first; i < first + kStepsPerItem; ++i) out.push_back(Call(fresh, r.steps[i]));
    }
    return out;
  }();
  return outcomes;
}

// Calls whose success under a fault is what the item must answer, though the healthy board
// changes something there. A row skips the call's range and success
// checks, not its time bound. (fault, item, call, why)
struct KnownException {
  const char* fault;
  ItemId item;
  Kind kind;
  const char* reason;
};

// Not a fault of the item: the capability bit comes from a variable the silent mailbox does not
// answer, so the item is hidden and its set does nothing, as on a processor without it.
constexpr const char* kPboWithoutCapability =
    "\"PBO Enhancement\" is hidden without its capability bit, and its set does nothing";

const KnownException kKnownExceptions[] = {
    {"both mailboxes silent", 0x0B060050, Kind::Store, kPboWithoutCapability},
};

bool Known(const std::string& fault, ItemId id, Kind kind) {
  for (const KnownException& k : kKnownExceptions) {
    if (fault == k.fault && id == k.item && kind == k.kind) return true;
  }
  return false;
}

void CheckRanges(sim::Board& board, const std::vector<Range>& ranges,
                 const std::map<std::string, double>& start, const std::string& where) {
  const auto figures = WatchedFigures(board);
  for (const Range& range : ranges) {
    const auto found = figures.find(range.figure);
    if (found == figures.end()) continue;
    const double value = found->second;
    const auto initial = start.find(range.figure);
    if (initial != start.end() && value == initial->second) continue;
    EXPECT_GE(value, range.low - 1e-6) << range.figure << " after " << where;
    EXPECT_LE(value, range.high + 1e-6) << range.figure << " after " << where;
  }
}

// Runs steps [first, end) on plugin, each against what it did on the healthy board.
void CheckSteps(PluginItems& plugin, const Fault& fault, size_t first, size_t end,
                const std::vector<Outcome>& healthyOutcomes, const char* load) {
  const Reference& healthy = Healthy();
  const auto start = WatchedFigures(plugin.board());
  CheckRanges(plugin.board(), healthy.ranges, start, std::string(fault.name) + ": start-up");
  const auto registered = plugin.registered();
  const std::set<ItemId> present(registered.begin(), registered.end());
  for (size_t i = first; i < end; ++i) {
    const Step& step = healthy.steps[i];
    if (present.count(step.id) == 0) continue;
    const std::string where = std::string(fault.name) + " (" + load + "): " + KindName(step.kind) +
                              " " + ItemHex(step.id) + " " + std::to_string(step.value);
    const Outcome outcome = Call(plugin, step);
    EXPECT_LE(outcome.ns, fault.callBoundMs * sim::Board::kNsPerMs) << where;
    if (Known(fault.name, step.id, step.kind)) continue;
    CheckRanges(plugin.board(), healthy.ranges, start, where);
    if (step.kind == Kind::Get) continue;
    if (outcome.status == STS_SUCCESS && healthyOutcomes[i].changed) {
      EXPECT_TRUE(outcome.changed) << where << ": success, yet nothing changed";
    }
  }
}

class FaultMatrix : public testing::TestWithParam<size_t> {};

// One load for all calls, as a host makes them: the lock's later waits come into play.
TEST_P(FaultMatrix, StartUpAndEveryCallInOneLoad) {
  const Fault& fault = Faults()[GetParam()];
  Healthy();  // before the load: its own loads replace the active plug-in and board
  PluginItems plugin(fault.board);
  EXPECT_LE(plugin.board().nowMs(), kStartUpBoundMs) << fault.name << ": start-up";
  // As a host's first poll a while after the load: a lock given up on is waited for again once.
  plugin.board().sleep(kPauseMs);
  CheckSteps(plugin, fault, 0, Healthy().steps.size(), Healthy().outcomes, "one load");
}

// Each item on a board as the fault left it, before another item's set changed it.
TEST_P(FaultMatrix, EachItemInALoadOfItsOwn) {
  const Fault& fault = Faults()[GetParam()];
  const Reference& healthy = Healthy();
  const std::vector<Outcome>& fresh = HealthyFreshOutcomes();  // before the loads, as Healthy()
  for (size_t first = 0; first < healthy.steps.size(); first += kStepsPerItem) {
    PluginItems plugin(fault.board);
    ASSERT_LE(plugin.board().nowMs(), kStartUpBoundMs) << fault.name << ": start-up";
    CheckSteps(plugin, fault, first, first + kStepsPerItem, fresh, "own load");
  }
}

TEST(FaultMatrix, TheHealthyBoardChangesWhatItsSetsAskFor) {
  // Without sets that change something on the healthy board the matrix would check nothing.
  const Reference& healthy = Healthy();
  size_t changing = 0;
  for (size_t i = 0; i < healthy.steps.size(); ++i) {
    if (healthy.steps[i].kind != Kind::Get && healthy.outcomes[i].changed) ++changing;
  }
  EXPECT_GE(changing, 40u);
  EXPECT_GE(healthy.ranges.size(), 12u);
}

// What a load shows at board time atMs: each item's descriptor, then each step's outcome and
// the driven figures after it.
struct Observed {
  uint64_t startUpMs = 0;
  std::vector<ItemId> registered;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>> descriptors;
  std::vector<std::tuple<uint32_t, uint32_t, bool, std::map<std::string, double>>> steps;
};

Observed Observe(const json& board, uint64_t atMs) {
  const Reference& healthy = Healthy();  // before the load: its own loads replace the active one
  PluginItems plugin(board);
  Observed seen;
  seen.startUpMs = plugin.board().nowMs();
  plugin.board().sleep(static_cast<uint32_t>(atMs - plugin.board().nowMs()));
  seen.registered = plugin.registered();
  for (ItemId id : seen.registered) {
    const ItemDescriptor d = plugin.describe(id);
    seen.descriptors.emplace_back(d.flags, d.defaultValue, d.minimum, d.step, d.count);
  }
  for (const Step& step : healthy.steps) {
    const Outcome outcome = Call(plugin, step);
    seen.steps.emplace_back(outcome.status, outcome.value, outcome.changed,
                            WatchedFigures(plugin.board()));
  }
  return seen;
}

// A firmware that holds the lock through the first seconds of the start-up and then lets go:
// the waits end and the lock is had again, so after a pause every item describes itself,
// answers and takes a set as on the healthy board.
TEST(LockHeldForAWhile, EveryItemAfterwardsAsOnTheHealthyBoard) {
  constexpr uint64_t kAtMs = 12000;  // the same board time on both, well after the release
  const Observed held =
      Observe(json{{"globalLock", {{"owner", "firmware"}, {"holdMs", 5000}}}}, kAtMs);
  const Observed healthy = Observe(json::object(), kAtMs);
  EXPECT_GE(held.startUpMs, 5000u);
  EXPECT_LE(held.startUpMs, kStartUpBoundMs);
  ASSERT_EQ(held.registered, healthy.registered);
  for (size_t i = 0; i < healthy.descriptors.size(); ++i) {
    EXPECT_EQ(held.descriptors[i], healthy.descriptors[i]) << ItemHex(healthy.registered[i]);
  }
  const auto& steps = Healthy().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(held.steps[i], healthy.steps[i])
        << KindName(steps[i].kind) << " " << ItemHex(steps[i].id);
  }
}

std::string FaultName(const testing::TestParamInfo<size_t>& param) {
  return testing_support::FaultTestName(Faults()[param.param].name);
}

INSTANTIATE_TEST_SUITE_P(EachFault, FaultMatrix, testing::Range<size_t>(0, Faults().size()),
                         FaultName);

}  // namespace
