// Which processor the plug-in runs on, and a few plain facts about it. Every query reads the
// hardware again on the calling thread's processor (Core Select may have pinned the thread);
// nothing is cached.
#pragma once

#include <cstdint>

namespace quellan {

// One bit per recognised processor generation; 0 for any other. Compared with other tables'
// masks by AND (0x000C serves both 0x0004 and 0x0008).
using CpuType = uint16_t;

inline constexpr CpuType kCpuTypeUnknown = 0x0000;
inline constexpr CpuType kCpuType19h4x = 0x0001;  // family 19h, models 40h-4Fh
inline constexpr CpuType kCpuType19h6x = 0x0002;  // family 19h, models 60h-6Fh
inline constexpr CpuType kCpuType19h7x = 0x0004;  // family 19h, models 70h-7Fh but 78h
inline constexpr CpuType kCpuType19h78 = 0x0008;  // family 19h, model 78h
inline constexpr CpuType kCpuType1Ah4x = 0x0010;  // family 1Ah, models 40h-4Fh

struct CpuSignature {
  uint32_t mask;   // of CPUID 0x80000001 EAX
  uint32_t value;  // what the masked EAX must equal
  CpuType type;
};

// Tested in this order, the first match decides: model 78h must come before the other 7xh
// models, which its wider mask would otherwise lose to.
inline constexpr CpuSignature kCpuSignatures[] = {
    {0x0FFF0F00, 0x00A40F00, kCpuType19h4x}, {0x0FFF0F00, 0x00A60F00, kCpuType19h6x},
    {0x0FFF0FF0, 0x00A70F80, kCpuType19h78}, {0x0FFF0F00, 0x00A70F00, kCpuType19h7x},
    {0x0FFF0F00, 0x00B40F00, kCpuType1Ah4x},
};

constexpr CpuType CpuTypeOfSignature(uint32_t eax) {
  for (const CpuSignature& row : kCpuSignatures) {
    if ((eax & row.mask) == row.value) return row.type;
  }
  return kCpuTypeUnknown;
}
static_assert(CpuTypeOfSignature(0x00A70F80) == kCpuType19h78);
static_assert(CpuTypeOfSignature(0x00A70FA0) == kCpuType19h7x);

// The lowest core ratio the multiplier items offer, in hundredths (8.00x).
inline constexpr uint32_t kMinimumRatio = 800;

inline constexpr uint32_t kMsrPstate0 = 0xC0010064;
inline constexpr uint8_t kCmosDefaultRatioHigh = 0x64;
inline constexpr uint8_t kCmosDefaultRatioLow = 0x65;
inline constexpr uint8_t kCmosCpuByte = 0x75;

CpuType GetCpuType();
// Logical processors in the package.
uint32_t GetCpuThreadCount();
uint8_t GetCpuThreadsPerCore();
// GetCpuThreadCount / GetCpuThreadsPerCore.
uint32_t GetCpuCoreCount();
// MHz of P-state 0; 0 when it cannot be told (P-state disabled, unknown processor).
uint16_t GetPstate0Frequency(CpuType cpuType);
uint32_t GetMinimumRatio();
// The firmware's default core ratio in hundredths, from CMOS 0x64 (high) and 0x65 (low).
uint16_t GetDefaultRatio();
uint8_t GetCmosCpuByte();
// Clears two caller-owned texts (4 and 1 bytes) to empty; a null pointer is skipped.
void GetCpuTextFields(char* text4, char* text1);

// The P-state 0 frequency of a register value, apart from the reading (tests, tables).
uint16_t Pstate0Frequency(CpuType cpuType, uint64_t msr);

}  // namespace quellan
