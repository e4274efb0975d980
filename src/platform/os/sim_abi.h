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
}
