// Group 0x03, voltage part: the CPU core and SOC rails and the five board rails (7 links once
// built).
#pragma once

#include <array>

#include "item/chain.h"

namespace quellan {

inline constexpr std::array<Link, 0> kGroup03VoltageLinks{};
static_assert(kGroup03VoltageLinks.empty() || kGroup03VoltageLinks.size() == 7);

}  // namespace quellan
