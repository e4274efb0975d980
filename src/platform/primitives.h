// Port, physical-memory, PCI, MSR and SMI primitives over the driver, the progress callback, and
// CPUID over the OS layer. Nothing above this layer calls the driver directly (the layering
// check enforces it). The primitives keep no state and take no lock: callers that share
// hardware with the firmware hold the ACPI global lock themselves.
#pragma once

#include <cstdint>

#include "platform/efi.h"
#include "platform/tarmo.h"

namespace platform {

inline constexpr uint32_t kPageSize = 0x1000;

// Memory-mapped PCI configuration space (ECAM).
inline constexpr uint32_t kEcamBase = 0xE0000000;
inline constexpr uint32_t kPciMaxDevice = 31;
inline constexpr uint32_t kPciMaxFunction = 7;
inline constexpr uint32_t kPciMaxRegister = 0xFFF;

constexpr uint32_t EcamAddress(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg) {
  return kEcamBase + (uint32_t{bus} << 20) + (uint32_t{device} << 15) + (uint32_t{function} << 12) +
         reg;
}

uint8_t ReadPortByte(uint16_t port);
uint32_t ReadPortDword(uint16_t port);
// Only the low byte of value is written.
void WritePortByte(uint16_t port, uint32_t value);

// A software SMI: command written as one byte to port while the handler finds registers. The
// handler has finished when this returns.
void TriggerSmi(uint16_t port, uint8_t command, const tarmo::SmiRegisters& registers);

// Physical address of a new block the firmware can use as one range, or 0.
tarmo::PhysAddr AllocatePhysical(uint32_t size, tarmo::Handle* handle);
// Gives back a block of AllocatePhysical by the handle it filled.
void FreePhysical(tarmo::Handle handle);
uint8_t* MapPhysical(tarmo::PhysAddr address, uint32_t size, tarmo::Handle* handle);
void UnmapPhysical(tarmo::Handle handle, uint8_t* linear);

// Hands the host's callback value and a copy of the record to the driver, which calls the host.
void ReportFlashProgress(uintptr_t callback, const tarmo::FlashProgressRecord& record);

// A device register inside a mapping of MapPhysical, read or written once as one access of its
// width. Plain memory (tables, buffers) needs none of this.
uint8_t MappedRead8(const uint8_t* at);
void MappedWrite8(uint8_t* at, uint8_t value);

// One access: map the page holding the address, access, unmap. A failed mapping gives
// EFI_INVALID_PARAMETER and leaves *out as it was. A 16- or 32-bit access that would run past
// the end of its page is refused the same way instead of reaching beyond the mapping.
uint32_t ReadPhysical8(uint32_t address, uint8_t* out);
uint32_t ReadPhysical16(uint32_t address, uint16_t* out);
uint32_t ReadPhysical32(uint32_t address, uint32_t* out);
uint32_t WritePhysical8(uint32_t address, uint8_t value);
uint32_t WritePhysical16(uint32_t address, uint16_t value);
uint32_t WritePhysical32(uint32_t address, uint32_t value);

// Configuration access at the ECAM address. A device above 31, a function above 7 or a
// register above 0xFFF would alias another function's space, so it is refused with
// EFI_INVALID_PARAMETER.
uint32_t PciRead8(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint8_t* out);
uint32_t PciRead16(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint16_t* out);
uint32_t PciRead32(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint32_t* out);
uint32_t PciWrite8(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint8_t value);
uint32_t PciWrite16(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint16_t value);
uint32_t PciWrite32(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint32_t value);

// The driver's result; callers usually ignore it.
uint32_t ReadMsr(uint32_t index, uint64_t* value);
uint32_t WriteMsr(uint32_t index, uint64_t value);

// CPUID on the calling thread's processor; a null pointer skips that register. Returns leaf.
uint32_t Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx,
               uint32_t* edx);

// Logical processors per package over logical processors per core (CPUID leaf 0x0B). A
// processor that reports 0 per core (no leaf 0x0B) gives 0 instead of a division fault.
uint32_t CoresPerPackage();

// The thousandths of an IEEE-754 single given as its bits, sign ignored, all in 64-bit integer
// arithmetic with truncating halvings (so 0.001 gives 0). Only for finite values whose
// thousandths fit in 32 bits.
constexpr uint32_t FloatToThousandths(uint32_t bits) {
  const uint32_t exponent = (bits >> 23) & 0xFF;
  uint64_t mantissa = (bits & 0x7FFFFF) + 0x800000;
  for (uint32_t e = exponent; e > 127; --e) mantissa <<= 1;
  for (uint32_t e = exponent; e < 127; ++e) mantissa >>= 1;
  return static_cast<uint32_t>(mantissa * 1000 / 0x800000);
}

}  // namespace platform
