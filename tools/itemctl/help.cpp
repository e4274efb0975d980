/*
 * Builds the help from one table of commands, so that the command list, the help of a single
 * command and the list of names agree on which commands there are. usageText makes one line of
 * each row, helpText adds the options to that or picks one row by its name, and commandNames joins
 * the names. The rows are plain text with no tie to a parser here, so a changed option needs its
 * line changed by hand.
 */
#include "tools/itemctl/help.h"

namespace itemctl {

namespace {

// The line breaks of the raw string are printed as they stand. Seven spaces put the later lines
// under the first itemctl, as "usage: " is seven wide.
constexpr const char* kUsageLines = R"(usage: itemctl [options] COMMAND [operands]
       itemctl help [COMMAND]
       itemctl --version
)";

// brief and summary share one line of the command list, so neither holds a line break. text is
// printed as it is and ends with one, because kCallShape may follow it directly.
struct CommandHelp {
  const char* name;
  const char* brief;     // the name and operands, in the command list
  const char* synopsis;  // with the command's options, in its help
  const char* summary;
  const char* text;
  bool callShape;  // takes --buffer-size and --token-length
};

// Kept once for the rows with callShape set. The explanations start after 21 characters, as in the
// rows' own texts, so that both read as one list.
constexpr const char* kCallShape =
    "  --buffer-size N    bufferSize of the record: a buffer of N bytes (0: none), at most\n"
    "                     65536\n"
    "  --token-length N   tokenLength written at the start of the token buffer (default 260)\n";

// Rows are shown in this order by usageText and commandNames. callShape is false for run although
// its lines take the two options: its text already lists them with get and set. Fields are given
// by position, so a new member of CommandHelp needs its value at the same place in each row.
constexpr CommandHelp kCommands[] = {
    {"list", "list", "list [--group GG] [--token T]",
     "every registered item, in registration order, with one get",
     "Every registered item, in registration order: its descriptor and one get.\n"
     "  --group GG         only the items of this group (two hex digits)\n"
     "  --token T          API token for the token items: hex, or @FILE\n",
     true},
    {"summary", "summary", "summary [--token T]",
     "each group's items with their values, a few lines each",
     "Each group's name and its items with value and unit, a few lines per group; a failing\n"
     "status with its reason, hidden items and hidden twins marked.\n"
     "  --token T          API token for the token items: hex, or @FILE\n",
     true},
    {"describe", "describe ID", "describe ID", "an item's descriptor",
     "The item's descriptor. ID: hexadecimal, with or without 0x, up to eight digits.\n", false},
    {"get", "get ID", "get ID [--token T] [--payload P]", "one get of an item",
     "One get of the item.\n"
     "  --token T          API token: hex bytes, or @FILE\n"
     "  --payload P        payload values v1,v2,...\n",
     true},
    {"set", "set ID VALUE", "set ID VALUE [--store] [--apply] [--token T] [--payload P]",
     "one set of an item",
     "One set of the item. VALUE: decimal, negative, or hexadecimal with 0x.\n"
     "  --store            MODE_STORE: write the backing store\n"
     "  --apply            MODE_APPLY: apply to the running hardware\n"
     "  --token T          API token: hex bytes, or @FILE\n"
     "  --payload P        payload values v1,v2,...\n",
     true},
    {"watch", "watch [ID...]", "watch [ID...] [--interval MS] [--count N] [--set ID [--value V]]",
     "repeated gets, one line per round",
     "N rounds of gets (default 10), one line per round, MS of board time between rounds\n"
     "(default 1000); without IDs every sensor reading.\n"
     "  --interval MS      milliseconds of board time between rounds\n"
     "  --count N          rounds\n"
     "  --set ID           an item set once (mode 0) before the first round\n"
     "  --value V          the value of that set (default 0)\n"
     "  --payload P        payload values of that set v1,v2,...\n"
     "  --token T          API token of that set: hex bytes, or @FILE\n",
     true},
    {"run", "run [FILE]", "run [FILE|-]", "one plug-in load, then one call per line of FILE",
     "One load of the plug-in, then one line of FILE after the other (standard input without\n"
     "FILE, or with -), each answered as it is read:\n"
     "  describe ID\n"
     "  get ID [--token T] [--payload P] [--buffer-size N] [--token-length N]\n"
     "  set ID VALUE [--store] [--apply] [--token T] [--payload P] [--buffer-size N]\n"
     "      [--token-length N]\n"
     "  sleep MS           the board's clock moves on by MS milliseconds\n"
     "  board [PREFIX]     the board's physical figures (all, or those whose name starts\n"
     "                     with PREFIX) as the devices left them\n"
     "Empty lines and lines starting with # are skipped. run exits as its first failing line\n"
     "would have.\n",
     false},
    {"sensors", "sensors", "sensors [--count N] [--interval MS]",
     "every sensor reading: temperatures, fans, voltages",
     "Every sensor reading, grouped as temperatures, fans and voltages.\n"
     "  --count N          polls (default 1)\n"
     "  --interval MS      milliseconds of board time between polls (default 1000)\n",
     true},
    {"serve", "serve",
     "serve [--listen ADDR:PORT] [--interval MS] [--allow-set --token-file FILE]\n"
     "       [--allow-remote] [--allow-host NAME]... [--max-clients N] [--duration MS]",
     "the items over HTTP: JSON, Prometheus metrics, events, a dashboard",
     "The items over HTTP: /data.json, /metrics, /events, /api/items/ID, a dashboard.\n"
     "  --listen ADDR:PORT to listen on (default 127.0.0.1:8086; port 0: any free one)\n"
     "  --allow-remote     allow an address other machines can reach\n"
     "  --allow-host NAME  a host name the server answers to besides IP addresses and\n"
     "                     localhost\n"
     "  --interval MS      milliseconds between polls of every item (default 1000)\n"
     "  --allow-set        take sets (POST /api/items/ID) with the token of --token-file\n"
     "  --token-file FILE  the file holding the sets' token (one line, 16 characters or more)\n"
     "  --max-clients N    connections served at once (default 64)\n"
     "  --duration MS      milliseconds of real time to serve for (default: until\n"
     "                     interrupted)\n",
     false},
    {"help", "help [COMMAND]", "help [COMMAND]", "this text, or the help of one command",
     "The commands and options, or the help of one command (also: COMMAND --help).\n", false},
};

// The leading line break leaves an empty line after the command list. The raw string is closed and
// reopened around ITEMCTL_PLUGIN, so the macro has to be a string literal for the three to join
// into one.
constexpr const char* kOptions = R"(
options, before or after the command:
  --board FILE       board file (JSON); the built-in board without it
  --state DIR        keep the board's mutable state in DIR between runs (one run at a time)
  --plugin PATH      the plug-in (default: )" ITEMCTL_PLUGIN R"( beside itemctl)
  --access-log FILE  write every driver call to FILE, one JSON line each
  --trace            show the plug-in's debug output on stderr
  --json             JSON for scripts instead of tables (errors too)
  --board-time       get, sensors: a last line with the modeled board and SMBus time
  --version          the version of itemctl and of the plug-in it loads
  --help             this text; COMMAND --help: that command's

exit codes: 0 ok, 1 failed, 2 usage or a file that cannot be used, 3 item status not
success, 4 bad board file or --state, 5 board in use
)";

}  // namespace

std::string usageText() {
  std::string text = std::string(kUsageLines) + "\ncommands:\n";
  for (const CommandHelp& c : kCommands) {
    std::string brief = std::string("  ") + c.brief;
    // Pads to 31 characters so that the summaries line up: get ID with its two leading spaces is 8
    // long and gets 23 more. resize also cuts, so a brief may have at most 28 characters if a
    // space is to remain before the summary.
    brief.resize(31, ' ');
    text += brief + c.summary + "\n";
  }
  return text;
}

std::string helpText(const std::string& command) {
  if (command.empty()) return usageText() + kOptions;
  for (const CommandHelp& c : kCommands) {
    // The whole name has to match, case included; a shortened name finds nothing.
    if (command == c.name) {
      return std::string("usage: itemctl [options] ") + c.synopsis + "\n\n" + c.text +
             (c.callShape ? kCallShape : "");
    }
  }
  // No row can give an empty text, so a caller can tell an unknown name by it.
  return {};
}

std::string commandNames() {
  std::string names;
  // The separator goes before each name but the first, so no comma trails.
  for (const CommandHelp& c : kCommands) names += std::string(names.empty() ? "" : ", ") + c.name;
  return names;
}

}  // namespace itemctl
