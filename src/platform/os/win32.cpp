// kernel32 backend. The few functions are declared here, bound at load time through kernel32's
// import library; GetSystemFirmwareTable is looked up at run time because older systems lack it.
#include <cpuid.h>

#include "platform/os.h"

extern "C" {
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) void __stdcall Sleep(uint32_t milliseconds);
__declspec(dllimport) uint32_t __stdcall GetTickCount();
__declspec(dllimport) void __stdcall OutputDebugStringA(const char* text);
__declspec(dllimport) void* __stdcall GetCurrentThread();
__declspec(dllimport) uintptr_t __stdcall SetThreadAffinityMask(void* thread, uintptr_t mask);
}

namespace os {

// The handle from LoadLibraryA is never given back, so the function pointer handed out stays
// callable for the rest of the process.
bool BindFirmwareTableService(FirmwareTableService* service) {
  void* kernel32 = LoadLibraryA("kernel32.dll");
  if (kernel32 == nullptr) return false;
  *service =
      reinterpret_cast<FirmwareTableService>(GetProcAddress(kernel32, "GetSystemFirmwareTable"));
  // True even when the lookup gave null, so a caller has to test the pointer as well as the
  // result.
  return true;
}

// The leading :: picks the kernel32 import; without it the name would resolve to this function and
// call itself for ever.
void Sleep(uint32_t milliseconds) {
  ::Sleep(milliseconds);
}

// Unsigned subtraction of two readings survives the wrap: a start of 0xFFFFFFF0 and an end of 0x10
// give 0x20, 32 ms.
uint32_t TickCount() {
  return ::GetTickCount();
}

void DebugOutput(const char* text) {
  ::OutputDebugStringA(text);
}

uintptr_t SetCurrentThreadAffinity(uintptr_t mask) {
  // GetCurrentThread returns a pseudo-handle, which needs no closing.
  return ::SetThreadAffinityMask(::GetCurrentThread(), mask);
}

void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

uint32_t MappedLoad(const volatile uint8_t* at, uint8_t width) {
  switch (width) {
    case 1:
      return *at;
    case 2:
      return *reinterpret_cast<const volatile uint16_t*>(at);
    // Width 4 lands here, and so would a width other than 1 or 2.
    default:
      return *reinterpret_cast<const volatile uint32_t*>(at);
  }
}

// The casts keep the low bytes: value 0x1234 with width 1 stores 0x34.
void MappedStore(volatile uint8_t* at, uint8_t width, uint32_t value) {
  switch (width) {
    case 1:
      *at = static_cast<uint8_t>(value);
      break;
    case 2:
      *reinterpret_cast<volatile uint16_t*>(at) = static_cast<uint16_t>(value);
      break;
    default:
      *reinterpret_cast<volatile uint32_t*>(at) = value;
      break;
  }
}

}  // namespace os
