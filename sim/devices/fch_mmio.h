// The FCH ACPI MMIO block at 0xFED80000 (8 KiB). Code reaches its registers through mappings;
// a register with behaviour is watched: when a mapping over it is released and its byte has
// changed, the watcher sees the old and new byte and may leave another value in place.
//
// Byte 0x374 bit 7 is how the OS tells the firmware that it has released a Global Lock the
// firmware was waiting for; the firmware consumes the signal and the bit reads back clear.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "sim/core/board.h"

namespace sim {

class FchMmio : public Component, public MemoryObserver {
 public:
  static constexpr PhysAddr kBase = 0xFED80000;
  static constexpr uint64_t kSize = 0x2000;
  static constexpr uint32_t kReleaseSignal = 0x374;
  static constexpr uint8_t kReleaseBit = 0x80;

  // Returns the byte the register holds afterwards.
  using Watcher = std::function<uint8_t(uint8_t before, uint8_t after)>;

  explicit FchMmio(Board& board);

  uint8_t byte(uint32_t offset) const;
  void setByte(uint32_t offset, uint8_t value);
  void watch(uint32_t offset, Watcher watcher);

  uint64_t releaseSignals() const { return releaseSignals_; }
  // The firmware waiting for the Global Lock hears of its release here.
  void onReleaseSignal(std::function<void()> listener) {
    releaseListeners_.push_back(std::move(listener));
  }

  void onMap(PhysAddr address, uint64_t size) override;
  void onUnmap(PhysAddr address, uint64_t size) override;

 private:
  Board& board_;
  std::map<uint32_t, Watcher> watchers_;
  // Per open mapping range: the watched bytes as they were when it was made.
  std::multimap<std::pair<PhysAddr, uint64_t>, std::map<uint32_t, uint8_t>> snapshots_;
  uint64_t releaseSignals_ = 0;
  std::vector<std::function<void()>> releaseListeners_;
};

}  // namespace sim
