// ACPI table discovery: the firmware's tables through the OS firmware-table service, with a scan
// of physical memory as the fallback, and the few DSDT names the firmware channel needs.
//
// Usage. Every deliverable owns one AcpiDiscovery for the life of the process; it holds the
// caches and the FADT copy, so build it once (constexpr, no start-up code) and keep it:
//
//   constinit platform::AcpiDiscovery acpi{platform::RootTable::Rsdt};
//   uint8_t buffer[4096];
//   if (acpi.ReadAcpiTable(platform::kFacpSignature, buffer, sizeof buffer)) { ... }
//
// The root table chooses how the fallback finds tables when the OS service is missing: Rsdt
// walks the 32-bit RSDT, Xsdt (64-bit builds only) the 64-bit XSDT. kNativeRootTable is Xsdt
// where pointers are 64-bit and Rsdt elsewhere. Tests build a fresh object per board.
#pragma once

#include <cstdint>

#include "platform/os.h"
#include "platform/tarmo.h"

namespace platform {

// A table signature as the little-endian value of its four characters.
constexpr uint32_t AcpiSignature(const char (&text)[5]) {
  return uint32_t{static_cast<uint8_t>(text[0])} | uint32_t{static_cast<uint8_t>(text[1])} << 8 |
         uint32_t{static_cast<uint8_t>(text[2])} << 16 |
         uint32_t{static_cast<uint8_t>(text[3])} << 24;
}

inline constexpr uint32_t kFacpSignature = AcpiSignature("FACP");  // 0x50434146
inline constexpr uint32_t kDsdtSignature = AcpiSignature("DSDT");

// Where the fields this system uses stand.
namespace acpi_layout {
inline constexpr uint32_t kRsdpScanBase = 0xE0000;
inline constexpr uint32_t kRsdpScanSize = 0x20000;
inline constexpr uint32_t kRsdpRsdtAddress = 16;
inline constexpr uint32_t kRsdpXsdtAddress = 24;
inline constexpr uint32_t kHeaderSize = 36;
inline constexpr uint32_t kHeaderLength = 4;
inline constexpr uint32_t kMaxRootEntries = 256;
inline constexpr uint32_t kFadtFirmwareCtrl = 36;
inline constexpr uint32_t kFadtDsdt = 40;
inline constexpr uint32_t kFadtSmiCmd = 48;
inline constexpr uint32_t kFadtPm1aEventBlock = 56;
// A Name object holding a DWordConst: NameOp, the four characters, DWordPrefix, the value.
inline constexpr uint32_t kNameValueOffset = 5;
}  // namespace acpi_layout

enum class RootTable : uint8_t {
  Rsdt,
#if UINTPTR_MAX > 0xFFFFFFFFu
  Xsdt,
#endif
};

#if UINTPTR_MAX > 0xFFFFFFFFu
inline constexpr RootTable kNativeRootTable = RootTable::Xsdt;
#else
inline constexpr RootTable kNativeRootTable = RootTable::Rsdt;
#endif

inline constexpr uint32_t kTextNotFound = 0xFFFFFFFF;

// The first offset of data at which every character of needle matches the data byte by its low
// byte, at any alignment; kTextNotFound when there is none.
uint32_t FindLowByteText(const uint8_t* data, uint32_t length, const char16_t* needle,
                         uint32_t needleLength);

class AcpiDiscovery {
 public:
  static constexpr uint32_t kFadtCopySize = 4096;
  static constexpr uint32_t kNoMailbox = 0xFFFFFFFF;  // -1
  static constexpr uint32_t kNameLength = 4;

  explicit constexpr AcpiDiscovery(RootTable root) : root_(root) {}

  // Physical address of the first table with the signature, or 0.
  tarmo::PhysAddr FindAcpiTable(uint32_t signature);
  // True when buffer holds a copy of the table (at most size bytes of it).
  bool ReadAcpiTable(uint32_t signature, uint8_t* buffer, uint32_t size);
  // From the FADT copy, cached once found; 0 when the FADT cannot be read.
  uint16_t Pm1EventBlock();
  uint32_t FacsAddress();
  // The DWord the DSDT declares under the four-character name, cached once found; 0 if none.
  uint32_t FindDsdtName(const char16_t* name);
  // The DSDT value "RAMB", or kNoMailbox; records the FADT's SMI_CMD port on the way.
  uint32_t FindMailboxBase();
  uint16_t SmiCommandPort() const { return smiCommandPort_; }

  RootTable root() const { return root_; }

 private:
  struct CachedName {
    char16_t name[kNameLength] = {};
    uint32_t value = 0;
  };
  static constexpr uint32_t kNameSlots = 4;

  tarmo::PhysAddr findRootTable();
  tarmo::PhysAddr rootEntry(const uint8_t* root, uint32_t index) const;
  // Reads the FADT into the copy; the copy's valid length, 0 on failure.
  uint32_t readFadtCopy();
  uint32_t fadtField(uint32_t offset) const;
  bool bindService();

  RootTable root_;
  tarmo::PhysAddr rootAddress_ = 0;
  uint16_t pm1EventBlock_ = 0;
  uint32_t facsAddress_ = 0;
  CachedName names_[kNameSlots] = {};
  uint32_t mailboxBase_ = 0;
  uint16_t smiCommandPort_ = 0;
  bool serviceBound_ = false;
  os::FirmwareTableService service_ = nullptr;
  uint32_t fadtLength_ = 0;
  uint8_t fadt_[kFadtCopySize] = {};
};

}  // namespace platform
