/*
 * Finds an item by scanning the slots, skipping those still empty.
 */
#include "item/services.h"

namespace quellan {

Item* PluginServices::findItem(ItemId id) const {
  for (Item* item : slots) {
    if (item != nullptr && item->id() == id) return item;
  }
  return nullptr;
}

}  // namespace quellan
