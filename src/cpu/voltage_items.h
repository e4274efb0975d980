// The CPU core and SOC rails (through the CPU voltage-regulator controller) and the board rails
// of the two simpler regulators on SMBus port 1. Values are step indexes; voltages in 10 uV.
#pragma once

#include <cstdint>

#include "chips/cpu_identification.h"
#include "chips/vr_controller.h"
#include "firmware/stored_items.h"
#include "item/services.h"

namespace quellan {

namespace voltage {
// The auxiliary object whose bit 0x4, on processors of type 0x0002, hides the CPU rails.
inline constexpr ItemId kAutoDetectAuxiliary = 0x0300FF37;
inline constexpr uint32_t kHideBit = 0x4;
inline constexpr CpuType kHidingCpuType = 0x0002;

inline constexpr uint32_t kCoreVoltageId = 0x03020012;
inline constexpr uint32_t kSocVoltageId = 0x03020015;

inline constexpr uint32_t kMinimumTag = 0xFE000000;
inline constexpr uint32_t kBaseMask = 0xFFFFFF;
inline constexpr uint32_t kRailStep = 500;
inline constexpr uint32_t kAbsoluteBase = 80000;     // 800.00 mV
inline constexpr uint32_t kOffsetBase = 0xFFFF3CB0;  // -500.00 mV, 24-bit signed
inline constexpr uint32_t kOffsetSteps = 100;

enum class RailMode : uint8_t { kNotRead = 0, kAbsolute = 1, kOffset = 2 };

struct RailRange {
  uint32_t minimum;
  uint32_t step;
  uint32_t count;
};

constexpr RailRange RangeOf(ItemId id, RailMode mode) {
  if (mode == RailMode::kAbsolute) {
    const uint32_t span = id == kCoreVoltageId ? 75000 : 50000;
    return {kMinimumTag | kAbsoluteBase, kRailStep, span / kRailStep + 1};
  }
  return {kMinimumTag | (kOffsetBase & kBaseMask), kRailStep, 50000 / kRailStep + 1};
}
static_assert(RangeOf(kCoreVoltageId, RailMode::kAbsolute).minimum == 0xFE013880);
static_assert(RangeOf(kCoreVoltageId, RailMode::kAbsolute).count == 151);
static_assert(RangeOf(kSocVoltageId, RailMode::kAbsolute).count == 101);
static_assert(RangeOf(kSocVoltageId, RailMode::kOffset).minimum == 0xFEFF3CB0);
static_assert(RangeOf(kSocVoltageId, RailMode::kOffset).count == 101);

// The step index of a VID code, and the VID code of an index, in absolute mode.
constexpr uint32_t IndexOfVid(uint32_t vid) {
  const uint32_t millivolts = (vid * 5 + 245) & 0xFFFF;
  return static_cast<uint32_t>(static_cast<int32_t>(millivolts * 100 - kAbsoluteBase) /
                               static_cast<int32_t>(kRailStep));
}
constexpr uint16_t VidOfIndex(uint32_t index) {
  return static_cast<uint16_t>((((index * kRailStep + kAbsoluteBase) / 100) - 245) / 5);
}
static_assert(IndexOfVid(0x006F) == 0);
static_assert(VidOfIndex(150) == 0x0105);
static_assert(IndexOfVid(VidOfIndex(150)) == 150);

enum class SignKind : uint32_t {
  kBitSetIsBelow = 0,  // bit 7 set: below the default index
  kBitSetIsAbove = 1,  // bit 7 set: above it
};

// The value a regulator register byte stands for, and the byte of a value; a byte above 255
// (a value too far from the default) is not written.
constexpr uint32_t RegulatorValue(uint8_t reg, uint32_t defaultIndex, SignKind kind) {
  if (reg == 0) return defaultIndex;
  const bool bit7 = (reg & 0x80) != 0;
  const bool below = kind == SignKind::kBitSetIsBelow ? bit7 : !bit7;
  const uint32_t steps = bit7 ? (reg & 0x7Fu) : reg;
  return below ? defaultIndex - steps : defaultIndex + steps;
}
constexpr uint32_t RegulatorByte(uint32_t value, uint32_t defaultIndex, SignKind kind) {
  const bool below = value < defaultIndex;
  const uint32_t distance = below ? defaultIndex - value : value - defaultIndex;
  const bool bit7 = kind == SignKind::kBitSetIsBelow ? below : !below;
  return bit7 ? (distance | 0x80) : distance;
}
static_assert(RegulatorByte(10, 0, SignKind::kBitSetIsBelow) == 0x0A);
static_assert(RegulatorValue(0x85, 0, SignKind::kBitSetIsBelow) == static_cast<uint32_t>(-5));
static_assert(RegulatorByte(4, 0, SignKind::kBitSetIsAbove) == 0x84);
static_assert(RegulatorValue(0x84, 0, SignKind::kBitSetIsAbove) == 4);
static_assert(RegulatorValue(0x04, 0, SignKind::kBitSetIsAbove) == static_cast<uint32_t>(-4));
}  // namespace voltage

class CpuVoltageItem : public OcmrVariableItem {
 public:
  CpuVoltageItem(const ItemDescriptor* descriptor, PluginServices& services, uint32_t width,
                 uint32_t offset);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

  voltage::RailMode mode() const { return mode_; }

 protected:
  ~CpuVoltageItem() = default;

 private:
  uint8_t page() const;
  bool hidden();
  bool readMode(VrControllerFrame& frame);

  PluginServices& services_;
  voltage::RailMode mode_ = voltage::RailMode::kNotRead;
  CpuType cpuType_;
};

class RegulatorVoltageItem : public OcmrVariableItem {
 public:
  RegulatorVoltageItem(const ItemDescriptor* descriptor, PluginServices& services, uint32_t width,
                       uint32_t offset, uint8_t port, uint8_t address, uint8_t reg,
                       uint32_t signKind);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~RegulatorVoltageItem() = default;

 private:
  uint8_t port_;
  uint8_t address_;
  uint8_t register_;
  uint32_t regulatorBase_;
  uint32_t step_;
  uint32_t defaultValue_;
  uint32_t defaultIndex_;
  voltage::SignKind signKind_;
};

// The value of another link's object by id; 0 when there is none.
uint32_t AuxiliaryValue(const PluginServices& services, ItemId id);

}  // namespace quellan
