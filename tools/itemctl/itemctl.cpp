// itemctl: lists, describes, gets, sets and watches the plug-in's items on a simulated board,
// and runs a sequence of calls within one load of the plug-in. This file reads the command line
// and runs one command on the board it builds; the commands are in files of their own
// (commands.h). Exit codes: tools/exit_codes.h, shared with flashctl.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/boards/board_file.h"
#include "sim/core/board.h"
#include "sim/core/state_files.h"
#include "tools/board_report.h"
#include "tools/exit_codes.h"
#include "tools/itemctl/arguments.h"
#include "tools/itemctl/call_shape.h"
#include "tools/itemctl/commands.h"
#include "tools/itemctl/help.h"
#include "tools/itemctl/item_host.h"
#include "tools/itemctl/run_line.h"
#include "tools/itemctl/run_script.h"
#include "tools/itemctl/serve.h"

namespace {

using itemctl::Options;
using itemctl::UsageError;
using json = nlohmann::ordered_json;

constexpr int kExitFailure = hosts::kExitFailed;
constexpr int kExitUsage = hosts::kExitUsage;

// The path starts from the program's own directory and not from the working directory, so the
// default plug-in is found wherever itemctl is started. ITEMCTL_PLUGIN has to be a string literal,
// because the option text in main joins it to its neighbours.
std::string defaultPluginPath() {
  return (host::programDirectory() / ITEMCTL_PLUGIN).string();
}

// What can be checked without the board or the plug-in is checked first.
void checkArguments(const std::string& command, const Options& options) {
  // The checks below run for every command, including those that offer no such option. The ids are
  // empty unless given, and a default shape or value has to pass its own check, or unrelated
  // commands would be refused.
  for (const std::string& id : options.ids) {
    if (!itemctl::parseItemId(id)) {
      throw UsageError("'" + id + "' is not an item id (up to 8 hex digits)");
    }
  }
  if (command == "describe" || command == "get" || command == "set") {
    itemctl::checkCall(command, options.call);
  }
  std::string error;
  // Parsed only for the verdict and the error text; the resulting shape is dropped here.
  if (!itemctl::parseShape(options.call.shape, &error)) throw UsageError(error);
  if (!options.setFirst.empty() && !itemctl::parseItemId(options.setFirst)) {
    throw UsageError("'" + options.setFirst + "' is not an item id (up to 8 hex digits)");
  }
  if (!itemctl::parseValue(options.setValue)) {
    throw UsageError("'" + options.setValue +
                     "' is not a value (decimal, negative, or hexadecimal with 0x)");
  }
  if (command == "serve") {
    // An empty string means the options are acceptable; otherwise the text becomes the message of
    // the usage error.
    if (const std::string refused = itemctl::serveOptionsError(options.serve); !refused.empty()) {
      throw UsageError(refused);
    }
  }
}

// The order is arguments, script lines, lock, board, plug-in, command, save, report. Errors leave
// as exceptions, which main turns into exit codes; the returned number is the command's own
// status.
int run(const std::string& command, const Options& options) {
  checkArguments(command, options);
  // Read before the lock is taken and the board opened, so a script that is refused here leaves
  // the state folder alone.
  itemctl::Lines lines = command == "run" ? itemctl::scriptLines(options) : itemctl::Lines();
  // Held to the end of the run: no other run reads or writes this board meanwhile.
  std::optional<sim::StateLock> lock;
  // Without --state nothing is shared and the optional stays empty. As lock is declared before
  // board, it is released only after the board is destroyed, also when an exception unwinds the
  // function.
  if (!options.state.empty()) lock.emplace(options.state);
  std::unique_ptr<sim::Board> board =
      sim::openBoard(options.board, options.state, sim::FlashContents::OnFirstUse);
  // Nothing in run names this object again, so its work lies in its constructor and destructor. It
  // is declared after board and therefore destroyed while the board still exists.
  const hosts::ViolationReport violations(*board, "itemctl", options.json);
  // The starting point of the change counter, taken after the saved state is loaded, so that
  // loading does not count as a change when the save is decided below.
  const uint64_t loaded = board->stateChanges();
  std::unique_ptr<sim::JsonLinesSink> accessLog;
  if (!options.accessLog.empty()) {
    try {
      accessLog = std::make_unique<sim::JsonLinesSink>(options.accessLog);
    } catch (const std::runtime_error& error) {
      // A plain runtime_error would reach main's last handler and exit with kExitFailure. As a
      // FileError it ends with kExitUsage, like other files named on the command line.
      throw itemctl::FileError(error.what());
    }
    // The log gets a bare pointer while accessLog keeps ownership, which is why the sink is
    // detached again before it is closed.
    board->log().setSink(accessLog.get());
  }
  // Installed before the PluginHost is built, so the board is in place from the plug-in's load
  // onwards. Ownership stays with the unique_ptr here.
  sim::installBoard(board.get());
  host::answerFirmwareTablesFromBoard();
  host::forwardDebugOutputToBoard();
  if (options.trace) {
    board->setDebugListener([](const std::string& text) {
      // Written by length and not as a format string, so percent signs in the plug-in's text come
      // out unchanged.
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    });
  }
  int status = 0;
  // Set when a call asked for its value to be stored. It makes the run save its state even if the
  // board's change counter did not move.
  bool stored = false;
  // A report that says what the run did comes after its state is saved: a failed save shows the
  // error alone. The streams (watch, run, serve) answer as they go.
  const bool streams = command == "watch" || command == "run" || command == "serve";
  itemctl::Report out(!options.state.empty() && !streams);
  {
    // The host lives only in this inner block, so the plug-in is let go while the board is still
    // installed. Pointers from its items must not be used past the closing brace; out is
    // unaffected because it holds copied text.
    itemctl::PluginHost host(options.plugin.empty() ? defaultPluginPath() : options.plugin);
    // One test per command and no final else: a name that matches none would leave status at 0. A
    // new subcommand therefore needs a line here as well as its registration in main.
    if (command == "list") status = itemctl::runList(host, options, out);
    if (command == "summary") status = itemctl::runSummary(host, options, out);
    if (command == "describe") status = itemctl::runDescribe(host, options, out);
    if (command == "get") status = itemctl::runGet(host, *board, options, out);
    if (command == "set") {
      // Noted before the call and independent of its status, so a set with store leads to a save
      // even when runSet returns a failure code. Only an exception skips the save.
      stored = options.call.store;
      status = itemctl::runSet(host, options, out);
    }
    if (command == "watch") status = itemctl::runWatch(host, *board, options);
    if (command == "run") {
      itemctl::Script script(host, *board, options);
      status = script.run(lines);
      // Asked after the script has run, since the answer depends on the lines it carried out.
      stored = script.stored();
    }
    if (command == "sensors") status = itemctl::runSensors(host, *board, options, out);
    if (command == "serve") {
      // Copied because options is const. The global --json flag is parsed outside the serve
      // options and has to be carried over.
      itemctl::ServeOptions serve = options.serve;
      serve.json = options.json;
      status = itemctl::runServe(host, *board, serve);
    }
  }
  size_t reported = 0;
  if (command != "watch") itemctl::reportResets(*board, reported);
  sim::installBoard(nullptr);
  board->log().setSink(nullptr);
  // The board as this run left it is what the next one starts from.
  if (!options.state.empty() && (stored || board->stateChanges() != loaded)) {
    // Reached when a store was asked for or the counter differs from loaded; otherwise the folder
    // is not written. If this throws, the release below is never reached and main reports the
    // error.
    board->saveState(options.state);
  }
  // Prints what was held back for the save. For a report that was not held, this amounts to a
  // flush.
  out.release();
  if (accessLog && !accessLog->close()) {
    std::fprintf(stderr, "itemctl: %s: the access log could not be written completely\n",
                 options.accessLog.c_str());
    // Only a success is replaced. A command that already failed keeps its own code, which says
    // more than the incomplete log does.
    if (status == 0) status = kExitUsage;
  }
  return status;
}

// The plug-in loaded on the built-in board, as the host application finds it; no --state.
int runVersion(const Options& options) {
  const std::string path = options.plugin.empty() ? defaultPluginPath() : options.plugin;
  std::printf("itemctl %s\n", hosts::kHostVersion);
  std::fflush(stdout);
  // An empty object carries no settings of its own, which gives the built-in board. No lock is
  // needed, as no state folder is opened or saved.
  const std::unique_ptr<sim::Board> board =
      sim::buildBoard(nlohmann::json::object(), sim::FlashContents::OnFirstUse);
  sim::installBoard(board.get());
  size_t items = 0;
  {
    const itemctl::PluginHost host(path);
    // The count is copied out because the item list belongs to the host, which ends with this
    // block, again before the board is taken away.
    items = host.items().size();
  }
  sim::installBoard(nullptr);
  if (options.json) {
    std::printf("%s\n", json{{"tool", "itemctl"},
                             {"version", hosts::kHostVersion},
                             {"plugin", {{"path", path}, {"items", items}}}}
                            .dump(2)
                            .c_str());
  } else {
    std::printf(
        "plug-in %s: %zu items registered on the built-in board (the plug-in carries "
        "no version number of its own)\n",
        path.c_str(), items);
  }
  return 0;
}

// An error that ends the run: a line on standard error, and under --json the one documented
// object on standard output.
int fail(bool asJson, int code, const std::string& message) {
  // The code is returned unchanged so that callers can write "return fail(...)"; the JSON object
  // carries the same number as the exit code.
  std::fprintf(stderr, "itemctl: %s\n", message.c_str());
  if (asJson) std::printf("%s\n", hosts::errorJson(code, message).c_str());
  std::fflush(stdout);
  return code;
}

// No command, or one that is none: what the user can type, on standard error, then the error.
int commandFailure(bool asJson, const std::string& message) {
  // The usage text goes to standard error, which leaves standard output to the error object when
  // --json is given.
  std::fprintf(stderr, "%s\n", itemctl::usageText().c_str());
  return fail(asJson, kExitUsage, message + "; see itemctl help");
}

// What CLI11 left over, said as a user would: the first unknown option or operand.
std::string leftOver(const std::vector<std::string>& words) {
  // The list must not be empty, since front() is taken below. Options win over operands whatever
  // their order: "foo --bar" is reported as unknown option --bar, "foo" alone as an unexpected
  // operand. A lone "-" has size 1 and counts as an operand.
  for (const std::string& word : words) {
    if (word.size() > 1 && word[0] == '-') return "unknown option " + word;
  }
  return "unexpected operand " + words.front();
}

// help, --help and COMMAND --help: on standard output.
int showHelp(const std::string& topic) {
  std::printf("%s", itemctl::helpText(topic).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Known before the command line is understood, so a usage error answers in JSON too.
  const bool asJson = std::find(args.begin(), args.end(), "--json") != args.end();
  Options options;
  bool version = false;
  std::string helpTopic;
  // --help anywhere: the help of the first command named, or all of it.
  if (std::find(args.begin(), args.end(), "--help") != args.end() ||
      std::find(args.begin(), args.end(), "-h") != args.end()) {
    // This runs before parsing, so help is shown even when the rest of the line is wrong. The word
    // "help" is passed over: "help get --help" shows the help of get.
    for (const std::string& word : args) {
      if (word != "help" && !itemctl::helpText(word).empty()) return showHelp(word);
    }
    return showHelp("");
  }
  // The help is itemctl's own (help.cpp), in the shape flashctl's has.
  CLI::App app{"", "itemctl"};
  // Called without arguments, this removes CLI11's built-in help flag; --help and -h were dealt
  // with above.
  app.set_help_flag();
  // Zero is allowed so that --version works alone and a missing command gets itemctl's own
  // message. The limit of one also lets subcommands share fields such as call.token and interval
  // without mixing their values.
  app.require_subcommand(0, 1);
  // Lets global options stand after the command, as in "list --json". Subcommands take over this
  // setting and the next one when they are created, so both must come before the first
  // add_subcommand.
  app.fallthrough();
  // Unknown words are collected for app.remaining() instead of ending the parse with CLI11's own
  // error, so that leftOver can word the message.
  app.allow_extras();
  app.add_option("--board", options.board, "board file (JSON); the built-in board without it");
  app.add_option("--state", options.state,
                 "keep the board's mutable state in this folder (one run at a time)");
  app.add_option("--plugin", options.plugin,
                 "the plug-in (default: " ITEMCTL_PLUGIN " beside itemctl)");
  app.add_option("--access-log", options.accessLog,
                 "write every driver call to this file, one JSON line each");
  app.add_flag("--trace", options.trace, "show the plug-in's debug output on stderr");
  app.add_flag("--json", options.json, "JSON for scripts instead of tables (errors too)");
  app.add_flag("--version", version, "the version of itemctl and the plug-in it loads");
  app.add_flag("--board-time", options.boardTime,
               "get, sensors: a last line with the modeled board and SMBus time");

  CLI::App* list =
      app.add_subcommand("list", "every registered item, in registration order, with one get");
  list->add_option("--group", options.group, "only the items of this group (two hex digits)");
  list->add_option("--token", options.call.token, "API token for the token items: hex, or @FILE");
  itemctl::addShapeOptions(list, options.call.shape);
  CLI::App* summary =
      app.add_subcommand("summary", "each group's items with their values, a few lines each");
  summary->add_option("--token", options.call.token,
                      "API token for the token items: hex, or @FILE");
  itemctl::addShapeOptions(summary, options.call.shape);
  // Adds the commands whose options fill options.call; run passes the same structure to checkCall
  // for describe, get and set.
  itemctl::addCallCommands(app, options.call, false);
  CLI::App* watch = app.add_subcommand("watch", "repeated gets, one line per round");
  // The ids arrive as plain text; checkArguments tests that each one parses before a board is
  // opened.
  watch->add_option("ID", options.ids, "item ids, hexadecimal; every sensor reading without one");
  watch->add_option("--interval", options.interval, "milliseconds of board time between rounds");
  watch->add_option("--count", options.count, "rounds");
  CLI::App* script = app.add_subcommand(
      "run", "one plug-in load, then a describe, get, set or sleep MS per line of FILE");
  script->add_option("FILE", options.script, "the lines; - or none: standard input");
  watch->add_option("--set", options.setFirst, "an item set once before the first round");
  watch->add_option("--value", options.setValue, "the value of that set (default 0)");
  watch->add_option("--payload", options.call.payload, "payload values of that set v1,v2,...");
  watch->add_option("--token", options.call.token, "API token of that set: hex bytes, or @FILE");
  itemctl::addShapeOptions(watch, options.call.shape);
  CLI::App* sensors =
      app.add_subcommand("sensors", "every sensor reading: temperatures, fans, voltages");
  sensors->add_option("--count", options.sensorRounds, "polls (default 1)");
  sensors->add_option("--interval", options.interval,
                      "milliseconds of board time between polls (default 1000)");
  itemctl::addShapeOptions(sensors, options.call.shape);
  CLI::App* serve = app.add_subcommand(
      "serve", "the items over HTTP: /data.json, /metrics, /events, /api/items/ID, a dashboard");
  serve->add_option("--listen", options.serve.listen,
                    "ADDR:PORT to listen on (default 127.0.0.1:8086; port 0: any free one)");
  serve->add_flag("--allow-remote", options.serve.allowRemote,
                  "allow an address other machines can reach");
  serve->add_option("--allow-host", options.serve.allowHosts,
                    "a host name the server answers to besides IP addresses and localhost");
  serve->add_option("--interval", options.serve.intervalMs,
                    "milliseconds between polls of every item (default 1000)");
  serve->add_flag("--allow-set", options.serve.allowSet,
                  "take sets (POST /api/items/ID) with the token of --token-file");
  serve->add_option("--token-file", options.serve.tokenFile,
                    "the file holding the sets' token (one line, 16 characters or more)");
  serve->add_option("--max-clients", options.serve.maxClients,
                    "connections served at once (default 64)");
  serve->add_option("--duration", options.serve.durationMs,
                    "milliseconds of real time to serve for (default: until interrupted)");
  CLI::App* help = app.add_subcommand("help", "this text, or the help of one command");
  help->add_option("COMMAND", helpTopic, "a command");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return fail(asJson, kExitUsage, itemctl::ownWords(error) + "; see itemctl help");
  }
  const bool hasCommand = !app.get_subcommands().empty();
  if (const std::vector<std::string> words = app.remaining(); !words.empty()) {
    const std::string what = leftOver(words);
    // Without a command, a leftover operand is taken for a mistyped one: "lst" gives unknown
    // command lst and the list of commands. "list foo" has a command and reports an unexpected
    // operand, while "lst --foo" reports the unknown option. The rfind at position 0 tests only
    // the start of the text.
    if (!hasCommand && what.rfind("unknown option", 0) != 0) {
      return commandFailure(asJson, "unknown command " + words.front() +
                                        " (commands: " + itemctl::commandNames() + ")");
    }
    return fail(asJson, kExitUsage, what + "; see itemctl help");
  }
  try {
    // --version wins over a command given along with it, and needs none.
    if (version) return runVersion(options);
    if (!hasCommand) return commandFailure(asJson, "no command given");
    const std::string command = app.get_subcommands().front()->get_name();
    if (command == "help") {
      if (helpTopic.empty() || !itemctl::helpText(helpTopic).empty()) return showHelp(helpTopic);
      return commandFailure(asJson, "help: unknown command " + helpTopic);
    }
    return run(command, options);
  } catch (const UsageError& error) {
    // Handlers are tried from top to bottom, so the specific types must stay above std::exception,
    // or their exit codes would be lost. A HostError that is not a PluginLoadError has no handler
    // of its own and ends as kExitFailure.
    return fail(asJson, kExitUsage, error.what());
  } catch (const itemctl::FileError& error) {
    return fail(asJson, kExitUsage, error.what());
  } catch (const itemctl::ServeError& error) {
    return fail(asJson, kExitUsage, error.what());
  } catch (const itemctl::PluginLoadError& error) {
    return fail(asJson, kExitUsage, error.what());
  } catch (const sim::BoardFileError& error) {
    return fail(asJson, hosts::kExitBoard, std::string("bad board file: ") + error.what());
  } catch (const sim::BoardInUseError& error) {
    // A code of its own lets a script tell a board held by another run from one that cannot be
    // used.
    return fail(asJson, hosts::kExitBoardInUse, error.what());
  } catch (const sim::StateError& error) {
    return fail(asJson, hosts::kExitBoard, error.what());
  } catch (const std::exception& error) {
    return fail(asJson, kExitFailure, error.what());
  }
}
