// Group 0x03, clock part: header, the three auxiliary objects, "BCLK Frequency", "APU Multiplier",
// its two CMOS records, "Core Select" (9 links once built).
#pragma once

#include <array>

#include "item/chain.h"

namespace quellan {

inline constexpr std::array<Link, 0> kGroup03ClockLinks{};
static_assert(kGroup03ClockLinks.empty() || kGroup03ClockLinks.size() == 9);

}  // namespace quellan
