// Finding the record of buffer addresses a firmware service publishes as a named integer in
// the DSDT ("QFLZ" for secure flash, "QMRZ" for variables).
#pragma once

#include <cstdint>

#include "platform/acpi.h"
#include "update/physical.h"

namespace update {

inline constexpr uint8_t kAmlNameOp = 0x08;
inline constexpr uint32_t kAcpiTableBufferSize = 0x1000;

// Byte-wise scan for the name operator followed by the four characters; the first hit wins and
// the record's address is the 32-bit value at hit + 6. No AML is parsed. A first hit so close
// to the end that its value would lie beyond the table counts as no object.
bool scanDsdtForObject(const uint8_t* dsdt, uint32_t length, const char* name, uint32_t* address);

enum class LocateResult { Found, NotFound, Failed };

// Looks the object up and maps its record of recordSize bytes. NotFound (the firmware does not
// publish it, or no FADT can be read) leaves record unmapped; Failed means an allocation or a
// mapping failed. The FADT comes through ReadAcpiTable, whose fallback walks the RSDT in
// lomvari32 and the XSDT in lomvari64. Every temporary mapping and allocation is released before
// returning.
LocateResult locateServiceRecord(platform::AcpiDiscovery& acpi, const char* name,
                                 uint32_t recordSize, PhysicalMapping& record);

}  // namespace update
