// What loading the plug-in costs on the built-in board: each kind of driver call made while
// process attach walks the twelve chains, beside the fewest the items' algorithms allow, and the
// links that make them. Then the board time of a start-up and of the slowest later get and set
// under each single board fault, and the host CPU time of one whole load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "deliverables/group_chains.h"
#include "sim/core/access_log.h"
#include "sim/devices/fch_smbus.h"
#include "sim/devices/smu.h"
#include "tests/support/board_faults.h"
#include "tests/support/chain_items.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/plugin_items.h"

namespace {

using namespace quellan;

uint32_t VIMBEL_CALL Ignore(DescribeEntry, GetEntry, SetEntry) {
  return 0;
}

struct Cost {
  uint64_t maps = 0;
  uint64_t smis = 0;
  uint64_t variableReads = 0;  // SMI 0x90: the variable request mailbox
  uint64_t smuRequests = 0;
  uint64_t smbusTransactions = 0;
  uint64_t portAccesses = 0;
  uint64_t acpiWalks = 0;  // the operating system's firmware-table service asked for the tables

  Cost operator-(const Cost& o) const {
    return {maps - o.maps,
            smis - o.smis,
            variableReads - o.variableReads,
            smuRequests - o.smuRequests,
            smbusTransactions - o.smbusTransactions,
            portAccesses - o.portAccesses,
            acpiWalks - o.acpiWalks};
  }
  bool any() const {
    return maps + smis + variableReads + smuRequests + smbusTransactions + portAccesses +
               acpiWalks !=
           0;
  }
};

// Counts SMIs by command as the calls that raised them end.
class SmiCounter : public sim::AccessSink {
 public:
  void call(const sim::DriverCall&, const sim::CallDetails& details) override {
    if (details.smi && details.smi->command == 0x90) ++variableRequests;
  }
  void access(const sim::RegisterAccess&, uint64_t) override {}
  uint64_t variableRequests = 0;
};

Cost Measure(sim::Board& board, const SmiCounter& smis) {
  Cost c;
  c.maps = board.counters().maps;
  c.smis = board.counters().smis;
  c.variableReads = smis.variableRequests;
  c.smuRequests = board.get<sim::Smu>().requests().size();
  for (const char* name : {"smbus0.controller", "smbus1.controller"}) {
    c.smbusTransactions += board.get<sim::FchSmbusController>(name).transactions().size();
  }
  for (const sim::DriverCall& e : board.log().entries()) {
    if (std::strcmp(e.op(), "GetPortVal") == 0 || std::strcmp(e.op(), "SetPortVal") == 0 ||
        std::strcmp(e.op(), "SetPortValReg") == 0) {
      ++c.portAccesses;
    }
    if (std::strcmp(e.op(), "GetSystemFirmwareTable") == 0) ++c.acpiWalks;
  }
  return c;
}

// The fewest the items' algorithms allow at load, kind by kind. Exact where the constructors'
// sequences fix the count; for maps and port accesses a lower bound of the fixed part, since the
// SMU's and the SMBus controller's answers are polled for as long as they take.
struct Minimum {
  const char* kind;
  uint64_t Cost::*field;
  uint64_t minimum;
  bool lowerBound;
  const char* reason;
};

// Variable fields the constructors must read: the multiplier its capability byte, its mode field
// and 8 core groups + 16 clusters x 3 fields (58); the CPU core rail the auto-detect word (1); the
// memory voltage range (1); the sensors their limits and device states (10); the package-power
// items the SMU table address once (2, cached after) and the capability byte in each capability
// request (5); the phase control (1); the two lighting items (2).
constexpr uint64_t kVariableReads = 58 + 1 + 1 + 10 + 2 + 5 + 1 + 2;
// The multiplier's capability request and two requests (TDP, capability) per package-power item.
constexpr uint64_t kSmuRequests = 1 + 5 * 2;
// Each SMU request is at least 15 SMN accesses (clear the response, six arguments, the message,
// one response read, six results), each an index and a data access through ECAM inside the
// global lock: two ECAM and two FACS mappings.
constexpr uint64_t kSmnAccessesPerRequest = 15;
// Each variable read maps the mailbox twice (request in, answer out); the first finds the
// mailbox (RSDP scan, FADT, DSDT header and body: 4 mappings).
constexpr uint64_t kMapsMinimum =
    2 * kVariableReads + 4 * kSmnAccessesPerRequest * kSmuRequests + 4;
// Each CPU rail's regulator frame at construction (eight transactions: the protection opened,
// the page saved and selected, the mode read, the page given back, the protection closed).
constexpr uint64_t kSmbusTransactions = 2 * 8;
// Each SMI is a port write; each SMBus transaction at least its five register accesses and one
// status poll.
constexpr uint64_t kPortsMinimum = kVariableReads + 6 * kSmbusTransactions;

const Minimum kMinima[] = {
    {"variable reads", &Cost::variableReads, kVariableReads, false,
     "one per field a constructor reads; cached fields once"},
    {"SMIs", &Cost::smis, kVariableReads, false,
     "one per variable read; no token is checked at load"},
    {"SMU requests", &Cost::smuRequests, kSmuRequests, false,
     "the multiplier's capability; TDP and capability for each of five package-power items"},
    {"ACPI walks", &Cost::acpiWalks, 2, false,
     "the FADT read once for the FACS and once for the PM1 block, each cached after"},
    {"SMBus transactions", &Cost::smbusTransactions, kSmbusTransactions, false,
     "the regulator frame of the core and SOC rails, read once each for the rail's mode"},
    {"maps", &Cost::maps, kMapsMinimum, true,
     "two per variable read, four per SMN access, the ACPI discovery; SMU polls on top"},
    {"port accesses", &Cost::portAccesses, kPortsMinimum, true,
     "one per SMI, the SMBus transactions' registers; status polls and CMOS reads on top"},
};

void PrintLoadCost() {
  testing_support::PlatformBoard board;
  SmiCounter smis;
  board->log().setSink(&smis);
  auto state = std::make_unique<PluginState>();
  WalkGroupChains(*state, &Ignore, kGroupChains);
  const Cost load = Measure(*board, smis);
  board->log().setSink(nullptr);
  SetActivePlugin(nullptr);
  std::printf("Start-up cost on the built-in board (one process attach):\n");
  std::printf("  %-20s %8s %9s  %s\n", "kind", "measured", "minimum", "why the minimum");
  for (const Minimum& m : kMinima) {
    const std::string minimum = (m.lowerBound ? ">= " : "") + std::to_string(m.minimum);
    std::printf("  %-20s %8llu %9s  %s\n", m.kind, static_cast<unsigned long long>(load.*m.field),
                minimum.c_str(), m.reason);
  }
}

// The same links built one at a time in chain order, to see which make the calls.
void PrintCostByLink() {
  testing_support::PlatformBoard board;
  SmiCounter smis;
  board->log().setSink(&smis);
  std::vector<std::unique_ptr<testing_support::ChainItems>> built;
  std::printf("Links whose construction reaches the board:\n");
  std::printf("  %-8s %6s %6s %6s %6s %6s %6s %6s\n", "link", "vars", "smu", "smis", "acpi", "maps",
              "smbus", "ports");
  for (const GroupChain& chain : kGroupChains) {
    for (const Link& link : chain.links) {
      const Cost before = Measure(*board, smis);
      built.push_back(std::make_unique<testing_support::ChainItems>(
          board.services, std::span<const Link>(&link, 1)));
      const Cost c = Measure(*board, smis) - before;
      if (!c.any()) continue;
      std::printf(
          "  %08X %6llu %6llu %6llu %6llu %6llu %6llu %6llu\n", link.descriptor.id,
          static_cast<unsigned long long>(c.variableReads),
          static_cast<unsigned long long>(c.smuRequests), static_cast<unsigned long long>(c.smis),
          static_cast<unsigned long long>(c.acpiWalks), static_cast<unsigned long long>(c.maps),
          static_cast<unsigned long long>(c.smbusTransactions),
          static_cast<unsigned long long>(c.portAccesses));
    }
  }
  board->log().setSink(nullptr);
}

// The slowest call of one kind, and which it was.
struct Slowest {
  uint64_t ns = 0;
  ItemId id = 0;
  void note(uint64_t callNs, ItemId item) {
    if (callNs < ns) return;
    ns = callNs;
    id = item;
  }
};

std::string Milliseconds(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ns) / 1e6);
  return text;
}

constexpr uint32_t kPauseMs = 11000;

// One load under the board, a pause, then every item's get, set with apply and set with store in
// chain order, as a host might make them: the lock's later waits come into play.
void PrintFaultRow(const char* name, const nlohmann::json& overrides) {
  testing_support::PluginItems plugin(overrides);
  sim::Board& board = plugin.board();
  const uint64_t startUpNs = board.nowNs();
  // Past the time after which a lock given up on is waited for again: the first call pays it.
  board.sleep(kPauseMs);
  Slowest get, set;
  auto buffer = testing_support::TokenBuffer(264 + 64, {}, testing_support::kBoardToken);
  for (ItemId id : plugin.registered()) {
    const ItemDescriptor d = plugin.describe(id);
    const bool token = (d.flags & ITEM_FLAG_TOKEN_BUFFER) != 0;
    uint8_t* bytes = token ? buffer.get() : nullptr;
    const uint32_t size = token ? 264 + 64 : 0;
    uint64_t before = board.nowNs();
    const ItemStatus now = plugin.get(id, bytes, size);
    get.note(board.nowNs() - before, id);
    uint32_t value = now.value + 1;
    if (d.count >= 2 && d.count != 0xFFFFFFFF) value = (now.value + 1) % d.count;
    for (uint32_t mode : {MODE_APPLY, MODE_STORE}) {
      before = board.nowNs();
      plugin.set(id, value, mode, bytes, size);
      set.note(board.nowNs() - before, id);
    }
  }
  std::printf("  %-32s %10s %12s %08X %12s %08X\n", name, Milliseconds(startUpNs).c_str(),
              Milliseconds(get.ns).c_str(), get.id, Milliseconds(set.ns).c_str(), set.id);
}

void PrintFaultTimes() {
  std::printf(
      "Board time under single faults (ms; bounds: start-up %llu, a later call %llu, %llu with "
      "GBL_EN never set; the calls after a pause of %u ms):\n",
      static_cast<unsigned long long>(testing_support::kStartUpBoundMs),
      static_cast<unsigned long long>(testing_support::kLockCallBoundMs),
      static_cast<unsigned long long>(testing_support::kGblEnCallBoundMs), kPauseMs);
  std::printf("  %-32s %10s %12s %8s %12s %8s\n", "board", "start-up", "slowest get", "item",
              "slowest set", "item");
  PrintFaultRow("none (built-in board)", nlohmann::json::object());
  for (const testing_support::BoardFault& fault : testing_support::BoardFaults()) {
    PrintFaultRow(fault.name, fault.board);
  }
  // Faults the matrix does not hold to its call bound: each transaction of an item still pays
  // its own end wait, and an item makes several.
  std::printf("Outside the fault matrix:\n");
  const auto neverEnding = [](uint32_t portAccessNs) {
    nlohmann::json controller = {{"transactionUs", 60000000}};
    nlohmann::json board = {
        {"smbus",
         {{"port0", {{"controller", controller}}}, {"port1", {{"controller", controller}}}}}};
    if (portAccessNs != 0) board["timing"] = {{"portAccessNs", portAccessNs}};
    return board;
  };
  PrintFaultRow("SMBus transactions never end", neverEnding(0));
  PrintFaultRow("  the same, 1 ms port cycles", neverEnding(1000000));
  PrintFaultRow("1 ms port cycles", {{"timing", {{"portAccessNs", 1000000}}}});
  PrintFaultRow("SMU silent for the first 1 s", {{"smu", {{"silentMs", 1000}}}});
  PrintFaultRow("lock held, 16 ms Sleep ticks",
                {{"globalLock", {{"owner", "firmware"}}}, {"timing", {{"sleepTickMs", 16}}}});
}

void Load(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testing_support::PlatformBoard board;
    auto plugin = std::make_unique<PluginState>();
    state.ResumeTiming();
    WalkGroupChains(*plugin, &Ignore, kGroupChains);
    state.PauseTiming();
    SetActivePlugin(nullptr);
    plugin.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(Load)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  PrintLoadCost();
  PrintCostByLink();
  PrintFaultTimes();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
