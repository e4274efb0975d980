// The exit-code table both hosts share, tried on itemctl and flashctl with the same failure,
// with the error each prints on stderr and, under --json, as the one object on stdout.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/core/state_files.h"
#include "tests/support/flashsim_files.h"
#include "tests/support/test_paths.h"
#include "tools/exit_codes.h"

namespace {

using json = nlohmann::json;
using testing_support::ProgramRun;
using testing_support::TempDir;

ProgramRun Itemctl(const std::vector<std::string>& args) {
  return testing_support::RunProgram(test_paths::bin("itemctl"), args);
}

// "{dir}" in an argument stands for the test's directory.
std::vector<std::string> InDir(std::vector<std::string> args, const TempDir& dir) {
  for (std::string& arg : args) {
    const size_t at = arg.find("{dir}");
    if (at != std::string::npos) arg.replace(at, 5, dir.dir().string());
  }
  return args;
}

std::string Text(const std::string& path) {
  const std::vector<uint8_t> bytes = testing_support::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

std::string LastLine(const std::string& text) {
  const size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
}

struct Failure {
  const char* kind;
  std::vector<std::string> itemctl;
  std::vector<std::string> flashctl;
  int exitCode;
  const char* says;  // on stderr, from both
};

class SharedExitCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::WriteText(dir_.path("broken.json"), "{\n\"flash\": \n");
    testing_support::WriteText(dir_.path("negative.json"), R"({"faults": {"failMapAt": -1}})");
    testing_support::WriteText(dir_.path("negative-text.json"),
                               R"({"faults": {"failAllocationAt": "-2"}})");
    std::filesystem::create_directories(dir_.path("damaged"));
    testing_support::WriteFile(dir_.path("damaged/cmos.bin"), std::vector<uint8_t>(100, 0));
    // The save's temporary file cannot be made: the load finds nothing wrong, the save fails.
    std::filesystem::create_directories(dir_.path("unsavable/cmos.bin.new"));
  }
  TempDir dir_;
};

TEST_F(SharedExitCodes, TheSameFailureExitsTheSameWayInBothTools) {
  const Failure failures[] = {
      {"unknown option", {"list", "--fast"}, {"info", "--fast"}, hosts::kExitUsage, "--fast"},
      {"unknown command", {"flash"}, {"flash"}, hosts::kExitUsage, "unknown command flash"},
      {"bad board file",
       {"--board", "{dir}/broken.json", "list"},
       {"--board", "{dir}/broken.json", "info"},
       hosts::kExitBoard,
       "not valid JSON"},
      {"negative fault count",
       {"--board", "{dir}/negative.json", "list"},
       {"--board", "{dir}/negative.json", "info"},
       hosts::kExitBoard,
       "faults.failMapAt: a count, must not be negative"},
      {"negative fault count written as text",
       {"--board", "{dir}/negative-text.json", "list"},
       {"--board", "{dir}/negative-text.json", "info"},
       hosts::kExitBoard,
       "faults.failAllocationAt"},
      {"damaged state file",
       {"--state", "{dir}/damaged", "list"},
       {"--state", "{dir}/damaged", "precheck"},
       hosts::kExitBoard,
       "damaged/cmos.bin: damaged state file"},
      {"state that cannot be saved",
       {"--state", "{dir}/unsavable", "list"},
       {"--state", "{dir}/unsavable", "precheck"},
       hosts::kExitBoard,
       "unsavable/cmos.bin: cannot save"},
  };
  for (const Failure& f : failures) {
    for (const bool asJson : {false, true}) {
      for (const bool flash : {false, true}) {
        std::vector<std::string> args = InDir(flash ? f.flashctl : f.itemctl, dir_);
        if (asJson) args.push_back("--json");
        const ProgramRun run = flash ? testing_support::Flashctl(args) : Itemctl(args);
        const std::string what =
            std::string(flash ? "flashctl" : "itemctl") + ", " + f.kind + (asJson ? ", json" : "");
        EXPECT_EQ(run.exitCode, f.exitCode) << what << "\n" << run.err;
        EXPECT_NE(run.err.find(f.says), std::string::npos) << what << ": " << run.err;
        if (!asJson) continue;
        // The error is the last line on stdout, after whatever the command had printed.
        const json out = json::parse(LastLine(run.out), nullptr, false);
        ASSERT_TRUE(out.is_object()) << what << ": " << run.out;
        EXPECT_EQ(out.size(), 1u) << what << ": " << run.out;
        EXPECT_EQ(out["error"]["code"], f.exitCode) << what;
        EXPECT_EQ(out["error"]["kind"], hosts::exitName(f.exitCode)) << what;
        const std::string message = out["error"].value("message", "");
        EXPECT_NE(message.find(f.says), std::string::npos) << what << ": " << message;
      }
    }
  }
  // Neither tool put the board's own state in place of the damaged file.
  EXPECT_EQ(std::filesystem::file_size(dir_.path("damaged/cmos.bin")), 100u);
}

// A report says what the run did, so it comes after the state is saved: a failed save shows the
// error alone, in text and in JSON. The streams of itemctl answer as they go, the error last.
TEST_F(SharedExitCodes, AFailedSaveShowsTheErrorAloneExceptInAStream) {
  struct Case {
    bool flash;
    std::vector<std::string> args;
    bool stream;
  };
  const Case cases[] = {
      {false, {"list"}, false},
      {false, {"summary"}, false},
      {false, {"describe", "00060001"}, false},
      {false, {"get", "00060001"}, false},
      {false, {"set", "00060001", "5"}, false},
      {false, {"sensors"}, false},
      {false, {"watch", "00060001", "--count", "2"}, true},
      {true, {"precheck"}, false},
  };
  for (const Case& c : cases) {
    for (const bool asJson : {false, true}) {
      std::vector<std::string> args = {"--state", dir_.path("unsavable")};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (asJson) args.push_back("--json");
      const ProgramRun run = c.flash ? testing_support::Flashctl(args) : Itemctl(args);
      std::string what = c.flash ? "flashctl" : "itemctl";
      for (const std::string& arg : c.args) what += " " + arg;
      if (asJson) what += " --json";
      EXPECT_EQ(run.exitCode, hosts::kExitBoard) << what << "\n" << run.err;
      EXPECT_NE(run.err.find("cannot save"), std::string::npos) << what << ": " << run.err;
      const std::string error = asJson ? LastLine(run.out) : "";
      if (asJson) {
        EXPECT_EQ(json::parse(error, nullptr, false)["error"]["kind"], "board") << what;
      }
      if (c.stream) {
        EXPECT_GT(run.out.size(), error.size() + 1) << what << ": the rounds as they went";
      } else {
        EXPECT_EQ(run.out, asJson ? error + "\n" : "") << what;
      }
    }
  }
}

TEST_F(SharedExitCodes, ABoardInUseIsRefusedAtOnceAndFreeAgainAfterwards) {
  const std::string state = dir_.path("state");
  {
    // This process holds the board as another run of either tool would.
    sim::StateLock held(state);
    const ProgramRun item = Itemctl({"--state", state, "--json", "get", "00060001"});
    const ProgramRun flash = testing_support::Flashctl({"--state", state, "precheck"});
    for (const ProgramRun* run : {&item, &flash}) {
      EXPECT_EQ(run->exitCode, hosts::kExitBoardInUse) << run->err;
      EXPECT_NE(run->err.find("the board is in use"), std::string::npos) << run->err;
    }
    EXPECT_EQ(json::parse(item.out, nullptr, false)["error"]["kind"], "board-in-use") << item.out;
    // Refused before the board was read or written.
    EXPECT_FALSE(std::filesystem::exists(state + "/flash.bin"));
  }
  EXPECT_EQ(testing_support::Flashctl({"--state", state, "precheck"}).exitCode, hosts::kExitOk);
  EXPECT_TRUE(std::filesystem::exists(state + "/flash.bin"));
  EXPECT_EQ(Itemctl({"--state", state, "get", "00060001"}).exitCode, hosts::kExitOk);
}

TEST_F(SharedExitCodes, WhileOneToolRunsOnABoardTheOtherIsTurnedAway) {
  const std::string state = dir_.path("state");
  const std::string out = dir_.path("run.out");
  testing_support::WriteText(out, "");
  // itemctl run holds the board while it waits for its next line on a pipe this test keeps open.
  FILE* running = popen(
      (test_paths::bin("itemctl") + " --state '" + state + "' run - > '" + out + "' 2>&1").c_str(),
      "w");
  ASSERT_NE(running, nullptr);
  std::fputs("describe 00060001\n", running);
  std::fflush(running);
  // Its first answer comes after the lock was taken and the plug-in loaded.
  for (int i = 0; i < 600 && testing_support::ReadFile(out).empty(); ++i) usleep(50000);
  ASSERT_FALSE(testing_support::ReadFile(out).empty()) << "itemctl did not answer";
  const ProgramRun second = testing_support::Flashctl({"--state", state, "precheck"});
  EXPECT_EQ(second.exitCode, hosts::kExitBoardInUse) << second.err;
  EXPECT_NE(second.err.find("the board is in use"), std::string::npos) << second.err;
  std::fputs("get 00060001\n", running);
  const int status = pclose(running);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Text(out);
  EXPECT_EQ(testing_support::Flashctl({"--state", state, "precheck"}).exitCode, hosts::kExitOk);
}

TEST(HostVersion, EachToolNamesItsVersionAndWhatItLoads) {
  const ProgramRun item = Itemctl({"--version"});
  ASSERT_EQ(item.exitCode, 0) << item.err;
  EXPECT_EQ(item.out.rfind(std::string("itemctl ") + hosts::kHostVersion + "\n", 0), 0u)
      << item.out;
  EXPECT_NE(item.out.find("libquellan32.so"), std::string::npos) << item.out;
  const ProgramRun flash = testing_support::Flashctl({"--version"});
  ASSERT_EQ(flash.exitCode, 0) << flash.err;
  EXPECT_EQ(flash.out.rfind(std::string("flashctl ") + hosts::kHostVersion + "\n", 0), 0u)
      << flash.out;
  EXPECT_NE(flash.out.find("firmware release 10.65"), std::string::npos) << flash.out;

  // The item count is the plug-in's own, as list sees it.
  const ProgramRun list = Itemctl({"list", "--json"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  const ProgramRun itemJson = Itemctl({"--version", "--json"});
  const json version = json::parse(itemJson.out.substr(itemJson.out.find('{')), nullptr, false);
  ASSERT_TRUE(version.is_object()) << itemJson.out;
  EXPECT_EQ(version["plugin"]["items"], json::parse(list.out).size());
  const ProgramRun flashJson = testing_support::Flashctl({"--json", "--version"});
  const json library =
      json::parse(flashJson.out.substr(flashJson.out.find('{')), nullptr, false)["library"];
  EXPECT_EQ(library["release"], "10.65") << flashJson.out;
  EXPECT_EQ(library["KVUP_check_bios_sw_version"], 4) << flashJson.out;

  // A library that cannot be loaded still shows the tool's version, then fails as a bad file.
  const ProgramRun missing = testing_support::Flashctl({"--version", "--library", "/none.so"});
  EXPECT_EQ(missing.exitCode, hosts::kExitUsage);
  EXPECT_EQ(missing.out.rfind("flashctl ", 0), 0u) << missing.out;
}

TEST(HostHelp, HelpListsTheCommandsAndExplainsOne) {
  struct Case {
    bool flash;
    std::vector<std::string> args;
    int exitCode;
    const char* says;  // on stdout for help, on stderr for an error
  };
  const Case cases[] = {
      {false, {"help"}, 0, "sensors"},
      {false, {"help", "set"}, 0, "--store"},
      {false, {"help", "fly"}, 2, "help: unknown command fly"},
      {true, {"help"}, 0, "make-capsule"},
      {true, {"help", "update"}, 0, "--no-check"},
      {true, {"update", "--help"}, 0, "--no-check"},
      {true, {"help", "fly"}, 2, "help: unknown command fly"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = c.flash ? testing_support::Flashctl(c.args) : Itemctl(c.args);
    const std::string what = (c.flash ? "flashctl " : "itemctl ") + c.args.back();
    EXPECT_EQ(run.exitCode, c.exitCode) << what << "\n" << run.err;
    EXPECT_NE((c.exitCode == 0 ? run.out : run.err).find(c.says), std::string::npos)
        << what << ": " << run.out << run.err;
  }
}

}  // namespace
