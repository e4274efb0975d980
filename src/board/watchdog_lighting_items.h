// The watchdog item of group 0x11 and the two lighting items of group 0x13.
#pragma once

#include <cstdint>

#include "firmware/stored_items.h"
#include "item/item.h"
#include "item/services.h"

namespace quellan {

// Arms (non-zero) or disarms (0) the Super I/O's watchdog with a count of value's low byte.
// Three configuration sequences of their own, no lock.
class WatchdogTimerItem : public Item {
 public:
  explicit WatchdogTimerItem(const ItemDescriptor* descriptor) : Item(descriptor) {}
  void set(ItemStatus* record) override;

 protected:
  ~WatchdogTimerItem() = default;
};

// "GLIMRA WDL": the byte the firmware held at start-up; a set changes nothing.
class LedSettingItem : public VariableFieldItem {
 public:
  LedSettingItem(const ItemDescriptor* descriptor, PluginServices& services, uint32_t width,
                 uint32_t offset);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~LedSettingItem() = default;

 private:
  uint32_t current_ = 0;
};

// "RGB LED S0 Switch": one byte encodes the switch and a companion flag.
class LedS0SwitchItem : public VariableFieldItem {
 public:
  LedS0SwitchItem(const ItemDescriptor* descriptor, PluginServices& services, uint32_t width,
                  uint32_t offset);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~LedS0SwitchItem() = default;

 private:
  uint32_t current_ = 0;
  uint32_t companion_ = 0;
  uint32_t glimra_ = 0;
};

// The switch byte: switch value and companion flag by byte.
struct LedSwitchByte {
  uint8_t byte;
  uint8_t value;
  uint8_t companion;
};
inline constexpr LedSwitchByte kLedSwitchBytes[] = {{0, 1, 1}, {1, 0, 0}, {2, 1, 0}, {3, 0, 1}};

constexpr uint8_t EncodeLedSwitch(uint32_t value, uint32_t companion) {
  for (const LedSwitchByte& row : kLedSwitchBytes) {
    if (row.value == value && row.companion == companion && row.byte != 3) return row.byte;
  }
  return 3;
}
static_assert(EncodeLedSwitch(1, 1) == 0 && EncodeLedSwitch(0, 0) == 1);
static_assert(EncodeLedSwitch(1, 0) == 2 && EncodeLedSwitch(0, 1) == 3);
static_assert(EncodeLedSwitch(7, 0) == 3);

inline constexpr ItemId kGlimraWdl = 0x13060056;

}  // namespace quellan
