// PCI configuration space through ECAM: 256 MiB at 0xE0000000, 4 KiB per bus/device/function
// (bus << 20 | device << 15 | function << 12). Functions the board declares hold their
// registers and take writes; every other function reads all ones and drops writes, as a
// configuration read that no device claims does. Code reaches it through mappings (see the rule
// in sim/core/registers.h).
#pragma once

#include <cstdint>

#include "sim/core/registers.h"

namespace sim {

class PciEcam : public RegisterDevice {
 public:
  static constexpr PhysAddr kBase = 0xE0000000;
  static constexpr uint64_t kSize = 0x10000000;

  static constexpr PhysAddr address(uint32_t bus, uint32_t device, uint32_t function,
                                    uint32_t reg) {
    return kBase + offset(bus, device, function, reg);
  }
  static constexpr uint32_t offset(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
    return (bus << 20) + (device << 15) + (function << 12) + reg;
  }

  explicit PciEcam(Board& board);

  // Declares the function present (its space zero until registers are set).
  void addFunction(uint32_t bus, uint32_t device, uint32_t function);
  void setRegister32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg,
                     uint32_t value);
  uint32_t register32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) const;
  bool present(uint32_t bus, uint32_t device, uint32_t function) const;
};

}  // namespace sim
