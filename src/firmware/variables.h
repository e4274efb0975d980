// The firmware (UEFI) variables the plug-in reaches: vendor GUIDs and names, one place each.
#pragma once

#include <cstdint>

namespace quellan {

// A GUID in the standard in-memory layout: the first three fields little-endian.
struct EfiGuid {
  uint8_t bytes[16];
};

constexpr EfiGuid MakeGuid(uint32_t data1, uint16_t data2, uint16_t data3, uint64_t data4) {
  EfiGuid guid{};
  for (int i = 0; i < 4; ++i) guid.bytes[i] = static_cast<uint8_t>(data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) guid.bytes[4 + i] = static_cast<uint8_t>(data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) guid.bytes[6 + i] = static_cast<uint8_t>(data3 >> (8 * i));
  // The last eight bytes are stored in the order they are written.
  for (int i = 0; i < 8; ++i) guid.bytes[8 + i] = static_cast<uint8_t>(data4 >> (8 * (7 - i)));
  return guid;
}

// EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9
inline constexpr EfiGuid kSetupVendorGuid =
    MakeGuid(0xEC87D643, 0xEBA4, 0x4BB5, 0xA1E53F3E36B20DA9ull);
// A3A3B874-7636-4182-BA1E-F52C584494E3
inline constexpr EfiGuid kOcmrVendorGuid =
    MakeGuid(0xA3A3B874, 0x7636, 0x4182, 0xBA1EF52C584494E3ull);
// 4034591C-48EA-4CDC-864F-E7CB61CFD0F2
inline constexpr EfiGuid kCpuTempVendorGuid =
    MakeGuid(0x4034591C, 0x48EA, 0x4CDC, 0x864FE7CB61CFD0F2ull);

struct FirmwareVariable {
  const char16_t* name;
  const EfiGuid* guid;
};

inline constexpr FirmwareVariable kSetupVariable{u"Setup", &kSetupVendorGuid};
inline constexpr FirmwareVariable kWispSetupDataVariable{u"ZorvWispSetupData", &kSetupVendorGuid};
inline constexpr FirmwareVariable kFanSetupFeaturesVariable{u"ZorvFanSetupFeatures",
                                                            &kSetupVendorGuid};
inline constexpr FirmwareVariable kHwmDeviceStatusVariable{u"ZorvHwmDeviceStatus",
                                                           &kSetupVendorGuid};
inline constexpr FirmwareVariable kAutoDetectDataVariable{u"AutoDetectData", &kSetupVendorGuid};
inline constexpr FirmwareVariable kSetupLedDataVariable{u"SetupLedData", &kSetupVendorGuid};
inline constexpr FirmwareVariable kOcmrSettingsVariable{u"VARSTORE_OCMR_SETTINGS_NAME",
                                                        &kOcmrVendorGuid};
inline constexpr FirmwareVariable kCpuTempMaxLimitVariable{u"CpuTempMaxLimit", &kCpuTempVendorGuid};

}  // namespace quellan
