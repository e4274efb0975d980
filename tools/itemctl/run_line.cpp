#include "tools/itemctl/run_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "item/item.h"
#include "tools/itemctl/arguments.h"
#include "tools/itemctl/item_host.h"

namespace itemctl {

namespace {

// A line of run cut into words as a shell would: blanks part them, double (or single) quotes
// keep blanks inside one. False, with why, for a quote left open.
bool splitWords(const std::string& text, std::vector<std::string>& words, std::string& why) {
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (const char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote != 0) {
    why = std::string("a quote (") + quote + ") that is never closed";
    return false;
  }
  if (inWord) words.push_back(word);
  return true;
}

// Words left over after a line's command, in the order they were typed.
std::string unexpected(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (word.size() > 1 && word[0] == '-') return "unknown option " + word;
  }
  std::string list;
  for (const std::string& word : words) list += (list.empty() ? "" : " ") + word;
  return std::string(words.size() == 1 ? "an unexpected word: " : "unexpected words: ") + list;
}

// The lines a script is made of, mostly: "get ID", "describe ID", "set ID VALUE" with --store
// or --apply, "sleep MS", read without building a command-line reader for each. False for any
// other line, which the reader takes: what it answers there stays its own.
bool readPlainLine(const std::vector<std::string>& words, CallArgs& args) {
  // Printable words only, and never "++", which ends a subcommand's words for the reader; any
  // other word goes to the reader, whose answer stands.
  const auto plain = [](const std::string& word) {
    return !word.empty() && word[0] != '-' && word != "++" &&
           std::all_of(word.begin(), word.end(), [](char c) { return c > ' ' && c < 0x7F; });
  };
  const std::string& command = words[0];
  if (words.size() == 2 && (command == "get" || command == "describe") && plain(words[1])) {
    args.id = words[1];
    return true;
  }
  if (words.size() == 2 && command == "sleep") {
    // Digits without a leading zero, which the reader would take for octal.
    const std::string& ms = words[1];
    if (ms.empty() || ms.size() > 10 || (ms[0] == '0' && ms.size() > 1)) return false;
    uint64_t value = 0;
    for (const char c : ms) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu) return false;
    args.sleepMs = static_cast<uint32_t>(value);
    return true;
  }
  if (words.size() >= 3 && words.size() <= 5 && command == "set" && plain(words[1]) &&
      plain(words[2])) {
    for (size_t i = 3; i < words.size(); ++i) {
      bool& flag = words[i] == "--store" ? args.store : args.apply;
      if ((words[i] != "--store" && words[i] != "--apply") || flag) return false;
      flag = true;
    }
    args.id = words[1];
    args.value = words[2];
    return true;
  }
  return false;
}

}  // namespace

// What the command-line reader refused, said in itemctl's words rather than the library's.
std::string ownWords(const CLI::ParseError& error) {
  const std::string text = error.what();
  // "Could not convert: NAME = VALUE" and "NAME: 1 required TEXT missing".
  if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    const size_t colon = text.find(": ");
    const size_t equals = text.find(" = ", colon == std::string::npos ? 0 : colon);
    if (colon != std::string::npos && equals != std::string::npos) {
      return "'" + text.substr(equals + 3) + "' is not a valid " +
             text.substr(colon + 2, equals - colon - 2) + " (a whole number, 0 to 4294967295)";
    }
    return "a value that is not a whole number, 0 to 4294967295";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    const size_t colon = text.find(':');
    if (colon != std::string::npos && text.find("missing", colon) != std::string::npos) {
      return text.substr(0, colon) + " needs a value";
    }
  }
  return text;
}

void addCallCommands(CLI::App& app, CallArgs& args, bool withSleep) {
  CLI::App* describe = app.add_subcommand("describe", "an item's descriptor");
  describe->add_option("ID", args.id, "item id, hexadecimal")->required();
  CLI::App* get = app.add_subcommand("get", "one get of an item");
  get->add_option("ID", args.id, "item id, hexadecimal")->required();
  CLI::App* set = app.add_subcommand("set", "one set of an item");
  set->add_option("ID", args.id, "item id, hexadecimal")->required();
  set->add_option("VALUE", args.value, "decimal, negative, or hexadecimal with 0x")->required();
  set->add_flag("--store", args.store, "MODE_STORE: write the backing store");
  set->add_flag("--apply", args.apply, "MODE_APPLY: apply to the running hardware");
  for (CLI::App* call : {get, set}) {
    call->add_option("--token", args.token, "API token: hex bytes, or @FILE");
    call->add_option("--payload", args.payload, "payload values v1,v2,...");
    addShapeOptions(call, args.shape);
  }
  if (withSleep) {
    CLI::App* sleep = app.add_subcommand("sleep", "let the board's clock run on");
    sleep->add_option("MS", args.sleepMs, "milliseconds of board time")->required();
  }
}

// What can be checked of one call without the board or the plug-in.
void checkCall(const std::string& command, const CallArgs& args) {
  if (command != "sleep" && !parseItemId(args.id)) {
    throw UsageError("'" + args.id + "' is not an item id (up to 8 hex digits)");
  }
  if (command == "set" && !parseValue(args.value)) {
    throw UsageError("'" + args.value +
                     "' is not a value (decimal, negative, or hexadecimal with 0x)");
  }
  std::string error;
  if (!args.token.empty() && !parseToken(args.token, quellan::kTokenLength, &error)) {
    throw UsageError(error);
  }
  if (!args.payload.empty() && !parsePayload(args.payload)) {
    throw UsageError("payload '" + args.payload + "' is not a list of values");
  }
  if (!parseShape(args.shape, &error)) throw UsageError(error);
  if (!args.payload.empty() && parsePayload(args.payload)->size() > CallBuffer::kMaxPayloadValues) {
    throw UsageError("payload of more than " + std::to_string(CallBuffer::kMaxPayloadValues) +
                     " values");
  }
}

namespace {

RunLine parse(const std::string& text, bool plainFirst) {
  RunLine line;
  std::string why;
  if (!splitWords(text, line.words, why)) throw UsageError(why);
  if (line.words.empty()) throw UsageError("no command in the line");
  line.command = line.words.front();
  if (line.command == "board") return line;
  if (line.command != "describe" && line.command != "get" && line.command != "set" &&
      line.command != "sleep") {
    throw UsageError("'" + line.command +
                     "' is not a command of run (describe, get, set, sleep, board)");
  }
  if (CallArgs plain; plainFirst && readPlainLine(line.words, plain)) {
    line.args = plain;
    checkCall(line.command, line.args);
    return line;
  }
  CLI::App app;
  app.require_subcommand(1, 1);
  app.fallthrough();
  app.allow_extras();
  addCallCommands(app, line.args, true);
  try {
    // The reader takes the words last first.
    std::vector<std::string> reversed(line.words.rbegin(), line.words.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    throw UsageError(ownWords(error));
  }
  if (const std::vector<std::string> extra = app.remaining(true); !extra.empty()) {
    throw UsageError(unexpected(extra));
  }
  checkCall(line.command, line.args);
  return line;
}

}  // namespace

RunLine parseRunLine(const std::string& text) {
  return parse(text, true);
}

RunLine parseRunLineByReader(const std::string& text) {
  return parse(text, false);
}

}  // namespace itemctl
