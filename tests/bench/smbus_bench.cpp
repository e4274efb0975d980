// A get of each SMBus-backed item on the built-in simulated board, in host CPU time, with what
// it costs on the board: driver calls, SMBus transactions and virtual time per get. Beside them,
// the same get with an instant bus (the end wait then ends at its first poll): the fewest driver
// calls the transaction sequence allows, and the bus time alone (transactions x 150 us).
#include <benchmark/benchmark.h>

#include <memory>

#include "board/group0e.h"
#include "cpu/group03_pmic.h"
#include "cpu/group03_voltage.h"
#include "item/chain.h"
#include "tests/support/smbus_items.h"

namespace {

using namespace quellan;

constexpr auto kLinks = JoinLinks(kGroup03VoltageLinks, kGroup03PmicLinks, kGroup0ELinks);

struct Cost {
  double calls = 0;
  double transactions = 0;
  double virtualUs = 0;
};

Cost Measure(testing_support::SmbusItems& items, ItemId id, int rounds) {
  sim::Board& board = items.board();
  const uint64_t calls = board.counters().driverCalls;
  const size_t transactions =
      items.controller(0).transactions().size() + items.controller(1).transactions().size();
  const uint64_t start = board.nowNs();
  for (int i = 0; i < rounds; ++i) items.get(id);
  Cost cost;
  cost.calls = double(board.counters().driverCalls - calls) / rounds;
  cost.transactions = double(items.controller(0).transactions().size() +
                             items.controller(1).transactions().size() - transactions) /
                      rounds;
  cost.virtualUs = double(board.nowNs() - start) / 1000 / rounds;
  return cost;
}

void GetItem(benchmark::State& state, ItemId id) {
  testing_support::SmbusItems items(nlohmann::json::object(), kLinks);
  items.board().log().enabled = false;
  const uint64_t calls = items.board().counters().driverCalls;
  const uint64_t start = items.board().nowNs();
  for (auto _ : state) {
    ItemStatus record = items.get(id);
    benchmark::DoNotOptimize(record);
  }
  const double n = double(state.iterations());
  state.counters["driver_calls"] = double(items.board().counters().driverCalls - calls) / n;
  state.counters["virtual_us"] = double(items.board().nowNs() - start) / 1000 / n;
  const Cost now = Measure(items, id, 4);
  state.counters["transactions"] = now.transactions;
  state.counters["bus_us"] = now.transactions * 150;

  testing_support::SmbusItems instant({{"smbus",
                                        {{"port0", {{"controller", {{"transactionUs", 0}}}}},
                                         {"port1", {{"controller", {{"transactionUs", 0}}}}}}}},
                                      kLinks);
  const Cost fewest = Measure(instant, id, 4);
  state.counters["min_driver_calls"] = fewest.calls;
}

const ItemId kItems[] = {0x03020012, 0x03020015, 0x03020032, 0x0302004F, 0x03020047,
                         0x03020046, 0x03020037, 0x030E0010, 0x030E0014, 0x030E0016,
                         0x030E0017, 0x030E0018, 0x030E0020, 0x030E0021, 0x030E0023,
                         0x030E0025, 0x0E0B0013, 0x0E080020, 0x0E080026};

const bool kRegistered = [] {
  for (ItemId id : kItems) {
    char name[32];
    std::snprintf(name, sizeof name, "Get/%08X", id);
    benchmark::RegisterBenchmark(name, GetItem, id)->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
