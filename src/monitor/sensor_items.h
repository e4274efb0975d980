// The group 0x06 readings: temperatures, fan speeds and voltages read from the monitor window at
// the moment of each get, under the ACPI global lock. Each item takes its register from its row
// of the source table when it is built.
#pragma once

#include <cstdint>

#include "item/item.h"
#include "item/services.h"
#include "monitor/sensor_source_table.h"

namespace quellan {

class TemperatureSensorItem : public Item {
 public:
  TemperatureSensorItem(const ItemDescriptor* descriptor, PluginServices& services);
  void get(ItemStatus* record) override;

 protected:
  ~TemperatureSensorItem() = default;

 private:
  FirmwareChannel& firmware_;
  bool chipSeen_ = false;  // the Super I/O answered its ID once
  uint8_t aux_ = 0;
  uint8_t register_ = 0;
  uint8_t kind_ = 0;
};

class FanSpeedSensorItem : public Item {
 public:
  FanSpeedSensorItem(const ItemDescriptor* descriptor, PluginServices& services);
  void get(ItemStatus* record) override;

 protected:
  ~FanSpeedSensorItem() = default;

 private:
  FirmwareChannel& firmware_;
  bool chipSeen_ = false;  // the Super I/O answered its ID once
  uint8_t lowRegister_ = 0;
  uint8_t highRegister_ = 0;
  uint8_t aux_ = 0;
  uint8_t kind_ = 0;
};

class VoltageSensorItem : public Item {
 public:
  VoltageSensorItem(const ItemDescriptor* descriptor, PluginServices& services);
  void get(ItemStatus* record) override;

 protected:
  ~VoltageSensorItem() = default;

 private:
  FirmwareChannel& firmware_;
  bool chipSeen_ = false;  // the Super I/O answered its ID once
  uint8_t register_ = 0;
  uint8_t aux_ = 0;
  uint8_t kind_ = 0;
  uint32_t offset_ = 0;
  uint32_t r1_ = 0;
  uint32_t r2_ = 0;
};

// "CPU" from the firmware's CPU temperature limit (°C): the default is the limit, the range ends
// 30 °C above it. count follows upperLimit, as every other reading's does; a range that ends
// below its minimum (the limit could not be read) has no steps.
constexpr void ApplyCpuTemperatureLimit(ItemDescriptor& d, uint32_t limit) {
  d.defaultValue = 10 * limit;
  d.upperLimit = 10 * limit + 300;
  d.count = d.upperLimit >= d.minimum ? d.upperLimit - d.minimum + 1 : 0;
}

}  // namespace quellan
