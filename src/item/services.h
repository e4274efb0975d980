// What the plug-in's items share for the life of the process: the firmware channel (ACPI caches,
// request block, SMI context buffer) and the slots through which one item reaches another.
// The plug-in's state owns one (item/chain.h); tests build fresh ones. A link hands it to every
// constructor that takes it as the argument after the descriptor:
//
//   class LedS0SwitchItem : public VariableFieldItem {
//    public:
//     LedS0SwitchItem(const ItemDescriptor* descriptor, PluginServices& services, uint32_t width,
//                     uint32_t offset);
//
// Process-wide state a later subsystem needs (beyond what the chips reach through the firmware
// channel) belongs here too, not in a static of its own.
#pragma once

#include <array>
#include <cstdint>

#include "firmware/firmware_channel.h"
#include "item/item.h"

namespace quellan {

// The plug-in's 86 items and 10 auxiliary objects, one slot per link.
inline constexpr uint32_t kSlotCount = 96;

struct PluginServices {
  FirmwareChannel firmware;
  // Filled link by link at process attach: a constructor finds only the objects of earlier
  // links, a get or set all of them.
  std::array<Item*, kSlotCount> slots = {};

  // Another link's object by its ItemId; null when no link created it (yet).
  Item* findItem(ItemId id) const;
};

}  // namespace quellan
