/*
 * Builds a set of ACPI tables as byte vectors and writes them to board memory, each one before the
 * tables that point to it. The DSDT and FACS come first because the FADT holds their addresses,
 * then the root entries' tables, the RSDT and XSDT, and last the RSDP. Tables are filled in,
 * sealed with a checksum and then placed at a rising address. Lookups by signature read memory
 * again, so they show later changes to the tables.
 */
#include "sim/firmware/acpi_tables.h"

#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint32_t kHeaderSize = 36;
constexpr uint32_t kFadtSize = 276;  // ACPI 6 FADT
constexpr uint32_t kFacsSize = 64;
constexpr uint8_t kNameOp = 0x08;
constexpr uint8_t kDWordPrefix = 0x0C;
constexpr uint8_t kNoopOp = 0xA3;

// Stores the low 32 bits, little-endian; any higher bits of an address are dropped.
void put32(std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void put64(std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Packs the first character into the lowest byte, matching a little-endian read of a table's first
// four bytes: "FACP" becomes 0x50434146.
uint32_t signatureValue(const std::string& text) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4 && i < text.size(); ++i) {
    value |= uint32_t{static_cast<uint8_t>(text[i])} << (8 * i);
  }
  return value;
}

// A table with the standard header; its checksum is set once the body is complete.
std::vector<uint8_t> header(const std::string& signature, uint32_t length, uint8_t revision) {
  // The length counts the 36 header bytes too and must not be less than that, as the fields below
  // are written without a bounds check.
  std::vector<uint8_t> bytes(length, 0);
  for (size_t i = 0; i < 4; ++i) bytes[i] = i < signature.size() ? signature[i] : ' ';
  put32(bytes, 4, length);
  bytes[8] = revision;
  std::memcpy(&bytes[10], "TALON ", 6);    // OEM ID
  std::memcpy(&bytes[16], "Z770QNTX", 8);  // OEM table ID
  put32(bytes, 24, 1);                     // OEM revision
  std::memcpy(&bytes[28], "TALN", 4);      // creator ID
  put32(bytes, 32, 0x20260101);            // creator revision
  return bytes;
}

// Must come after the last change to the table. Byte 9 is cleared first so that an earlier
// checksum does not enter the sum.
void seal(std::vector<uint8_t>& table) {
  table[9] = 0;
  table[9] = AcpiTables::checksum(table.data(), table.size());
}

}  // namespace

uint8_t AcpiTables::checksum(const uint8_t* data, size_t size) {
  uint8_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  // The sum wraps at 256, so a sum of 0xF0 gives 0x10 and the two add up to 0.
  return static_cast<uint8_t>(-sum);
}

// Rounds next_ up to the alignment, which must be a power of two. After a 46-byte DSDT at
// 0x7A000000, next_ is 0x7A00002E and the FACS, aligned to 64, goes to 0x7A000040.
PhysAddr AcpiTables::place(std::vector<uint8_t> bytes, uint32_t alignment) {
  next_ = (next_ + alignment - 1) & ~PhysAddr{alignment - 1};
  const PhysAddr at = next_;
  if (!board_.memory().write(at, bytes.data(), bytes.size())) {
    throw std::invalid_argument("the ACPI tables do not fit the memory at their base");
  }
  next_ += bytes.size();
  return at;
}

// Returns one address per counted entry, in order. A raw address or "FACP" with a count above 1
// repeats the same address, while other signatures get a new header-only table each time. The FADT
// must already be placed.
std::vector<PhysAddr> AcpiTables::writeEntries(const std::vector<AcpiRootEntry>& entries) {
  std::vector<PhysAddr> addresses;
  for (const AcpiRootEntry& entry : entries) {
    for (uint32_t n = 0; n < entry.count; ++n) {
      if (entry.address) {
        addresses.push_back(*entry.address);
      } else if (entry.signature == "FACP") {
        addresses.push_back(fadtAddress_);
      } else {
        std::vector<uint8_t> table = header(entry.signature, kHeaderSize, 1);
        seal(table);
        const PhysAddr at = place(std::move(table), 8);
        tables_.push_back(at);
        addresses.push_back(at);
      }
    }
  }
  return addresses;
}

AcpiTables::AcpiTables(Board& board, AcpiLayout layout)
    : board_(board), layout_(std::move(layout)), next_(layout_.tablesBase) {
  // DSDT: Name (XXXX, 0xVVVVVVVV) for each name, after any padding.
  std::vector<uint8_t> aml(layout_.dsdtPadding, kNoopOp);
  for (const AcpiDsdtName& name : layout_.names) {
    // Each declaration takes ten bytes: the opcode, a four-character name padded with underscores,
    // the DWord prefix and a little-endian value.
    aml.push_back(kNameOp);
    for (size_t i = 0; i < 4; ++i) aml.push_back(i < name.name.size() ? name.name[i] : '_');
    aml.push_back(kDWordPrefix);
    for (size_t i = 0; i < 4; ++i) aml.push_back(static_cast<uint8_t>(name.value >> (8 * i)));
  }
  std::vector<uint8_t> dsdt = header("DSDT", kHeaderSize + static_cast<uint32_t>(aml.size()), 2);
  std::copy(aml.begin(), aml.end(), dsdt.begin() + kHeaderSize);
  seal(dsdt);
  dsdtAddress_ = place(std::move(dsdt), 16);
  tables_.push_back(dsdtAddress_);

  // FACS: no standard header and no checksum; 64-byte aligned.
  std::vector<uint8_t> facs(kFacsSize, 0);
  std::memcpy(facs.data(), "FACS", 4);
  put32(facs, 4, kFacsSize);
  // Offset 16 must agree with globalLockAddress(). The FACS has no checksum, so the lock can
  // change later without resealing.
  put32(facs, 16, layout_.globalLock);
  facs[32] = 2;  // version
  facsAddress_ = place(std::move(facs), 64);

  // The signature comes from the layout, and tableBySignature matches what the table carries, so a
  // renamed FADT is found under its new name only.
  std::vector<uint8_t> fadt = header(layout_.fadtSignature, kFadtSize, 6);
  put32(fadt, 36, facsAddress_);                 // FIRMWARE_CTRL
  put32(fadt, 40, dsdtAddress_);                 // DSDT
  put32(fadt, 48, layout_.smiCommandPort);       // SMI_CMD
  fadt[52] = 0xA0;                               // ACPI_ENABLE
  fadt[53] = 0xA1;                               // ACPI_DISABLE
  put32(fadt, 56, layout_.pm1aEventBlock);       // PM1a_EVT_BLK
  // The control block directly follows the event block's four bytes: 0x800 puts it at 0x804.
  put32(fadt, 64, layout_.pm1aEventBlock + 4u);  // PM1a_CNT_BLK
  fadt[88] = 4;                                  // PM1_EVT_LEN
  fadt[89] = 2;                                  // PM1_CNT_LEN
  put64(fadt, 132, facsAddress_);                // X_FIRMWARE_CTRL
  put64(fadt, 140, dsdtAddress_);                // X_DSDT
  seal(fadt);
  fadtAddress_ = place(std::move(fadt), 16);
  tables_.push_back(fadtAddress_);

  rsdtEntries_ = writeEntries(layout_.rsdt);
  // A separate XSDT list writes further tables of its own; without one, both root tables point to
  // the same addresses.
  const std::vector<PhysAddr> xsdtEntries =
      layout_.xsdt ? writeEntries(*layout_.xsdt) : rsdtEntries_;

  std::vector<uint8_t> rsdt =
      header("RSDT", kHeaderSize + 4 * static_cast<uint32_t>(rsdtEntries_.size()), 1);
  for (size_t i = 0; i < rsdtEntries_.size(); ++i)
    put32(rsdt, kHeaderSize + 4 * i, rsdtEntries_[i]);
  seal(rsdt);
  rsdtAddress_ = place(std::move(rsdt), 16);

  std::vector<uint8_t> xsdt =
      header("XSDT", kHeaderSize + 8 * static_cast<uint32_t>(xsdtEntries.size()), 1);
  for (size_t i = 0; i < xsdtEntries.size(); ++i) put64(xsdt, kHeaderSize + 8 * i, xsdtEntries[i]);
  seal(xsdt);
  xsdtAddress_ = place(std::move(xsdt), 16);

  if (layout_.rsdp) {
    // All 36 bytes must fit below 0x100000, so the highest address accepted is 0xFFFDC.
    if (layout_.rsdpAddress < 0xE0000 || layout_.rsdpAddress + 36 > 0x100000) {
      throw std::invalid_argument("the RSDP must lie in 0xE0000-0xFFFFF");
    }
    std::vector<uint8_t> rsdp(36, 0);
    std::memcpy(rsdp.data(), "RSD PTR ", 8);
    std::memcpy(&rsdp[9], "TALON ", 6);
    rsdp[15] = 2;  // revision: ACPI 2.0 and later
    put32(rsdp, 16, rsdtAddress_);
    put32(rsdp, 20, 36);
    put64(rsdp, 24, xsdtAddress_);
    // The first checksum covers only the first 20 bytes. It has to be set before the one at byte
    // 32, which covers the whole structure including byte 8.
    rsdp[8] = checksum(rsdp.data(), 20);
    rsdp[32] = checksum(rsdp.data(), 36);
    if (!board_.memory().write(layout_.rsdpAddress, rsdp.data(), rsdp.size())) {
      throw std::invalid_argument("no memory for the RSDP at its address");
    }
    rsdpAddress_ = layout_.rsdpAddress;
  }

  board_.setSmiCommandPort(layout_.smiCommandPort);
  board_.firmwareTableMode = layout_.service;
  // The callback captures this object, so it must stay at its address for as long as the board can
  // call it.
  board_.acpiTableLookup = [this](uint32_t signature) { return tableBySignature(signature); };
}

// Answers from the layout, not from the AML in memory; the first of duplicate names wins.
std::optional<uint32_t> AcpiTables::dsdtName(const std::string& name) const {
  for (const AcpiDsdtName& declared : layout_.names) {
    if (declared.name == name) return declared.value;
  }
  return std::nullopt;
}

// Reads memory rather than the layout, so a change made there by other code shows.
uint32_t AcpiTables::globalLock() const {
  return board_.memory().readValue<uint32_t>(globalLockAddress());
}

void AcpiTables::setGlobalLock(uint32_t value) {
  board_.memory().writeValue<uint32_t>(globalLockAddress(), value);
}

// Hidden signatures are refused before the search. Of several tables with one signature, the first
// placed is returned. The pointer refers to answer_, which the next match overwrites, so callers
// must copy what they want to keep.
const std::vector<uint8_t>* AcpiTables::tableBySignature(uint32_t signature) {
  for (const std::string& hidden : layout_.serviceHides) {
    if (signatureValue(hidden) == signature) return nullptr;
  }
  for (PhysAddr at : tables_) {
    const auto carried = board_.memory().readValue<uint32_t>(at);
    if (carried != signature) continue;
    // The length is the one now in memory, so an altered header changes how much is returned; a
    // failed read gives null.
    const auto length = board_.memory().readValue<uint32_t>(at + 4);
    answer_.assign(length, 0);
    if (!board_.memory().read(at, answer_.data(), length)) return nullptr;
    return &answer_;
  }
  return nullptr;
}

}  // namespace sim
