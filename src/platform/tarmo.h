// The hardware-access driver library: ports, physical memory, MSRs, SMIs with a register
// block and the progress callback. On Windows these come from TARMO.dll; on Linux from the
// simulated board's stand-in library. Only the platform primitives call them.
#pragma once

#include <cstdint>

#if defined(_WIN32) && defined(__i386__)
#define TARMO_CALL __stdcall
#else
#define TARMO_CALL
#endif

// The stand-in driver library defines TARMO_IMPORT to export what it implements.
#if !defined(TARMO_IMPORT)
#if defined(_WIN32)
#define TARMO_IMPORT __declspec(dllimport)
#else
#define TARMO_IMPORT
#endif
#endif

namespace tarmo {

// Physical addresses and handles are pointer-sized: 32-bit in the 32-bit deliverables.
using PhysAddr = uintptr_t;
using Handle = uintptr_t;

// The register block an SMI handler finds when the port write of SetPortValReg triggers it.
struct SmiRegisters {
  uint32_t word[7];
};
static_assert(sizeof(SmiRegisters) == 28);

#pragma pack(push, 1)
// Handed with the host's callback value to SEG32_CALLBACK after flash commands.
struct FlashProgressRecord {
  uint32_t bufferAddress;  // low 32 bits of the flash data buffer's physical address
  uint32_t offset;         // flash offset of the last erase or write
  uint32_t length;         // length of the last erase or write
  uint32_t checksum;       // checksum of the last write's data
  uint8_t command;         // command code of the last command
};
#pragma pack(pop)
static_assert(sizeof(FlashProgressRecord) == 17);

}  // namespace tarmo

extern "C" {
TARMO_IMPORT uint32_t TARMO_CALL GetPortVal(uint16_t port, uint32_t* value, uint8_t size);
TARMO_IMPORT uint32_t TARMO_CALL SetPortVal(uint16_t port, uint32_t value, uint8_t size);
TARMO_IMPORT uint32_t TARMO_CALL SetPortValReg(uint16_t port, uint32_t value, uint8_t size,
                                               tarmo::SmiRegisters registers);
TARMO_IMPORT uint8_t* TARMO_CALL MapPhysToLin(tarmo::PhysAddr address, uint32_t size,
                                              tarmo::Handle* handle);
TARMO_IMPORT uint32_t TARMO_CALL UnmapPhysicalMemory(tarmo::Handle handle, uint8_t* linear);
TARMO_IMPORT tarmo::PhysAddr TARMO_CALL AllocatePhysMemory(uint32_t size, tarmo::Handle* handle);
TARMO_IMPORT uint32_t TARMO_CALL FreePhysMemory(tarmo::Handle handle);
TARMO_IMPORT uint32_t TARMO_CALL TARMO_ReadMSR(uint32_t index, uint64_t* value);
TARMO_IMPORT uint32_t TARMO_CALL TARMO_WriteMSR(uint32_t index, uint64_t* value);
// The callback value is the host's; TARMO calls the host with a copy of the record.
TARMO_IMPORT uint32_t TARMO_CALL SEG32_CALLBACK(uintptr_t callback,
                                                tarmo::FlashProgressRecord record);
}
