// Pure logic of the platform layer: the single-precision conversion, ECAM addresses and the
// low-byte text search.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "platform/acpi.h"
#include "platform/primitives.h"

namespace {

using platform::FloatToThousandths;

// Inputs are given as the raw bits of a single-precision number, since that is what the conversion
// takes; the text names the value for failure messages.
struct FloatCase {
  uint32_t bits;
  uint32_t thousandths;
  const char* what;
};

// Worked example for 0.8: the significand 0xCCCCCD is 13421773 and the exponent asks for one
// halving, which truncates to 6710886. Times 1000 and divided by 2^23 this gives 799.99995, so the
// result is 799, although the input is slightly above 0.8.
TEST(FloatToThousandths, KnownValues) {
  const FloatCase cases[] = {
      {0x3FC00000, 1500, "1.5"},
      {0xC0100000, 2250, "-2.25: the sign is ignored"},
      {0x3F000000, 500, "0.5"},
      {0x3F800000, 1000, "1.0"},
      {0x00000000, 0, "zero"},
      {0x80000000, 0, "negative zero"},
      {0x3A83126F, 0, "0.001: the halvings truncate before the multiplication"},
      {0x3F4CCCCD, 799, "0.8 (just above 0.8) comes out one lower"},
      {0x3DCCCCCD, 99, "0.1 (just above 0.1) comes out one lower"},
      {0x40533333, 3299, "3.3 (just below 3.3)"},
      {0x3F99999A, 1200, "1.2"},
      {0x4A742400, 4000000000u, "4000000.0: thousandths beyond 2^31 still fit 32 bits"},
  };
  for (const FloatCase& c : cases) {
    EXPECT_EQ(FloatToThousandths(c.bits), c.thousandths) << c.what;
  }
}

// Against the exact product: at most one below floor(|x| * 1000), never above, and exact when
// no halving happens (|x| >= 1).
TEST(FloatToThousandths, StaysWithinOneBelowTheExactProduct) {
  // The fixed seed gives the same generator sequence on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  std::uniform_real_distribution<float> magnitude(-20.0f, 21.0f);
  for (int i = 0; i < 20000; ++i) {
    // The significand runs from 1.000 to 1.999 in steps of a thousandth. The cast truncates the
    // exponent towards zero, so both sides of 1.0 are covered.
    const float x = std::ldexp(1.0f + static_cast<float>(random() % 1000) / 1000.0f,
                               static_cast<int>(magnitude(random)));
    // About half of the inputs are negative, while the expected value is taken from the magnitude,
    // because the conversion ignores the sign.
    const uint32_t bits = std::bit_cast<uint32_t>(random() % 2 == 0 ? x : -x);
    // A 24-bit significand times 1000 needs at most 34 bits, so the product is exact in long
    // double and only the floor discards anything.
    const long double exact = std::floor(std::fabs(static_cast<long double>(x)) * 1000.0L);
    if (exact > 4294967295.0L) continue;
    const auto expected = static_cast<uint64_t>(exact);
    const uint32_t got = FloatToThousandths(bits);
    if (std::fabs(x) >= 1.0f) {
      EXPECT_EQ(got, expected) << x;
    } else {
      EXPECT_TRUE(got == expected || got + 1 == expected) << x << " gave " << got;
    }
  }
}

// The bus is shifted by 20 bits, the device by 15 and the function by 12, on top of 0xE0000000.
// For device 0x18, function 3, register 0xE4 that is 0xC0000 + 0x3000 + 0xE4, hence 0xE00C30E4.
TEST(EcamAddress, PlacesBusDeviceFunctionAndRegister) {
  struct Case {
    uint8_t bus, device, function;
    uint16_t reg;
    uint32_t address;
  };
  const Case cases[] = {
      {0, 0x18, 3, 0xE4, 0xE00C30E4}, {0, 0, 0, 0, 0xE0000000}, {255, 31, 7, 0xFFF, 0xEFFFFFFF},
      {1, 0, 0, 0, 0xE0100000},       {0, 1, 0, 0, 0xE0008000}, {0, 0, 1, 0x10, 0xE0001010},
  };
  for (const Case& c : cases) {
    // The casts to int make the message show numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(platform::EcamAddress(c.bus, c.device, c.function, c.reg), c.address)
        << int(c.bus) << ":" << int(c.device) << "." << int(c.function) << " " << c.reg;
  }
}

TEST(LowByteTextSearch, FindsAtAnyOffsetComparingLowBytes) {
  struct Case {
    std::string data;
    std::u16string needle;
    uint32_t at;
  };
  // Several lengths lie around 16 and 32 bytes, where a search that works in blocks could miss a
  // match crossing a boundary. In the 0x4152 case only the low byte 0x52, the letter R, counts.
  const Case cases[] = {
      {"RSD PTR ", u"RSD PTR", 0},
      {"xRSD PTR ", u"RSD PTR", 1},
      {"abcRAMB", u"RAMB", 3},                    // match ending at the last byte
      {"RAMRAMB", u"RAMB", 3},                    // a partial match first
      {"QTKZ..QTKZ", u"QTKZ", 0},                 // the first occurrence wins
      {"RAM", u"RAMB", platform::kTextNotFound},  // data shorter than the needle
      {"", u"RAMB", platform::kTextNotFound},
      {"ramb", u"RAMB", platform::kTextNotFound},                        // case matters
      {"xRAMB", std::u16string{char16_t(0x4152), u'A', u'M', u'B'}, 1},  // low bytes only
      {std::string(30, 'x') + "RAMB", u"RAMB", 30},                      // past whole words
      {std::string(17, 'R') + "AMB", u"RAMB", 16},                       // first letters only
      {std::string(13, 'x') + "RAMxRAMB" + std::string(9, 'y'), u"RAMB", 17},
      {std::string(29, 'x') + "RAM", u"RAMB", platform::kTextNotFound},  // cut off at the end
      {std::string(15, 'x') + "R", u"RA", platform::kTextNotFound},
      {"RAMB", u"", 0},
  };
  for (const Case& c : cases) {
    // Both lengths are passed explicitly, so neither text needs a terminator and the search must
    // stop at the given size.
    EXPECT_EQ(platform::FindLowByteText(reinterpret_cast<const uint8_t*>(c.data.data()),
                                        static_cast<uint32_t>(c.data.size()), c.needle.data(),
                                        static_cast<uint32_t>(c.needle.size())),
              c.at)
        << c.data;
  }
}

// The first character lands in the lowest byte: F, A, C, P are 0x46, 0x41, 0x43, 0x50, which gives
// 0x50434146. A 32-bit little-endian read of a table's first four bytes can be compared with it
// directly.
TEST(AcpiSignature, IsTheLittleEndianValueOfTheCharacters) {
  EXPECT_EQ(platform::kFacpSignature, 0x50434146u);
  EXPECT_EQ(platform::AcpiSignature("DSDT"), 0x54445344u);
}

}  // namespace
