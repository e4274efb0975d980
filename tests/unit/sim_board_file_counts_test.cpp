// Fault keys that count commands, calls or answers: a negative count is refused by name; taken
// as it comes it would wrap round to a count so large that the fault never came.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>
#include <string>

#include "sim/boards/board_file.h"
#include "sim/boards/json_reader.h"

namespace {

using json = nlohmann::json;

struct CountKey {
  const char* path;  // as the message names it
  json section;      // the key inside its section, {"KEY"} standing for the value
};

json WithValue(const json& section, const json& value) {
  json out = section;
  std::function<void(json&)> place = [&](json& node) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it->is_string() && *it == "{KEY}") {
        *it = value;
      } else if (it->is_object()) {
        place(*it);
      }
    }
  };
  place(out);
  return out;
}

TEST(BoardFileCounts, ANegativeCountIsRefusedNamingTheKey) {
  const CountKey keys[] = {
      {"faults.failMapAt", {{"faults", {{"failMapAt", "{KEY}"}}}}},
      {"faults.failAllocationAt", {{"faults", {{"failAllocationAt", "{KEY}"}}}}},
      {"flash.powerCutAfterCommand", {{"flash", {{"powerCutAfterCommand", "{KEY}"}}}}},
      {"smu.busyAnswers", {{"smu", {{"busyAnswers", "{KEY}"}}}}},
      {"smbus.port1.controller.collisionAt",
       {{"smbus", {{"port1", {{"controller", {{"collisionAt", "{KEY}"}}}}}}}}},
      {"smbus.port0.controller.failTransactionAt",
       {{"smbus", {{"port0", {{"controller", {{"failTransactionAt", "{KEY}"}}}}}}}}},
  };
  for (const CountKey& key : keys) {
    for (const json& negative : {json(-1), json("-1"), json(-4294967296LL)}) {
      try {
        sim::buildBoard(WithValue(key.section, negative));
        ADD_FAILURE() << key.path << " = " << negative.dump() << " was taken";
      } catch (const sim::BoardFileError& error) {
        EXPECT_NE(std::string(error.what()).find(std::string(key.path) + ": a count"),
                  std::string::npos)
            << error.what();
      }
    }
    // A count of 0 (no fault) and a positive count stay what they were.
    for (const json& count : {json(0), json(3), json("0x10")}) {
      EXPECT_NO_THROW(sim::buildBoard(WithValue(key.section, count)))
          << key.path << " = " << count.dump();
    }
  }
}

}  // namespace
