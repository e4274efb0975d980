// itemctl run: one load of the plug-in, then one call per line, each answered as it is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/itemctl/commands.h"
#include "tools/itemctl/records.h"

namespace sim {
class Board;
}

namespace itemctl {

// A run FILE is read whole before the board is made, and holds at most this much; a line, from
// a FILE or standard input, at most kRunLineLimit bytes. Far beyond any script a person writes,
// and a FILE such as /dev/zero ends.
inline constexpr size_t kRunFileLimit = 1u << 20;
inline constexpr size_t kRunLineLimit = 4096;

// The lines of run: those of a FILE already read, or standard input a line at a time (a program
// may write a line and wait for its answer).
class Lines {
 public:
  Lines() = default;
  explicit Lines(std::vector<uint8_t> text) : text_(std::move(text)), fromFile_(true) {}

  // The next line without its end; false past the last. A line past the limit is not kept:
  // tooLong is set and the rest of it skipped.
  bool next(std::string& line, bool& tooLong);

 private:
  std::vector<uint8_t> text_;
  bool fromFile_ = false;
  size_t at_ = 0;
};

// The FILE of options.script read whole (UsageError when it cannot be); standard input for "-".
Lines scriptLines(const Options& options);

class Script {
 public:
  // Each line's record goes to out as soon as the line ran.
  Script(const PluginHost& host, sim::Board& board, const Options& options, FILE* out = stdout)
      : host_(host), board_(board), options_(options), out_(out) {}

  // The exit code of the first line that failed, as its subcommand alone would have exited.
  int run(Lines& lines);
  // One line (no comment, no blank start), its record written; the line's exit code.
  int line(size_t number, const std::string& text);
  bool stored() const { return stored_; }

 private:
  int call(size_t number, const std::string& command, const CallArgs& args);
  int figures(size_t number, const std::vector<std::string>& words);
  int failed(size_t number, const std::string& command, const std::string& message, int code);
  void emit(const json& record);
  void emit(const std::string& text);

  const PluginHost& host_;
  sim::Board& board_;
  const Options& options_;
  FILE* out_;
  int exitCode_ = 0;
  bool stored_ = false;
};

}  // namespace itemctl
