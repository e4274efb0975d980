// FormatTrace: the plug-in's own printf-like formatter and its one static buffer.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

#include "tests/support/board_fixture.h"
#include "trace/trace.h"

namespace {

using quellan::FormatTrace;

// One case passes two numbers whatever its format uses; a format with a single conversion simply
// leaves the second unread.
struct NumberCase {
  const char* format;
  uint32_t first;
  uint32_t second;
  const char* expected;
};

// Test names show the format, its line ends spelled out.
void PrintTo(const NumberCase& c, std::ostream* os) {
  // GoogleTest finds PrintTo through argument-dependent lookup, so it has to stay in the namespace
  // of NumberCase.
  for (const char* p = c.format; *p != '\0'; ++p) {
    if (*p == '\n') {
      *os << "\\n";
    } else if (*p == '\r') {
      *os << "\\r";
    } else {
      *os << *p;
    }
  }
  *os << " with " << c.first << ", " << c.second;
}

class TraceNumbers : public ::testing::TestWithParam<NumberCase> {};

// The numbers travel as uint32_t, so negative inputs for %d are given in two's complement, and it
// is the conversion that decides on the sign.
TEST_P(TraceNumbers, FormatsAsTheTraceSyntaxSays) {
  const NumberCase& c = GetParam();
  EXPECT_EQ(std::string(FormatTrace(c.format, c.first, c.second)), c.expected);
}

// The width counts digits without the sign: "%4d" of -7 gives a minus, three blanks and the 7,
// five characters in all. An unknown conversion prints nothing and takes no argument, so in
// "%5q%u|%u" the 5 goes to the first %u. %c uses the low byte, which turns 0x141 into 'A'.
INSTANTIATE_TEST_SUITE_P(
    Conversions, TraceNumbers,
    ::testing::Values(NumberCase{"to initialize item %08X\n", 0x000600A0, 0,
                                 "to initialize item 000600A0\r\n"},
                      NumberCase{"%08X", 0x13060056, 0, "13060056"}, NumberCase{"%X", 0, 0, "0"},
                      NumberCase{"%x", 255, 0, "FF"}, NumberCase{"%x", 0xabcdef01, 0, "ABCDEF01"},
                      NumberCase{"%d", static_cast<uint32_t>(-12), 0, "-12"},
                      NumberCase{"%d", static_cast<uint32_t>(INT_MIN), 0, "-2147483648"},
                      NumberCase{"%u", 0xFFFFFFFF, 0, "4294967295"}, NumberCase{"%d", 0, 0, "0"},
                      // Padding: pad characters before the digits; the minus sign before the pad.
                      NumberCase{"%5u", 42, 0, "   42"}, NumberCase{"%05u", 42, 0, "00042"},
                      NumberCase{"%05d", static_cast<uint32_t>(-42), 0, "-00042"},
                      NumberCase{"%4d", static_cast<uint32_t>(-7), 0, "-   7"},
                      NumberCase{"%2u", 12345, 0, "12345"}, NumberCase{"%0u", 5, 0, "5"},
                      NumberCase{"%00012X", 0xAB, 0, "0000000000AB"},
                      NumberCase{"[%10X]", 0x1F, 0, "[        1F]"},
                      // Characters, percent signs, unknown conversions and the end of the format.
                      NumberCase{"%c%c", 0x141, 'z', "Az"}, NumberCase{"100%%", 0, 0, "100%"},
                      NumberCase{"%q%u", 5, 6, "5"}, NumberCase{"%5q%u|%u", 5, 6, "5|6"},
                      NumberCase{"abc%", 1, 0, "abc"}, NumberCase{"abc%08", 1, 0, "abc"},
                      NumberCase{"%u%", 3, 0, "3"},
                      // Line ends: a line feed becomes CR LF, a carriage return is dropped.
                      NumberCase{"a\nb\n", 0, 0, "a\r\nb\r\n"},
                      NumberCase{"a\r\nb", 0, 0, "a\r\nb"}, NumberCase{"\r\r", 0, 0, ""},
                      NumberCase{"", 0, 0, ""}));

// A width before %s is read but has no effect, as "%010s" shows. An empty text still uses up its
// argument, or the 4 would not reach %u.
TEST(Trace, TextArgumentsAreWrittenWholeWithoutPadding) {
  EXPECT_EQ(std::string(FormatTrace("<%s>", "Item flag")), "<Item flag>");
  EXPECT_EQ(std::string(FormatTrace("<%010s>", "ab")), "<ab>");
  EXPECT_EQ(std::string(FormatTrace("%s=%u", "", 4u)), "=4");
  EXPECT_EQ(std::string(FormatTrace("%s|%s", "a\nb", "c")), "a\nb|c");  // argument text as is
}

TEST(Trace, NullFormatYieldsNull) {
  EXPECT_EQ(std::string(FormatTrace(nullptr)), "Null");
  // The buffer still holds the previous result: "Null" is a text of its own.
  const char* previous = FormatTrace("kept %u", 1u);
  // The result is dropped on purpose; what counts is that this call leaves the text behind the
  // earlier pointer alone.
  FormatTrace(nullptr);
  EXPECT_STREQ(previous, "kept 1");
}

TEST(Trace, OutputIsCutAt127Characters) {
  const std::string longText(300, 'x');
  // The result is a std::string because each FormatTrace call reuses the same buffer: with plain
  // pointers, the cases would all show the text of the last call.
  struct Case {
    const char* what;
    std::string result;
    std::string expected;
  };
  // The limit applies to the output, not to the format or an argument. After "ab" there is room
  // for 125 more characters, and after 126 characters a line feed's CR still fits while its LF is
  // lost.
  const Case cases[] = {
      {"text argument", FormatTrace("%s", longText.c_str()), std::string(127, 'x')},
      {"literal", FormatTrace(std::string(200, 'y').c_str()), std::string(127, 'y')},
      {"after a prefix", FormatTrace("ab%s", longText.c_str()), "ab" + std::string(125, 'x')},
      {"padding", FormatTrace("%0300u", 7u), std::string(127, '0')},
      {"line end at the edge", FormatTrace((std::string(126, 'z') + "\n").c_str()),
       std::string(126, 'z') + "\r"},
      {"exactly full", FormatTrace(std::string(127, 'w').c_str()), std::string(127, 'w')},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
}

// A caller must use or copy a result before the next formatting call, since the pointer stays the
// same while the text behind it changes.
TEST(Trace, EveryCallOverwritesTheOneBuffer) {
  const char* first = FormatTrace("first %u", 1u);
  const char* second = FormatTrace("2nd");
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "2nd");
}

TEST(Trace, TraceHandsTheTextToTheDebugOutput) {
  // The board has to exist before the first Trace call, as the text is read back from its
  // debugLines().
  testing_support::ScopedBoard board;
  quellan::Trace("register item %08X\n", 0x00060001u);
  quellan::Trace(nullptr);
  // Each Trace call adds one entry, which keeps its CR LF, and a null format is passed on as the
  // text "Null" and not skipped.
  ASSERT_EQ(board->debugLines().size(), 2u);
  EXPECT_EQ(board->debugLines()[0], "register item 00060001\r\n");
  EXPECT_EQ(board->debugLines()[1], "Null");
}

}  // namespace
