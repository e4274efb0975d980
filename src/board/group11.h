// Group 0x11: "Watch Dog Timer", without a group header.
#pragma once

#include "board/watchdog_lighting_items.h"
#include "item/chain.h"

namespace quellan {

namespace group11 {
constexpr ItemDescriptor WatchDogTimer() {
  ItemDescriptor d{};
  d.id = 0x11060007;
  d.name = "Watch Dog Timer";
  d.flags = ITEM_FLAG_BIT27;
  return d;
}
}  // namespace group11

inline constexpr Link kGroup11Links[] = {
    Registrar<WatchdogTimerItem>(group11::WatchDogTimer()),
};

}  // namespace quellan
