// Group 0x00: the plug-in's own header, capability and control words.
#pragma once

#include "item/chain.h"

namespace quellan {

namespace group00 {

// The empty braces zero every field not set here, so count stays 0 and OffersStep accepts no
// value.
constexpr ItemDescriptor Hidden(ItemId id, const char* name) {
  ItemDescriptor descriptor{};
  descriptor.id = id;
  descriptor.name = name;
  descriptor.flags = ITEM_FLAG_HIDDEN;
  return descriptor;
}

constexpr ItemDescriptor NewCpuInstalled() {
  ItemDescriptor descriptor = Hidden(0x00070005, "New CPU Installed");
  descriptor.step = 1;
  // Two steps from a minimum of 0: OffersStep accepts 0 and 1.
  descriptor.count = 2;
  return descriptor;
}

}  // namespace group00

// Both header links keep defaultValue 0, which is what GroupHeaderItem::get answers for them.
inline constexpr Link kGroup00Links[] = {
    Registrar<GroupHeaderItem>(group00::Hidden(0x000600A0, nullptr)),
    Registrar<ConstantItem, 64u>(group00::Hidden(0x00060001, "Item flag")),
    Registrar<ConstantItem, 0u>(group00::Hidden(0x00060008, "Item capability")),
    Registrar<ConstantItem, 0u>(group00::Hidden(0x00060009, "Item control")),
    Registrar<ConstantItem, 0u>(group00::NewCpuInstalled()),
    Registrar<GroupHeaderItem>(group00::Hidden(0x0006000C, nullptr)),
};

}  // namespace quellan
