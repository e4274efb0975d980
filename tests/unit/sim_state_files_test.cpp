// --state DIR on the file system: one run holds the folder, files are replaced whole, and a file
// that is there but damaged stops the load with a message naming it instead of being replaced by
// the board's own state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/boards/board_file.h"
#include "sim/core/state_files.h"
#include "sim/firmware/capsule.h"
#include "tests/support/flashsim_files.h"

namespace {

using testing_support::TempDir;

// Built from the iterator range, so zero bytes in binary files are kept and comparisons cover the
// whole content.
std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(StateLock, OneHolderAtATimeAndNoWait) {
  TempDir dir;
  const std::string state = dir.path("state");
  {
    sim::StateLock first(state);
    // The folder did not exist before: taking the lock creates it.
    EXPECT_TRUE(std::filesystem::is_directory(state));
    try {
      // The second attempt comes from the same process, so the lock must also keep out another
      // holder there. It throws at once instead of waiting, which would hang this test.
      sim::StateLock second(state);
      ADD_FAILURE() << "a second holder was let in";
    } catch (const sim::BoardInUseError& error) {
      EXPECT_NE(std::string(error.what()).find("in use"), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(state), std::string::npos) << error.what();
    }
  }
  // Given back with its holder.
  EXPECT_NO_THROW(sim::StateLock again(state));
}

TEST(StateFiles, AWriteReplacesTheFileWholeAndLeavesNothingBesideIt) {
  TempDir dir;
  const std::string path = dir.path("cmos.bin");
  // A file that does not exist is no error: the result is just empty. This is how a first run
  // differs from a damaged state.
  EXPECT_FALSE(sim::readWholeFile(path).has_value());
  sim::writeTextAtomically(path, "a longer first text");
  // The second text is shorter on purpose: if the file were overwritten in place without being
  // cut, the tail of the first would remain.
  sim::writeTextAtomically(path, "short");
  EXPECT_EQ(sim::readWholeText(path), "short");
  // Counting the entries catches a temporary file that was left in the folder.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.dir())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "cmos.bin");
  }
  EXPECT_EQ(files, 1u);
  sim::removeStateFile(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Removing a file that is already gone is accepted, so callers need not check first.
  EXPECT_NO_THROW(sim::removeStateFile(path));
}

TEST(StateFiles, AWriteThatCannotLandIsAnErrorNamingTheFile) {
  TempDir dir;
  // A directory under the file's name makes the final replacement fail, and this works for root
  // too, unlike permissions.
  std::filesystem::create_directories(dir.path("flash.bin"));
  const std::vector<uint8_t> bytes(16, 0xAA);
  try {
    sim::writeFileAtomically(dir.path("flash.bin"), bytes);
    ADD_FAILURE() << "a directory was taken for a file";
  } catch (const sim::StateError& error) {
    EXPECT_NE(std::string(error.what()).find(dir.path("flash.bin")), std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("flash.bin")));
  // Something is there but cannot be read as a file, so this throws, where a missing file gives an
  // empty result.
  EXPECT_THROW(sim::readWholeFile(dir.path("flash.bin")), sim::StateError);
  // The new content is prepared under the name with ".new" added, and a failed write must take
  // that away again.
  EXPECT_FALSE(std::filesystem::exists(dir.path("flash.bin.new")));
}

TEST(StateFiles, AReadOnlyFolderFailsTheSave) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  TempDir dir;
  const std::string state = dir.path("state");
  auto board = sim::builtinBoard();
  // The first save creates the folder and fills it while it is still writable.
  board->saveState(state);
  // Without write permission no entry can be added or replaced in the folder, which a whole-file
  // replacement needs.
  std::filesystem::permissions(
      state, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_THROW(board->saveState(state), sim::StateError);
  // Write permission is needed again before the folder's entries can be removed. The check above
  // is an EXPECT, so this line runs even when it fails.
  std::filesystem::permissions(state, std::filesystem::perms::owner_all);
}

// A saved built-in board, whose firmware also holds a whole capsule.
class DamagedState : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::builtinBoard()->saveState(state());
    // Written over what the save left there. The size comes from kCapsuleSize, so the capsule
    // counts as whole even if that constant changes.
    sim::writeTextAtomically(path("secure_flash.json"),
                             R"({"loaded": )" + std::to_string(sim::capsule::kCapsuleSize) +
                                 R"(, "mode2": true, "mode4": false, "sha256": "00"})");
  }
  std::string state() const { return dir_.path("state"); }
  std::string path(const std::string& name) const { return state() + "/" + name; }

  // Each test gets its own fixture object and so its own folder; damage done in one cannot reach
  // another.
  TempDir dir_;
};

TEST_F(DamagedState, TheSavedBoardLoadsAsItWasSaved) {
  const auto board = sim::openBoard("", state());
  // Position 1 is right behind the opening brace: the text written in SetUp is still in place
  // after loading.
  EXPECT_EQ(Text(*sim::readWholeFile(path("secure_flash.json"))).find("\"loaded\""), 1u);
}

TEST_F(DamagedState, EachKindOfFileIsRefusedByNameAndLeftAsItIs) {
  struct Case {
    const char* file;
    const char* what;
    // The damage done to the saved file; "" truncates it to half.
    std::string replacement;
  };
  // The cases cover a wrong length (257 bytes for cmos.bin, one too many), broken JSON, and valid
  // JSON with a wrong shape or value, such as a digest "00" that gives one byte where 32 are
  // needed.
  const Case cases[] = {
      {"cmos.bin", "truncated", ""},
      {"cmos.bin", "one byte too many", std::string(257, '\0')},
      {"flash.bin", "truncated", ""},
      {"variables.json", "truncated", ""},
      {"variables.json", "not a list", R"({"guid": "x"})"},
      {"variables.json", "data that is no hex",
       R"([{"guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "name": "Setup", "hex": "zz"}])"},
      {"secure_flash.json", "truncated", ""},
      {"secure_flash.json", "a partial capsule", R"({"loaded": 4096})"},
      {"secure_flash.json", "a digest that is not 32 bytes",
       R"({"loaded": 33558528, "capsule_sha256": "00"})"},
      {"devices/fch-spi.json", "truncated", ""},
      {"devices/cmos.json", "an index that is no number",
       R"({"banks": {"ports": {"registers": {"0x0": "low"}}}})"},
      {"devices/fch-spi.json", "a register that is no number",
       R"({"banks": {"main": {"registers": {"0x5C": "high"}}}})"},
  };
  for (const Case& c : cases) {
    const std::string file = path(c.file);
    const std::vector<uint8_t> saved = *sim::readWholeFile(file, SIZE_MAX);
    std::string damaged = c.replacement;
    // Half is rounded down: a 256-byte file keeps its first 128 bytes.
    if (damaged.empty()) damaged = Text(saved).substr(0, saved.size() / 2);
    testing_support::WriteText(file, damaged);
    try {
      sim::openBoard("", state());
      ADD_FAILURE() << c.file << ", " << c.what << ": loaded";
    } catch (const sim::StateError& error) {
      EXPECT_NE(std::string(error.what()).find(file), std::string::npos)
          << c.file << ", " << c.what << ": " << error.what();
    }
    // The refused load must not have repaired or replaced the file, so that the user can still
    // examine or rescue it.
    EXPECT_EQ(Text(*sim::readWholeFile(file, SIZE_MAX)), damaged) << c.file << ", " << c.what;
    // The good content goes back, so the next case meets one damaged file only and the error can
    // name no other.
    testing_support::WriteFile(file, saved);
  }
}

TEST_F(DamagedState, StateOfAnotherBoardIsNoDamage) {
  // Registers and storage the board does not have are another board's, not damage.
  testing_support::WriteText(path("devices/fch-spi.json"),
                             R"({"banks": {"main": {"registers": {"0x7FF0": "0x1"},
                                 "storage": {"0x10": "0102"}}}})");
  // Here the values are well formed and just the offsets are unknown to the board, so they are
  // passed over. A known register with a value that is no number is refused in the test above.
  EXPECT_NO_THROW(sim::openBoard("", state()));
}

}  // namespace
