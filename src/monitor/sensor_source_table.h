// Which hardware register feeds each sensor reading: one row per ItemId. Kind 1 rows name a
// byte of the monitor window at I/O 0xA00 + register (fans: the high byte, the low byte
// follows); the other kinds stand only in rows no registered item uses.
#pragma once

#include <cstdint>

#include "item/item.h"

namespace quellan {

enum SensorSourceKind : uint8_t {
  kSourceMonitorWindow = 1,
  kSourceKind4 = 4,
  kSourceKind5 = 5,
  kSourceKind7 = 7,
};

struct SensorSource {
  ItemId item;   // 0xFFFFFFFF: an unused row
  uint64_t low;  // reading range in °C, RPM or mV; the items take theirs from the descriptor
  uint64_t high;
  uint8_t aux;  // carried into the item, not interpreted
  uint8_t reg;
  uint64_t offset;  // voltages: the divider's offset voltage in mV
  uint64_t r1;      // voltages: upper divider resistor
  uint64_t r2;      // voltages: lower divider resistor, non-zero whenever r1 is
  uint8_t kind;
};

inline constexpr ItemId kNoSensorItem = 0xFFFFFFFF;

inline constexpr SensorSource kUnusedRow4{kNoSensorItem, 0, 0, 0, 0, 0, 0, 0, kSourceKind4};
inline constexpr SensorSource kUnusedRow5{kNoSensorItem, 0, 0, 0, 0, 0, 0, 0, kSourceKind5};

inline constexpr SensorSource kSensorSourceTable[] = {
    {0x06030012, 35, 85, 0, 0x71, 0, 0, 0, kSourceMonitorWindow},        // "CPU"
    {0x06030015, 35, 150, 0, 0x52, 0, 0, 0, kSourceMonitorWindow},       // "CPU Package"
    {0x06030020, 35, 60, 0, 0x10, 0, 0, 0, kSourceMonitorWindow},        // "Motherboard"
    {0x06040013, 200, 7200, 0, 0x3C, 0, 0, 0, kSourceMonitorWindow},     // "CPU Fan"
    {0x06040050, 200, 7200, 0x80, 0x42, 0, 0, 0, kSourceMonitorWindow},  // "CPU OPT Fan"
    {0x06040051, 200, 7200, 0, 0x3A, 0, 0, 0, kSourceMonitorWindow},     // "Chassis Fan 1"
    {0x06040055, 200, 7200, 0, 0x3E, 0, 0, 0, kSourceMonitorWindow},     // "Chassis Fan 2"
    {0x06040059, 200, 7200, 0, 0x40, 0, 0, 0, kSourceMonitorWindow},     // "Chassis Fan 3"
    {0x0604005F, 0, 7200, 0, 0x46, 0, 0, 0, kSourceMonitorWindow},       // "AIO Pump"
    {0x06020011, 0, 1630, 3, 0x00, 0, 0, 0, kSourceMonitorWindow},       // "CPU Core Voltage"
    {0x06020019, 0, 1580, 0, 0x67, 0, 0, 0, kSourceMonitorWindow},       // "CPU SOC Voltage"
    {0x06020080, 10800, 13200, 3, 0x04, 0, 10980, 1000, kSourceMonitorWindow},  // "+12V"
    {0x06020081, 4500, 5500, 3, 0x01, 0, 40200, 10000, kSourceMonitorWindow},   // "+5V"
    {0x06020082, 2970, 3630, 3, 0x03, 0, 0, 0, kSourceMonitorWindow},           // "+3.3V"
    {0x06020083, 1000, 1580, 3, 0x0A, 0, 0, 0, kSourceMonitorWindow},  // "CPU VDDIO / MC Voltage"
    {0x06020017, 0, 1550, 0, 0x01, 0, 0, 0, kSourceKind7},
    {0x0602001A, 0, 1300, 0, 0x02, 0, 0, 0, kSourceKind7},
    {0x0602008E, 0, 0, 0, 0x0A, 0, 0, 0, kSourceMonitorWindow},
    {0x06020090, 0, 1950, 0, 0x0C, 0, 3600, 4700, kSourceMonitorWindow},
    kUnusedRow4,
    kUnusedRow4,
    kUnusedRow4,
    kUnusedRow4,
    kUnusedRow4,
    kUnusedRow4,
    kUnusedRow4,
    kUnusedRow4,
    kUnusedRow5,
    kUnusedRow5,
    kUnusedRow5,
    kUnusedRow5,
    kUnusedRow5,
    kUnusedRow5,
    kUnusedRow5,
    kUnusedRow5,
};
static_assert(sizeof(kSensorSourceTable) / sizeof(kSensorSourceTable[0]) == 35);

inline constexpr int kNoSensorRow = -1;

// Position of the item's first row, or kNoSensorRow. (An index, not a pointer, so that checks
// on it stay constant expressions under the sanitizers.)
constexpr int SensorSourceIndex(ItemId item) {
  for (int i = 0; i < static_cast<int>(sizeof(kSensorSourceTable) / sizeof(kSensorSourceTable[0]));
       ++i) {
    if (kSensorSourceTable[i].item == item) return i;
  }
  return kNoSensorRow;
}

// The first row of the item, or null.
inline const SensorSource* FindSensorSource(ItemId item) {
  const int index = SensorSourceIndex(item);
  return index == kNoSensorRow ? nullptr : &kSensorSourceTable[index];
}

constexpr bool DividersAreWhole() {
  for (const SensorSource& row : kSensorSourceTable) {
    if (row.r1 != 0 && row.r2 == 0) return false;
  }
  return true;
}
static_assert(DividersAreWhole(), "a divider without its lower resistor");

// The readings' conversions of a monitor-window byte.
inline constexpr int32_t kTemperatureNotConnected = -3000;
inline constexpr uint32_t kFanSpeedFloor = 165;

constexpr int32_t TemperatureOfRaw(uint8_t raw) {
  // 0xC1-0xC7 mark a diode that is not connected.
  if (raw >= 193 && raw <= 199) return kTemperatureNotConnected;
  return static_cast<int8_t>(raw) * 10;
}

constexpr uint32_t FanSpeedOfBytes(uint8_t high, uint8_t low) {
  const uint32_t rpm = (uint32_t{high} << 8) | low;
  return rpm < kFanSpeedFloor ? 0 : rpm;
}

constexpr bool SixteenMillivoltRegister(uint8_t reg) {
  switch (reg) {
    case 0x02:
    case 0x03:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x10:
      return true;
    default:
      return false;
  }
}

// Millivolts of the rail behind a divider, rounded to the nearer whole millivolt.
constexpr uint32_t VoltageOfRaw(uint8_t reg, uint8_t raw, uint32_t offset, uint32_t r1,
                                uint32_t r2) {
  const uint32_t mv = raw * (SixteenMillivoltRegister(reg) ? 16u : 8u);
  if (r1 == 0 && r2 == 0) return mv;
  if (r2 == 0) return mv;  // no divider can be computed; the table never has this
  uint32_t value = (r1 + r2) * mv / r2 - offset * r1 / r2;
  if (((r1 + r2) * mv - offset * r1) % r2 >= (r2 >> 1)) value += 1;
  return value;
}
static_assert(VoltageOfRaw(0x04, 125, 0, 10980, 1000) == 11980);
static_assert(VoltageOfRaw(0x01, 124, 0, 40200, 10000) == 4980);
static_assert(VoltageOfRaw(0x03, 206, 0, 0, 0) == 3296);

}  // namespace quellan
