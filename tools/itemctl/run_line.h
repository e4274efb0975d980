// One call as a user types it, on the command line or as a line of run: its subcommands, what
// can be checked of it without the board, and the reading of a run line into words.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/itemctl/call_shape.h"

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace itemctl {

// The command line or a line of run is wrong; exit 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one call (a subcommand, or a line of run) takes.
struct CallArgs {
  std::string id;
  std::string value;
  bool store = false;
  bool apply = false;
  std::string token;
  std::string payload;
  ShapeArgs shape;  // --buffer-size, --token-length
  uint32_t sleepMs = 0;
};

// The subcommands that make one call. A line of run takes the same ones, and sleep.
void addCallCommands(CLI::App& app, CallArgs& args, bool withSleep);
// What can be checked of one call without the board or the plug-in; throws UsageError.
void checkCall(const std::string& command, const CallArgs& args);

// What the command-line reader refused, said in itemctl's words rather than the library's.
std::string ownWords(const CLI::ParseError& error);

// One line of run, understood: "board" keeps its words, a call its arguments, checked.
struct RunLine {
  std::string command;
  std::vector<std::string> words;
  CallArgs args;
};
// Throws UsageError for a line that cannot be run (the text is its message).
RunLine parseRunLine(const std::string& text);
// The same through the command-line reader alone, for every line: what parseRunLine answers
// must be what this answers.
RunLine parseRunLineByReader(const std::string& text);

}  // namespace itemctl
