/*
 * Reads processor power and reads or changes the load line and phase mode through short-lived
 * VrControllerFrame objects. An operation that reaches the controller opens its own frame, selects
 * a page before touching that page's registers, and asks the frame at the end whether the reads
 * were answered or the writes took. Item values are indexes or modes, translated to register codes
 * by the tables in the header. Only the phase state outlives a call: the constructor loads it,
 * setPhase replaces it and getPhase lets it override the registers.
 */
#include "board/regulator_items.h"

#include "firmware/variables.h"
#include "trace/trace.h"

namespace quellan {

using namespace regulator;

void CpuPowerItem::get(ItemStatus* record) {
  VrControllerFrame frame(firmware_);
  if (!frame.open()) return;
  frame.selectPage(vr::kCorePage);
  const uint8_t currentHigh = frame.read(vr::kCurrentHigh);
  const uint8_t currentLow = frame.read(vr::kCurrentLow);
  const uint8_t voltageHigh = frame.read(vr::kVoltageHigh);
  const uint8_t voltageLow = frame.read(vr::kVoltageLow);
  // Both readings are 10 bits wide, with the top two in the high register: 0x01 and 0x40 give
  // 0x140, or 320.
  const uint32_t current = (uint32_t{currentHigh} & 0x03) << 8 | currentLow;
  const uint32_t vid = (uint32_t{voltageHigh} & 0x03) << 8 | voltageLow;
  if (!frame.answered()) {
    record->status = STS_FAILED;
    return;
  }
  // The scaled current is truncated before the multiplication: 320 becomes 79, and VID 80 stands
  // for 645 mV, giving 50955. A current of 4 or less therefore yields 0.
  const uint32_t power = CpuPower(current, vid);
  Trace("power value=%x\n", power);
  record->value = power;
  record->status = STS_SUCCESS;
}

void CpuPowerItem::set(ItemStatus* record) {
  record->status = STS_UNSUPPORTED;
}

RegulatorOptionItem::RegulatorOptionItem(const ItemDescriptor* descriptor, PluginServices& services)
    : Item(descriptor), firmware_(services.firmware) {
  // Only the phase item has a stored state; the load-line item keeps phaseState_ at 0 and never
  // uses it.
  if (descriptor_.id == kPhaseControlId) {
    phaseState_ = static_cast<uint8_t>(firmware_.ReadFirmwareVariable(
        kOcmrSettingsVariable.name, *kOcmrSettingsVariable.guid, kPhaseStateOffset, 1));
  }
}

void RegulatorOptionItem::get(ItemStatus* record) {
  if (descriptor_.id == kPhaseControlId) {
    getPhase(record);
  } else {
    getLoadLine(record);
  }
}

void RegulatorOptionItem::set(ItemStatus* record) {
  if (descriptor_.id == kPhaseControlId) {
    setPhase(record);
  } else {
    setLoadLine(record);
  }
}

void RegulatorOptionItem::getLoadLine(ItemStatus* record) {
  uint32_t value = 0;
  bool answered = false;
  {
    VrControllerFrame frame(firmware_);
    if (frame.open()) {
      frame.selectPage(vr::kCorePage);
      const uint8_t code = frame.read(vr::kLoadLine);
      // The code's index is the item value, so 0x8F reads as 2. A code outside the table leaves 0,
      // which is AUTO.
      for (uint32_t i = 0; i < sizeof kLoadLineCodes; ++i) {
        if (kLoadLineCodes[i] == code) {
          value = i;
          break;
        }
      }
    }
    // The frame ends with this block, so its verdict is copied out first.
    answered = frame.answered();
  }
  // Without the controller's answer the first level would pass for a reading.
  if (!answered) {
    record->status = STS_FAILED;
    return;
  }
  record->value = value;
  record->status = STS_SUCCESS;
}

void RegulatorOptionItem::setLoadLine(ItemStatus* record) {
  record->status = STS_SUCCESS;
  // A value of 5 or more has no code: nothing is written and the status stays at success.
  if (record->value < sizeof kLoadLineCodes) {
    VrControllerFrame frame(firmware_);
    if (frame.open()) {
      frame.selectPage(vr::kCorePage);
      frame.write(vr::kLoadLine, kLoadLineCodes[record->value]);
    }
    // The controller kept its load line: not done.
    if (!frame.writesTook()) record->status = STS_FAILED;
  }
}

void RegulatorOptionItem::getPhase(ItemStatus* record) {
  uint32_t value = 0;
  bool answered = false;
  {
    VrControllerFrame frame(firmware_);
    if (frame.open()) {
      // Rows whose two modes agree can only clear both flags together, so the kPhaseMode bit alone
      // separates the modes. A mismatch in any other register clears both and the answer stays 0.
      bool allOptimized = true;
      bool allExtreme = true;
      for (const PhaseEntry& entry : kPhaseEntries) {
        // A page row has nothing to compare; it decides which page the rows after it are read
        // from, so the table order matters.
        if (entry.reg == vr::kPageSelect) {
          frame.selectPage(entry.optimized);
          continue;
        }
        const uint8_t bits = frame.read(entry.reg) & entry.mask;
        allOptimized = allOptimized && bits == entry.optimized;
        allExtreme = allExtreme && bits == entry.extreme;
      }
      if (allExtreme && !allOptimized) value = 1;
      // A forced state wins over whatever the registers say, but the controller must still answer
      // for the get to succeed.
      if (phaseState_ == kStateForcedExtreme) value = 1;
    }
    answered = frame.answered();
  }
  if (!answered) {
    record->status = STS_FAILED;
    return;
  }
  record->value = value;
  record->status = STS_SUCCESS;
}

void RegulatorOptionItem::setPhase(ItemStatus* record) {
  // Only the low byte counts: 2 just records the forced state without touching the controller, 1
  // means extreme, and anything else means optimized.
  const auto v = static_cast<uint8_t>(record->value);
  if (v == 2) {
    phaseState_ = kStateForcedExtreme;
    record->status = STS_SUCCESS;
    return;
  }
  const bool extreme = v == 1;
  // The state records the request before the writes, so it stays even if they fail.
  phaseState_ = extreme ? kStateExtreme : kStateOptimized;
  bool took = false;
  {
    VrControllerFrame frame(firmware_);
    if (frame.open()) {
      for (const PhaseEntry& entry : kPhaseEntries) {
        const uint8_t wanted = extreme ? entry.extreme : entry.optimized;
        const uint8_t held = frame.read(entry.reg);
        // Bits outside the mask keep their held value: with mask 0x01, a held 0x5A becomes 0x5B
        // for extreme. Page rows have mask 0xFF and are written whole, switching the page for the
        // rows that follow.
        frame.write(entry.reg, static_cast<uint8_t>((held & ~entry.mask) | (wanted & entry.mask)));
      }
    }
    took = frame.writesTook();
  }
  // The phases stayed as they were: not done.
  record->status = took ? STS_SUCCESS : STS_FAILED;
}

}  // namespace quellan
