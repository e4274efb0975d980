// One record of a driver call: the in-memory log a test reads and the JSON line a tool writes
// come from the same record, with the call's arguments as the driver got them and its results.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/tarmo.h"
#include "sim/core/access_log.h"
#include "tests/support/board_fixture.h"
#include "tests/support/flashsim_files.h"

namespace {

using json = nlohmann::json;
using testing_support::ScopedBoard;

constexpr uint32_t kMsr = 0xC0010064;

// Aggregate initialisation leaves the slots of args that a case does not list at zero, and the
// test compares all five, so a stray extra argument in the record shows.
struct RecordCase {
  const char* what;
  std::function<void()> call;
  const char* op;
  std::array<uint64_t, 5> args;
  json line;  // the keys the JSON line has beside "t", "call" and "kind"
};

TEST(DriverCallRecord, TheLogAndTheLineAgreeOnEveryValue) {
  const RecordCase cases[] = {
      {"a 64-bit MSR value, whole",
       [] {
         // The driver takes a pointer, but the record must hold the number it points to. Passing
         // null in the next case records 0 and leaves "value" off the line.
         uint64_t value = 0x123456789ABCDEF0;
         TARMO_WriteMSR(kMsr, &value);
       },
       "TARMO_WriteMSR",
       {kMsr, 0x123456789ABCDEF0},
       {{"index", "0xC0010064"}, {"value", "0x123456789ABCDEF0"}, {"result", 1}}},
      {"no value to write: no value on the line",
       [] { TARMO_WriteMSR(kMsr, nullptr); },
       "TARMO_WriteMSR",
       {kMsr, 0},
       {{"index", "0xC0010064"}, {"result", 0}}},
      {"a port write (to a port nobody claims) as the driver got it, and as the port got it",
       [] { SetPortVal(0x1234, 0x1A7, 1); },
       "SetPortVal",
       {0x1234, 0x1A7, 1},
       {{"port", "0x1234"}, {"width", 1}, {"value", "0xA7"}, {"result", 1}}},
      {"a width no port has: nothing written",
       [] { SetPortVal(0x1234, 0x1A7, 3); },
       "SetPortVal",
       {0x1234, 0x1A7, 3},
       {{"port", "0x1234"}, {"width", 3}, {"result", 0}}},
      {"the progress record; the host's callback value stays off the line",
       [] {
         // The in-memory arguments are the callback value, command, offset and length. Buffer and
         // checksum are expected on the JSON line alone.
         SEG32_CALLBACK(
             0, tarmo::FlashProgressRecord{0x7A400000, 0x1B60000, 0x1000, 0x33353739, 0x23});
       },
       "SEG32_CALLBACK",
       {0, 0x23, 0x1B60000, 0x1000},
       {{"command", "0x23"},
        {"offset", "0x1B60000"},
        {"length", 0x1000},
        {"buffer", "0x7A400000"},
        {"checksum", "0x33353739"},
        {"result", 1}}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedBoard board;
    for (sim::Cpu& cpu : board->cpus()) cpu.msrs[kMsr] = 0;
    const testing_support::TempDir dir;
    sim::JsonLinesSink sink(dir.path("log.jsonl"));
    // Cleared right before the call, so the size of 1 and entries()[0] below speak of this call
    // alone.
    board->log().clear();
    board->log().setSink(&sink);
    c.call();
    // The sink is declared after the board and destroyed before it, so the log must let go of the
    // pointer first.
    board->log().setSink(nullptr);
    ASSERT_TRUE(sink.close());
    ASSERT_EQ(board->log().entries().size(), 1u);
    const sim::DriverCall& kept = board->log().entries()[0];
    EXPECT_STREQ(kept.op(), c.op);
    // Arguments stay as passed: 0x1A7 written with width 1 is 0x1A7 here, while the line shows
    // 0xA7.
    EXPECT_EQ(kept.args(), c.args);
    std::ifstream file(dir.path("log.jsonl"));
    std::string text;
    ASSERT_TRUE(std::getline(file, text));
    json line = json::parse(text);
    EXPECT_EQ(line["call"], c.op);
    // With these keys gone whole objects are compared, so an unexpected key fails just as a
    // missing one does.
    for (const char* key : {"t", "call", "kind"}) line.erase(key);
    EXPECT_EQ(line, c.line);
    EXPECT_FALSE(std::getline(file, text)) << "one line for one call";
  }
}

}  // namespace
