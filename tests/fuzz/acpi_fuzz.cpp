// The ACPI tables as the plug-in and the update library walk them, built from fuzz input into the
// simulated memory of a board whose OS table service is missing, so that every lookup takes the
// memory walk: RSDP scan, RSDT or XSDT, FADT, FACS, DSDT names, the service-record scan.
//
// Input: a flags byte (bit 0: fix the checksums, bit 1: walk the XSDT), then pieces
// [u8 place][u16 length][bytes]: place 0 is the RSDP (inside the scan area), 1-7 are table
// slots at fixed addresses the pieces may point at, in firmware-reserved memory above the
// board's own tables and mailboxes.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/acpi.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/board_fixture.h"
#include "update/physical.h"
#include "update/service_record.h"

namespace {

constexpr uint64_t kRsdpAt = 0xF0A50;
constexpr uint64_t kSlotBase = 0x7A800000;
constexpr uint64_t kSlotSize = 0x10000;
constexpr uint32_t kPlaces = 8;

uint64_t placeAddress(uint32_t place) {
  return place == 0 ? kRsdpAt : kSlotBase + (place - 1) * kSlotSize;
}

uint8_t sumOf(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
  uint8_t sum = 0;
  for (size_t i = from; i < from + count && i < bytes.size(); ++i) sum += bytes[i];
  return sum;
}

// Sets a checksum byte so that count bytes from 0 sum to zero.
void fixChecksum(std::vector<uint8_t>& bytes, size_t at, size_t count) {
  if (at >= bytes.size()) return;
  bytes[at] = 0;
  bytes[at] = static_cast<uint8_t>(-sumOf(bytes, 0, count));
}

testing_support::ScopedBoard& board() {
  static auto* scoped = [] {
    auto* b = new testing_support::ScopedBoard(
        nlohmann::json{{"acpi", {{"service", {{"mode", "absent"}}}}}});
    // Nothing reads the calls back: kept, the record would grow with every input.
    (*b)->log().enabled = false;
    // No built-in RSDP: the only one is the input's.
    const std::vector<uint8_t> zeros(platform::acpi_layout::kRsdpScanSize, 0);
    (*b)->memory().write(platform::acpi_layout::kRsdpScanBase, zeros.data(), zeros.size());
    return b;
  }();
  return *scoped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::plantedFinding(data, size);
  sim::Board& b = *board();
  fuzzing::Input input(data, size);
  const uint8_t flags = input.take<uint8_t>();
  std::array<size_t, kPlaces> written{};
  while (!input.empty()) {
    const uint32_t place = input.take<uint8_t>() % kPlaces;
    const uint16_t length = input.take<uint16_t>();
    const auto piece = input.bytes(length);
    std::vector<uint8_t> bytes(piece.begin(), piece.end());
    if (flags & 1) {
      if (place == 0) {
        fixChecksum(bytes, 8, 20);
        fixChecksum(bytes, 32, bytes.size() < 36 ? bytes.size() : 36);
      } else if (bytes.size() >= 36) {
        uint32_t declared = 0;
        std::memcpy(&declared, bytes.data() + 4, 4);
        fixChecksum(bytes, 9, declared < bytes.size() ? declared : bytes.size());
      }
    }
    if (bytes.size() > kSlotSize) bytes.resize(kSlotSize);
    if (bytes.empty()) continue;
    if (!b.memory().write(placeAddress(place), bytes.data(), bytes.size())) std::abort();
    if (bytes.size() > written[place]) written[place] = bytes.size();
  }

#if UINTPTR_MAX > 0xFFFFFFFFu
  const platform::RootTable root =
      flags & 2 ? platform::RootTable::Xsdt : platform::RootTable::Rsdt;
#else
  const platform::RootTable root = platform::RootTable::Rsdt;
#endif
  {
    platform::AcpiDiscovery acpi{root};
    std::array<uint8_t, 4096> copy{};
    acpi.FindAcpiTable(platform::kFacpSignature);
    acpi.ReadAcpiTable(platform::kFacpSignature, copy.data(), copy.size());
    acpi.ReadAcpiTable(platform::kDsdtSignature, copy.data(), 64);
    acpi.Pm1EventBlock();
    acpi.FacsAddress();
    acpi.FindDsdtName(u"QTKZ");
    acpi.FindMailboxBase();
  }
  {
    platform::AcpiDiscovery acpi{root};
    update::PhysicalMapping record;
    update::locateServiceRecord(acpi, "QFLZ", 32, record);
    record.release();
  }

  // The next input starts from empty places again.
  for (uint32_t place = 0; place < kPlaces; ++place) {
    if (written[place] == 0) continue;
    const std::vector<uint8_t> zeros(written[place], 0);
    b.memory().write(placeAddress(place), zeros.data(), zeros.size());
  }
  return 0;
}
