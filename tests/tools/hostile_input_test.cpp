// Both tools on input a user or an attacker controls: board files built to break the reader,
// files that are directories, FIFOs or endless devices, run lines that do not parse. Each gets its
// documented exit code and a reason in the tools' own words, never a crash, a hang or a read that
// grows without bound; run goes on with the next line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/flashsim_files.h"
#include "tests/support/items_process.h"
#include "tests/support/test_paths.h"

namespace {

using testing_support::ProgramRun;

// Appends the tool's name to test_paths::bin(""), so one helper serves both programs. Tests of
// "run -" pass their script as input; the others leave it at nullopt.
ProgramRun Tool(const std::string& tool, const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt) {
  return testing_support::RunProgram(test_paths::bin("") + tool, args, input);
}

// What the libraries under the tools say in their own words: never shown to a user.
const char* const kRawTexts[] = {"[json.exception", "parse_error",       "out_of_range",
                                 "basic_filebuf",   "Could not convert", "not expected",
                                 "Segmentation",    "terminate called"};

// Searches stdout as well as stderr, because under --json the error is printed on stdout too.
// EXPECT rather than ASSERT lets one run report each raw text it leaks; what names the case in the
// failure message.
void ExpectOwnWords(const ProgramRun& run, const std::string& what) {
  for (const char* raw : kRawTexts) {
    EXPECT_EQ(run.err.find(raw), std::string::npos) << what << ": " << run.err;
    EXPECT_EQ(run.out.find(raw), std::string::npos) << what << ": " << run.out;
  }
}

// The largest resident size of any child this test process has waited for, in KiB.
long LargestChildKiB() {
  rusage usage{};
  // RUSAGE_CHILDREN counts only children that have ended and been waited for, so call this after
  // the runs to be measured. The figure is a peak that never falls: tests run earlier in the same
  // process count towards it too.
  getrusage(RUSAGE_CHILDREN, &usage);
  // Linux gives ru_maxrss in KiB, so a bound of 512 * 1024 means 512 MiB for the largest single
  // child, not for the children's sum.
  return usage.ru_maxrss;
}

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test's name does
    // the same for tests within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("hostile-input-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Removing an entry needs rights on the directory, not on the file, so this also clears a FIFO
  // nobody reads and a file whose mode is 0.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before a tool is given the path. Writing the same name again replaces the old content.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string fifo(const std::string& name) {
    const std::string path = (dir_ / name).string();
    // No test opens the write end, so a tool that simply opened this path for reading would block;
    // the refusal has to come from the file's type. EXPECT is needed here because ASSERT cannot be
    // used in a function that returns a value.
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  std::string dir() const { return dir_.string(); }

 private:
  std::filesystem::path dir_;
};

// The object is a level of its own, so the text is depth + 1 levels deep: Nested(2) gives
// {"a":[[]]}, three levels. A depth of 0 would leave the key without a value, which is not JSON.
std::string Nested(size_t depth) {
  return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Seven texts, each through both tools with and without --json, make 28 runs.
TEST_F(HostileInput, BoardFilesThatBreakTheReaderAreBadBoardFilesNamingTheKey) {
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  // The values sit just past a limit where they can: Nested(64) is 65 levels against 64 allowed,
  // and 18446744073709551616 and 0x10000000000000000 are both 2^64, one more than 64 bits hold.
  // 1e400 is far above the largest double, about 1.8e308.
  const Case cases[] = {
      {"nesting of 100000 levels", Nested(100000), "nested deeper than 64 levels"},
      {"nesting one level past the limit", Nested(64), "nested deeper than 64 levels"},
      {"a number past a double", R"({"flash": {"powerCutAfterCommand": 1e400}})",
       "flash.powerCutAfterCommand: a number too large to hold (1e400)"},
      {"an integer past 64 bits", R"({"flash": {"powerCutAfterCommand": 18446744073709551616}})",
       "flash.powerCutAfterCommand: too large"},
      {"an integer string past 64 bits",
       R"({"flash": {"powerCutAfterCommand": "0x10000000000000000"}})",
       "flash.powerCutAfterCommand: too large"},
      {"a duplicate section", R"({"flash": {}, "flash": {}})", "flash: a key given twice"},
      {"a duplicate key inside a section", R"({"cpus": {"count": 2, "count": 4}})",
       "cpus.count: a key given twice"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file; that works because Tool's result is in hand before the
    // next case starts.
    const std::string board = write("board.json", c.text);
    for (const char* tool : {"itemctl", "flashctl"}) {
      // The tools share no command here, so each gets a valid one of its own; only the board file
      // can then be the cause of the failure. The std::string makes this a comparison of text
      // instead of pointers.
      const std::vector<std::string> command = std::string(tool) == "itemctl"
                                                   ? std::vector<std::string>{"get", "00060001"}
                                                   : std::vector<std::string>{"info"};
      for (const bool asJson : {false, true}) {
        std::vector<std::string> args{"--board", board};
        args.insert(args.end(), command.begin(), command.end());
        if (asJson) args.push_back("--json");
        const ProgramRun run = Tool(tool, args);
        const std::string what = std::string(c.what) + ", " + tool + (asJson ? " --json" : "");
        EXPECT_EQ(run.exitCode, 4) << what << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << what << ": " << run.err;
        if (asJson) {
          // Matches the compact form without a blank after the colon, so a change to indented JSON
          // output would fail here.
          EXPECT_NE(run.out.find("\"code\":4"), std::string::npos) << what << ": " << run.out;
        }
        ExpectOwnWords(run, what);
      }
    }
  }
}

TEST_F(HostileInput, NestingUpToTheLimitIsStillABoardFile) {
  // 63 arrays inside the top object: 64 levels, which the reader takes; the key is then unknown.
  const std::string board = write("board.json", Nested(63));
  const ProgramRun run = Tool("itemctl", {"--board", board, "get", "00060001"});
  EXPECT_EQ(run.exitCode, 4) << run.err;
  // The exit code is 4 for too much nesting as well; only this message shows that the reader got
  // through all 64 levels and went on to judge the key.
  EXPECT_NE(run.err.find("a: unknown key"), std::string::npos) << run.err;
}

TEST_F(HostileInput, FlashctlRefusesABoardFileThatRemovesTheFlash) {
  const std::string board = write("board.json", R"({"flash": null})");
  const ProgramRun run = Tool("flashctl", {"--board", board, "info"});
  EXPECT_EQ(run.exitCode, 4) << run.err;
  EXPECT_NE(run.err.find("the board has no flash"), std::string::npos) << run.err;
  // The general wording for a missing component must not take the place of flashctl's own
  // sentence.
  EXPECT_EQ(run.err.find("no component of this kind"), std::string::npos) << run.err;
  // The plug-in reads its variables without the flash: itemctl still runs on such a board.
  EXPECT_EQ(Tool("itemctl", {"--board", board, "get", "00060001"}).exitCode, 0);
}

TEST_F(HostileInput, FilesThatCannotBeReadGiveTheReasonAndNoEndlessRead) {
  // Made before the table, whose entries copy the path into their arguments.
  const std::string fifoPath = fifo("fifo");
  const std::string devZero = "/dev/zero";
  struct Case {
    const char* what;
    const char* tool;
    std::vector<std::string> args;
    int exitCode;
    // A std::string, unlike the message in the board cases, because one entry builds its text from
    // the test's directory.
    std::string message;
  };
  // Codes follow the file's role: 4 for a board file, 2 for a token, script or capsule. /dev/zero
  // is refused by its type as a token or capsule, but as a script or board file it is expected to
  // fail on size, at 1048576 bytes (1 MiB) and 4194304 bytes (4 MiB). The token file has 261
  // bytes, one over its limit. dir() and write() run while the table is built, so the files exist
  // before the first tool starts.
  const std::vector<Case> cases = {
      {"token from a directory",
       "itemctl",
       {"get", "0908F000", "--token", "@" + dir()},
       2,
       "cannot be read: is a directory"},
      {"token from a FIFO",
       "itemctl",
       {"get", "0908F000", "--token", "@" + fifoPath},
       2,
       "cannot be read: is a FIFO, not a plain file"},
      {"token from an endless device",
       "itemctl",
       {"get", "0908F000", "--token", "@" + devZero},
       2,
       "is a character device"},
      {"token file larger than a token",
       "itemctl",
       {"get", "0908F000", "--token", "@" + write("big-token", std::string(261, 'T'))},
       2,
       "holds more than 260 bytes; at most 260 fit"},
      {"run FILE that is a directory",
       "itemctl",
       {"run", dir()},
       2,
       dir() + ": cannot be read: is a directory"},
      {"run FILE that never ends", "itemctl", {"run", devZero}, 2, "holds more than 1048576 bytes"},
      {"board file that never ends",
       "flashctl",
       {"--board", devZero, "info"},
       4,
       "holds more than 4194304 bytes"},
      {"board file that is a directory",
       "itemctl",
       {"--board", dir(), "get", "00060001"},
       4,
       "cannot be read: is a directory"},
      {"capsule that is a directory",
       "flashctl",
       {"check", dir()},
       2,
       "cannot read the capsule file: is a directory"},
      {"capsule from a FIFO",
       "flashctl",
       {"check", fifoPath},
       2,
       "cannot read the capsule file: is a FIFO"},
      {"capsule from an endless device",
       "flashctl",
       {"check", devZero},
       2,
       "cannot read the capsule file: is a character device"},
      {"capsule that does not exist",
       "flashctl",
       {"check", dir() + "/none.cap"},
       2,
       "cannot read the capsule file: no such file"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Tool(c.tool, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
    ExpectOwnWords(run, c.what);
  }
  // Unbounded, the token read grew past a gigabyte and the run read went on for ever.
  EXPECT_LT(LargestChildKiB(), 512 * 1024);
}

TEST_F(HostileInput, AnUnreadableTokenFileGivesTheSystemsReason) {
  // The effective user id is the one that file permission checks go by.
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  const std::string token = write("token", "0123");
  // Mode 0 shuts out the owner too. ASSERT stops the test here, since with the mode unchanged the
  // token would be readable and the checks below would mean nothing.
  ASSERT_EQ(chmod(token.c_str(), 0), 0);
  const ProgramRun run = Tool("itemctl", {"get", "0908F000", "--token", "@" + token});
  EXPECT_EQ(run.exitCode, 2) << run.err;
  // This is the system's English text for EACCES, so the check depends on the tool running with
  // English messages.
  EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
}

TEST_F(HostileInput, RunGoesOnAfterALineThatCannotBeRun) {
  const std::string fifoPath = fifo("fifo");
  struct Case {
    const char* what;
    std::string line;
    std::string message;
  };
  // The long line has 13 characters before its 5000 x's, 5013 in all against a limit of 4096. The
  // others fail at different stages: splitting into words, options, values, or the file a token
  // names.
  const std::vector<Case> cases = {
      {"token from a directory", "get 0908F000 --token @" + dir(),
       "token file " + dir() + " cannot be read: is a directory"},
      {"token from a FIFO", "get 0908F000 --token @" + fifoPath,
       "token file " + fifoPath + " cannot be read: is a FIFO"},
      {"a negative sleep", "sleep -5", "'-5' is not a valid MS (a whole number"},
      {"words left over", "get 00060001 here words extra", "unexpected words: here words extra"},
      {"one word left over", "describe 00060001 more", "an unexpected word: more"},
      {"an unknown option", "get 00060001 --bogus", "unknown option --bogus"},
      {"an option without its value", "get 00060001 --token", "--token needs a value"},
      {"a quote never closed", "get \"00060001", "a quote (\") that is never closed"},
      {"a prefix no figure has", "board zzz", "no figure of the board starts with 'zzz'"},
      {"a line past the limit", "get 00060001 " + std::string(5000, 'x'),
       "a line longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    // The bad line comes first, so its message must carry number 1 and the good line can only
    // answer if run did not stop.
    const std::string script = c.line + "\nget 00060001\n";
    // The argument "-" makes run take its lines from standard input, where script is fed.
    const ProgramRun run = Tool("itemctl", {"run", "-"}, script);
    // The second line succeeds, yet the code stays 2: one failed line decides the result of the
    // whole run.
    EXPECT_EQ(run.exitCode, 2) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find("line 1: " + c.message), std::string::npos) << c.what << ": " << run.err;
    // The next line ran.
    EXPECT_NE(run.out.find("get 00060001  Item flag  status 1 (SUCCESS)"), std::string::npos)
        << c.what << ": " << run.out;
    ExpectOwnWords(run, c.what);
  }
}

TEST_F(HostileInput, RunLinesKeepQuotedWordsTogether) {
  // The token text in quotes is one word with its blanks; both quote kinds group.
  const std::string script =
      "get 00060001 --payload \"7,-3\"\n"
      "get 00060001 --payload '1,2'\n"
      "board \"clock.\"\n";
  const ProgramRun run = Tool("itemctl", {"run", "-"}, script);
  // Zero means that none of the three lines failed, since a single bad one would turn the code to
  // 2.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The quotes are gone from the echoed payload, and the -3 inside them was not taken for an
  // option.
  EXPECT_NE(run.out.find("payload 7,-3"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("payload 1,2"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("clock.core="), std::string::npos) << run.out;
}

TEST_F(HostileInput, CommandLineValuesAreRefusedInItemctlsWords) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The -5 after --interval looks like an option but must be taken as its value and then refused
  // as a number. In the last entry nothing follows --token, so the complaint is about the missing
  // value.
  const Case cases[] = {
      {{"watch", "--interval", "-5"}, "'-5' is not a valid --interval"},
      {{"sensors", "--count", "many"}, "'many' is not a valid --count"},
      {{"get", "00060001", "--token"}, "--token needs a value"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Tool("itemctl", c.args);
    EXPECT_EQ(run.exitCode, 2) << c.message << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    ExpectOwnWords(run, c.message);
  }
}

}  // namespace
