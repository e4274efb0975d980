// GUIDs as the firmware stores them, and the vendor GUIDs of the variables both deliverables
// reach.
#pragma once

#include <array>
#include <cstdint>

namespace platform {

// The UEFI binary layout: the first three fields little-endian, the last eight bytes in the
// order they are written.
using Guid = std::array<uint8_t, 16>;

// From the text form data1-data2-data3-data4 (data4 is the last two groups together).
constexpr Guid MakeGuid(uint32_t data1, uint16_t data2, uint16_t data3, uint64_t data4) {
  Guid guid{};
  for (int i = 0; i < 4; ++i) guid[i] = static_cast<uint8_t>(data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) guid[4 + i] = static_cast<uint8_t>(data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) guid[6 + i] = static_cast<uint8_t>(data3 >> (8 * i));
  for (int i = 0; i < 8; ++i) guid[8 + i] = static_cast<uint8_t>(data4 >> (8 * (7 - i)));
  return guid;
}

// EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9: "Setup" and the board's other settings variables.
inline constexpr Guid kSetupVendorGuid =
    MakeGuid(0xEC87D643, 0xEBA4, 0x4BB5, 0xA1E53F3E36B20DA9ull);
// 4034591C-48EA-4CDC-864F-E7CB61CFD0F2: "CpuTempMaxLimit" and "BiosUpdateFlag".
inline constexpr Guid kCpuTempVendorGuid =
    MakeGuid(0x4034591C, 0x48EA, 0x4CDC, 0x864FE7CB61CFD0F2ull);

}  // namespace platform
