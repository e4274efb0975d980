// Group 0x0E: the power reading, then the group's header, then the load-line and phase-control
// options (4 links).
#pragma once

#include <array>
#include <iterator>

#include "board/regulator_items.h"
#include "item/chain.h"

namespace quellan {

namespace group0e {

inline constexpr const char* kLoadLineLabels[] = {"AUTO", "Level 1", "Level 2", "Level 3",
                                                  "Level 4"};
// Values 0 and 1 have labels here; setPhase also accepts 2, which has none.
inline constexpr const char* kPhaseLabels[] = {"Optimized", "Extreme"};
// A label's index is the item value that picks the code in kLoadLineCodes, so "Level 4" at index 4
// writes 0x82. Both tables must grow together and keep the same order.
static_assert(std::size(kLoadLineLabels) == std::size(regulator::kLoadLineCodes));

constexpr ItemDescriptor Named(ItemId id, const char* name) {
  ItemDescriptor descriptor{};
  descriptor.id = id;
  descriptor.name = name;
  return descriptor;
}

constexpr ItemDescriptor Header() {
  ItemDescriptor descriptor{};
  descriptor.id = 0x0E0600A0;
  descriptor.flags = ITEM_FLAG_HIDDEN;
  descriptor.defaultValue = 3;
  return descriptor;
}

// N is deduced from the label array, so count cannot drift from it: 5 for the load line, 2 for the
// phases.
template <size_t N>
constexpr ItemDescriptor Choice(ItemId id, const char* name, const char* const (&labels)[N]) {
  ItemDescriptor descriptor = Named(id, name);
  descriptor.count = N;
  descriptor.labels = labels;
  return descriptor;
}

}  // namespace group0e

// RegulatorOptionItem tells its two uses apart by id alone and treats any id but kPhaseControlId
// as the load line.
inline constexpr std::array<Link, 4> kGroup0ELinks{
    Registrar<CpuPowerItem>(group0e::Named(0x0E0B0013, "PCPU Value")),
    Registrar<GroupHeaderItem>(group0e::Header()),
    Registrar<RegulatorOptionItem>(group0e::Choice(
        regulator::kLoadLineId, "CPU Load-line Calibration", group0e::kLoadLineLabels)),
    Registrar<RegulatorOptionItem>(group0e::Choice(
        regulator::kPhaseControlId, "CPU Power Phase Control", group0e::kPhaseLabels)),
};

}  // namespace quellan
