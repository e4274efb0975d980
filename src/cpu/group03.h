// The group 0x03 chain: the clock and multiplier items with the auxiliary objects the group
// reads, then the voltage items, then the memory PMIC items. Each part keeps its links in a
// header of its own and checks its own count; the deliverable checks the whole.
#pragma once

#include "cpu/group03_clock.h"
#include "cpu/group03_pmic.h"
#include "cpu/group03_voltage.h"
#include "item/chain.h"

namespace quellan {

inline constexpr auto kGroup03Links =
    JoinLinks(kGroup03ClockLinks, kGroup03VoltageLinks, kGroup03PmicLinks);

// While the parts are built one by one, each part checks its own count.
inline constexpr bool kGroup03AllPartsBuilt =
    !kGroup03ClockLinks.empty() && !kGroup03VoltageLinks.empty() && !kGroup03PmicLinks.empty();

}  // namespace quellan
