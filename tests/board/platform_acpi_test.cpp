// ACPI table discovery over the simulated firmware's tables: the RSDP scan, both root-table
// walks, the FADT found by its DSDT, the OS service and the DSDT names.
#include <gtest/gtest.h>

#include <vector>

#include "platform/acpi.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::AcpiDiscovery;
using platform::kFacpSignature;
using platform::RootTable;
using testing_support::ExpectNoOpenMappings;
using testing_support::PlatformBoard;
using testing_support::WithoutDsdtName;

// Signatures are compared as 32-bit numbers, computed here at compile time.
constexpr uint32_t kApic = platform::AcpiSignature("APIC");
constexpr uint32_t kHpet = platform::AcpiSignature("HPET");

nlohmann::json acpi(const nlohmann::json& section) {
  return {{"acpi", section}};
}

// Switches the OS table service off, so that tables can be reached only through the RSDP scan. The
// section is taken by value and its service entry is overwritten, whatever the caller put there.
nlohmann::json scanOnly(nlohmann::json section = nlohmann::json::object()) {
  section["service"] = {{"mode", "absent"}};
  return acpi(section);
}

// Counts the mappings of exactly this size, which tells what was mapped: 0x20000 is the RSDP
// search area, 36 + 256 x 4 = 1060 an RSDT with 256 entries and 36 + 256 x 8 = 2084 an XSDT with
// as many.
size_t mapsOf(sim::Board& board, uint64_t size) {
  size_t n = 0;
  for (const sim::DriverCall& entry : board.log().entries()) {
    n += std::string(entry.op()) == "MapPhysToLin" && entry.arg(1) == size ? 1 : 0;
  }
  return n;
}

TEST(AcpiDiscovery, FindsTheRsdpAtAnyByteOffset) {
  // Several of these addresses are off the 16-byte boundaries on which ACPI places the RSDP, so a
  // scan in steps of 16 would miss them. The last one is the highest that fits: 0xFFFDC + 36 =
  // 0x100000, the end of the area.
  for (uint64_t rsdp : {0xE0000ull, 0xE0001ull, 0xE0007ull, 0xF0A53ull, 0xFFFDCull}) {
    PlatformBoard board(scanOnly({{"rsdp", {{"address", rsdp}}}}));
    AcpiDiscovery discovery(RootTable::Rsdt);
    EXPECT_EQ(discovery.FindAcpiTable(kFacpSignature), board.acpi().fadtAddress()) << rsdp;
    EXPECT_EQ(discovery.FindAcpiTable(kHpet), board.acpi().rsdtEntries()[2]) << rsdp;
    ExpectNoOpenMappings(*board);
  }
}

TEST(AcpiDiscovery, ScansForTheRsdpOnlyUntilFound) {
  PlatformBoard board(scanOnly());
  AcpiDiscovery discovery(RootTable::Rsdt);
  discovery.FindAcpiTable(kApic);
  discovery.FindAcpiTable(kHpet);
  // The second lookup must reuse the address found by the first. A single mapping covers 0xE0000
  // to 0xFFFFF.
  EXPECT_EQ(mapsOf(*board, 0x20000), 1u);
}

TEST(AcpiDiscovery, WithoutAnRsdpNothingIsFoundAndTheScanIsRepeated) {
  PlatformBoard board(scanOnly({{"rsdp", nullptr}}));
  AcpiDiscovery discovery(RootTable::Rsdt);
  EXPECT_EQ(discovery.FindAcpiTable(kFacpSignature), 0u);
  EXPECT_EQ(discovery.FindAcpiTable(kFacpSignature), 0u);
  // One scan for each call: a failure is not remembered, and the extra pass that a FADT lookup
  // gets does not scan again.
  EXPECT_EQ(mapsOf(*board, 0x20000), 2u);
  ExpectNoOpenMappings(*board);
}

TEST(AcpiDiscovery, SearchesOnlyTheFirst256RsdtEntries) {
  // HPET is entry 255 (the 256th), APIC entry 299, the FADT entry 300.
  PlatformBoard board(scanOnly({{"rsdt",
                                 {{{"signature", "SSDT"}, {"count", 255}},
                                  "HPET",
                                  {{"signature", "SSDT"}, {"count", 43}},
                                  "APIC",
                                  "FACP"}}}));
  // 255 + 1 + 43 + 1 + 1 = 301 entries; the check makes sure that the positions used below are the
  // intended ones.
  ASSERT_EQ(board.acpi().rsdtEntries().size(), 301u);
  AcpiDiscovery discovery(RootTable::Rsdt);
  EXPECT_EQ(discovery.FindAcpiTable(kHpet), board.acpi().rsdtEntries()[255]);
  EXPECT_EQ(discovery.FindAcpiTable(kApic), 0u);
  // Neither pass looks beyond entry 255, so the FADT is not found by its DSDT either.
  EXPECT_EQ(discovery.FindAcpiTable(kFacpSignature), 0u);
  // Three lookups, three mappings of the root table. Its size stays at 256 entries although the
  // table lists 301.
  EXPECT_EQ(mapsOf(*board, 1060), 3u);
  ExpectNoOpenMappings(*board);
}

TEST(AcpiDiscovery, FindsAFadtSignedOtherwiseByItsDsdt) {
  PlatformBoard board(
      scanOnly({{"fadt", {{"signature", "FACQ"}}}, {"rsdt", {"APIC", "HPET", "FACP", "SSDT"}}}));
  AcpiDiscovery discovery(RootTable::Rsdt);
  // No entry carries the signature FACP, so the first pass fails and a second one recognises the
  // table by its DSDT. Asking for FACQ finds the same table directly by signature.
  EXPECT_EQ(discovery.FindAcpiTable(kFacpSignature), board.acpi().fadtAddress());
  EXPECT_EQ(discovery.FindAcpiTable(platform::AcpiSignature("FACQ")), board.acpi().fadtAddress());
  // Other signatures get no second pass.
  EXPECT_EQ(discovery.FindAcpiTable(platform::AcpiSignature("MCFG")), 0u);
  ExpectNoOpenMappings(*board);
}

TEST(AcpiDiscovery, ATableThatCannotBeMappedEndsTheWalk) {
  PlatformBoard board(scanOnly({{"rsdt", {"APIC", {{"address", "0x50000000"}}, "FACP"}}}));
  AcpiDiscovery discovery(RootTable::Rsdt);
  // APIC stands before the entry that cannot be mapped and is still found. The FADT stands behind
  // it and is not, since the walk stops there and does not skip to the next entry.
  EXPECT_EQ(discovery.FindAcpiTable(kApic), board.acpi().rsdtEntries()[0]);
  EXPECT_EQ(discovery.FindAcpiTable(kFacpSignature), 0u);
  ExpectNoOpenMappings(*board);
}

TEST(AcpiDiscovery, ReadsTablesThroughTheServiceOrTheScan) {
  struct Case {
    const char* mode;
    bool read;
    size_t serviceCalls;
  };
  // The scan steps in only when the service is absent. A service that fails is asked once and its
  // failure is final, and without kernel32 neither way is taken.
  const Case cases[] = {
      {"present", true, 1}, {"absent", true, 0}, {"failing", false, 1}, {"noKernel32", false, 0}};
  for (const Case& c : cases) {
    PlatformBoard board(acpi({{"service", {{"mode", c.mode}}}}));
    AcpiDiscovery discovery(RootTable::Rsdt);
    // The 0xEE filling shows where copying stopped: the FADT has 276 bytes, so byte 276 must still
    // hold it.
    std::vector<uint8_t> buffer(4096, 0xEE);
    EXPECT_EQ(discovery.ReadAcpiTable(kFacpSignature, buffer.data(), 4096), c.read) << c.mode;
    EXPECT_EQ(board->log().count("GetSystemFirmwareTable"), c.serviceCalls) << c.mode;
    if (c.read) {
      const std::vector<uint8_t> fadt = board.bytes(board.acpi().fadtAddress(), 276);
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 276), fadt) << c.mode;
      EXPECT_EQ(buffer[276], 0xEE) << c.mode << ": copied beyond the table's length";
    }
    ExpectNoOpenMappings(*board);
  }
}

TEST(AcpiDiscovery, ScanCopiesNoMoreThanTheBuffer) {
  PlatformBoard board(scanOnly());
  AcpiDiscovery discovery(RootTable::Rsdt);
  std::vector<uint8_t> buffer(64, 0);
  // A guard byte just behind the 64 bytes announced to the call; it changes if the copy runs over.
  buffer.push_back(0xEE);
  // A shortened copy counts as success on the scan path, so a caller with a small buffer gets only
  // the start of the table.
  EXPECT_TRUE(discovery.ReadAcpiTable(kFacpSignature, buffer.data(), 64));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 64),
            board.bytes(board.acpi().fadtAddress(), 64));
  EXPECT_EQ(buffer[64], 0xEE);
}

// The service copies nothing when the table does not fit: that is no copy of the table.
TEST(AcpiDiscovery, ServiceAnswerLargerThanTheBufferIsNoRead) {
  PlatformBoard board;
  AcpiDiscovery discovery(RootTable::Rsdt);
  std::vector<uint8_t> buffer(100, 0);
  // 100 bytes cannot hold the 276-byte FADT. GetSystemFirmwareTable then returns the size it
  // needs, which is not zero, so a nonzero result alone does not prove that anything was copied.
  EXPECT_FALSE(discovery.ReadAcpiTable(kFacpSignature, buffer.data(), 100));
}

TEST(AcpiDiscovery, ServiceThatDoesNotKnowTheFadtLeavesTheFadtValuesAtZero) {
  PlatformBoard board(acpi({{"service", {{"hides", {"FACP"}}}}}));
  AcpiDiscovery discovery(RootTable::Rsdt);
  std::vector<uint8_t> buffer(4096);
  EXPECT_FALSE(discovery.ReadAcpiTable(kFacpSignature, buffer.data(), 4096));
  // The DSDT's address comes from the FADT, so without the FADT the name lookup fails along with
  // the two FADT values. The second round checks that zero is not kept as an answer: 1 read + 2
  // rounds x 3 lookups = 7 service calls.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(discovery.Pm1EventBlock(), 0u);
    EXPECT_EQ(discovery.FacsAddress(), 0u);
    EXPECT_EQ(discovery.FindDsdtName(u"QTKZ"), 0u);
  }
  // Each user asked again: nothing was cached.
  EXPECT_EQ(board->log().count("GetSystemFirmwareTable"), 7u);
  ExpectNoOpenMappings(*board);
}

TEST(AcpiDiscovery, FadtValuesAreTakenOnceAndKept) {
  PlatformBoard board(acpi({{"fadt", {{"pm1aEventBlock", "0x1800"}}}}));
  AcpiDiscovery discovery(RootTable::Rsdt);
  EXPECT_EQ(discovery.Pm1EventBlock(), 0x1800);
  EXPECT_EQ(discovery.FacsAddress(), board.acpi().facsAddress());
  // From here on no driver call may be added: the second round has to be answered from what the
  // object kept.
  const uint64_t calls = board->counters().driverCalls;
  EXPECT_EQ(discovery.Pm1EventBlock(), 0x1800);
  EXPECT_EQ(discovery.FacsAddress(), board.acpi().facsAddress());
  EXPECT_EQ(board->counters().driverCalls, calls);
}

TEST(AcpiDiscovery, DsdtNamesAreReadAsDWordConstants) {
  struct Case {
    const char* mode;
    uint32_t padding;
  };
  for (const Case c :
       {Case{"present", 0}, Case{"absent", 0}, Case{"present", 5000}, Case{"absent", 3}}) {
    // The padding moves the names within the DSDT: 5000 bytes put them beyond the first 4 KiB, and
    // 3 bytes put them at odd places, so the search can rely on neither size nor alignment. QTKZ
    // gets an address other than the usual 0x7A110000 to show that the value is really read from
    // the table.
    PlatformBoard board(
        acpi({{"service", {{"mode", c.mode}}},
              {"dsdt", {{"padding", c.padding}, {"names", {{"QTKZ", "0x7FFE0000"}}}}}}));
    AcpiDiscovery discovery(RootTable::Rsdt);
    EXPECT_EQ(discovery.FindDsdtName(u"QTKZ"), 0x7FFE0000u) << c.mode << " " << c.padding;
    EXPECT_EQ(discovery.FindDsdtName(u"QFLZ"), 0x7A200000u) << c.mode << " " << c.padding;
    // A name that is not in the DSDT gives 0, so 0 cannot be told apart from a constant of that
    // value.
    EXPECT_EQ(discovery.FindDsdtName(u"QXYZ"), 0u);
    EXPECT_EQ(discovery.FindMailboxBase(), 0x7A100000u) << c.mode << " " << c.padding;
    EXPECT_EQ(discovery.SmiCommandPort(), 0xB0);
    ExpectNoOpenMappings(*board);
  }
}

TEST(AcpiDiscovery, FoundNamesAreCachedAndMissingOnesLookedUpAgain) {
  PlatformBoard board(WithoutDsdtName("QTKZ"));
  AcpiDiscovery discovery(RootTable::Rsdt);
  EXPECT_EQ(discovery.FindDsdtName(u"QMRZ"), 0x7A300000u);
  const uint64_t calls = board->counters().driverCalls;
  EXPECT_EQ(discovery.FindDsdtName(u"QMRZ"), 0x7A300000u);
  EXPECT_EQ(board->counters().driverCalls, calls);
  EXPECT_EQ(discovery.FindDsdtName(u"QTKZ"), 0u);
  EXPECT_EQ(discovery.FindDsdtName(u"QTKZ"), 0u);
  // One call for the first QMRZ lookup, none for its repetition and one for each of the two failed
  // QTKZ lookups.
  EXPECT_EQ(board->log().count("GetSystemFirmwareTable"), 3u);
}

TEST(AcpiDiscovery, MissingRambGivesNoMailboxOnEveryCall) {
  PlatformBoard board(WithoutDsdtName("RAMB"));
  AcpiDiscovery discovery(RootTable::Rsdt);
  for (int i = 0; i < 3; ++i) {
    // Cleared in each round, so the count below belongs to that round's lookup alone.
    board->log().clear();
    EXPECT_EQ(discovery.FindMailboxBase(), AcpiDiscovery::kNoMailbox);
    // Looked up anew each time.
    EXPECT_GT(board->log().count("MapPhysToLin"), 0u);
  }
  // The SMI port does not depend on the mailbox: it is known even though no base was found.
  EXPECT_EQ(discovery.SmiCommandPort(), 0xB0);
  ExpectNoOpenMappings(*board);
}

TEST(AcpiDiscovery, MailboxBaseIsCachedWithTheSmiPort) {
  PlatformBoard board;
  AcpiDiscovery discovery(RootTable::Rsdt);
  EXPECT_EQ(discovery.FindMailboxBase(), 0x7A100000u);
  const uint64_t calls = board->counters().driverCalls;
  EXPECT_EQ(discovery.FindMailboxBase(), 0x7A100000u);
  // The base was kept by the first call; the second one touches neither memory nor ports.
  EXPECT_EQ(board->counters().driverCalls, calls);
}

TEST(AcpiDiscovery, DsdtLengthOrNameCutShortFindsNothing) {
  struct Case {
    const char* what;
    uint32_t length;  // DSDT length written over the firmware's
  };
  // The DSDT holds only RAMB: header (36), NameOp at 36, name at 37-40, prefix 41, value 42-45.
  const Case cases[] = {{"shorter than a header", 20},
                        {"value cut off", 44},
                        {"name cut off", 39},
                        {"beyond memory", 0xFFFFFFF0}};
  for (const Case& c : cases) {
    PlatformBoard board(
        acpi({{"dsdt", {{"names", {{"QTKZ", nullptr}, {"QFLZ", nullptr}, {"QMRZ", nullptr}}}}}}));
    // Every ACPI table has its length at offset 4. With 44 only two of the four value bytes at
    // 42-45 lie inside the table, and with 39 only two of the four name bytes. Either way the
    // lookup must give up, although the missing bytes are still there in memory.
    board->memory().writeValue<uint32_t>(board.acpi().dsdtAddress() + 4, c.length);
    AcpiDiscovery discovery(RootTable::Rsdt);
    EXPECT_EQ(discovery.FindMailboxBase(), AcpiDiscovery::kNoMailbox) << c.what;
    EXPECT_EQ(discovery.FindDsdtName(u"RAMB"), 0u) << c.what;
    ExpectNoOpenMappings(*board);
  }
  // The same board with its length left alone finds RAMB, so the failures above are due to the
  // length and not to the missing other names.
  PlatformBoard intact(
      acpi({{"dsdt", {{"names", {{"QTKZ", nullptr}, {"QFLZ", nullptr}, {"QMRZ", nullptr}}}}}}));
  AcpiDiscovery discovery(RootTable::Rsdt);
  EXPECT_EQ(discovery.FindMailboxBase(), 0x7A100000u);
}

TEST(AcpiDiscovery, EveryFailedMappingReleasesWhatWasMapped) {
  // Moves a single mapping failure through the first 16 mappings, so that it strikes at different
  // stages of the lookups. Each result must be either the right address or the documented failure
  // value, not something put together from a partial read, and no mapping may stay open.
  for (uint64_t failAt = 1; failAt <= 16; ++failAt) {
    PlatformBoard board(nlohmann::json{{"acpi", {{"service", {{"mode", "absent"}}}}},
                                       {"faults", {{"failMapAt", failAt}}}});
    AcpiDiscovery discovery(RootTable::Rsdt);
    const uint32_t base = discovery.FindMailboxBase();
    EXPECT_TRUE(base == 0x7A100000u || base == AcpiDiscovery::kNoMailbox) << failAt;
    const uint32_t qtkz = discovery.FindDsdtName(u"QTKZ");
    EXPECT_TRUE(qtkz == 0x7A110000u || qtkz == 0) << failAt;
    ExpectNoOpenMappings(*board);
  }
}

#if UINTPTR_MAX > 0xFFFFFFFFu
TEST(AcpiDiscovery, XsdtRootWalksTheEightByteEntries) {
  // The RSDT lacks the FADT; the XSDT has it.
  PlatformBoard board(scanOnly({{"rsdt", {"APIC"}}, {"xsdt", {"HPET", "APIC", "FACP"}}}));
  AcpiDiscovery rsdt(RootTable::Rsdt);
  AcpiDiscovery xsdt(RootTable::Xsdt);
  // Each object keeps to the root it was given: the RSDT walk does not fall back to the XSDT, even
  // though the FADT is listed there.
  EXPECT_EQ(rsdt.FindAcpiTable(kFacpSignature), 0u);
  EXPECT_EQ(xsdt.FindAcpiTable(kFacpSignature), board.acpi().fadtAddress());
  // The XSDT is mapped at 2084 bytes because its entries are eight bytes wide. The RSDT lookup
  // before it does not add to this count.
  EXPECT_EQ(mapsOf(*board, 2084), 1u);
  std::vector<uint8_t> buffer(4096);
  EXPECT_TRUE(xsdt.ReadAcpiTable(kFacpSignature, buffer.data(), 4096));
  EXPECT_EQ(buffer[0], 'F');
  ExpectNoOpenMappings(*board);
}

TEST(AcpiDiscovery, XsdtRootSearchesAt256EntriesAndFindsAFadtByItsDsdt) {
  // The FADT is entry 255, the last one searched, and is signed FACQ, so the second pass has to
  // reach the very end of the range. HPET follows ten more entries later, at 266, and stays out of
  // reach.
  PlatformBoard board(scanOnly({{"fadt", {{"signature", "FACQ"}}},
                                {"xsdt",
                                 {{{"signature", "SSDT"}, {"count", 255}},
                                  "FACP",
                                  {{"signature", "SSDT"}, {"count", 10}},
                                  "HPET"}}}));
  AcpiDiscovery xsdt(RootTable::Xsdt);
  EXPECT_EQ(xsdt.FindAcpiTable(kFacpSignature), board.acpi().fadtAddress());
  EXPECT_EQ(xsdt.FindAcpiTable(kHpet), 0u);
  ExpectNoOpenMappings(*board);
}
#endif

}  // namespace
