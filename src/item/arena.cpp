#include "item/arena.h"

namespace quellan {

namespace {

// Saturates instead of wrapping, so a huge request cannot bring the mark back into range.
uint32_t SaturatingAdd(uint32_t a, uint32_t b) {
  return b > UINT32_MAX - a ? UINT32_MAX : a + b;
}

}  // namespace

void* ItemArena::allocate(uint32_t size) {
  const uint32_t start = SaturatingAdd(mark_, kAlignment - 1) & ~(kAlignment - 1);
  mark_ = SaturatingAdd(start, size);
  if (start > kSize || mark_ > kSize) return nullptr;
  return storage_ + start;
}

}  // namespace quellan
