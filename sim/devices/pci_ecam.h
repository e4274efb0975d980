// PCI configuration space through ECAM: 256 MiB at 0xE0000000, 4 KiB per bus/device/function
// (bus << 20 | device << 15 | function << 12). Functions the board declares hold their
// registers and take writes; every other function reads all ones and drops writes, as a
// configuration read that no device claims does.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "sim/core/board.h"

namespace sim {

class PciEcam : public Component, public MemoryObserver {
 public:
  static constexpr PhysAddr kBase = 0xE0000000;
  static constexpr uint64_t kSize = 0x10000000;

  static constexpr PhysAddr address(uint32_t bus, uint32_t device, uint32_t function,
                                    uint32_t reg) {
    return kBase + (PhysAddr{bus} << 20) + (PhysAddr{device} << 15) + (PhysAddr{function} << 12) +
           reg;
  }

  explicit PciEcam(Board& board);

  // Declares the function present (its space zero until registers are set).
  void addFunction(uint32_t bus, uint32_t device, uint32_t function);
  void setRegister32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg,
                     uint32_t value);
  uint32_t register32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg);
  bool present(uint32_t bus, uint32_t device, uint32_t function) const;

  void onMap(PhysAddr address, uint64_t size) override;
  void onUnmap(PhysAddr address, uint64_t size) override;

 private:
  static uint32_t page(PhysAddr address) { return static_cast<uint32_t>((address - kBase) >> 12); }
  // Absent functions' pages are filled with ones when first reached, and again after a mapping
  // over them is released, so what was written there is gone.
  void settle(PhysAddr address, uint64_t size);

  Board& board_;
  std::set<uint32_t> present_;
};

}  // namespace sim
