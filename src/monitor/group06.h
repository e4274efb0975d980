// Group 0x06: the header, three temperatures, six fan speeds and six voltages, in registration
// order.
#pragma once

#include "item/chain.h"
#include "monitor/sensor_items.h"
#include "monitor/sensor_source_table.h"

namespace quellan {

namespace group06 {

// GroupHeaderItem::get returns defaultValue, so this header reads as 3.
constexpr ItemDescriptor Header() {
  ItemDescriptor d{};
  d.id = 0x060600A0;
  d.flags = ITEM_FLAG_HIDDEN;
  d.defaultValue = 3;
  return d;
}

// Limits and default use the unit the item's get reports: tenths of a degree for temperatures (850
// is 85.0 °C), RPM for fans, millivolts for voltages.
constexpr ItemDescriptor Sensor(ItemId id, const char* name, uint32_t defaultValue, uint32_t lower,
                                uint32_t upper) {
  ItemDescriptor d{};
  d.id = id;
  d.name = name;
  d.flags = ITEM_FLAG_SENSOR;
  d.defaultValue = defaultValue;
  d.minimum = lower;
  d.step = 1;
  // Both ends count: 350 to 1150 gives 801 steps. With upper below lower the unsigned subtraction
  // would wrap.
  d.count = upper - lower + 1;
  d.lowerLimit = lower;
  d.upperLimit = upper;
  return d;
}

}  // namespace group06

// Some figures are only starting values: the "CPU" constructor replaces default, upper limit and
// count from a firmware limit, and the fan constructor replaces minimum.
inline constexpr Link kGroup06Links[] = {
    Registrar<GroupHeaderItem>(group06::Header()),
    Registrar<TemperatureSensorItem>(group06::Sensor(0x06030012, "CPU", 850, 350, 1150)),
    Registrar<TemperatureSensorItem>(group06::Sensor(0x06030015, "CPU Package", 1500, 350, 1800)),
    Registrar<TemperatureSensorItem>(group06::Sensor(0x06030020, "Motherboard", 600, 350, 900)),
    Registrar<FanSpeedSensorItem>(group06::Sensor(0x06040013, "CPU Fan", 0, 200, 7200)),
    Registrar<FanSpeedSensorItem>(group06::Sensor(0x06040050, "CPU OPT Fan", 0, 200, 7200)),
    Registrar<FanSpeedSensorItem>(group06::Sensor(0x06040051, "Chassis Fan 1", 0, 200, 7200)),
    Registrar<FanSpeedSensorItem>(group06::Sensor(0x06040055, "Chassis Fan 2", 0, 200, 7200)),
    Registrar<FanSpeedSensorItem>(group06::Sensor(0x06040059, "Chassis Fan 3", 0, 200, 7200)),
    Registrar<FanSpeedSensorItem>(group06::Sensor(0x0604005F, "AIO Pump", 0, 0, 7200)),
    Registrar<VoltageSensorItem>(group06::Sensor(0x06020011, "CPU Core Voltage", 0, 0, 1630)),
    Registrar<VoltageSensorItem>(group06::Sensor(0x06020019, "CPU SOC Voltage", 0, 0, 1580)),
    Registrar<VoltageSensorItem>(group06::Sensor(0x06020080, "+12V", 0, 10800, 13200)),
    Registrar<VoltageSensorItem>(group06::Sensor(0x06020081, "+5V", 0, 4500, 5500)),
    Registrar<VoltageSensorItem>(group06::Sensor(0x06020082, "+3.3V", 0, 2970, 3630)),
    Registrar<VoltageSensorItem>(
        group06::Sensor(0x06020083, "CPU VDDIO / MC Voltage", 0, 1000, 1580)),
};

// Every registered reading has a monitor-window row in the source table.
constexpr bool EverySensorHasARow() {
  for (const Link& link : kGroup06Links) {
    // The header has no hardware source and lacks the sensor flag, so it needs no row.
    if ((link.descriptor.flags & ITEM_FLAG_SENSOR) == 0) continue;
    const int row = SensorSourceIndex(link.descriptor.id);
    // The kNoSensorRow test must come first: that value is -1 and would index before the table.
    if (row == kNoSensorRow || kSensorSourceTable[row].kind != kSourceMonitorWindow) return false;
  }
  return true;
}
// Without a row an item would keep kind 0 and its get would never read the chip, so the build
// stops instead.
static_assert(EverySensorHasARow(), "a sensor item without its source row");

}  // namespace quellan
