// What the simulated board's stand-in library offers the OS layer in place of kernel32.
#pragma once

#include <cstdint>

extern "C" {
void* sim_os_LoadLibraryA(const char* name);
void* sim_os_GetProcAddress(void* module, const char* name);
void sim_os_Sleep(uint32_t milliseconds);
uint32_t sim_os_GetTickCount();
void sim_os_OutputDebugStringA(const char* text);
uintptr_t sim_os_SetThreadAffinityMask(uintptr_t mask);
void sim_os_Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
// Software's load or store through a pointer into an open mapping, as the device sees it.
uint32_t sim_os_MappedLoad(const volatile void* at, uint8_t width);
void sim_os_MappedStore(volatile void* at, uint8_t width, uint32_t value);
}
