// The simulated firmware pieces the platform layer reaches, checked against the formats they
// model: ACPI table layout and checksums, the PM1 registers, the FCH release signal, ECAM, and
// the board-file keys that set them up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/devices/pci_ecam.h"
#include "tests/support/platform_fixture.h"

namespace {

using testing_support::PlatformBoard;

// Reads four bytes, lowest first; the caller must make sure that at + 3 is inside the vector. The
// last byte is widened to uint32_t before the shift, because as an int it could be shifted into
// the sign bit.
uint32_t u32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

// The total wraps at 256. An ACPI structure is valid when all its bytes, the checksum included,
// add up to 0.
uint8_t sum(const std::vector<uint8_t>& bytes) {
  uint8_t total = 0;
  for (uint8_t b : bytes) total = static_cast<uint8_t>(total + b);
  return total;
}

// Takes the length from offset 4 of the table's own header, so the result covers the 36-byte
// header and the body. It suits only structures with that header, not the RSDP.
std::vector<uint8_t> table(PlatformBoard& board, uint64_t address) {
  const uint32_t length = board->memory().readValue<uint32_t>(address + 4);
  return board.bytes(address, length);
}

TEST(SimulatedAcpiTables, RsdpAndTablesFollowTheAcpiLayout) {
  PlatformBoard board;
  sim::AcpiTables& acpi = board.acpi();
  const std::vector<uint8_t> rsdp = board.bytes(acpi.rsdpAddress(), 36);
  EXPECT_EQ(std::string(rsdp.begin(), rsdp.begin() + 8), "RSD PTR ");
  // The RSDP has two checksums: one covers the first 20 bytes, the part known since revision 0,
  // and the other covers all 36. Both sums have to be 0.
  EXPECT_EQ(sum(std::vector<uint8_t>(rsdp.begin(), rsdp.begin() + 20)), 0);
  EXPECT_EQ(sum(rsdp), 0);
  EXPECT_EQ(rsdp[15], 2);
  EXPECT_EQ(u32(rsdp, 16), acpi.rsdtAddress());
  EXPECT_EQ(u32(rsdp, 20), 36u);
  EXPECT_EQ(u32(rsdp, 24), acpi.xsdtAddress());

  // The FACS is left out of this loop because its format has no checksum.
  for (uint64_t address :
       {acpi.rsdtAddress(), acpi.xsdtAddress(), acpi.fadtAddress(), acpi.dsdtAddress()}) {
    EXPECT_EQ(sum(table(board, address)), 0) << std::hex << address;
  }
  const std::vector<uint8_t> fadt = table(board, acpi.fadtAddress());
  EXPECT_EQ(std::string(fadt.begin(), fadt.begin() + 4), "FACP");
  // Fixed FADT offsets: 36 holds the FACS address, 40 the DSDT address, 48 the SMI command port
  // and 56 the PM1a event block, which the PM1 test below finds at port 0x800.
  EXPECT_EQ(u32(fadt, 36), acpi.facsAddress());
  EXPECT_EQ(u32(fadt, 40), acpi.dsdtAddress());
  EXPECT_EQ(u32(fadt, 48), 0xB0u);
  EXPECT_EQ(u32(fadt, 56), 0x800u);
  EXPECT_EQ(acpi.facsAddress() % 64, 0u);
  EXPECT_EQ(board.bytes(acpi.facsAddress(), 4), (std::vector<uint8_t>{'F', 'A', 'C', 'S'}));
  EXPECT_EQ(board->smiCommandPort(), 0xB0);

  const std::vector<uint8_t> rsdt = table(board, acpi.rsdtAddress());
  const std::vector<uint8_t> xsdt = table(board, acpi.xsdtAddress());
  // After the 36-byte header the RSDT has 4 bytes per entry and the XSDT has 8. Both list the same
  // tables in the same order, and the upper half of each XSDT entry is 0 because the addresses fit
  // 32 bits.
  ASSERT_EQ(rsdt.size(), 36 + 4 * acpi.rsdtEntries().size());
  ASSERT_EQ(xsdt.size(), 36 + 8 * acpi.rsdtEntries().size());
  for (size_t i = 0; i < acpi.rsdtEntries().size(); ++i) {
    EXPECT_EQ(u32(rsdt, 36 + 4 * i), acpi.rsdtEntries()[i]);
    EXPECT_EQ(u32(xsdt, 36 + 8 * i), acpi.rsdtEntries()[i]);
    EXPECT_EQ(u32(xsdt, 40 + 8 * i), 0u);
  }
}

TEST(SimulatedAcpiTables, DsdtDeclaresEachNameAsADWordConstant) {
  // The override adds QTKZ and removes QFLZ by setting it to null. QMRZ and RAMB are not mentioned
  // and come from the board's defaults.
  PlatformBoard board(nlohmann::json{
      {"acpi", {{"dsdt", {{"names", {{"QTKZ", "0x7FFE0000"}, {"QFLZ", nullptr}}}}}}}});
  const std::vector<uint8_t> dsdt = table(board, board.acpi().dsdtAddress());
  const std::vector<uint8_t> aml(dsdt.begin() + 36, dsdt.end());
  // Names in key order: QMRZ, QTKZ, RAMB.
  const std::vector<uint8_t> expected = {0x08, 'Q', 'M', 'R', 'Z', 0x0C, 0x00, 0x00, 0x30, 0x7A,  //
                                         0x08, 'Q', 'T', 'K', 'Z', 0x0C, 0x00, 0x00, 0xFE, 0x7F,  //
                                         0x08, 'R', 'A', 'M', 'B', 0x0C, 0x00, 0x00, 0x10, 0x7A};
  EXPECT_EQ(aml, expected);
  EXPECT_EQ(board.acpi().dsdtName("QTKZ"), 0x7FFE0000u);
  EXPECT_EQ(board.acpi().dsdtName("QFLZ"), std::nullopt);
}

TEST(SimulatedAcpiTables, ServiceAnswersFromTheSameBytes) {
  PlatformBoard board(nlohmann::json{{"acpi", {{"service", {{"hides", {"HPET"}}}}}}});
  const auto* fadt = board->acpiTableLookup(0x50434146);
  ASSERT_NE(fadt, nullptr);
  // The lookup service and the memory image must agree byte for byte, so code that takes either
  // route sees the same table.
  EXPECT_EQ(*fadt, table(board, board.acpi().fadtAddress()));
  EXPECT_EQ(board->acpiTableLookup(0x54455048), nullptr);  // HPET hidden
  EXPECT_NE(board->acpiTableLookup(0x43495041), nullptr);  // APIC
}

TEST(SimulatedPm1, StatusClearsOnOneAndEnableHoldsItsValue) {
  PlatformBoard board;
  auto& pm1 = board->get<sim::Pm1EventBlock>();
  pm1.raiseStatus(0x0121);
  // A 4-byte read returns the status in the low half and the enable register in the high half:
  // 0x0121 and 0x0020.
  EXPECT_EQ(board->readPort(0x800, 4), 0x00200121u);  // GBL_EN on at start
  // Writing a 1 clears that status bit: 0x0121 without 0x20 is 0x0101. The next write, to the
  // upper byte at 0x801, clears bit 8 and leaves 0x0001.
  board->writePort(0x800, 0x20, 1);
  EXPECT_EQ(pm1.status(), 0x0101);
  board->writePort(0x801, 0x01, 1);
  EXPECT_EQ(pm1.status(), 0x0001);
  board->writePort(0x802, 0x00, 1);
  EXPECT_EQ(board->readPort(0x802, 1), 0u);
  board->writePort(0x802, 0x0120, 2);
  EXPECT_EQ(pm1.enable(), 0x0120);
  // Only writes that set bit 0x20 are counted. The earlier write of 0 to the enable register and
  // the write to port 0x801 leave both counters alone.
  EXPECT_EQ(pm1.globalEnableWrites(), 1u);
  EXPECT_EQ(pm1.globalStatusWrites(), 1u);
}

TEST(SimulatedFch, ReleaseSignalIsSeenOnceAndConsumed) {
  PlatformBoard board;
  auto& fch = board->get<sim::FchMmio>();
  uint64_t handle = 0;
  // The page is written through a plain pointer, so the device's reaction is checked only after
  // the unmap.
  uint8_t* page = board->memory().map(0xFED80000, 0x1000, &handle);
  page[0x374] |= 0x80;
  page[0x375] = 0x12;  // an unwatched byte keeps what is written
  board->memory().unmap(handle, page);
  EXPECT_EQ(fch.releaseSignals(), 1u);
  EXPECT_EQ(fch.byte(0x374), 0);
  EXPECT_EQ(fch.byte(0x375), 0x12);
  // A mapping that leaves the byte alone signals nothing.
  page = board->memory().map(0xFED80300, 0x100, &handle);
  board->memory().unmap(handle, page);
  EXPECT_EQ(fch.releaseSignals(), 1u);
}

TEST(SimulatedEcam, DeclaredFunctionsKeepWritesAbsentOnesReadOnes) {
  PlatformBoard board;
  auto& ecam = board->get<sim::PciEcam>();
  EXPECT_EQ(ecam.register32(0, 0x18, 3, 0), 0x14E31022u);
  EXPECT_EQ(ecam.register32(0, 0x18, 4, 0), 0xFFFFFFFFu);
  uint64_t handle = 0;
  // Each function occupies 0x1000 bytes, so this 0x2000-byte window spans function 3, which is
  // declared, and function 4, which is absent. Offset 0x1040 is therefore register 0x40 of
  // function 4, and the write there has to be lost.
  uint8_t* page = board->memory().map(sim::PciEcam::address(0, 0x18, 3, 0), 0x2000, &handle);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page[0x1000], 0xFF);  // function 4 is not there
  page[0x40] = 0x5A;
  page[0x1040] = 0x5A;
  board->memory().unmap(handle, page);
  EXPECT_EQ(ecam.register32(0, 0x18, 3, 0x40), 0x5Au);
  EXPECT_EQ(board->memory().readValue<uint8_t>(sim::PciEcam::address(0, 0x18, 4, 0x40)), 0xFF);
}

TEST(PlatformBoardFile, ErrorsNameTheKeyAtFault) {
  struct Case {
    nlohmann::json overrides;
    std::string key;
  };
  // Each case breaks one key. Some values lie just past a limit: 0x10000 does not fit a 16-bit
  // port, 0x100000000 does not fit a 32-bit constant, and device 32 follows the highest possible
  // number, 31.
  const Case cases[] = {
      {{{"acpi", {{"rsdp", {{"address", "0xD0000"}}}}}}, "acpi.rsdp.address"},
      {{{"acpi", {{"rsdp", {{"where", 1}}}}}}, "acpi.rsdp.where"},
      {{{"acpi", {{"fadt", {{"signature", "FACPX"}}}}}}, "acpi.fadt.signature"},
      {{{"acpi", {{"fadt", {{"smiCommandPort", "0x10000"}}}}}}, "acpi.fadt.smiCommandPort"},
      {{{"acpi", {{"rsdt", {"FACP", {{"signature", "SSDT"}, {"count", 0}}}}}}},
       "acpi.rsdt[1].count"},
      {{{"acpi", {{"rsdt", {"FACP", 5}}}}}, "acpi.rsdt[1]"},
      {{{"acpi", {{"xsdt", "FACP"}}}}, "acpi.xsdt"},
      {{{"acpi", {{"dsdt", {{"names", {{"RAM", 1}}}}}}}}, "acpi.dsdt.names.RAM"},
      {{{"acpi", {{"dsdt", {{"names", {{"RAMB", "0x100000000"}}}}}}}}, "acpi.dsdt.names.RAMB"},
      {{{"acpi", {{"service", {{"mode", "sometimes"}}}}}}, "acpi.service.mode"},
      {{{"acpi", {{"service", {{"hides", {"FAC"}}}}}}}, "acpi.service.hides[0]"},
      {{{"acpi", {{"tablesBase", "0x60000000"}}}}, "acpi.tablesBase"},
      {{{"globalLock", {{"owner", "os"}}}}, "globalLock.owner"},
      {{{"globalLock", {{"holdMs", 5}}}}, "globalLock.holdMs"},
      {{{"globalLock", {{"gblEn", "yes"}}}}, "globalLock.gblEn"},
      {{{"globalLock", {{"requestHoldMs", 5}}}}, "globalLock.requestHoldMs"},
      {{{"tokenMailbox", {{"acceptedTokenText", std::string(261, 'x')}}}},
       "tokenMailbox.acceptedTokenText"},
      {{{"tokenMailbox", {{"acceptedToken", "5A"}}}}, "tokenMailbox.acceptedTokenText"},
      {{{"requestMailbox", {{"enabled", 1}}}}, "requestMailbox.enabled"},
      {{{"pci", {{"functions", {{{"bus", 0}, {"device", 32}}}}}}}, "pci.functions[0].device"},
      {{{"pci", {{"functions", {{{"bus", 0}, {"device", 1}, {"registers", {{"0x3", 1}}}}}}}}},
       "pci.functions[0].registers.0x3"},
      {{{"fch", {{"size", 1}}}}, "fch.size"},
  };
  for (const Case& c : cases) {
    try {
      sim::buildBoard(c.overrides);
      // Reached only if the bad value was accepted; the case then fails without stopping the cases
      // after it.
      ADD_FAILURE() << c.key << ": accepted";
    } catch (const sim::BoardFileError& error) {
      // Searching backwards from position 0 can match only at the start, so the message has to
      // begin with the full key path and a colon.
      EXPECT_EQ(std::string(error.what()).rfind(c.key + ":", 0), 0u)
          << "expected " << c.key << ", got " << error.what();
    }
  }
}

TEST(PlatformBoardFile, LockOwnerAndTimesAreTaken) {
  PlatformBoard board(nlohmann::json{
      {"globalLock",
       {{"owner", "firmware"}, {"holdMs", 30}, {"gblEn", false}, {"gblEnAfterMs", 9}}}});
  // In the ACPI global lock, bit 1 means owned and bit 0 pending, so 2 is a lock that is held with
  // nobody waiting.
  EXPECT_EQ(board.acpi().globalLock(), 2u);
  EXPECT_EQ(board->get<sim::Pm1EventBlock>().enable() & 0x20, 0);
  board->sleep(9);
  EXPECT_NE(board->get<sim::Pm1EventBlock>().enable() & 0x20, 0);
  // Together with the 9 ms above this makes 30 ms, the configured hold time, after which the
  // firmware has given up the lock.
  board->sleep(21);
  EXPECT_EQ(board.acpi().globalLock(), 0u);
}

}  // namespace
