// itemctl's access log stays proportional to what happened: repeated identical calls are one line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/items_process.h"
#include "tests/support/test_paths.h"

namespace {

using json = nlohmann::json;

struct Files {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("itemctl-log-" + std::to_string(getpid()));
  Files() { std::filesystem::create_directories(dir); }
  ~Files() { std::filesystem::remove_all(dir); }
};

std::vector<json> Lines(const std::filesystem::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

TEST(ItemctlAccessLog, AWaitForAHeldLockIsOneLinePerRunOfSleeps) {
  const Files files;
  const auto board = files.dir / "board.json";
  const auto log = files.dir / "calls.jsonl";
  // The firmware frees the lock after 200 ms: the first acquire sleeps 1 ms at a time till then.
  std::ofstream(board) << json{{"globalLock", {{"owner", "firmware"}, {"holdMs", 200}}}}.dump();
  const auto run = testing_support::RunProgram(
      test_paths::bin("itemctl"),
      {"--board", board.string(), "--access-log", log.string(), "get", "06040013"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<json> lines = Lines(log);
  uint64_t sleeps = 0;
  size_t sleepLines = 0;
  const json* longest = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    const json& line = lines[i];
    ASSERT_TRUE(line.contains("t")) << line;
    if (line.value("call", "") != "Sleep") continue;
    ++sleepLines;
    sleeps += line.value("count", 1u);
    if (longest == nullptr || line.value("count", 1u) > longest->value("count", 1u)) {
      longest = &line;
    }
    // Folded lines are of calls in a row: the next line is another call.
    if (i + 1 < lines.size()) {
      EXPECT_NE(lines[i + 1], line);
    }
  }
  ASSERT_NE(longest, nullptr);
  EXPECT_GE(sleeps, 190u);
  EXPECT_LE(sleepLines, 4u) << "every Sleep of a wait on its own line";
  // One millisecond apart: the line spans the wait it stands for.
  const uint64_t count = longest->value("count", 1u);
  EXPECT_GE(count, 190u);
  EXPECT_EQ(longest->value("t_last", 0u) - longest->value("t", 0u), count - 1);
  EXPECT_EQ(longest->value("ms", 0u), 1u);
}

TEST(ItemctlAccessLog, CallsThatDifferAreNotFolded) {
  const Files files;
  const auto log = files.dir / "calls.jsonl";
  const auto run = testing_support::RunProgram(
      test_paths::bin("itemctl"), {"--plugin", test_paths::probePlugin(), "--access-log",
                                   log.string(), "set", "7F000001", "0x92"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<json> lines = Lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["call"], "MapPhysToLin");
  EXPECT_EQ(lines[1]["call"], "UnmapPhysicalMemory");
  for (const json& line : lines) EXPECT_FALSE(line.contains("count")) << line;
}

}  // namespace
