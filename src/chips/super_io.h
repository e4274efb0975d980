// OemLib: the board's Super I/O chip (NCT67xx register layout). Configuration registers in
// logical devices, the banked hardware monitor that holds the fan controllers, the GPIO pins,
// and the level-sense block the fan switches read. Every operation is one complete sequence
// (unlock, select, access, lock; bank select before every monitor access): nothing is cached.
// Nothing here takes the ACPI global lock; callers that share the chip with the firmware hold
// it around their whole sequence.
#pragma once

#include <cstdint>

namespace quellan {

namespace sio {
inline constexpr uint16_t kIndexPort = 0x2E;
inline constexpr uint16_t kDataPort = 0x2F;
inline constexpr uint8_t kEntryKey = 0x87;  // written twice
inline constexpr uint8_t kExitKey = 0xAA;
inline constexpr uint8_t kDeviceSelect = 0x07;      // LDN select
inline constexpr uint8_t kDeviceActivation = 0x30;  // per-device activate / GPIO group enables
inline constexpr uint8_t kChipIdHigh = 0x20;        // global registers: the chip's identity
inline constexpr uint8_t kChipIdLow = 0x21;

inline constexpr uint16_t kHwmAddressPort = 0x295;  // monitor base 0x290 + 5
inline constexpr uint16_t kHwmDataPort = 0x296;     // monitor base 0x290 + 6
inline constexpr uint8_t kHwmBankSelect = 0x4E;     // bits 3-0 bank, bits 7-4 kept

// Byte-wide monitor registers decoded at 0xA00 + register by the firmware.
inline constexpr uint16_t kMonitorWindow = 0xA00;

inline constexpr uint32_t kSenseAvailable = 0xFEC40000;  // a set bit: the pin is not available
inline constexpr uint32_t kSenseLevel = 0xFEC40004;

// A GPIO pin is decimal: group * 10 + bit.
inline constexpr uint8_t kPinGroups = 10;
inline constexpr uint8_t kPinBits = 8;

struct GpioGroup {
  uint8_t device;      // logical device
  uint8_t enableMask;  // in register 0x30 of that device
  uint8_t direction;   // 1 = input, 0 = output
  uint8_t data;        // the pin's level
};

inline constexpr GpioGroup kSioGpioGroupTable[kPinGroups] = {
    {0x08, 0x02, 0xE0, 0xE1}, {0x08, 0x80, 0xF0, 0xF1}, {0x09, 0x01, 0xE0, 0xE1},
    {0x09, 0x02, 0xE4, 0xE5}, {0x09, 0x04, 0xF0, 0xF1}, {0x09, 0x08, 0xF4, 0xF5},
    {0x07, 0x01, 0xF4, 0xF5}, {0x07, 0x02, 0xE0, 0xE1}, {0x07, 0x04, 0xE4, 0xE5},
    {0x07, 0x08, 0xE8, 0xE9},
};

// The pin's group row, or null when its bit digit is above 7 or its group digit above 9.
constexpr const GpioGroup* GpioGroupOf(uint8_t pin) {
  if (pin % 10 >= kPinBits || pin / 10 >= kPinGroups) return nullptr;
  return &kSioGpioGroupTable[pin / 10];
}
}  // namespace sio

class OemLib {
 public:
  static void EnterSioConfig();
  static void ExitSioConfig();
  static void SelectSioDevice(uint8_t ldn);

  // Whether a chip answers at the configuration ports: its identity (registers 0x20 and 0x21,
  // one sequence) reads as neither a floating bus (0xFFFF) nor a dead one (0x0000). Writers
  // whose effect they cannot read back ask first, so a missing chip is not reported as set.
  static bool ChipPresent();

  static uint8_t ReadSioReg(uint8_t ldn, uint8_t reg);
  static void WriteSioReg(uint8_t ldn, uint8_t reg, uint8_t value);
  static void SetSioRegBits(uint8_t ldn, uint8_t reg, uint8_t mask);
  static void ClearSioRegBits(uint8_t ldn, uint8_t reg, uint8_t mask);

  static void SelectHwmBank(uint8_t bank);
  static uint8_t ReadHwmReg(uint8_t bank, uint8_t reg);
  static void WriteHwmReg(uint8_t bank, uint8_t reg, uint8_t value);

  // inOut 0: output driving level; anything else: input (level ignored). Activate, direction,
  // then level, each a sequence of its own.
  static void ConfigSioGpio(uint8_t pin, uint8_t inOut, uint8_t level);
  // The pin's data bit; false as well for a pin number out of range.
  static bool ReadSioGpioLevel(uint8_t pin);
  // False when the pin is not available; otherwise level = its bit of the level word.
  static bool ReadSenseGpio(uint8_t pin, uint32_t& level);
};

}  // namespace quellan
