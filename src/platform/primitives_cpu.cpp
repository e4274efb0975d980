/*
 * Reads and writes MSRs through the driver, but takes CPUID from the OS layer. CoresPerPackage
 * builds on the Cpuid wrapper, passing null for the registers it does not want.
 */
#include "platform/os.h"
#include "platform/primitives.h"

namespace platform {

uint32_t ReadMsr(uint32_t index, uint64_t* value) {
  return TARMO_ReadMSR(index, value);
}

uint32_t WriteMsr(uint32_t index, uint64_t value) {
  // The driver takes a pointer, so it gets this call's own copy.
  return TARMO_WriteMSR(index, &value);
}

uint32_t Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx,
               uint32_t* edx) {
  uint32_t regs[4] = {};
  os::Cpuid(leaf, subleaf, regs);
  if (eax != nullptr) *eax = regs[0];
  if (ebx != nullptr) *ebx = regs[1];
  if (ecx != nullptr) *ecx = regs[2];
  if (edx != nullptr) *edx = regs[3];
  return leaf;
}

uint32_t CoresPerPackage() {
  uint32_t perPackage = 0;
  uint32_t perCore = 0;
  Cpuid(0x0B, 1, nullptr, &perPackage, nullptr, nullptr);
  Cpuid(0x0B, 0, nullptr, &perCore, nullptr, nullptr);
  perPackage &= 0xFF;
  perCore &= 0xFF;
  // 16 logical processors per package and 2 per core give 8.
  return perCore == 0 ? 0 : perPackage / perCore;
}

}  // namespace platform
