/*
 * Runs a script one line at a time: each line is read, parsed, carried out against the plug-in or
 * the board, and answered before the next one is read. run() numbers the lines and passes over
 * blanks and comments, line() parses and turns exceptions into exit codes, and call() or figures()
 * does the work. A failed line does not end the script; the first nonzero code is kept in
 * exitCode_ and returned at the end. The board is shared by the lines, so a set or a sleep is felt
 * by those after it.
 */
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

// An empty line with true is a blank line, false is the end. any tells them apart and also lets
// through a last line without a newline: "a\nb" gives "a", "b", then false.
bool Lines::next(std::string& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  bool any = false;
  while (true) {
    int c = EOF;
    if (fromFile_) {
      // The bytes are unsigned, so 0xFF arrives as 255 and is not mistaken for EOF.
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
      // Reading goes on to the newline, so the next call starts on a new line. The limit counts a
      // '\r' too, since run() strips it only later.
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
    // Counted before blanks and comments are passed over, so a record's number is the line's place
    // in the script.
    ++number;
    if (tooLong) {
      const int code =
          failed(number, "", "a line longer than " + std::to_string(kRunLineLimit) + " bytes",
                 hosts::kExitUsage);
      if (exitCode_ == 0) exitCode_ = code;
      std::fflush(out_);
      continue;
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] == '#') continue;
    const int code = line(number, text.substr(first));
    // Later failures still get their records but leave the first code standing.
    if (exitCode_ == 0) exitCode_ = code;
    std::fflush(out_);
  }
  return exitCode_;
}

// UsageError and HostError end here as a record and an exit code; an exception of another type
// goes on to the caller.
int Script::line(size_t number, const std::string& text) {
  // A first reading of the command, so that a line the parser refuses still names it in its
  // record. The parsed word replaces it, without the quotes it may have been typed in.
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
  // Each line is answered in the chosen form alone: no JSON record is built for a text line.
  const bool asJson = options_.json;
  if (command == "sleep") {
    board_.sleep(args.sleepMs);  // the board's clock, not real time
    if (asJson) {
      emit(json{
          {"line", number}, {"command", command}, {"ms", args.sleepMs}, {"time", board_.nowMs()}});
    } else {
      emit("sleep " + std::to_string(args.sleepMs) + "  t=" + std::to_string(board_.nowMs()) +
           "ms");
    }
    return 0;
  }
  const RegisteredItem& item = itemFor(host_, args.id);
  if (command == "describe") {
    const quellan::ItemDescriptor d = describeItem(item);
    if (asJson) {
      std::string record;
      appendRunRecord(record, number, command, d, nullptr);
      emit(record);
    } else {
      emit("describe " + descriptorLine(d));
    }
    return 0;
  }
  const CallResult result = command == "get" ? getItem(item, args) : setItem(item, args);
  // Noted whatever status the item answered with, but not when setItem throws.
  if (command == "set" && args.store) stored_ = true;
  const quellan::ItemDescriptor d = describeItem(item);
  if (asJson) {
    std::string record;
    appendRunRecord(record, number, command, d, &result);
    emit(record);
  } else {
    std::string text = command + " " + callLine(d, result);
    if (result.payload) text += "  payload " + payloadText(*result.payload);
    if (result.overrun) text += "  " + overrunText(result);
    emit(text);
  }
  // An overrun goes before the item's status: where both went wrong, the line exits with the
  // overrun's code.
  if (const int code = overrunExit(result); code != 0) return code;
  return succeeded(result.record.status) ? 0 : hosts::kExitItemStatus;
}

// "board [PREFIX]": the board's physical figures (all, or those whose name starts with
// PREFIX) as the devices left them, so a set's effect on the hardware can be seen.
int Script::figures(size_t number, const std::vector<std::string>& words) {
  if (words.size() > 2) throw UsageError("board takes at most one PREFIX");
  const std::string prefix = words.size() == 2 ? words[1] : "";
  const uint64_t time = board_.nowMs();
  BoardFigures shown = boardFigures(board_, prefix);
  if (options_.json) {
    emit(json{{"line", number},
              {"command", "board"},
              {"time", time},
              {"figures", std::move(shown.figures)}});
  } else {
    emit("board  t=" + std::to_string(time) + "ms" + shown.text);
  }
  return 0;
}

int Script::failed(size_t number, const std::string& command, const std::string& message,
                   int code) {
  if (options_.json) {
    emit(json{{"line", number}, {"command", command}, {"error", message}});
  } else {
    emit("error  line " + std::to_string(number) + ": " + message);
  }
  std::fprintf(stderr, "itemctl: line %zu: %s\n", number, message.c_str());
  return code;
}

void Script::emit(const json& record) {
  // Bytes that are not UTF-8 are replaced; the library's default would throw, and an error message
  // can carry whatever the script held.
  emit(record.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Script::emit(const std::string& text) {
  // Up to a NUL, as a C string: a line's own bytes can carry one into an error message.
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
}

}  // namespace itemctl
