// The processor's power reading, the load-line calibration and the phase-control mode, all on
// the CPU voltage-regulator controller (SMBus port 1, address 0x80) inside the ACPI global lock.
#pragma once

#include <cstdint>

#include "chips/vr_controller.h"
#include "item/item.h"
#include "item/services.h"

namespace quellan {

namespace regulator {
inline constexpr ItemId kLoadLineId = 0x0E080020;
inline constexpr ItemId kPhaseControlId = 0x0E080026;

// Codes of register 0x13 by item value: AUTO, then levels 1 to 4.
inline constexpr uint8_t kLoadLineCodes[] = {0x0A, 0x94, 0x8F, 0x8A, 0x82};

struct PhaseEntry {
  uint8_t reg;  // 0xEF selects a page
  uint8_t mask;
  uint8_t optimized;  // mode 0
  uint8_t extreme;    // mode 1
};
inline constexpr PhaseEntry kPhaseEntries[] = {
    {vr::kPageSelect, 0xFF, vr::kPhasePage, vr::kPhasePage},
    {0x49, 0xFF, 0x15, 0x15},
    {0x48, 0xFF, 0x15, 0x15},
    {0x47, 0xFF, 0x15, 0x15},
    {0x46, 0xFF, 0x15, 0x15},
    {0x45, 0xFF, 0x15, 0x15},
    {0x44, 0xFF, 0x0D, 0x0D},
    {0x43, 0xFF, 0x0D, 0x0D},
    {vr::kPageSelect, 0xFF, vr::kCorePage, vr::kCorePage},
    {vr::kPhaseMode, 0x01, 0x00, 0x01},
};
static_assert(sizeof kPhaseEntries / sizeof kPhaseEntries[0] == 10);

// Phase states: what the last set asked for; 4 makes every get answer "Extreme".
inline constexpr uint8_t kStateOptimized = 1;
inline constexpr uint8_t kStateExtreme = 2;
inline constexpr uint8_t kStateForcedExtreme = 4;
inline constexpr uint32_t kPhaseStateOffset = 0x390;

// The current reading scaled by 1023 / 4131 (truncated first), times the VID in millivolts.
constexpr uint32_t CpuPower(uint32_t current, uint32_t vid) {
  return (current * 1023 / 4131) * vr::VidMillivolts(vid);
}
static_assert(CpuPower(320, 80) == 50955);
}  // namespace regulator

class CpuPowerItem : public Item {
 public:
  CpuPowerItem(const ItemDescriptor* descriptor, PluginServices& services)
      : Item(descriptor), firmware_(services.firmware) {}
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~CpuPowerItem() = default;

 private:
  FirmwareChannel& firmware_;
};

class RegulatorOptionItem : public Item {
 public:
  RegulatorOptionItem(const ItemDescriptor* descriptor, PluginServices& services);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

  uint8_t phaseState() const { return phaseState_; }

 protected:
  ~RegulatorOptionItem() = default;

 private:
  void getLoadLine(ItemStatus* record);
  void setLoadLine(ItemStatus* record);
  void getPhase(ItemStatus* record);
  void setPhase(ItemStatus* record);

  FirmwareChannel& firmware_;
  uint8_t phaseState_ = 0;
};

}  // namespace quellan
