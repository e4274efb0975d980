// The variables' state file as the next run reads it: saved variables come back, and a damaged
// file is refused whole, naming the file, and leaves the board's own variables.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/boards/board_file.h"
#include "sim/core/state_files.h"
#include "sim/firmware/variable_store.h"
#include "tests/support/flashsim_files.h"

namespace {

using sim::VariableStore;

// The board returned holds one variable known to the tests on top of whatever builtinBoard() sets
// up: bytes 01 A0, attributes 3. The caller owns it.
std::unique_ptr<sim::Board> BoardWithOneVariable() {
  auto board = sim::builtinBoard();
  board->get<VariableStore>().set(*sim::Guid::parse(sim::kSetupGuid), u"FuzzLed",
                                  sim::Variable{{0x01, 0xA0}, 3});
  return board;
}

TEST(VariableState, SavedVariablesComeBackInTheNextRun) {
  testing_support::TempDir dir;
  // The saving board is a temporary that dies at the end of this statement, so what the second
  // board finds can come only from the directory.
  BoardWithOneVariable()->saveState(dir.dir().string());
  auto again = sim::builtinBoard();
  again->loadState(dir.dir().string());
  const sim::Variable* loaded =
      again->get<VariableStore>().find(*sim::Guid::parse(sim::kSetupGuid), u"FuzzLed");
  // A missing variable must stop the test here, because the next lines dereference the pointer.
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->data, (std::vector<uint8_t>{0x01, 0xA0}));
  EXPECT_EQ(loaded->attributes, 3u);
}

TEST(VariableState, ADamagedFileIsRefusedAndKeepsTheBoardsVariables) {
  // A valid guid shared by many entries leaves the part written out in each of those as the one
  // damage.
  const std::string guid = std::string("\"guid\": \"") + sim::kSetupGuid + "\"";
  // The damage ranges from bad hex text, including a blank and a sign that a lenient number parser
  // might accept, through wrong JSON types and an attributes value of 2^32, one too large for 32
  // bits, to a repeated variable, a cut text and an empty file.
  const std::string entries[] = {
      "[" + std::string("{") + guid + R"(, "name": "X", "hex": "zz"}])",
      "[" + std::string("{") + guid + R"(, "name": "X", "hex": " 1"}])",
      "[" + std::string("{") + guid + R"(, "name": "X", "hex": "-1"}])",
      "[" + std::string("{") + guid + R"(, "name": 5, "hex": "01"}])",
      "[" + std::string("{") + guid + R"(, "name": "X", "hex": 1})" + "]",
      "[" + std::string("{") + guid + R"(, "name": "X", "attributes": "7"}])",
      "[" + std::string("{") + guid + R"(, "name": "X", "attributes": -1}])",
      "[" + std::string("{") + guid + R"(, "name": "X", "attributes": 4294967296}])",
      R"([{"guid": 1, "name": "X"}])",
      R"([7])",
      R"([{"guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "name": "Y"}, "x"])",
      "[" + std::string("{") + guid + R"(, "name": "X"}, {)" + guid + R"(, "name": "X"}])",
      R"([{"guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B2", "name": "X"}])",
      R"({"guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"})",
      R"([{"guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "name": "X", "hex": "01)",
      "",
  };
  for (const std::string& text : entries) {
    testing_support::TempDir dir;
    testing_support::WriteText(dir.path("variables.json"), text);
    auto board = BoardWithOneVariable();
    const auto before = board->get<VariableStore>().all();
    try {
      board->loadState(dir.dir().string());
      // ADD_FAILURE does not end the test, so the board is still examined after an unexpected
      // load.
      ADD_FAILURE() << "loaded: " << text;
    } catch (const sim::StateError& error) {
      EXPECT_NE(std::string(error.what()).find(dir.path("variables.json")), std::string::npos)
          << error.what();
    }
    EXPECT_EQ(board->get<VariableStore>().all().size(), before.size()) << text;
    // The count alone would also match if one variable had replaced another, so the known one is
    // looked up too.
    EXPECT_NE(board->get<VariableStore>().find(*sim::Guid::parse(sim::kSetupGuid), u"FuzzLed"),
              nullptr)
        << text;
  }
}

}  // namespace
