// Group 0x13: the two lighting settings of "SetupLedData", without a group header.
#pragma once

#include "board/watchdog_lighting_items.h"
#include "item/chain.h"

namespace quellan {

namespace group13 {
constexpr ItemDescriptor Switch(ItemId id, const char* name) {
  ItemDescriptor d{};
  d.id = id;
  d.name = name;
  d.defaultValue = 1;
  d.step = 1;
  d.count = 2;
  return d;
}
}  // namespace group13

inline constexpr Link kGroup13Links[] = {
    Registrar<LedSettingItem, 1u, 3u>(group13::Switch(kGlimraWdl, "GLIMRA WDL")),
    Registrar<LedS0SwitchItem, 1u, 4u>(group13::Switch(0x13060040, "RGB LED S0 Switch")),
};

}  // namespace quellan
