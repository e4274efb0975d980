// Group 0x09: the overclocking profile and the two capability words, without a group header
// (3 links).
#pragma once

#include <array>
#include <iterator>

#include "item/chain.h"
#include "tuning/profile_items.h"

namespace quellan {

namespace group09 {

// Values 2 and 4 have no name; 5 is the memory profile.
inline constexpr const char* kProfileLabels[] = {"Auto",    "Manual", nullptr,
                                                 "Profile", nullptr,  "Memory EPP"};
static_assert(profile::kMemoryProfileChoice + 1 == std::size(kProfileLabels));

constexpr ItemDescriptor Descriptor(ItemId id, const char* name, uint32_t flags) {
  ItemDescriptor d{};
  d.id = id;
  d.name = name;
  d.flags = flags;
  return d;
}

constexpr ItemDescriptor Profile() {
  ItemDescriptor d = Descriptor(0x0908F000, "Tunix Overclocking New", ITEM_FLAG_TOKEN_BUFFER);
  d.count = std::size(kProfileLabels);
  d.labels = kProfileLabels;
  return d;
}

inline constexpr uint32_t kCapabilityFlags = ITEM_FLAG_HIDDEN | ITEM_FLAG_TOKEN_BUFFER;
// The maker's automatic overclocking is not offered on this board.
inline constexpr uint32_t kTxocCapability = 0;

}  // namespace group09

inline constexpr std::array<Link, 3> kGroup09Links{
    Registrar<OverclockProfileItem, 1u, profile::kProfileOffset>(group09::Profile()),
    Registrar<XmpCapabilityItem>(
        group09::Descriptor(0x0906F001, "Get XMP Capability New", group09::kCapabilityFlags)),
    Registrar<OverclockCapabilityItem, group09::kTxocCapability>(
        group09::Descriptor(0x0906F002, "Get TXOC Capability New", group09::kCapabilityFlags)),
};

}  // namespace quellan
