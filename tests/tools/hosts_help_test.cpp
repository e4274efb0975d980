// The one help style and the one JSON layout of itemctl and flashctl: the same answer shape for
// no command, an unknown command, help and help COMMAND, and every document indented alike.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/flashsim_files.h"
#include "tests/support/items_process.h"
#include "tests/support/test_paths.h"

namespace {

using json = nlohmann::json;
using testing_support::ProgramRun;

// Runs the two command-line tools as child processes and checks their exit codes, standard output
// and standard error. The help tests take each tool's own answer to "help" as the reference:
// ListedCommands reads the command names out of it, and the other answers are compared with that
// set, so a new command needs no change here. Lines feeds the parser and the JSON test, which
// looks at raw line indentation before any parsing. Each run is a separate process, and the tests
// share no state.
ProgramRun Tool(bool flash, const std::vector<std::string>& args) {
  return flash ? testing_support::Flashctl(args)
               : testing_support::RunProgram(test_paths::bin("itemctl"), args, std::string());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first word of each line of the "commands:" block.
std::set<std::string> ListedCommands(const std::string& text) {
  std::set<std::string> names;
  bool inList = false;
  // A command line looks like "  set ID VALUE": two spaces, then the name. For that line the space
  // after the name is at index 5, so substr(2, 3) gives "set". Lines indented deeper have a space
  // at index 2 and are skipped as continuation text, and the first empty line ends the block.
  for (const std::string& line : Lines(text)) {
    if (line == "commands:") {
      inList = true;
    } else if (inList && line.empty()) {
      break;
    } else if (inList && line.size() > 2 && line[2] != ' ') {
      // When nothing follows the name, find returns npos and the huge count makes substr take the
      // rest of the line.
      names.insert(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return names;
}

// "(commands: a, b, c)" of an error message.
std::set<std::string> NamedCommands(const std::string& message) {
  std::set<std::string> names;
  const size_t open = message.find("(commands: ");
  if (open == std::string::npos) return names;
  // The opening "(commands: " is 11 characters long. In "(commands: a, b, c)" the bracket closes
  // at index 18, so 18 - 0 - 11 = 7 characters, "a, b, c", are kept.
  std::istringstream in(message.substr(open + 11, message.find(')', open) - open - 11));
  for (std::string name; std::getline(in, name, ',');) {
    // Splitting at commas leaves " b" with its leading space, which has to go before the name can
    // equal one from ListedCommands.
    names.insert(name.substr(name.find_first_not_of(' ')));
  }
  return names;
}

TEST(HostHelp, BothToolsAnswerAMissingOrUnknownCommandAndHelpAlike) {
  enum class Shape { kUsageAndError, kHelp, kCommandHelp };
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "TOOL-CMD" stands for a command of the tool
    int exitCode;
    Shape shape;
    const char* error;  // the last line on stderr, after "TOOL: "
  };
  // Every row runs against both tools. An error text is a prefix of the last line, so "unknown
  // command fly (commands: " stops where the tool's own list begins.
  const Case cases[] = {
      {"no command", {}, 2, Shape::kUsageAndError, "no command given; see TOOL help"},
      {"unknown command", {"fly"}, 2, Shape::kUsageAndError, "unknown command fly (commands: "},
      {"help of an unknown command",
       {"help", "fly"},
       2,
       Shape::kUsageAndError,
       "help: unknown command fly; see TOOL help"},
      {"help", {"help"}, 0, Shape::kHelp, ""},
      {"--help", {"--help"}, 0, Shape::kHelp, ""},
      {"help COMMAND", {"help", "TOOL-CMD"}, 0, Shape::kCommandHelp, ""},
      {"COMMAND --help", {"TOOL-CMD", "--help"}, 0, Shape::kCommandHelp, ""},
  };
  for (const bool flash : {false, true}) {
    const std::string tool = flash ? "flashctl" : "itemctl";
    const std::string command = flash ? "update" : "set";
    const std::string words = flash ? "[flags]" : "[options]";
    const ProgramRun help = Tool(flash, {"help"});
    const std::set<std::string> commands = ListedCommands(help.out);
    // Without this floor, a changed help layout that parses to an empty set would let the set
    // comparisons below pass with nothing compared.
    ASSERT_GE(commands.size(), 8u) << help.out;
    EXPECT_TRUE(commands.count("help")) << help.out;
    for (const Case& c : cases) {
      std::vector<std::string> args = c.args;
      for (std::string& arg : args) {
        if (arg == "TOOL-CMD") arg = command;
      }
      const ProgramRun run = Tool(flash, args);
      const std::string what = tool + ", " + c.what;
      EXPECT_EQ(run.exitCode, c.exitCode) << what << "\n" << run.err;
      // The program's name, never the path it was started by, and no placeholder of a library.
      for (const std::string* stream : {&run.out, &run.err}) {
        EXPECT_EQ(stream->find(test_paths::binDir()), std::string::npos) << what << ": " << *stream;
        // The search is case-sensitive, so "text" in ordinary help wording does not trip it.
        EXPECT_EQ(stream->find("TEXT"), std::string::npos) << what << ": " << *stream;
      }
      switch (c.shape) {
        case Shape::kUsageAndError: {
          EXPECT_EQ(run.out, "") << what;
          // rfind with position 0 can match only at the very start, which makes it a "starts with"
          // test.
          EXPECT_EQ(run.err.rfind("usage: " + tool + " " + words + " COMMAND", 0), 0u)
              << what << ": " << run.err;
          // The usage printed to stderr on an error has to list the same commands as the help
          // printed to stdout.
          EXPECT_EQ(ListedCommands(run.err), commands) << what << ": " << run.err;
          const std::vector<std::string> lines = Lines(run.err);
          // lines.back() below needs at least one line, so an empty stderr has to end the test
          // here.
          ASSERT_FALSE(lines.empty()) << what;
          std::string error = c.error;
          // Turns "see TOOL help" into "see itemctl help". The loop ends because neither tool's
          // name contains the upper-case "TOOL".
          for (size_t at; (at = error.find("TOOL")) != std::string::npos;) {
            error.replace(at, 4, tool);
          }
          EXPECT_EQ(lines.back().rfind(tool + ": " + error, 0), 0u) << what << ": " << run.err;
          // The prefix check above ends at the bracket, so the names inside it are compared here,
          // as a set and therefore without regard to their order.
          if (std::string(c.what) == "unknown command") {
            EXPECT_EQ(NamedCommands(lines.back()), commands) << what << ": " << lines.back();
          }
          break;
        }
        case Shape::kHelp:
          EXPECT_EQ(run.err, "") << what;
          // Compared byte for byte with the first run, so "--help" must equal "help", and "help"
          // itself must print the same text twice.
          EXPECT_EQ(run.out, help.out) << what;
          EXPECT_EQ(run.out.rfind("usage: " + tool + " " + words + " COMMAND", 0), 0u) << what;
          EXPECT_NE(run.out.find("\nexit codes: 0 ok"), std::string::npos) << what << run.out;
          break;
        case Shape::kCommandHelp:
          EXPECT_EQ(run.err, "") << what;
          // The space after the command makes it a whole word: "set " does not match a usage line
          // for a longer name that starts with "set".
          EXPECT_EQ(run.out.rfind("usage: " + tool + " " + words + " " + command + " ", 0), 0u)
              << what << ": " << run.out;
          break;
      }
    }
  }
}

TEST(HostHelp, EachCommandHasItsOwnHelp) {
  for (const bool flash : {false, true}) {
    const std::string tool = flash ? "flashctl" : "itemctl";
    // The names come from the tool's own list, "help" included, so "help help" has to work too. An
    // empty list would run no checks here; the minimum size asserted in the test above covers
    // that.
    for (const std::string& command : ListedCommands(Tool(flash, {"help"}).out)) {
      const ProgramRun run = Tool(flash, {"help", command});
      EXPECT_EQ(run.exitCode, 0) << tool << " help " << command << "\n" << run.err;
      EXPECT_NE(run.out.find(" " + command), std::string::npos) << tool << " " << run.out;
    }
  }
  // What a line of run can be, each named in its help.
  const std::string run = Tool(false, {"help", "run"}).out;
  for (const char* line : {"describe ID", "get ID", "set ID VALUE", "sleep MS", "board [PREFIX]"}) {
    EXPECT_NE(run.find(line), std::string::npos) << line << "\n" << run;
  }
}

// One document: indented by two spaces. A stream: one compact object per line.
TEST(HostJson, DocumentsAreIndentedByTwoSpacesAndStreamsAreOneLinePerRecord) {
  struct Case {
    bool flash;
    std::vector<std::string> args;
    bool stream;
  };
  // "sensors" appears in both forms: one reading is a document, while "--count 2" makes it a
  // stream.
  const Case cases[] = {
      {false, {"list", "--json", "--group", "00"}, false},
      {false, {"describe", "00060001", "--json"}, false},
      {false, {"get", "00060001", "--json"}, false},
      {false, {"set", "00060001", "5", "--json"}, false},
      {false, {"summary", "--json"}, false},
      {false, {"sensors", "--json"}, false},
      {false, {"--version", "--json"}, false},
      {false, {"watch", "00060001", "--count", "2", "--json"}, true},
      {false, {"sensors", "--count", "2", "--json"}, true},
      {true, {"info", "--json"}, false},
      {true, {"precheck", "--json"}, false},
      {true, {"--version", "--json"}, false},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Tool(c.flash, c.args);
    std::string what = c.flash ? "flashctl" : "itemctl";
    for (const std::string& arg : c.args) what += " " + arg;
    std::vector<std::string> lines = Lines(run.out);
    // --version names the tool on a line of its own first.
    if (!lines.empty() && lines.front().rfind("{", 0) != 0 && lines.front().rfind("[", 0) != 0) {
      lines.erase(lines.begin());
    }
    // A document squeezed onto one line fails here, as does a stream that delivered fewer than its
    // two records.
    ASSERT_GE(lines.size(), 2u) << what << "\n" << run.out << run.err;
    if (c.stream) {
      for (const std::string& line : lines) {
        // With exceptions switched off, a malformed line parses to a discarded value, which is not
        // an object, so the check fails and shows the line instead of throwing.
        EXPECT_TRUE(json::parse(line, nullptr, false).is_object()) << what << ": " << line;
      }
      continue;
    }
    // The opening bracket must stand alone, so a first line such as {"a": 1, is refused.
    EXPECT_TRUE(lines.front() == "{" || lines.front() == "[") << what << ": " << lines.front();
    size_t indented = 0;
    for (const std::string& line : lines) {
      const size_t depth = line.find_first_not_of(' ');
      // A blank line has no first non-space character and fails here, before its depth is used.
      ASSERT_NE(depth, std::string::npos) << what;
      EXPECT_EQ(depth % 2, 0u) << what << ": " << line;
      // Even depths alone would accept four-space indentation, with depths 0, 4 and 8. Requiring
      // some line at exactly 2 rules that out.
      if (depth == 2) ++indented;
    }
    EXPECT_GT(indented, 0u) << what << "\n" << run.out;
  }
}

}  // namespace
