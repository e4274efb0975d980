// A physical mapping held for one scope: released on every way out, so no road leaves one open.
#pragma once

#include <cstdint>

#include "platform/primitives.h"

namespace platform {

class ScopedMapping {
 public:
  ScopedMapping(tarmo::PhysAddr address, uint32_t size)
      : bytes_(MapPhysical(address, size, &handle_)), size_(bytes_ == nullptr ? 0 : size) {}
  ~ScopedMapping() { release(); }
  ScopedMapping(const ScopedMapping&) = delete;
  ScopedMapping& operator=(const ScopedMapping&) = delete;

  explicit operator bool() const { return bytes_ != nullptr; }
  uint8_t* bytes() const { return bytes_; }
  uint32_t size() const { return size_; }

  // Little-endian 32-bit value at offset; 0 when it does not lie inside the mapping.
  uint32_t u32(uint32_t offset) const {
    if (offset > size_ || size_ - offset < 4) return 0;
    return uint32_t{bytes_[offset]} | uint32_t{bytes_[offset + 1]} << 8 |
           uint32_t{bytes_[offset + 2]} << 16 | uint32_t{bytes_[offset + 3]} << 24;
  }
  uint64_t u64(uint32_t offset) const {
    if (offset > size_ || size_ - offset < 8) return 0;
    return uint64_t{u32(offset)} | uint64_t{u32(offset + 4)} << 32;
  }

  void release() {
    if (bytes_ != nullptr) UnmapPhysical(handle_, bytes_);
    bytes_ = nullptr;
    size_ = 0;
  }

 private:
  tarmo::Handle handle_ = 0;
  uint8_t* bytes_;
  uint32_t size_;
};

// Little-endian fields of plain buffers.
constexpr uint32_t LoadU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
constexpr void StoreU32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

}  // namespace platform
