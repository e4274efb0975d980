// The firmware (UEFI) variables the plug-in reaches: vendor GUIDs and names, one place each.
// Names are named arrays so that a link can hand one to a constructor as a template argument
// (a string literal cannot be one): Registrar<VariableFieldItem, kSetupLedDataName, ...>.
#pragma once

#include <cstdint>

#include "platform/guid.h"

namespace quellan {

using platform::Guid;

using platform::kCpuTempVendorGuid;
using platform::kSetupVendorGuid;
// A3A3B874-7636-4182-BA1E-F52C584494E3
inline constexpr Guid kOcmrVendorGuid =
    platform::MakeGuid(0xA3A3B874, 0x7636, 0x4182, 0xBA1EF52C584494E3ull);

inline constexpr char16_t kSetupName[] = u"Setup";
inline constexpr char16_t kWispSetupDataName[] = u"ZorvWispSetupData";
inline constexpr char16_t kFanSetupFeaturesName[] = u"ZorvFanSetupFeatures";
inline constexpr char16_t kHwmDeviceStatusName[] = u"ZorvHwmDeviceStatus";
inline constexpr char16_t kAutoDetectDataName[] = u"AutoDetectData";
inline constexpr char16_t kSetupLedDataName[] = u"SetupLedData";
inline constexpr char16_t kOcmrSettingsName[] = u"VARSTORE_OCMR_SETTINGS_NAME";
inline constexpr char16_t kCpuTempMaxLimitName[] = u"CpuTempMaxLimit";

struct FirmwareVariable {
  const char16_t* name;
  const Guid* guid;
};

inline constexpr FirmwareVariable kSetupVariable{kSetupName, &kSetupVendorGuid};
inline constexpr FirmwareVariable kWispSetupDataVariable{kWispSetupDataName, &kSetupVendorGuid};
inline constexpr FirmwareVariable kFanSetupFeaturesVariable{kFanSetupFeaturesName,
                                                            &kSetupVendorGuid};
inline constexpr FirmwareVariable kHwmDeviceStatusVariable{kHwmDeviceStatusName, &kSetupVendorGuid};
inline constexpr FirmwareVariable kAutoDetectDataVariable{kAutoDetectDataName, &kSetupVendorGuid};
inline constexpr FirmwareVariable kSetupLedDataVariable{kSetupLedDataName, &kSetupVendorGuid};
inline constexpr FirmwareVariable kOcmrSettingsVariable{kOcmrSettingsName, &kOcmrVendorGuid};
inline constexpr FirmwareVariable kCpuTempMaxLimitVariable{kCpuTempMaxLimitName,
                                                           &kCpuTempVendorGuid};

}  // namespace quellan
