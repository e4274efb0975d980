/*
 * Builds the sensor items and reads their values from the chip. Each constructor copies register
 * and conversion data from the item's source row, and some then adjust the item's own descriptor
 * from firmware variables. A get takes the ACPI global lock, checks that the chip answers, reads
 * its window bytes, converts them and releases the lock. Nothing read is cached except the fact
 * that the chip has answered.
 */
#include "monitor/sensor_items.h"

#include "chips/super_io.h"
#include "firmware/variables.h"
#include "platform/primitives.h"

namespace quellan {

namespace {

constexpr uint32_t kLockTries = 3000;
constexpr ItemId kCpuTemperature = 0x06030012;
constexpr uint8_t kHiddenWhen = 2;

uint8_t WindowByte(uint8_t reg) {
  return platform::ReadPortByte(static_cast<uint16_t>(sio::kMonitorWindow + reg));
}

// Where in "ZorvWispSetupData" each fan's speed low limit lives, and where in
// "ZorvHwmDeviceStatus" a chassis header says it is not fitted.
struct FanLimits {
  ItemId item;
  uint32_t lowLimitOffset;
  uint32_t statusOffset;  // 0: none
};
// The first two fans share the limit byte at offset 7. Only the three chassis fans have a status
// byte.
constexpr FanLimits kFanLimits[] = {
    {0x06040013, 7, 0},    {0x06040050, 7, 0},    {0x06040051, 55, 16},
    {0x06040055, 103, 20}, {0x06040059, 151, 24}, {0x0604005F, 199, 0},
};

// An absent chip reads as a floating bus, all ones, which would pass for figures. The chip is
// asked for once; until it answers, every get asks again and fails.
bool ChipAnswers(bool& seen) {
  // The flag belongs to the calling item, so each item probes for itself and stops probing after
  // its first success.
  if (!seen) seen = OemLib::ChipPresent();
  return seen;
}

uint8_t ReadByte(FirmwareChannel& firmware, const FirmwareVariable& variable, uint32_t offset) {
  return static_cast<uint8_t>(
      firmware.ReadFirmwareVariable(variable.name, *variable.guid, offset, 1));
}

}  // namespace

TemperatureSensorItem::TemperatureSensorItem(const ItemDescriptor* descriptor,
                                             PluginServices& services)
    : Item(descriptor), firmware_(services.firmware) {
  if (const SensorSource* row = FindSensorSource(descriptor_.id)) {
    aux_ = row->aux;
    register_ = row->reg;
    kind_ = row->kind;
  }
  // Runs on the item's own copy of the descriptor. A limit byte of 85 gives default 850, upper
  // limit 1150 and count 801; a byte of 0 puts the upper limit at 300, below the minimum of 350,
  // so count becomes 0.
  if (descriptor_.id == kCpuTemperature) {
    ApplyCpuTemperatureLimit(descriptor_, ReadByte(firmware_, kCpuTempMaxLimitVariable, 0));
  }
}

void TemperatureSensorItem::get(ItemStatus* record) {
  // From here on every path must reach ReleaseGlobalLock, so the branches below set a status
  // instead of returning.
  if (!firmware_.AcquireGlobalLock(kLockTries)) return;
  if (kind_ == kSourceMonitorWindow) {
    if (ChipAnswers(chipSeen_)) {
      // Raw 45 becomes 450, and 0xC1 to 0xC7 become -3000, stored as two's complement.
      record->value = static_cast<uint32_t>(TemperatureOfRaw(WindowByte(register_)));
      record->status = STS_SUCCESS;
    } else {
      record->status = STS_FAILED;
    }
  }
  firmware_.ReleaseGlobalLock();
}

FanSpeedSensorItem::FanSpeedSensorItem(const ItemDescriptor* descriptor, PluginServices& services)
    : Item(descriptor), firmware_(services.firmware) {
  if (const SensorSource* row = FindSensorSource(descriptor_.id)) {
    // The row names the high byte; the low byte sits in the next register.
    lowRegister_ = static_cast<uint8_t>(row->reg + 1);
    highRegister_ = row->reg;
    aux_ = row->aux;
    kind_ = row->kind;
  }
  for (const FanLimits& fan : kFanLimits) {
    if (fan.item != descriptor_.id) continue;
    const uint32_t v = ReadByte(firmware_, kWispSetupDataVariable, fan.lowLimitOffset);
    // The byte counts hundreds of RPM less one: 3 gives 400, while 0 means no lower limit.
    descriptor_.minimum = v == 0 ? 0 : (v + 1) * 100;
    // An offset of 0 short-circuits, so fans without a status byte cause no firmware read here.
    if (fan.statusOffset != 0 &&
        ReadByte(firmware_, kHwmDeviceStatusVariable, fan.statusOffset) == kHiddenWhen) {
      descriptor_.flags |= ITEM_FLAG_HIDDEN;
    }
  }
}

void FanSpeedSensorItem::get(ItemStatus* record) {
  if (!firmware_.AcquireGlobalLock(kLockTries)) return;
  if (kind_ != kSourceMonitorWindow) {
    record->value = 0;
    record->status = STS_SUCCESS;
  } else if (ChipAnswers(chipSeen_)) {
    const uint8_t high = WindowByte(highRegister_);  // high byte first
    const uint8_t low = WindowByte(lowRegister_);
    // Bytes 0x04 and 0xB0 give 1200 RPM; anything under 165 is reported as 0.
    record->value = FanSpeedOfBytes(high, low);
    record->status = STS_SUCCESS;
  } else {
    record->status = STS_FAILED;
  }
  firmware_.ReleaseGlobalLock();
}

VoltageSensorItem::VoltageSensorItem(const ItemDescriptor* descriptor, PluginServices& services)
    : Item(descriptor), firmware_(services.firmware) {
  if (const SensorSource* row = FindSensorSource(descriptor_.id)) {
    register_ = row->reg;
    aux_ = row->aux;
    kind_ = row->kind;
    // The row holds 64-bit figures, but those in the table fit 32 bits.
    offset_ = static_cast<uint32_t>(row->offset);
    r1_ = static_cast<uint32_t>(row->r1);
    r2_ = static_cast<uint32_t>(row->r2);
  }
}

void VoltageSensorItem::get(ItemStatus* record) {
  if (!firmware_.AcquireGlobalLock(kLockTries)) return;
  if (kind_ != kSourceMonitorWindow) {
    record->value = 0;
    record->status = STS_SUCCESS;
  } else if (ChipAnswers(chipSeen_)) {
    // For "+12V", raw 125 is 1000 mV at the pin, and the divider of 10980 over 1000 scales it to
    // 11980 mV.
    record->value = VoltageOfRaw(register_, WindowByte(register_), offset_, r1_, r2_);
    record->status = STS_SUCCESS;
  } else {
    record->status = STS_FAILED;
  }
  firmware_.ReleaseGlobalLock();
}

}  // namespace quellan
