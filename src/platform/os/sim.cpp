// Simulated-board backend: the board's stand-in TARMO library also answers for the OS.
#include "platform/os.h"
#include "platform/os/sim_abi.h"

namespace os {

bool BindFirmwareTableService(FirmwareTableService* service) {
  void* kernel32 = sim_os_LoadLibraryA("kernel32.dll");
  if (kernel32 == nullptr) return false;
  *service = reinterpret_cast<FirmwareTableService>(
      sim_os_GetProcAddress(kernel32, "GetSystemFirmwareTable"));
  return true;
}

void Sleep(uint32_t milliseconds) {
  sim_os_Sleep(milliseconds);
}

uint32_t TickCount() {
  return sim_os_GetTickCount();
}

void DebugOutput(const char* text) {
  sim_os_OutputDebugStringA(text);
}

uintptr_t SetCurrentThreadAffinity(uintptr_t mask) {
  return sim_os_SetThreadAffinityMask(mask);
}

void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  sim_os_Cpuid(leaf, subleaf, regs);
}

// A plain load would reach the simulated device's memory without the device knowing.
uint32_t MappedLoad(const volatile uint8_t* at, uint8_t width) {
  return sim_os_MappedLoad(at, width);
}

void MappedStore(volatile uint8_t* at, uint8_t width, uint32_t value) {
  sim_os_MappedStore(at, width, value);
}

}  // namespace os
