// The FCH ACPI MMIO block at 0xFED80000 (8 KiB): plain storage, with the registers that have
// behaviour described in its register table. Code reaches it through mappings (see the rule in
// sim/core/registers.h).
//
// Byte 0x374 bit 7 is how the OS tells the firmware that it has released a Global Lock the
// firmware was waiting for; the firmware consumes the signal and the bit reads back clear.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/registers.h"

namespace sim {

class FchMmio : public RegisterDevice {
 public:
  static constexpr PhysAddr kBase = 0xFED80000;
  static constexpr uint64_t kSize = 0x2000;
  static constexpr uint32_t kReleaseSignal = 0x374;
  static constexpr uint8_t kReleaseBit = 0x80;

  explicit FchMmio(Board& board);

  uint8_t byte(uint32_t offset) const;
  void setByte(uint32_t offset, uint8_t value);

  uint64_t releaseSignals() const { return releaseSignals_; }
  // The firmware waiting for the Global Lock hears of its release here.
  void onReleaseSignal(std::function<void()> listener) {
    releaseListeners_.push_back(std::move(listener));
  }

 private:
  uint64_t releaseSignals_ = 0;
  std::vector<std::function<void()>> releaseListeners_;
};

}  // namespace sim
