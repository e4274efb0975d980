// What a line of `itemctl run` costs beside the plug-in's own get, through one loaded plug-in on
// one board: PluginGet calls the item's registered get entry; RunLine is the same get as a line
// of run, read, called, described and answered as itemctl run does (its record to /dev/null,
// flushed per line), in text and in JSON. The difference is the tool's own cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/boards/board_file.h"
#include "sim/core/board.h"
#include "tests/support/test_paths.h"
#include "tools/host/host_os.h"
#include "tools/itemctl/item_host.h"
#include "tools/itemctl/run_script.h"

namespace {

// The plug-in loaded once, as itemctl loads it.
struct Loaded {
  std::unique_ptr<sim::Board> board =
      sim::buildBoard(nlohmann::json::object(), sim::FlashContents::OnFirstUse);
  std::unique_ptr<itemctl::PluginHost> host;
  std::FILE* sink = std::fopen("/dev/null", "w");

  Loaded() {
    sim::installBoard(board.get());
    host::answerFirmwareTablesFromBoard();
    host = std::make_unique<itemctl::PluginHost>(test_paths::quellan32());
  }
};

Loaded& loaded() {
  static Loaded plugin;
  return plugin;
}

void PluginGet(benchmark::State& state, quellan::ItemId id) {
  const itemctl::RegisteredItem* item = loaded().host->find(id);
  if (item == nullptr) return state.SkipWithError("the item is not registered");
  for (auto _ : state) {
    quellan::ItemStatus record{};
    item->get(&record);
    benchmark::DoNotOptimize(record.value);
  }
}

void RunLine(benchmark::State& state, const char* line, bool asJson) {
  Loaded& plugin = loaded();
  itemctl::Options options;
  options.json = asJson;
  itemctl::Script script(*plugin.host, *plugin.board, options, plugin.sink);
  size_t number = 0;
  int failed = 0;
  for (auto _ : state) {
    failed |= script.line(++number, line);
    std::fflush(plugin.sink);
  }
  if (failed != 0) state.SkipWithError("a line failed");
}

}  // namespace

int main(int argc, char** argv) {
  struct Item {
    const char* name;
    quellan::ItemId id;
    const char* line;
  };
  // A get that reads the plug-in's memory, and one that reads the monitor through the driver.
  const Item items[] = {{"ItemFlag", 0x00060001, "get 00060001"},
                        {"CpuTemperature", 0x06030012, "get 06030012"}};
  for (const Item& item : items) {
    const std::string name = item.name;
    benchmark::RegisterBenchmark(("PluginGet/" + name).c_str(), PluginGet, item.id);
    benchmark::RegisterBenchmark(("RunLine/" + name + "/text").c_str(), RunLine, item.line, false);
    benchmark::RegisterBenchmark(("RunLine/" + name + "/json").c_str(), RunLine, item.line, true);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
