#include "tools/itemctl/run_script.h"

#include <cstdio>

#include "sim/core/board.h"
#include "sim/core/state_files.h"
#include "tools/exit_codes.h"
#include "tools/itemctl/board_figures.h"
#include "tools/itemctl/call_shape.h"
#include "tools/itemctl/calls.h"
#include "tools/itemctl/item_text.h"

namespace itemctl {

bool Lines::next(std::string& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  bool any = false;
  while (true) {
    int c = EOF;
    if (fromFile_) {
      if (at_ < text_.size()) c = text_[at_++];
    } else {
      c = std::getchar();
    }
    if (c == EOF) return any;
    any = true;
    if (c == '\n') return true;
    if (line.size() < kRunLineLimit) {
      line += static_cast<char>(c);
    } else {
      tooLong = true;
    }
  }
}

Lines scriptLines(const Options& options) {
  if (options.script == "-") return Lines();
  sim::FileRead file = sim::readFileAtMost(options.script, kRunFileLimit);
  if (!file.ok) throw UsageError(options.script + ": cannot be read: " + file.why);
  return Lines(std::move(file.bytes));
}

int Script::run(Lines& lines) {
  std::string text;
  size_t number = 0;
  bool tooLong = false;
  while (lines.next(text, tooLong)) {
    ++number;
    if (tooLong) {
      const int code =
          failed(number, "", "a line longer than " + std::to_string(kRunLineLimit) + " bytes",
                 hosts::kExitUsage);
      if (exitCode_ == 0) exitCode_ = code;
      std::fflush(stdout);
      continue;
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] == '#') continue;
    const int code = line(number, text.substr(first));
    if (exitCode_ == 0) exitCode_ = code;
    std::fflush(stdout);
  }
  return exitCode_;
}

int Script::line(size_t number, const std::string& text) {
  std::string command = text.substr(0, text.find_first_of(" \t"));
  try {
    const RunLine parsed = parseRunLine(text);
    command = parsed.command;
    if (command == "board") return figures(number, parsed.words);
    return call(number, command, parsed.args);
  } catch (const UsageError& error) {
    return failed(number, command, error.what(), hosts::kExitUsage);
  } catch (const HostError& error) {
    return failed(number, command, error.what(), hosts::kExitFailed);
  }
}

int Script::call(size_t number, const std::string& command, const CallArgs& args) {
  json record{{"line", number}, {"command", command}};
  if (command == "sleep") {
    board_.sleep(args.sleepMs);  // the board's clock, not real time
    record["ms"] = args.sleepMs;
    record["time"] = board_.nowMs();
    emit(record,
         "sleep " + std::to_string(args.sleepMs) + "  t=" + std::to_string(board_.nowMs()) + "ms");
    return 0;
  }
  const RegisteredItem& item = itemFor(host_, args.id);
  if (command == "describe") {
    const quellan::ItemDescriptor d = describeItem(item);
    record.update(descriptorJson(d));
    emit(record, "describe " + descriptorLine(d));
    return 0;
  }
  const CallResult result = command == "get" ? getItem(item, args) : setItem(item, args);
  if (command == "set" && args.store) stored_ = true;
  const quellan::ItemDescriptor d = describeItem(item);
  record.update(descriptorJson(d));
  addResult(record, result);
  std::string text = command + " " + callLine(d, result);
  if (result.payload) text += "  payload " + payloadText(*result.payload);
  if (result.overrun) text += "  " + overrunText(result);
  emit(record, text);
  if (const int code = overrunExit(result); code != 0) return code;
  return succeeded(result.record.status) ? 0 : hosts::kExitItemStatus;
}

// "board [PREFIX]": the board's physical figures (all, or those whose name starts with
// PREFIX) as the devices left them, so a set's effect on the hardware can be seen.
int Script::figures(size_t number, const std::vector<std::string>& words) {
  if (words.size() > 2) throw UsageError("board takes at most one PREFIX");
  const std::string prefix = words.size() == 2 ? words[1] : "";
  json record{{"line", number}, {"command", "board"}, {"time", board_.nowMs()}};
  const std::string line = "board  t=" + std::to_string(board_.nowMs()) + "ms";
  BoardFigures shown = boardFigures(board_, prefix);
  record["figures"] = std::move(shown.figures);
  emit(record, line + shown.text);
  return 0;
}

int Script::failed(size_t number, const std::string& command, const std::string& message,
                   int code) {
  json record{{"line", number}, {"command", command}, {"error", message}};
  emit(record, "error  line " + std::to_string(number) + ": " + message);
  std::fprintf(stderr, "itemctl: line %zu: %s\n", number, message.c_str());
  return code;
}

void Script::emit(const json& record, const std::string& text) {
  if (options_.json) {
    std::printf("%s\n", record.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  } else {
    std::printf("%s\n", text.c_str());
  }
}

}  // namespace itemctl
