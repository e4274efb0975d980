// The sensor readings on the simulated board, in host CPU time: one get of each reading, and one
// poll of all fifteen as `itemctl sensors` makes it. The counters give the driver calls each
// get made beside the monitor-window reads its reading needs (a temperature or a voltage one
// byte, a fan speed two); the rest is the ACPI global lock taken and released around the read.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "deliverables/group_chains.h"
#include "monitor/group06.h"
#include "tests/support/chain_items.h"
#include "tests/support/platform_fixture.h"

namespace {

using namespace quellan;

uint64_t windowReads(sim::Board& board) {
  uint64_t n = 0;
  for (const sim::DriverCall& e : board.log().entries()) {
    if (std::strcmp(e.op(), "GetPortVal") == 0 && e.arg(0) >= 0xA00 && e.arg(0) < 0xB00) ++n;
  }
  return n;
}

uint64_t minimumWindowReads(ItemId id) {
  return ((id >> 16) & 0xFF) == 0x04 ? 2 : 1;
}

void SensorGet(benchmark::State& state, ItemId id) {
  testing_support::PlatformBoard board;
  testing_support::ChainItems items(board.services, kGroup06Links);
  items.get(id);  // ACPI tables found once, as after the plug-in's first call
  uint64_t calls = 0, reads = 0, gets = 0;
  for (auto _ : state) {
    board->log().clear();
    const uint64_t before = board->counters().driverCalls;
    benchmark::DoNotOptimize(items.get(id).value);
    calls += board->counters().driverCalls - before;
    reads += windowReads(*board);
    ++gets;
  }
  state.counters["driver_calls_per_get"] = static_cast<double>(calls) / gets;
  state.counters["window_reads_per_get"] = static_cast<double>(reads) / gets;
  state.counters["minimum_window_reads"] = static_cast<double>(minimumWindowReads(id));
}

void SensorsPoll(benchmark::State& state) {
  testing_support::PlatformBoard board;
  testing_support::ChainItems items(board.services, kGroup06Links);
  items.get(0x06030012);
  uint64_t calls = 0, reads = 0, polls = 0, minimum = 0;
  for (const Link& link : kGroup06Links) {
    if ((link.descriptor.flags & ITEM_FLAG_SENSOR) != 0) {
      minimum += minimumWindowReads(link.descriptor.id);
    }
  }
  for (auto _ : state) {
    board->log().clear();
    const uint64_t before = board->counters().driverCalls;
    for (const Link& link : kGroup06Links) {
      if ((link.descriptor.flags & ITEM_FLAG_SENSOR) != 0) {
        benchmark::DoNotOptimize(items.get(link.descriptor.id).value);
      }
    }
    calls += board->counters().driverCalls - before;
    reads += windowReads(*board);
    ++polls;
  }
  state.counters["driver_calls_per_poll"] = static_cast<double>(calls) / polls;
  state.counters["window_reads_per_poll"] = static_cast<double>(reads) / polls;
  state.counters["minimum_window_reads"] = static_cast<double>(minimum);
}

}  // namespace

int main(int argc, char** argv) {
  // One benchmark per reading, named after it.
  for (const Link& link : kGroup06Links) {
    if ((link.descriptor.flags & ITEM_FLAG_SENSOR) == 0) continue;
    benchmark::RegisterBenchmark((std::string("SensorGet/") + link.descriptor.name).c_str(),
                                 SensorGet, link.descriptor.id);
  }
  benchmark::RegisterBenchmark("SensorsPoll", SensorsPoll);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
