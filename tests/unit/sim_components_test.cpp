// The board keeps its components by name: a name is taken once, several components of one
// class live side by side under their own names, and a kind with one component is still found
// without naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/core/board.h"
#include "sim/devices/cmos.h"
#include "tests/support/board_fixture.h"

namespace {

// Records the virtual times it is told of.
class Clocked : public sim::Component {
 public:
  explicit Clocked(std::vector<uint64_t>* built = nullptr) {
    if (built != nullptr) built->push_back(0);
  }
  void onTime(uint64_t nowMs) override { times.push_back(nowMs); }
  std::vector<uint64_t> times;
};

TEST(BoardComponents, ASecondComponentOfTheSameNameIsRefusedBeforeItIsBuilt) {
  sim::Board board;
  Clocked& first = board.add<Clocked>("fan-clock");
  std::vector<uint64_t> built;
  try {
    board.add<Clocked>("fan-clock", &built);
    FAIL() << "a second \"fan-clock\" was taken";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("\"fan-clock\""), std::string::npos) << error.what();
  }
  EXPECT_TRUE(built.empty());
  // Sleeping reaches the one that stayed, and only it: the refused one left nothing behind.
  board.sleep(5);
  EXPECT_EQ(first.times, (std::vector<uint64_t>{5}));
  EXPECT_EQ(board.components().size(), 1u);
  EXPECT_EQ(&board.get<Clocked>("fan-clock"), &first);
}

TEST(BoardComponents, ARefusedDeviceDoesNotTakeThePortsOfTheOneThatStays) {
  testing_support::ScopedBoard board;
  sim::Cmos& cmos = board->get<sim::Cmos>();
  EXPECT_THROW(board->add<sim::Cmos>("cmos", *board), std::invalid_argument);
  board->writePort(0x70, 0x20, 1);
  board->writePort(0x71, 0x5A, 1);
  EXPECT_EQ(cmos.byte(0x20), 0x5A);
}

TEST(BoardComponents, TwoOfOneClassUnderTwoNamesBothWork) {
  sim::Board board;
  Clocked& a = board.add<Clocked>("clock-a");
  Clocked& b = board.add<Clocked>("clock-b");
  board.sleep(3);
  board.sleep(4);
  EXPECT_EQ(a.times, (std::vector<uint64_t>{3, 7}));
  EXPECT_EQ(b.times, (std::vector<uint64_t>{3, 7}));
  EXPECT_EQ(&board.get<Clocked>("clock-a"), &a);
  EXPECT_EQ(&board.get<Clocked>("clock-b"), &b);
  EXPECT_EQ(a.name(), "clock-a");
  // Asked without a name, the board says it has two and names them.
  try {
    board.find<Clocked>();
    FAIL() << "find<T>() chose one of two";
  } catch (const std::logic_error& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("clock-a, clock-b"), std::string::npos) << text;
  }
}

TEST(BoardComponents, FindingByKindOrNameAnswersOnlyWhatIsThere) {
  sim::Board board;
  EXPECT_EQ(board.find<Clocked>(), nullptr);  // none yet, and that answer is not kept
  Clocked& clock = board.add<Clocked>("clock");
  EXPECT_EQ(board.find<Clocked>(), &clock);
  EXPECT_EQ(board.find<Clocked>("clock"), &clock);
  EXPECT_EQ(board.find<Clocked>("other"), nullptr);
  EXPECT_EQ(board.find<sim::Cmos>("clock"), nullptr);  // a name of another kind
  EXPECT_THROW(board.get<sim::Cmos>(), std::logic_error);
  EXPECT_THROW(board.get<Clocked>("other"), std::logic_error);
}

TEST(BoardComponents, NamesMustBeFitForStateFiles) {
  sim::Board board;
  const std::vector<std::string> names = {"",        "a/b",        "../up",
                                          ".hidden", "with space", std::string(65, 'x')};
  for (const std::string& name : names) {
    EXPECT_THROW(board.add<Clocked>(name), std::invalid_argument) << name;
  }
  EXPECT_NO_THROW(board.add<Clocked>("Pmic_0.port-1"));
}

TEST(BoardComponents, TheBuiltInBoardNamesEachOfItsComponentsOnce) {
  testing_support::ScopedBoard board;
  std::vector<std::string> names;
  for (const auto& component : board->components()) names.push_back(component->name());
  for (const char* expected :
       {"cmos", "variables", "acpi", "fch-mmio", "pm1", "global-lock", "pci-ecam", "smbus0",
        "smbus1", "spi-flash", "fch-spi", "flash-service", "secure-flash", "variable-service"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), expected), 1) << expected;
  }
}

}  // namespace
