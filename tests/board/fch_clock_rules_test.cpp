// The FCH clock generator takes a change only on its sequence; anything else leaves the clock.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "chips/fch_clock.h"
#include "platform/primitives.h"
#include "sim/core/plant.h"
#include "sim/devices/fch_clock.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/violations.h"

namespace {

using testing_support::PlatformBoard;

constexpr uint32_t kControl = 0xFED80E08, kFrequency = 0xFED80E10, kTake = 0xFED80E40;
constexpr uint32_t kBit25 = 1u << 25, kBit30 = 1u << 30;
// 103.5 MHz: field 3, fraction 0x8000.
constexpr uint32_t kField = 3u << 4, kFraction = 0x8000u << 13;

struct Write {
  uint32_t address;
  uint32_t value;
};

struct Case {
  const char* name;
  // Played in order on a fresh board. A case goes wrong by leaving a write out or by joining two:
  // without {kControl, 0}, for example, 0xE08 still holds its start value 1 when the frequency is
  // written.
  std::vector<Write> writes;  // after the board's start: 0xE08 = 1, 0xE10 = 100 MHz | 3
  // Text handed to ExpectViolation next to "fch-clock"; it also decides whether the clock has to
  // move or stay.
  const char* rule;           // null: the change is taken
};

TEST(FchClockRules, AChangeIsTakenOnlyOnItsSequence) {
  // The first row is the accepted order. The others each depart from it in a single respect, so
  // the rule named in the row is the one under test.
  const Case cases[] = {
      {"the sequence",
       {{kControl, 0},
        {kFrequency, 0},
        {kFrequency, kField},
        {kFrequency, kField | kFraction},
        {kTake, kBit25},
        {kTake, kBit25 | kBit30}},
       nullptr},
      {"0xE08 bit 0 left set",
       {{kFrequency, 0},
        {kFrequency, kField},
        {kFrequency, kField | kFraction},
        {kTake, kBit25},
        {kTake, kBit25 | kBit30}},
       "0xE08 bit 0"},
      {"0xE10 bits 1:0 left set",
       {{kControl, 0},
        {kFrequency, kField | 3},
        {kFrequency, kField | kFraction | 3},
        {kTake, kBit25},
        {kTake, kBit25 | kBit30}},
       "bits 1:0"},
      {"field and fraction in one write",
       {{kControl, 0},
        {kFrequency, 0},
        {kFrequency, kField | kFraction},
        {kTake, kBit25},
        {kTake, kBit25 | kBit30}},
       "in one write"},
      {"fraction before field",
       {{kControl, 0},
        {kFrequency, 0},
        {kFrequency, kFraction},
        {kFrequency, kField | kFraction},
        {kTake, kBit25},
        {kTake, kBit25 | kBit30}},
       "after the fraction"},
      {"bits 25 and 30 together",
       {{kControl, 0},
        {kFrequency, 0},
        {kFrequency, kField},
        {kFrequency, kField | kFraction},
        {kTake, kBit25 | kBit30}},
       "25 and 30 of 0xE40 set in one write"},
      {"bit 30 alone",
       {{kControl, 0},
        {kFrequency, 0},
        {kFrequency, kField},
        {kFrequency, kField | kFraction},
        {kTake, kBit30}},
       "before bit 25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so registers left half way through a refused sequence cannot reach
    // the next one.
    PlatformBoard board;
    const double before = sim::PlantOf(*board).get("clock.bclk", 0);
    ASSERT_DOUBLE_EQ(before, 100.0);
    // The count is taken after the board's start and compared as a difference.
    const uint64_t takes = board->get<sim::FchClock>().takes();
    // Declared after the board and outside the if, so the expectation is in place during the
    // writes and is destroyed before the board is. It stays empty for the accepted sequence.
    std::optional<testing_support::ExpectViolation> expect;
    if (c.rule != nullptr) expect.emplace("fch-clock", c.rule);
    for (const Write& w : c.writes) platform::WritePhysical32(w.address, w.value);
    const double after = sim::PlantOf(*board).get("clock.bclk", 0);
    if (c.rule == nullptr) {
      EXPECT_DOUBLE_EQ(after, 103.5);
      EXPECT_EQ(board->get<sim::FchClock>().takes(), takes + 1);
    } else {
      EXPECT_DOUBLE_EQ(after, before);
    }
  }
}

TEST(FchClockRules, SetBclkRunsTheSequenceTwiceInARow) {
  PlatformBoard board;
  // The argument counts steps of 100 Hz: 1035000 stands for 103.5 MHz and 987500 for 98.75 MHz.
  quellan::SetBclk(1035000);
  EXPECT_DOUBLE_EQ(sim::PlantOf(*board).get("clock.bclk", 0), 103.5);
  // Starts from the registers as the first call left them, not from the board's start values, and
  // moves the clock below 100 MHz.
  quellan::SetBclk(987500);
  EXPECT_DOUBLE_EQ(sim::PlantOf(*board).get("clock.bclk", 0), 98.75);
  EXPECT_EQ(board->get<sim::FchClock>().takes(), 2u);
  EXPECT_TRUE(board->violations().empty());
}

}  // namespace
