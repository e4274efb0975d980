#include "platform/acpi.h"

#include "platform/mapping.h"

namespace platform {

namespace {

using namespace acpi_layout;

constexpr char16_t kRsdpText[] = u"RSD PTR";
constexpr uint32_t kRsdpTextLength = 7;
constexpr char16_t kMailboxName[] = u"RAMB";

// The RSDT holds 32-bit entries; the XSDT 64-bit ones.
constexpr uint32_t entrySize(RootTable root) {
  return root == RootTable::Rsdt ? 4 : 8;
}
// Header and room for the most entries searched.
constexpr uint32_t rootMapSize(RootTable root) {
  return kHeaderSize + kMaxRootEntries * entrySize(root);  // 1060 or 2084
}
// FADT fields read by FindMailboxBase lie within its first 127 bytes.
constexpr uint32_t kFadtPrefixSize = 127;
// What FindMailboxBase maps of the DSDT to learn its length.
constexpr uint32_t kDsdtLengthProbe = 44;
// The second pass reads a table's DSDT field at offset 40, so it maps the header and that field.
constexpr uint32_t kDsdtFieldEnd = kFadtDsdt + 4;

bool sameName(const char16_t* a, const char16_t* b) {
  for (uint32_t i = 0; i < AcpiDiscovery::kNameLength; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The DWord declared under name in the DSDT at address, or 0 when the DSDT cannot be mapped,
// is too short or does not carry the name with a whole value after it.
uint32_t dsdtNameValue(tarmo::PhysAddr dsdt, uint32_t probeSize, const char16_t* name,
                       bool* mapped) {
  *mapped = false;
  uint32_t length = 0;
  {
    ScopedMapping header(dsdt, probeSize);
    if (!header) return 0;
    length = header.u32(kHeaderLength);
  }
  if (length < kHeaderSize) return 0;
  ScopedMapping whole(dsdt, length);
  if (!whole) return 0;
  *mapped = true;
  const uint32_t at = FindLowByteText(whole.bytes(), length, name, AcpiDiscovery::kNameLength);
  if (at == kTextNotFound) return 0;
  return whole.u32(at + kNameValueOffset);
}

}  // namespace

tarmo::PhysAddr AcpiDiscovery::findRootTable() {
  if (rootAddress_ != 0) return rootAddress_;
  ScopedMapping area(kRsdpScanBase, kRsdpScanSize);
  if (!area) return 0;
  const uint32_t at = FindLowByteText(area.bytes(), area.size(), kRsdpText, kRsdpTextLength);
  if (at == kTextNotFound) return 0;
  // An RSDP cut off by the end of the area yields nothing rather than bytes beyond it.
  if (root_ == RootTable::Rsdt) {
    rootAddress_ = area.u32(at + kRsdpRsdtAddress);
  } else {
    rootAddress_ = static_cast<tarmo::PhysAddr>(area.u64(at + kRsdpXsdtAddress));
  }
  return rootAddress_;
}

tarmo::PhysAddr AcpiDiscovery::rootEntry(const uint8_t* root, uint32_t index) const {
  const uint8_t* entry = root + kHeaderSize + index * entrySize(root_);
  if (root_ == RootTable::Rsdt) return LoadU32(entry);
  return static_cast<tarmo::PhysAddr>(uint64_t{LoadU32(entry)} | uint64_t{LoadU32(entry + 4)}
                                                                     << 32);
}

tarmo::PhysAddr AcpiDiscovery::FindAcpiTable(uint32_t signature) {
  const tarmo::PhysAddr rootAddress = findRootTable();
  if (rootAddress == 0) return 0;
  ScopedMapping root(rootAddress, rootMapSize(root_));
  if (!root) return 0;
  const uint32_t length = root.u32(kHeaderLength);
  uint32_t entries = length < kHeaderSize ? 0 : (length - kHeaderSize) / entrySize(root_);
  if (entries > kMaxRootEntries) entries = kMaxRootEntries;

  for (uint32_t i = 0; i < entries; ++i) {
    const tarmo::PhysAddr address = rootEntry(root.bytes(), i);
    ScopedMapping table(address, kHeaderSize);
    if (!table) return 0;
    if (table.u32(0) == signature) return address;
  }
  if (signature != kFacpSignature) return 0;

  // A FADT signed otherwise is still known by the DSDT it points to.
  for (uint32_t i = 0; i < entries; ++i) {
    const tarmo::PhysAddr address = rootEntry(root.bytes(), i);
    ScopedMapping table(address, kDsdtFieldEnd);
    if (!table) return 0;
    if (table.u32(kHeaderLength) < kDsdtFieldEnd) continue;  // too short to have the field
    ScopedMapping target(table.u32(kFadtDsdt), kHeaderSize);
    if (target && target.u32(0) == kDsdtSignature) return address;
  }
  return 0;
}

bool AcpiDiscovery::bindService() {
  if (serviceBound_) return true;
  os::FirmwareTableService service = nullptr;
  if (!os::BindFirmwareTableService(&service)) return false;
  service_ = service;
  serviceBound_ = true;
  return true;
}

bool AcpiDiscovery::ReadAcpiTable(uint32_t signature, uint8_t* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return false;
  if (!bindService()) return false;
  if (service_ != nullptr) {
    // The service reports the size the table needs and copies nothing when it does not fit.
    const uint32_t needed = service_(os::kProviderAcpi, signature, buffer, size);
    return needed != 0 && needed <= size;
  }
  const tarmo::PhysAddr address = FindAcpiTable(signature);
  if (address == 0) return false;
  ScopedMapping table(address, size);
  if (!table) return false;
  uint32_t length = size >= kHeaderLength + 4 ? table.u32(kHeaderLength) : size;
  if (length > size) length = size;
  for (uint32_t i = 0; i < length; ++i) buffer[i] = table.bytes()[i];
  return true;
}

uint32_t AcpiDiscovery::readFadtCopy() {
  fadtLength_ = 0;
  if (!ReadAcpiTable(kFacpSignature, fadt_, kFadtCopySize)) return 0;
  const uint32_t length = LoadU32(fadt_ + kHeaderLength);
  fadtLength_ = length > kFadtCopySize ? kFadtCopySize : length;
  return fadtLength_;
}

// A field beyond the table's own length is not the firmware's: it reads as 0.
uint32_t AcpiDiscovery::fadtField(uint32_t offset) const {
  if (offset + 4 > fadtLength_) return 0;
  return LoadU32(fadt_ + offset);
}

uint16_t AcpiDiscovery::Pm1EventBlock() {
  if (pm1EventBlock_ == 0 && readFadtCopy() != 0) {
    pm1EventBlock_ = static_cast<uint16_t>(fadtField(kFadtPm1aEventBlock));
  }
  return pm1EventBlock_;
}

uint32_t AcpiDiscovery::FacsAddress() {
  if (facsAddress_ == 0 && readFadtCopy() != 0) facsAddress_ = fadtField(kFadtFirmwareCtrl);
  return facsAddress_;
}

uint32_t AcpiDiscovery::FindDsdtName(const char16_t* name) {
  if (name == nullptr) return 0;
  CachedName* slot = nullptr;
  for (CachedName& cached : names_) {
    if (cached.value != 0 && sameName(cached.name, name)) return cached.value;
    if (slot == nullptr && cached.value == 0) slot = &cached;
  }
  if (readFadtCopy() == 0) return 0;
  bool mapped = false;
  const uint32_t value = dsdtNameValue(fadtField(kFadtDsdt), kHeaderSize, name, &mapped);
  // With every slot taken the value is still right, only looked up again next time.
  if (value != 0 && slot != nullptr) {
    for (uint32_t i = 0; i < kNameLength; ++i) slot->name[i] = name[i];
    slot->value = value;
  }
  return value;
}

uint32_t AcpiDiscovery::FindMailboxBase() {
  if (mailboxBase_ != 0 && smiCommandPort_ != 0) return mailboxBase_;
  const tarmo::PhysAddr fadt = FindAcpiTable(kFacpSignature);
  if (fadt == 0) return kNoMailbox;
  tarmo::PhysAddr dsdt = 0;
  {
    ScopedMapping prefix(fadt, kFadtPrefixSize);
    if (!prefix) return kNoMailbox;
    smiCommandPort_ = static_cast<uint16_t>(prefix.u32(kFadtSmiCmd));
    dsdt = prefix.u32(kFadtDsdt);
  }
  bool mapped = false;
  const uint32_t value = dsdtNameValue(dsdt, kDsdtLengthProbe, kMailboxName, &mapped);
  if (!mapped) return kNoMailbox;
  // A mailbox declared at 0 is no mailbox: nothing may be copied over low memory.
  mailboxBase_ = value;
  return value == 0 ? kNoMailbox : value;
}

}  // namespace platform
