// Keys that count commands, calls or answers, and keys that give a time or a size: a negative
// number is refused by name; taken as it comes it would wrap round to a figure so large that the
// fault never came, the lock was never freed or the memory could never be had.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>
#include <string>

#include "sim/boards/board_file.h"
#include "sim/boards/json_reader.h"
#include "sim/firmware/variable_store.h"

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
      } else if (it->is_object() || it->is_array()) {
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

struct NaturalKey {
  const char* path;
  const char* kind;  // as the message names it
  json section;
  json good;  // a value the board takes
};

TEST(BoardFileCounts, ANegativeTimeSizeOrCountIsRefusedNamingTheKey) {
  json ram = sim::builtinBoardDocument()["memory"]["ram"];
  ram[2]["size"] = "{KEY}";
  const NaturalKey keys[] = {
      {"globalLock.holdMs",
       "time",
       {{"globalLock", {{"owner", "firmware"}, {"holdMs", "{KEY}"}}}},
       50},
      {"globalLock.requestAtMs", "time", {{"globalLock", {{"requestAtMs", "{KEY}"}}}}, 2},
      {"globalLock.requestHoldMs",
       "time",
       {{"globalLock", {{"requestAtMs", 2}, {"requestHoldMs", "{KEY}"}}}},
       10},
      {"globalLock.gblEnAfterMs",
       "time",
       {{"globalLock", {{"gblEn", false}, {"gblEnAfterMs", "{KEY}"}}}},
       7},
      {"smu.requestMicroseconds", "time", {{"smu", {{"requestMicroseconds", "{KEY}"}}}}, 40},
      {"smbus.port0.controller.ownerHoldsMs",
       "time",
       {{"smbus",
         {{"port0", {{"controller", {{"semaphoreOwner", "os"}, {"ownerHoldsMs", "{KEY}"}}}}}}}},
       5},
      {"memory.ram[2].size", "size", {{"memory", {{"ram", ram}}}}, "0x1000000"},
      {"memory.allocationPool.size",
       "size",
       {{"memory", {{"allocationPool", {{"size", "{KEY}"}}}}}},
       "0x1000000"},
      {"variables.Led.size",
       "size",
       {{"variables", {{"Led", {{"guid", sim::kSetupGuid}, {"size", "{KEY}"}}}}}},
       16},
      {"acpi.dsdt.padding", "size", {{"acpi", {{"dsdt", {{"padding", "{KEY}"}}}}}}, 4},
      {"cpus.count", "count", {{"cpus", {{"count", "{KEY}"}}}}, 8},
      {"smbus.port0.devices.paged.paging.count",
       "count",
       {{"smbus",
         {{"port0",
           {{"devices",
             {{"paged",
               {{"address", "0x70"}, {"paging", {{"register", 0}, {"count", "{KEY}"}}}}}}}}}}}},
       4},
      {"acpi.rsdt[0].count",
       "count",
       {{"acpi", {{"rsdt", {{{"signature", "SSDT"}, {"count", "{KEY}"}}, "FACP"}}}}},
       3},
  };
  for (const NaturalKey& key : keys) {
    for (const json& negative : {json(-1), json("-1"), json("-0x10"), json(-4294967296LL)}) {
      try {
        sim::buildBoard(WithValue(key.section, negative));
        ADD_FAILURE() << key.path << " = " << negative.dump() << " was taken";
      } catch (const sim::BoardFileError& error) {
        EXPECT_NE(std::string(error.what())
                      .find(std::string(key.path) + ": a " + key.kind + ", must not be negative"),
                  std::string::npos)
            << error.what();
      }
    }
    EXPECT_NO_THROW(sim::buildBoard(WithValue(key.section, key.good)))
        << key.path << " = " << key.good.dump();
  }
}

}  // namespace
