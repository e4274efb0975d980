// Group 0x03, clock part: header, the three auxiliary objects, "BCLK Frequency", "APU Multiplier",
// its two CMOS records, "Core Select" (9 links once built).
#pragma once

#include <array>

#include "cpu/clock_items.h"
#include "firmware/stored_items.h"
#include "item/chain.h"

namespace quellan {

namespace group03_clock {

// Arguments left out stay 0. For some entries that is only a placeholder: CoreSelectItem sets its
// count, and CpuMultiplierItem its default and range, at construction.
constexpr ItemDescriptor Descriptor(ItemId id, const char* name, uint32_t flags,
                                    uint32_t defaultValue = 0, uint32_t minimum = 0,
                                    uint32_t step = 0, uint32_t count = 0) {
  ItemDescriptor descriptor{};
  descriptor.id = id;
  descriptor.name = name;
  descriptor.flags = flags;
  descriptor.defaultValue = defaultValue;
  descriptor.minimum = minimum;
  descriptor.step = step;
  descriptor.count = count;
  return descriptor;
}

// The clock's step 0 is 96.0000 MHz (960000 x 100 Hz); the multiplier's 8.00x (800).
static_assert((0xFE0EA600u & 0xFFFFFF) == kBclkBase);
// Only the low 24 bits carry the minimum; the 0xFE on top is a tag that CpuMultiplierItem::set
// masks off before computing a ratio.
static_assert((0xFE000320u & 0xFFFFFF) == kMinimumRatio);
// The last index is 352 because index 0 counts too, hence the 353 steps in the table below.
static_assert(kBclkBase + 352 * kBclkStep == 1180000, "the clock ends at 118.0000 MHz");

}  // namespace group03_clock

// The size is part of the type, so an added link needs a new number here. The clock's default
// index 64 is 960000 + 64 * 625 = 1000000, or 100 MHz, and the multiplier's last index 368 is 800
// + 368 * 25 = 10000. The two CMOS records take whole bytes, 0x47 and 0x48, with shift 0 and mask
// 0xFF.
inline constexpr std::array<Link, 9> kGroup03ClockLinks{{
    Registrar<GroupHeaderItem>(group03_clock::Descriptor(0x030600A0, nullptr, ITEM_FLAG_HIDDEN, 3)),
    Auxiliary<AutoDetectVariableItem, 4u, 71u>(0x0300FF37),
    Auxiliary<OcmrVariableItem, 1u, 20u>(kMultiplierModeId),
    Auxiliary<OcmrVariableItem, 1u, 623u>(0x03FF0020),
    Registrar<BclkFrequencyItem, 4u, 1u>(group03_clock::Descriptor(
        kBclkFrequencyId, "BCLK Frequency", ITEM_FLAG_BIT27, 64, 0xFE0EA600, kBclkStep, 353)),
    Registrar<CpuMultiplierItem, 4u, 25u>(group03_clock::Descriptor(
        kCpuMultiplierId, "APU Multiplier", ITEM_FLAG_BIT27, 0, 0xFE000320, 25, 369)),
    Registrar<CmosRecordItem, uint8_t{0x47}, uint8_t{0}, uint8_t{0xFF}>(
        group03_clock::Descriptor(kMultiplierRecordHighId, "APU Multiplier Sw Record High", 0)),
    Registrar<CmosRecordItem, uint8_t{0x48}, uint8_t{0}, uint8_t{0xFF}>(
        group03_clock::Descriptor(kMultiplierRecordLowId, "APU Multiplier Sw Record Low", 0)),
    Registrar<CoreSelectItem>(
        group03_clock::Descriptor(kCoreSelectId, "Core Select", ITEM_FLAG_HIDDEN)),
}};

}  // namespace quellan
