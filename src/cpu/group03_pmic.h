// Group 0x03, pmic part: the memory PMIC settings and the two PMIC choice bytes (11 links).
#pragma once

#include <array>

#include "cpu/pmic_items.h"
#include "item/chain.h"

namespace quellan {

namespace group03 {

// Takes no default value, so that field stays 0 from the value initialization for every entry in
// this part.
constexpr ItemDescriptor Pmic(ItemId id, const char* name, uint32_t flags, uint32_t minimum,
                              uint32_t step, uint32_t count) {
  ItemDescriptor descriptor{};
  descriptor.id = id;
  descriptor.name = name;
  descriptor.flags = flags;
  descriptor.minimum = minimum;
  descriptor.step = step;
  descriptor.count = count;
  return descriptor;
}

// The register the item is built with is the one its field table reads.
template <ItemId Id>
constexpr Link PmicSetting(const char* name, uint32_t flags, uint32_t minimum, uint32_t step,
                           uint32_t count) {
  // Id is a template parameter because both this check and the register lookup run at compile
  // time. An id that has no field table stops the build here instead of producing an item with no
  // register.
  static_assert(pmic::HasFields(Id), "a PMIC setting without fields");
  return Registrar<PmicSettingItem, pmic::ReadRegisterOf(Id)>(
      Pmic(Id, name, flags, minimum, step, count));
}

// Short names for the two flag values used in the table, so that each row shows at a glance which
// one it carries.
inline constexpr uint32_t kShown = ITEM_FLAG_BIT27;
inline constexpr uint32_t kHidden = ITEM_FLAG_HIDDEN;

}  // namespace group03

// With steps counted from the minimum, the top of a range is minimum + (count - 1) * step: 800 +
// 127 * 5 = 1435 for VDD and 125 + 62 * 125 = 7875 for the current capability. Three rows share
// the switching frequency name and range, so only the id tells them apart. The last two are flags
// with no range and no register argument.
inline constexpr std::array<Link, 11> kGroup03PmicLinks{
    group03::PmicSetting<0x030E0010>("SPD HUB VLDO (1.8V)", group03::kShown, 1700, 100, 4),
    group03::PmicSetting<0x030E0014>("SPD HUB VDDIO (1.0V)", group03::kShown, 900, 100, 4),
    group03::PmicSetting<0x030E0016>("Memory VDD Voltage", group03::kShown, 800, 5, 128),
    group03::PmicSetting<0x030E0017>("Memory VDDQ Voltage", group03::kShown, 800, 5, 128),
    group03::PmicSetting<0x030E0018>("Memory VPP Voltage", group03::kShown, 1500, 5, 128),
    group03::PmicSetting<0x030E0020>("Memory Voltage Switching Frequency", group03::kShown, 750,
                                     250, 4),
    group03::PmicSetting<0x030E0021>("Memory Voltage Switching Frequency", group03::kHidden, 750,
                                     250, 4),
    group03::PmicSetting<0x030E0023>("Memory Voltage Switching Frequency", group03::kHidden, 750,
                                     250, 4),
    group03::PmicSetting<0x030E0025>("Memory Current Capability", group03::kShown, 125, 125, 63),
    Registrar<PmicFlagItem>(
        group03::Pmic(pmic::kDoesPmicExistId, "does pmic exist", group03::kHidden, 0, 0, 0)),
    Registrar<PmicFlagItem>(
        group03::Pmic(pmic::kPmicSelectId, "pmic select", group03::kHidden, 0, 0, 0)),
};
// Has to change together with the array size when a link is added or removed.
static_assert(kGroup03PmicLinks.size() == 11);

}  // namespace quellan
