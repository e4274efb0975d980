/*
 * Answers processor questions from CPUID, one model-specific register and CMOS bytes. The core
 * count is derived from the two thread queries, and the caller's CpuType selects how the P-state
 * register is decoded. That decoding is kept apart from the register read, so it works on any
 * supplied value.
 */
#include "chips/cpu_identification.h"

#include "platform/ports.h"
#include "platform/primitives.h"
#include "trace/trace.h"

namespace quellan {

namespace {

constexpr uint32_t kLeafSignature = 0x80000001;
constexpr uint32_t kLeafAddressSizes = 0x80000008;
constexpr uint32_t kLeafTopology = 0x8000001E;
constexpr uint64_t kPstateEnable = 1ull << 63;
constexpr uint32_t kMinDfsId = 8;
constexpr uint32_t kMaxDfsId = 60;

// CMOS through the lower bank's index/data pair; no lock, as the firmware leaves these bytes
// for the OS.
uint8_t ReadCmos(uint8_t index) {
  // The data port answers for the index last selected, so this write must come directly before the
  // read.
  platform::WritePortByte(platform::kCmosIndexPort, index);
  return platform::ReadPortByte(platform::kCmosDataPort);
}

}  // namespace

CpuType GetCpuType() {
  uint32_t eax = 0;
  platform::Cpuid(kLeafSignature, 0, &eax, nullptr, nullptr, nullptr);
  return CpuTypeOfSignature(eax);
}

uint32_t GetCpuThreadCount() {
  uint32_t ecx = 0;
  platform::Cpuid(kLeafAddressSizes, 0, nullptr, nullptr, &ecx, nullptr);
  // The low byte holds the count less one: 0x0F means 16 threads.
  return (ecx & 0xFF) + 1;
}

uint8_t GetCpuThreadsPerCore() {
  uint32_t ebx = 0;
  platform::Cpuid(kLeafTopology, 0, nullptr, &ebx, nullptr, nullptr);
  // Bits 15-8 hold the threads per core less one; 0xFF wraps to 0 in the 8-bit result, which
  // GetCpuCoreCount checks for.
  return static_cast<uint8_t>(((ebx >> 8) & 0xFF) + 1);
}

uint32_t GetCpuCoreCount() {
  // 256 threads per core wraps the 8-bit count to 0: no count rather than a division fault.
  const uint32_t perCore = GetCpuThreadsPerCore();
  return perCore == 0 ? 0 : GetCpuThreadCount() / perCore;
}

uint16_t Pstate0Frequency(CpuType cpuType, uint64_t msr) {
  if ((msr & kPstateEnable) == 0) return 0;
  uint32_t mhz = 0;
  switch (cpuType) {
    case kCpuType19h6x:
    case kCpuType19h7x:
    case kCpuType19h78: {
      const uint32_t fid = static_cast<uint32_t>(msr & 0xFF);
      const uint32_t dfsId = static_cast<uint32_t>((msr >> 8) & 0x3F);
      // A zero divisor gives no frequency, unlike the other out-of-range ones, which are forced to
      // div 1.
      if (dfsId == 0) return 0;
      if (dfsId >= kMinDfsId && dfsId <= kMaxDfsId) {
        // The divisor counts in eighths: fid 168 with dfsId 8 gives 4200 MHz, the same as the fid
        // * 25 used for div 1.
        mhz = fid * 200 / dfsId;
      } else {
        Trace("    Undefined CpuDfsId %d used. Force it to div 1.\n", dfsId);
        mhz = fid * 25;
      }
      break;
    }
    case kCpuType1Ah4x:
      // The 12-bit field counts 5 MHz steps: 0x35C is 860, or 4300 MHz. Its maximum, 20475, still
      // fits the 16-bit result.
      mhz = static_cast<uint32_t>(msr & 0xFFF) * 5;
      break;
    default:
      return 0;
  }
  return static_cast<uint16_t>(mhz);
}

uint16_t GetPstate0Frequency(CpuType cpuType) {
  // Zero has the enable bit clear, so a value left unfilled decodes to 0 MHz.
  uint64_t msr = 0;
  platform::ReadMsr(kMsrPstate0, &msr);
  return Pstate0Frequency(cpuType, msr);
}

uint32_t GetMinimumRatio() {
  return kMinimumRatio;
}

uint16_t GetDefaultRatio() {
  const uint8_t high = ReadCmos(kCmosDefaultRatioHigh);
  const uint8_t low = ReadCmos(kCmosDefaultRatioLow);
  // For example, 0x10 and 0x68 combine to 4200, a ratio of 42.00x.
  return static_cast<uint16_t>(high << 8 | low);
}

uint8_t GetCmosCpuByte() {
  return ReadCmos(kCmosCpuByte);
}

void GetCpuTextFields(char* text4, char* text1) {
  if (text4 != nullptr) text4[0] = 0;
  if (text1 != nullptr) text1[0] = 0;
}

}  // namespace quellan
