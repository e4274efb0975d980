// Group 0x0B: the header, "CPU Voltage Downgrade", the three power-saving items, the seven
// auxiliary fields the package-power items read, then the five package-power items (17 links).
//
// The three PacerItems keep their fields apart, each object its own: "System Performance"
// subtracts its own fourth level voltage, which nothing writes, so it restores and reapplies the
// core voltage it read but never lowers it. Sharing the fields would let a byte set on "Pacer
// CPU voltage" lower the core rail with nothing to bound it.
#pragma once

#include <array>

#include "firmware/stored_items.h"
#include "item/chain.h"
#include "tuning/power_items.h"

namespace quellan {

namespace group0b {

constexpr ItemDescriptor Descriptor(ItemId id, const char* name, uint32_t flags,
                                    uint32_t defaultValue = 0, uint32_t minimum = 0,
                                    uint32_t step = 0, uint32_t count = 0) {
  ItemDescriptor d{};
  d.id = id;
  d.name = name;
  d.flags = flags;
  d.defaultValue = defaultValue;
  d.minimum = minimum;
  d.step = step;
  d.count = count;
  return d;
}

}  // namespace group0b

inline constexpr std::array<Link, 17> kGroup0BLinks{
    Registrar<GroupHeaderItem>(group0b::Descriptor(0x0B0600A0, nullptr, ITEM_FLAG_HIDDEN, 3)),
    Registrar<VcoreDowngradeItem>(group0b::Descriptor(0x0B060025, "CPU Voltage Downgrade", 0)),
    Registrar<PacerItem>(
        group0b::Descriptor(pacer::kLevelSwitchId, "Level Switch", ITEM_FLAG_BIT27)),
    Registrar<PacerItem>(group0b::Descriptor(pacer::kPacerVoltageId, "Pacer CPU voltage",
                                             ITEM_FLAG_BIT27, 0, 0, 0x000FFD8F, 100)),
    Registrar<PacerItem>(
        group0b::Descriptor(pacer::kSystemPerformanceId, "System Performance", ITEM_FLAG_BIT27)),
    Auxiliary<AutoDetectVariableItem, 4u, 58u>(package_power::kSmuTableLowId),
    Auxiliary<AutoDetectVariableItem, 4u, 62u>(package_power::kSmuTableHighId),
    Auxiliary<AutoDetectVariableItem, 1u, 8u>(0x0B00FF32),
    Auxiliary<AutoDetectVariableItem, 4u, 66u>(package_power::kPsFlagFieldId),
    Auxiliary<OcmrVariableItem, 1u, 107u>(package_power::kModeFieldId),
    Auxiliary<OcmrVariableItem, 4u, 111u>(package_power::kLimitFieldId),
    Auxiliary<AutoDetectVariableItem, 2u, 1u>(0x0B00FF36),
    Registrar<PackagePowerItem>(
        group0b::Descriptor(package_power::kPboId, "PBO Enhancement", ITEM_FLAG_BIT27, 0, 0, 1, 2)),
    Registrar<PackagePowerItem>(
        group0b::Descriptor(package_power::kPptCtrlId, "PPT Ctrl", ITEM_FLAG_BIT27, 0, 0, 1, 2)),
    Registrar<PackagePowerItem>(group0b::Descriptor(package_power::kPptLimitId, "PPT Limit[W]",
                                                    ITEM_FLAG_BIT27, 0, 0, 1, 1001)),
    Registrar<PackagePowerItem>(group0b::Descriptor(package_power::kPptValueId, "PPT Value[W]", 0,
                                                    0, 0xFF000000, 1, 10001)),
    Registrar<PackagePowerItem>(
        group0b::Descriptor(package_power::kPptPsFlagId, "PPT PS Flag", 0, 0, 0, 1, 2)),
};

}  // namespace quellan
