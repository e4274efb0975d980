// The firmware's ACPI tables, written into firmware-reserved RAM as the ACPI standard lays
// them out: an RSDP (revision 2) somewhere in 0xE0000-0xFFFFF, RSDT and XSDT, the FADT, the FACS
// with its Global Lock, a DSDT whose AML declares the firmware's service names as Name objects
// holding DWord constants, and any further tables. The OS firmware-table service answers from
// the same bytes. Other firmware models find their mailboxes through dsdtName().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/board.h"

namespace sim {

// One root-table entry: a table of the signature (count of them, each its own table), or a
// raw address. The signature "FACP" stands for the board's FADT whatever signature it carries.
struct AcpiRootEntry {
  std::string signature;
  uint32_t count = 1;
  std::optional<PhysAddr> address;  // taken as is, no table written
};

struct AcpiDsdtName {
  std::string name;  // four characters
  uint32_t value = 0;
};

struct AcpiLayout {
  bool rsdp = true;
  PhysAddr rsdpAddress = 0xF0A53;  // deliberately off any 16-byte boundary
  PhysAddr tablesBase = 0x7A000000;
  std::string fadtSignature = "FACP";
  uint16_t smiCommandPort = 0xB0;
  uint16_t pm1aEventBlock = 0x800;
  uint32_t globalLock = 0;  // the Global Lock word the FACS starts with
  std::vector<AcpiRootEntry> rsdt = {{"FACP", 1, std::nullopt}};
  std::optional<std::vector<AcpiRootEntry>> xsdt;  // default: the same entries as the RSDT
  std::vector<AcpiDsdtName> names;                 // in declaration order
  uint32_t dsdtPadding = 0;  // NoopOps ahead of the declarations, to move them
  FirmwareTableMode service = FirmwareTableMode::Present;
  std::vector<std::string> serviceHides;  // signatures the OS service does not know
};

class AcpiTables : public Component {
 public:
  // Writes the tables, sets the SMI command port and installs the OS service's lookup. Throws
  // std::invalid_argument when the layout does not fit the board's memory.
  AcpiTables(Board& board, AcpiLayout layout);

  // The value the DSDT declares under name, nullopt when the board leaves it out.
  std::optional<uint32_t> dsdtName(const std::string& name) const;

  const AcpiLayout& layout() const { return layout_; }
  PhysAddr rsdpAddress() const { return rsdpAddress_; }
  PhysAddr rsdtAddress() const { return rsdtAddress_; }
  PhysAddr xsdtAddress() const { return xsdtAddress_; }
  PhysAddr fadtAddress() const { return fadtAddress_; }
  PhysAddr facsAddress() const { return facsAddress_; }
  PhysAddr dsdtAddress() const { return dsdtAddress_; }
  PhysAddr globalLockAddress() const { return facsAddress_ + 16; }
  // Address of the index-th table written for the root entries (in RSDT order).
  const std::vector<PhysAddr>& rsdtEntries() const { return rsdtEntries_; }

  uint32_t globalLock() const;
  void setGlobalLock(uint32_t value);

  // The table as it stands in memory now, by the signature it carries; null when none.
  const std::vector<uint8_t>* tableBySignature(uint32_t signature);

  // Standard table checksum: the bytes sum to 0.
  static uint8_t checksum(const uint8_t* data, size_t size);

 private:
  PhysAddr place(std::vector<uint8_t> bytes, uint32_t alignment);
  std::vector<PhysAddr> writeEntries(const std::vector<AcpiRootEntry>& entries);

  Board& board_;
  AcpiLayout layout_;
  PhysAddr next_ = 0;
  PhysAddr rsdpAddress_ = 0, rsdtAddress_ = 0, xsdtAddress_ = 0;
  PhysAddr fadtAddress_ = 0, facsAddress_ = 0, dsdtAddress_ = 0;
  std::vector<PhysAddr> rsdtEntries_;
  std::vector<PhysAddr> tables_;  // every table with a standard header, for the service
  std::vector<uint8_t> answer_;
};

}  // namespace sim
