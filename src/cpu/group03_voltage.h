// Group 0x03, voltage part: the CPU core and SOC rails and the five board rails (7 links).
#pragma once

#include <array>

#include "cpu/voltage_items.h"
#include "item/chain.h"

namespace quellan {

namespace group03 {

// Every rail gets the same flag. The default is written in the same unit as the minimum, not as a
// step index: the 1.8V entries use 180000.
constexpr ItemDescriptor Voltage(ItemId id, const char* name, uint32_t defaultValue,
                                 uint32_t minimum, uint32_t step, uint32_t count) {
  ItemDescriptor descriptor{};
  descriptor.id = id;
  descriptor.name = name;
  descriptor.flags = ITEM_FLAG_BIT27;
  descriptor.defaultValue = defaultValue;
  descriptor.minimum = minimum;
  descriptor.step = step;
  descriptor.count = count;
  return descriptor;
}

// The rails' range comes from the regulator controller's mode at construction.
constexpr ItemDescriptor CpuRail(ItemId id, const char* name) {
  return Voltage(id, name, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
}

// The addresses below are in 8-bit form, shifted left by one: 0x13 becomes 0x26.
inline constexpr uint8_t kRegulatorPort = 1;
inline constexpr uint8_t kRegulatorA = 0x26;  // 7-bit 0x13
inline constexpr uint8_t kRegulatorB = 0x20;  // 7-bit 0x10

// Offset, address, register and sign kind are template parameters because Registrar takes them as
// template arguments; the leading 2 and the port are the same for every board rail.
template <uint32_t Offset, uint8_t Address, uint8_t Register, uint32_t SignKind>
constexpr Link BoardRail(const ItemDescriptor& descriptor) {
  return Registrar<RegulatorVoltageItem, 2u, Offset, kRegulatorPort, Address, Register, SignKind>(
      descriptor);
}

}  // namespace group03

// The low 24 bits of each board rail's minimum are its lowest value: 0x01ADB0 is 110000, and 90
// steps of 1000 end at 200000. Each of those minimums equals the row's default. No two board rails
// share an address and register pair, and Misc_ALW alone has sign kind 1.
inline constexpr std::array<Link, 7> kGroup03VoltageLinks{
    Registrar<CpuVoltageItem, 2u, 545u>(group03::CpuRail(0x03020012, "CPU Core Voltage")),
    Registrar<CpuVoltageItem, 2u, 556u>(group03::CpuRail(0x03020015, "CPU SOC Voltage")),
    group03::BoardRail<558, group03::kRegulatorA, 0x02, 0>(
        group03::Voltage(0x03020032, "CPU VDDIO / MC Voltage", 110000, 0xFE01ADB0, 1000, 91)),
    group03::BoardRail<566, group03::kRegulatorA, 0x03, 1>(
        group03::Voltage(0x0302004F, "Misc_ALW", 75000, 0xFE0124F8, 500, 31)),
    group03::BoardRail<619, group03::kRegulatorB, 0x01, 0>(
        group03::Voltage(0x03020047, "1.8V PLL Voltage", 180000, 0xFE02BF20, 500, 81)),
    group03::BoardRail<564, group03::kRegulatorB, 0x02, 0>(
        group03::Voltage(0x03020046, "1.8V Standby Voltage", 180000, 0xFE02BF20, 500, 37)),
    group03::BoardRail<605, group03::kRegulatorB, 0x03, 0>(
        group03::Voltage(0x03020037, "Chipset 1.05V", 105000, 0xFE019A28, 500, 31)),
};
// Keeps the stated number of links in step with the array's declared size.
static_assert(kGroup03VoltageLinks.size() == 7);

}  // namespace quellan
