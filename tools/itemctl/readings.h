// The plug-in's readings as a person reads them: the kind byte of a sensor item's id says what
// it measures and in which unit the plug-in hands it over.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "item/item.h"
#include "monitor/sensor_source_table.h"

namespace itemctl {

struct ReadingKind {
  uint8_t kind;                // bits 23:16 of the item id
  std::string_view heading;    // for people
  std::string_view key;        // for scripts
  std::string_view unit;       // of the converted figure
  double scale;                // the plug-in's value times this is the figure
  std::string_view metric;     // Prometheus base name, unit included
  double per;                  // the plug-in's value divided by this is the figure, exactly
  int decimals;                // shown for people; 0: a whole number without a sign
  bool notConnected;           // kTemperatureNotConnected marks an input that is not connected
  std::string_view figureKey;  // sensors --json: the converted figure's key; none for RPM
};

inline constexpr ReadingKind kReadingKinds[] = {
    {0x03, "Temperatures", "temperatures", "°C", 0.1, "quellan_temperature_celsius", 10, 1, true,
     "celsius"},
    {0x04, "Fans", "fans", "RPM", 1.0, "quellan_fan_speed_rpm", 1, 0, false, ""},
    {0x02, "Voltages", "voltages", "V", 0.001, "quellan_voltage_volts", 1000, 3, false, "volts"},
};
inline constexpr const ReadingKind& kVoltageReadings = kReadingKinds[2];

constexpr bool ScalesAgree() {
  for (const ReadingKind& kind : kReadingKinds) {
    if (kind.scale * kind.per != 1.0) return false;
  }
  return true;
}
static_assert(ScalesAgree(), "a reading kind's scale and divisor disagree");

inline const ReadingKind* readingKindOf(const quellan::ItemDescriptor& d) {
  if ((d.flags & quellan::ITEM_FLAG_SENSOR) == 0) return nullptr;
  for (const ReadingKind& kind : kReadingKinds) {
    if (((d.id >> 16) & 0xFF) == kind.kind) return &kind;
  }
  return nullptr;
}

// The figure of a reading in its kind's unit; none for an input that is not connected.
inline std::optional<double> readingFigure(const ReadingKind& kind, uint32_t value) {
  const auto reading = static_cast<int32_t>(value);
  if (kind.notConnected && reading == quellan::kTemperatureNotConnected) return std::nullopt;
  return reading * kind.scale;
}

// A reading for people: "+51.0 °C", "1179 RPM", "+12.076 V", "not connected".
inline std::string readingText(const ReadingKind& kind, int32_t value) {
  if (kind.notConnected && value == quellan::kTemperatureNotConnected) return "not connected";
  const std::string unit(kind.unit);
  char text[48];
  if (kind.decimals == 0) {
    std::snprintf(text, sizeof text, "%d %s", value, unit.c_str());
  } else {
    std::snprintf(text, sizeof text, "%+.*f %s", kind.decimals, value / kind.per, unit.c_str());
  }
  return text;
}

struct GroupName {
  uint8_t group;
  std::string_view name;
};
inline constexpr GroupName kGroupNames[] = {
    {0x00, "Plug-in"},
    {0x03, "CPU and memory tuning"},
    {0x04, "Fan control"},
    {0x06, "Hardware monitor"},
    {0x09, "Overclocking profile"},
    {0x0B, "Power saving and package power"},
    {0x0E, "Power delivery"},
    {0x11, "Watchdog"},
    {0x13, "Lighting"},
};

}  // namespace itemctl
