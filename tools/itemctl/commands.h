// itemctl's commands, one family to a file: list and describe, get and set, watch and sensors,
// summary, run (run_script.h) and serve (serve.h). The command line (itemctl.cpp) fills Options.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/itemctl/item_host.h"
#include "tools/itemctl/run_line.h"
#include "tools/itemctl/serve.h"

namespace sim {
class Board;
}

namespace itemctl {

// A file named on the command line (the access log) cannot be used.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string board;
  std::string state;
  std::string plugin;
  std::string accessLog;
  bool trace = false;
  bool json = false;
  bool boardTime = false;        // text: a footer line with the modeled time (JSON always has it)
  CallArgs call;                 // describe, get, set
  std::vector<std::string> ids;  // watch
  uint32_t interval = 1000;
  uint32_t count = 10;
  std::string script = "-";  // run
  uint32_t sensorRounds = 1;
  std::string setFirst;  // watch: an item set once before the first round
  std::string setValue = "0";
  std::string group;  // list: only this group's items
  ServeOptions serve;
};

// Where a command's report goes: standard output at once, or held until release.
class Report {
 public:
  explicit Report(bool hold) : hold_(hold) {}
  void put(std::string_view text);
  void line(std::string_view text) {
    put(text);
    put("\n");
  }
  // Standard output flushed, when nothing is held.
  void flush();
  // What was held goes out; from now on everything goes out at once.
  void release();
  // Nothing held goes out.
  void drop() { held_.clear(); }

 private:
  bool hold_;
  std::string held_;
};

int runList(const PluginHost& host, const Options& options, Report& out);
int runDescribe(const PluginHost& host, const Options& options, Report& out);
int runGet(const PluginHost& host, const sim::Board& board, const Options& options, Report& out);
int runSet(const PluginHost& host, const Options& options, Report& out);
int runSummary(const PluginHost& host, const Options& options, Report& out);
int runSensors(const PluginHost& host, sim::Board& board, const Options& options, Report& out);
// Streams: a line per round, as it is made.
int runWatch(const PluginHost& host, sim::Board& board, const Options& options);

// The board resets (a watchdog that expired) since the reported-th, on stderr.
void reportResets(const sim::Board& board, size_t& reported);

}  // namespace itemctl
