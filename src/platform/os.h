// What the deliverables take from the operating system, and the instructions that reach the
// hardware directly: CPUID, and the loads and stores of device registers inside a mapping.
// Backends: os/win32.cpp (kernel32) and os/sim.cpp (the simulated board).
#pragma once

#include <cstdint>

#if defined(_WIN32) && defined(__i386__)
#define OS_CALL __stdcall
#else
#define OS_CALL
#endif

namespace os {

// GetSystemFirmwareTable(provider, table id, buffer, size) -> bytes the table needs, 0 on failure.
using FirmwareTableService = uint32_t(OS_CALL*)(uint32_t provider, uint32_t tableId, void* buffer,
                                                uint32_t size);

inline constexpr uint32_t kProviderAcpi = 0x41435049;  // 'ACPI'

// Loads "kernel32.dll" and looks up "GetSystemFirmwareTable". Returns false when the library
// cannot be loaded; otherwise *service is the function, or null when the library lacks it.
bool BindFirmwareTableService(FirmwareTableService* service);

void Sleep(uint32_t milliseconds);
// Milliseconds on a clock that only moves forward (it wraps after 49.7 days): the time waits are
// bounded by, since a Sleep may last longer than it asked for.
uint32_t TickCount();
void DebugOutput(const char* text);

// Restricts the calling thread to the processors in mask; returns the previous mask, 0 on failure.
uintptr_t SetCurrentThreadAffinity(uintptr_t mask);

// CPUID on the processor the calling thread runs on: regs = EAX, EBX, ECX, EDX.
void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);

// One load or store of a device register through a driver mapping, of width 1, 2 or 4 bytes,
// made exactly once, never merged, split or dropped. A device sees every one of them, also a
// read that changes nothing and a store of the value it already holds.
uint32_t MappedLoad(const volatile uint8_t* at, uint8_t width);
void MappedStore(volatile uint8_t* at, uint8_t width, uint32_t value);

}  // namespace os
