// Group 0x03, pmic part: the memory PMIC settings and the two PMIC choice bytes (11 links once
// built).
#pragma once

#include <array>

#include "item/chain.h"

namespace quellan {

inline constexpr std::array<Link, 0> kGroup03PmicLinks{};
static_assert(kGroup03PmicLinks.empty() || kGroup03PmicLinks.size() == 11);

}  // namespace quellan
