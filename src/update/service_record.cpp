/*
 * Follows a chain of physical addresses to a firmware service's record: the FADT copy gives the
 * DSDT's address, the DSDT's header gives its length, and a byte scan of that table gives the
 * address to map. Each step needs the result of the one before, so the first that fails ends the
 * search. The locating function owns the temporary buffer and mappings, so the inner steps may
 * return early without cleaning up.
 */
#include "update/service_record.h"

#include "update/bytes.h"

namespace update {

// A hit at i = 100 takes the address from bytes 106 to 109, so length must be at least 110.
bool scanDsdtForObject(const uint8_t* dsdt, uint32_t length, const char* name, uint32_t* address) {
  if (length < 6) return false;
  for (uint32_t i = 0; i <= length - 6; ++i) {
    if (dsdt[i] != kAmlNameOp) continue;
    if (dsdt[i + 1] != static_cast<uint8_t>(name[0]) ||
        dsdt[i + 2] != static_cast<uint8_t>(name[1]) ||
        dsdt[i + 3] != static_cast<uint8_t>(name[2]) ||
        dsdt[i + 4] != static_cast<uint8_t>(name[3])) {
      continue;
    }
    // The byte at i + 5 (the integer prefix) is not looked at.
    if (length - i < 10) return false;
    *address = LoadU32(dsdt + i + 6);
    return true;
  }
  return false;
}

namespace {

using platform::acpi_layout::kFadtDsdt;
using platform::acpi_layout::kHeaderLength;
using platform::acpi_layout::kHeaderSize;

// What the FADT copy says about the DSDT: 0 when there is no usable FADT.
uint32_t dsdtAddress(platform::AcpiDiscovery& acpi, PhysicalBlock& tableBlock,
                     PhysicalMapping& table, bool* failed) {
  // Both this path and an unusable FADT return 0; failed tells them apart, so scan tests it first.
  if (!tableBlock.allocate(kAcpiTableBufferSize) ||
      !table.map(tableBlock.address, kAcpiTableBufferSize)) {
    *failed = true;
    return 0;
  }
  fillBytes(table.bytes, 0, kAcpiTableBufferSize);
  if (!acpi.ReadAcpiTable(platform::kFacpSignature, table.bytes, kAcpiTableBufferSize)) return 0;
  const uint32_t fadtLength = LoadU32(table.bytes + kHeaderLength);
  if (fadtLength < kFadtDsdt + 4) return 0;
  return LoadU32(table.bytes + kFadtDsdt);
}

LocateResult scan(platform::AcpiDiscovery& acpi, const char* name, uint32_t recordSize,
                  PhysicalMapping& record, PhysicalBlock& tableBlock, PhysicalMapping& table,
                  PhysicalMapping& dsdt) {
  bool failed = false;
  const uint32_t dsdtAt = dsdtAddress(acpi, tableBlock, table, &failed);
  if (failed) return LocateResult::Failed;
  if (dsdtAt == 0) return LocateResult::NotFound;

  // The length is unknown until the header is read, so the table is mapped twice: header first,
  // then whole.
  if (!dsdt.map(dsdtAt, kHeaderSize)) return LocateResult::Failed;
  const uint32_t length = LoadU32(dsdt.bytes + kHeaderLength);
  dsdt.release();
  if (length < kHeaderSize) return LocateResult::NotFound;
  if (!dsdt.map(dsdtAt, length)) return LocateResult::Failed;

  uint32_t recordAt = 0;
  if (!scanDsdtForObject(dsdt.bytes, length, name, &recordAt)) return LocateResult::NotFound;
  if (!record.map(recordAt, recordSize)) return LocateResult::Failed;
  return LocateResult::Found;
}

}  // namespace

LocateResult locateServiceRecord(platform::AcpiDiscovery& acpi, const char* name,
                                 uint32_t recordSize, PhysicalMapping& record) {
  record.release();
  PhysicalBlock tableBlock;
  PhysicalMapping table;
  PhysicalMapping dsdt;
  const LocateResult result = scan(acpi, name, recordSize, record, tableBlock, table, dsdt);
  // The table's mapping goes before the block it shows.
  dsdt.release();
  table.release();
  tableBlock.release();
  return result;
}

}  // namespace update
