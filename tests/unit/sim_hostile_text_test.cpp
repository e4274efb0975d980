// Outside text and files the simulator reads: the checked JSON reader (depth, duplicate keys,
// numbers past what a double holds, where each refusal points), the board file's number forms at
// the edges of 64 bits, reads that stop at their bound, and state files that are no plain file or
// too large.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sim/boards/board_file.h"
#include "sim/boards/json_reader.h"
#include "sim/core/json_text.h"
#include "sim/core/state_files.h"
#include "tests/support/flashsim_files.h"

namespace {

// Each row must match in all three parts, line, key path and message, so a reworded refusal or a
// shifted position fails here.
TEST(JsonText, RefusalsSayWhereAndWhat) {
  struct Case {
    const char* what;
    std::string text;
    size_t line;  // 0: the refusal knows no line
    const char* key;
    const char* message;
  };
  const Case cases[] = {
      {"a duplicate at the top", R"({"flash": 1, "flash": 2})", 0, "flash", "a key given twice"},
      {"a duplicate deep inside", R"({"a": {"b": [{"c": 1, "c": 1}]}})", 0, "a.b[0].c",
       "a key given twice"},
      {"a number past a double", "{\n\"a\": [1, 2,\n 1e400]}", 3, "a[2]",
       "a number too large to hold (1e400)"},
      {"a negative number past a double", R"({"t": -1e999})", 1, "t",
       "a number too large to hold (-1e999)"},
      {"a syntax error", "{\n\"a\": ,\n}", 2, "", "not valid JSON"},
      {"text after the object", R"({} {})", 1, "", "not valid JSON"},
      {"nothing at all", "", 1, "", "not valid JSON"},
      {"nesting one past the limit", std::string(65, '[') + std::string(65, ']'), 0,
       "[0][0][0][0][0][0][0][0]...", "nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so a field left unset can't pass on what an earlier row wrote.
    sim::JsonTextError error;
    EXPECT_FALSE(sim::parseJsonText(c.text, &error).has_value()) << c.what;
    EXPECT_EQ(error.line, c.line) << c.what;
    EXPECT_EQ(error.key, c.key) << c.what;
    EXPECT_EQ(error.what, c.message) << c.what;
  }
}

// The accepting side of the checks: a text within the rules must give the same document as the
// library's own parse. The empty key in the last text appears twice but in two different objects,
// so it is no duplicate.
TEST(JsonText, WhatTheLibraryReadsItReadsTheSame) {
  const std::string texts[] = {
      R"({"a": [1, -2, 3.5, "x", true, null, {"b": {}}], "c": 18446744073709551615})",
      std::string(64, '[') + std::string(64, ']'),  // at the limit
      R"("a lone string")",
      R"({"": {"": []}})",
  };
  for (const std::string& text : texts) {
    sim::JsonTextError error;
    const auto doc = sim::parseJsonText(text, &error);
    // ASSERT, not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(doc.has_value()) << text << ": " << error.message();
    EXPECT_EQ(*doc, nlohmann::json::parse(text)) << text;
  }
}

TEST(JsonText, AStateFileThatBreaksTheReaderIsRefusedByName) {
  try {
    sim::parseStateJson("/state/devices/pm1.json", R"({"banks": {}, "banks": {}})");
    ADD_FAILURE() << "taken";
  } catch (const sim::StateError& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find("/state/devices/pm1.json: damaged state file"), std::string::npos) << what;
    EXPECT_NE(what.find("banks: a key given twice"), std::string::npos) << what;
  }
}

// Accepted values run from -2^63 to 2^64-1, and a negative one comes back as its two's complement
// bits: -1 gives UINT64_MAX.
TEST(BoardNumbers, TheEdgesOf64BitsAreTakenAndWhatIsPastThemIsTooLarge) {
  struct Case {
    nlohmann::json value;
    bool taken;
    uint64_t number;
    const char* message;  // when refused
  };
  // Rows that go through the library's parse hold integers too big for its 64-bit types, which it
  // stores as doubles. -9223372036854775809 then rounds to exactly -2^63, a value that is accepted
  // as text, yet this form must still be refused.
  const Case cases[] = {
      {18446744073709551615u, true, UINT64_MAX, ""},
      {"18446744073709551615", true, UINT64_MAX, ""},
      {"0xFFFFFFFFFFFFFFFF", true, UINT64_MAX, ""},
      {"-9223372036854775808", true, uint64_t{1} << 63, ""},
      {"-1", true, UINT64_MAX, ""},
      {nlohmann::json::parse("18446744073709551616"), false, 0, "k: too large"},
      {"18446744073709551616", false, 0, "k: too large"},
      {"0x10000000000000000", false, 0, "k: too large"},
      {"-9223372036854775809", false, 0, "k: too large"},
      {nlohmann::json::parse("-9223372036854775809"), false, 0, "k: too large"},
      {1.5, false, 0, "k: expected a whole number"},
      {"12x", false, 0, "k: \"12x\" is not a number"},
      {"0x", false, 0, "k: \"0x\" is not a number"},
      {"", false, 0, "k: \"\" is not a number"},
      {true, false, 0, "k: expected a number"},
  };
  for (const Case& c : cases) {
    if (c.taken) {
      EXPECT_EQ(sim::JsonReader::parseNumber(c.value, "k"), c.number) << c.value.dump();
      continue;
    }
    try {
      sim::JsonReader::parseNumber(c.value, "k");
      ADD_FAILURE() << c.value.dump() << ": taken";
    } catch (const sim::BoardFileError& error) {
      // rfind from position 0 asks whether the message starts with the expected text, so wording
      // after it may vary.
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u)
          << c.value.dump() << ": " << error.what();
    }
  }
}

TEST(BoardNumbers, ABoardFileTextWithADuplicateKeyIsRefusedBeforeAnyMerge) {
  // A plain parse would keep just one of the two counts, 2 or 4, without a word.
  EXPECT_THROW(sim::buildBoardFromText(R"({"cpus": {"count": 2}, "cpus": {"count": 4}})"),
               sim::BoardFileError);
  // The same keys once each build.
  EXPECT_NO_THROW(
      sim::buildBoardFromText(R"({"cpus": {"count": 4}})", sim::FlashContents::OnFirstUse));
}

// Gives each test a directory of its own, named by process id and test name, so that tests running
// side by side don't meet in the same files.
class BoundedRead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("bounded-read-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Runs after a failed ASSERT too, and removes a FIFO without opening it.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // An empty name gives the directory itself, which the directory row below relies on.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

TEST_F(BoundedRead, AFileIsReadUpToItsBoundAndNotPast) {
  testing_support::WriteText(path("ten"), "0123456789");
  // Without the FIFO its row would report a missing file instead, so the test stops here.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string file;
    size_t maxBytes;
    bool regularOnly;
    bool ok;
    // Set just when the bound was the reason; other refusals leave it false.
    bool tooLarge;
    const char* why;
  };
  // The ten-byte file passes at 10 and fails at 9, so the bound is inclusive. /dev/zero with a
  // bound of 10 is refused for its kind and not as too large, so kind takes precedence over size.
  const Case cases[] = {
      {"exactly at the bound", path("ten"), 10, true, true, false, ""},
      {"one byte past it", path("ten"), 9, false, false, true, "holds more than 9 bytes"},
      {"an empty bound", path("ten"), 0, false, false, true, "holds more than 0 bytes"},
      {"a device that never ends", "/dev/zero", 100000, false, false, true,
       "holds more than 100000 bytes"},
      {"a device where plain files only", "/dev/zero", 10, true, false, false,
       "is a character device, not a plain file"},
      // Opened, the FIFO would wait for a writer that never comes.
      {"a FIFO where plain files only", path("fifo"), 10, true, false, false,
       "is a FIFO, not a plain file"},
      {"a directory", path(""), 10, false, false, false, "is a directory"},
      {"nothing there", path("none"), 10, false, false, false, "no such file"},
  };
  for (const Case& c : cases) {
    const sim::FileRead read = sim::readFileAtMost(c.file, c.maxBytes, c.regularOnly);
    EXPECT_EQ(read.ok, c.ok) << c.what;
    EXPECT_EQ(read.tooLarge, c.tooLarge) << c.what;
    EXPECT_EQ(read.why, c.why) << c.what;
    if (c.ok) {
      EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "0123456789") << c.what;
    } else {
      // A refused read hands over nothing, not even the bytes that fitted within the bound.
      EXPECT_TRUE(read.bytes.empty()) << c.what;
    }
  }
}

// Here the refusal arrives as a StateError. If the FIFO were opened for an ordinary blocking read,
// this test would hang rather than fail.
TEST_F(BoundedRead, AStateFileThatIsNoPlainFileOrTooLargeIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo(path("cmos.bin").c_str(), 0600), 0);
  try {
    sim::readWholeFile(path("cmos.bin"));
    ADD_FAILURE() << "a FIFO was read";
  } catch (const sim::StateError& error) {
    EXPECT_NE(std::string(error.what())
                  .find("cmos.bin: cannot read the state file: not a plain "
                        "file"),
              std::string::npos)
        << error.what();
  }
  // Spaces will do, since the file is only read and not parsed.
  testing_support::WriteText(path("big.json"), std::string(sim::kStateFileLimit + 1, ' '));
  try {
    sim::readWholeFile(path("big.json"));
    ADD_FAILURE() << "a file past the bound was read";
  } catch (const sim::StateError& error) {
    // The limit is spelled out as 4 * 1024 * 1024, so changing kStateFileLimit means changing this
    // text as well.
    EXPECT_NE(std::string(error.what()).find("holds more than 4194304 bytes"), std::string::npos)
        << error.what();
  }
  testing_support::WriteText(path("at.json"), std::string(sim::kStateFileLimit, ' '));
  // A file of exactly the limit is still read in full.
  EXPECT_EQ(sim::readWholeFile(path("at.json"))->size(), sim::kStateFileLimit);
}

}  // namespace
