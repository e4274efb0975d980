// The item arena: one static region that item objects are carved from and never returned to.
#pragma once

#include <cstdint>

namespace quellan {

class ItemArena {
 public:
  static constexpr uint32_t kSize = 0x400000;
  // Blocks start on this boundary so every item class's fields are naturally aligned.
  static constexpr uint32_t kAlignment = 8;

  // The block at the fill mark, or null once the mark has passed the end. A failed request
  // leaves the mark advanced, so every later request fails too.
  void* allocate(uint32_t size);
  uint32_t fillMark() const { return mark_; }

 private:
  alignas(kAlignment) uint8_t storage_[kSize] = {};
  uint32_t mark_ = 0;
};

}  // namespace quellan
