// UEFI status values. An error has the top bit of its status word set: bit 31 in the results of
// 32-bit code (the primitives, the plug-in's firmware channel), bit 63 where 64-bit firmware
// answers (the update library's variable service). The codes are written once, here.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint32_t EFI_SUCCESS = 0;  // at either width
inline constexpr uint32_t EFI_INVALID_PARAMETER = 0x80000002;
inline constexpr uint32_t EFI_UNSUPPORTED = 0x80000003;
inline constexpr uint32_t EFI_BUFFER_TOO_SMALL = 0x80000005;
inline constexpr uint32_t EFI_DEVICE_ERROR = 0x80000007;
inline constexpr uint32_t EFI_NOT_FOUND = 0x8000000E;
inline constexpr uint32_t EFI_ABORTED = 0x80000015;

// A 32-bit status as 64-bit firmware reports it.
constexpr uint64_t EfiStatus64(uint32_t status) {
  return uint64_t{status & 0x80000000u} << 32 | (status & 0x7FFFFFFFu);
}

namespace efi64 {
inline constexpr uint64_t EFI_INVALID_PARAMETER = EfiStatus64(platform::EFI_INVALID_PARAMETER);
inline constexpr uint64_t EFI_UNSUPPORTED = EfiStatus64(platform::EFI_UNSUPPORTED);
inline constexpr uint64_t EFI_BUFFER_TOO_SMALL = EfiStatus64(platform::EFI_BUFFER_TOO_SMALL);
inline constexpr uint64_t EFI_DEVICE_ERROR = EfiStatus64(platform::EFI_DEVICE_ERROR);
inline constexpr uint64_t EFI_NOT_FOUND = EfiStatus64(platform::EFI_NOT_FOUND);
inline constexpr uint64_t EFI_ABORTED = EfiStatus64(platform::EFI_ABORTED);
}  // namespace efi64

static_assert(efi64::EFI_INVALID_PARAMETER == 0x8000000000000002);
static_assert(efi64::EFI_ABORTED == 0x8000000000000015);

}  // namespace platform
