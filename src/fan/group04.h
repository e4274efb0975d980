// Group 0x04: the header, the five fan mode items, the five PWM-DC items, the three low-speed
// switches, "SIO Fan Source", "WISP Multi Source Switch", the three software temperatures and
// "Wisp Profile", in registration order.
#pragma once

#include "fan/fan_items.h"
#include "fan/fan_records.h"
#include "firmware/stored_items.h"
#include "item/chain.h"

namespace quellan {

namespace group04 {

// Builds, as compile-time constants, the table of links that ties each of this group's item ids to
// the class serving it. Small builders start from an empty descriptor and fill in just the fields
// their kind of item needs, and every table row passes one descriptor to a Registrar. A closing
// compile-time check compares the table with kFanSourceMap, so a change to a software
// temperature's id has to be made in both places.
constexpr ItemDescriptor Header() {
  ItemDescriptor d{};
  d.id = 0x040600A0;
  d.flags = ITEM_FLAG_HIDDEN;
  d.defaultValue = 23;
  return d;
}

// Sets no flags, so unlike the Setting rows these do not carry ITEM_FLAG_BIT27.
constexpr ItemDescriptor Mode(ItemId id, const char* name) {
  ItemDescriptor d{};
  d.id = id;
  d.name = name;
  d.step = 1;
  d.count = 2;
  return d;
}

// A flags argument replaces the default instead of adding to it, so a caller that wants a further
// flag must repeat ITEM_FLAG_BIT27, as the "Wisp Profile" row does.
constexpr ItemDescriptor Setting(ItemId id, const char* name, uint32_t flags = ITEM_FLAG_BIT27) {
  ItemDescriptor d{};
  d.id = id;
  d.name = name;
  d.flags = flags;
  return d;
}

}  // namespace group04

// The second number of the mode and PWM-DC rows is the fan record's index times 48, and both rows
// of a fan must agree on it. "AUX4 Fan" is record 4: 4 * 48 = 192, and its profile byte in
// kFanBanks lies 8 further on, at 200. The first number of a PWM-DC row equals the record's
// SwitchKey, not its index, hence 6 for AUX4.
inline constexpr Link kGroup04Links[] = {
    Registrar<GroupHeaderItem>(group04::Header()),
    Registrar<WispSetupVariableItem, 1u, 0u>(group04::Mode(0x04070010, "CPU Fan")),
    Registrar<WispSetupVariableItem, 1u, 48u>(group04::Mode(0x04070070, "SYS Fan")),
    Registrar<WispSetupVariableItem, 1u, 96u>(group04::Mode(0x04070060, "AUX0 Fan")),
    Registrar<WispSetupVariableItem, 1u, 144u>(group04::Mode(0x04070050, "AUX1 Fan")),
    Registrar<WispSetupVariableItem, 1u, 192u>(group04::Mode(0x04070040, "AUX4 Fan")),
    Registrar<FanModeDetectItem, 0u, 0u>(group04::Setting(0x04060018, "CPU fan PWM-DC")),
    Registrar<FanModeDetectItem, 1u, 48u>(group04::Setting(0x04070078, "SYS fan PWM-DC")),
    Registrar<FanModeDetectItem, 2u, 96u>(group04::Setting(0x04070068, "AUX0 fan PWM-DC")),
    Registrar<FanModeDetectItem, 3u, 144u>(group04::Setting(0x04070058, "AUX1 fan PWM-DC")),
    Registrar<FanModeDetectItem, 6u, 192u>(group04::Setting(0x04070048, "AUX4 fan PWM-DC")),
    Registrar<FanLowSpeedSwitchItem>(
        group04::Setting(0x040D007D, "SYS Fan Low Speed Control Switch")),
    Registrar<FanLowSpeedSwitchItem>(
        group04::Setting(0x040D006D, "AUX0 Fan Low Speed Control Switch")),
    Registrar<FanLowSpeedSwitchItem>(
        group04::Setting(0x040D005D, "AUX1 Fan Low Speed Control Switch")),
    Registrar<FanSoftwareTemperatureItem>(group04::Setting(0x04060022, "SIO Fan Source")),
    Registrar<FanMultiSourceItem>(group04::Setting(0x040D002B, "WISP Multi Source Switch")),
    Registrar<ExternalTemperatureItem>(group04::Setting(0x0406002C, "GPU Temperature")),
    Registrar<ExternalTemperatureItem>(group04::Setting(0x0406002D, "DRAM Temperature")),
    Registrar<ExternalTemperatureItem>(group04::Setting(0x0406002F, "M.2 Gen5 Temperature")),
    Registrar<FanProfileItem>(
        group04::Setting(0x040DF000, "Wisp Profile", ITEM_FLAG_BIT27 | ITEM_FLAG_TOKEN_BUFFER)),
};

// The software temperatures are the items the source map names with selector 11.
constexpr bool SoftwareSourcesAreThisGroupsItems() {
  for (const FanSource& source : kFanSourceMap) {
    // Sources with their own selector, such as "CPU" with 28, have ids outside this group and
    // would fail the search.
    if (source.selector != kSoftwareTemperatureSelector) continue;
    bool found = false;
    // Compares ids only; the class behind the link is not checked.
    for (const Link& link : kGroup04Links) found = found || link.descriptor.id == source.item;
    if (!found) return false;
  }
  return true;
}
// Works in one direction: a mapped id without a row stops the build, but an
// ExternalTemperatureItem row missing from the map goes unnoticed, and MapFanSource then returns
// kNoSourceSelector for it.
static_assert(SoftwareSourcesAreThisGroupsItems());

}  // namespace quellan
