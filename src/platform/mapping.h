// A physical mapping held for one scope: released on every way out, so no road leaves one open.
#pragma once

#include <cstdint>

#include "platform/bytes.h"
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
    return LoadU32(bytes_ + offset);
  }
  uint64_t u64(uint32_t offset) const {
    if (offset > size_ || size_ - offset < 8) return 0;
    return LoadU64(bytes_ + offset);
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

}  // namespace platform
