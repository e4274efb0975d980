// The twelve group chains of quellan32 in the order process attach walks them. A group lists its
// links with its items, in its own folder; a chain stays empty until its group is built, and
// then holds exactly the links its group has, or the build fails.
#pragma once

#include <iterator>

#include "board/group0e.h"
#include "board/group11.h"
#include "board/group13.h"
#include "cpu/group03.h"
#include "fan/group04.h"
#include "item/chain.h"
#include "item/group00.h"
#include "monitor/group06.h"
#include "tuning/group09.h"
#include "tuning/group0b.h"

namespace quellan {

inline constexpr GroupChain kGroupChains[] = {
    {0x00, kGroup00Links},  //
    {0x03, kGroup03Links},  //
    {0x04, kGroup04Links},  //
    {kNoGroup, {}},         //
    {0x06, kGroup06Links},  //
    {0x09, kGroup09Links},  //
    {0x0B, kGroup0BLinks},  //
    {0x0E, kGroup0ELinks},  //
    {kNoGroup, {}},         //
    {0x11, kGroup11Links},  //
    {0x13, kGroup13Links},  //
    {kNoGroup, {}},         //
};
static_assert(std::size(kGroupChains) == 12);

static_assert(ChainEmptyOrComplete(kGroupChains[0], 6), "group 0x00 has 6 links");
static_assert(!kGroup03AllPartsBuilt || kGroupChains[1].links.size() == 27,
              "group 0x03 has 27 links");
static_assert(ChainEmptyOrComplete(kGroupChains[2], 20), "group 0x04 has 20 links");
static_assert(kGroupChains[3].links.empty(), "the fourth chain stays empty");
static_assert(ChainEmptyOrComplete(kGroupChains[4], 16), "group 0x06 has 16 links");
static_assert(kGroupChains[5].links.size() == 3, "group 0x09 has 3 links");
static_assert(kGroupChains[6].links.size() == 17, "group 0x0B has 17 links");
static_assert(ChainEmptyOrComplete(kGroupChains[7], 4), "group 0x0E has 4 links");
static_assert(kGroupChains[8].links.empty(), "the ninth chain stays empty");
static_assert(ChainEmptyOrComplete(kGroupChains[9], 1), "group 0x11 has 1 link");
static_assert(ChainEmptyOrComplete(kGroupChains[10], 2), "group 0x13 has 2 links");
static_assert(kGroupChains[11].links.empty(), "the twelfth chain stays empty");

constexpr bool ChainsKeepToTheirGroups() {
  for (const GroupChain& chain : kGroupChains) {
    if (!ChainKeepsToItsGroup(chain)) return false;
  }
  return true;
}
static_assert(ChainsKeepToTheirGroups(), "a chain holds a link of another group");

constexpr uint32_t LinkCount() {
  uint32_t count = 0;
  for (const GroupChain& chain : kGroupChains) count += static_cast<uint32_t>(chain.links.size());
  return count;
}
static_assert(LinkCount() <= kSlotCount, "every link needs a slot of its own");

constexpr uint32_t RegistrarCount() {
  uint32_t count = 0;
  for (const GroupChain& chain : kGroupChains) {
    for (const Link& link : chain.links) count += link.kind == LinkKind::kRegistrar ? 1 : 0;
  }
  return count;
}
// The whole plug-in: 86 items and 10 auxiliary objects.
static_assert(RegistrarCount() == 86, "the plug-in registers 86 items");
static_assert(LinkCount() - RegistrarCount() == 10, "the plug-in builds 10 auxiliary objects");

}  // namespace quellan
