// The twelve group chains in the order process attach walks them. A group's links are listed
// with its items; a chain stays empty until its group is built.
#include "item/chain.h"
#include "item/group00.h"

namespace quellan {

namespace {

constexpr GroupChain kGroupChains[] = {
    {0x00, kGroup00Links},  //
    {0x03, {}},             //
    {0x04, {}},             //
    {kNoGroup, {}},         //
    {0x06, {}},             //
    {0x09, {}},             //
    {0x0B, {}},             //
    {0x0E, {}},             //
    {kNoGroup, {}},         //
    {0x11, {}},             //
    {0x13, {}},             //
    {kNoGroup, {}},         //
};
static_assert(std::size(kGroupChains) == 12);

constexpr uint32_t LinkCount() {
  uint32_t count = 0;
  for (const GroupChain& chain : kGroupChains) count += static_cast<uint32_t>(chain.links.size());
  return count;
}
static_assert(LinkCount() <= kSlotCount, "every link needs a slot of its own");

}  // namespace

std::span<const GroupChain> GroupChains() {
  return kGroupChains;
}

}  // namespace quellan
