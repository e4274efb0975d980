// The port, memory, PCI, MSR, SMI, progress and CPUID primitives over the simulated board.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/primitives.h"
#include "sim/devices/cmos.h"
#include "sim/devices/pci_ecam.h"
#include "sim/devices/smn.h"
#include "tests/support/board_fixture.h"

namespace {

using namespace platform;
using testing_support::ExpectNoOpenMappings;
using testing_support::ScopedBoard;

// Each test builds its own ScopedBoard, calls the free functions of the platform layer and then
// checks two sides: what the caller got back and what the simulated board saw. The board side is
// read from device state, memory, the driver call log or the counters, so a primitive cannot pass
// merely by agreeing with itself. Tests that inspect the log clear it just before the call under
// test, because entry positions matter. The failure tests fill the output variable beforehand to
// show that a refused call leaves it alone.
TEST(PortPrimitives, ReadAndWriteThroughTheDriver) {
  ScopedBoard board;
  board->get<sim::Cmos>().setByte(0x10, 0x5A);
  WritePortByte(0x70, 0x310);  // only the low byte reaches the port
  EXPECT_EQ(ReadPortByte(0x71), 0x5A);
  // The index port still selects byte 0x10 from the write above, so this lands there, cut from
  // 0x1A7 to 0xA7.
  WritePortByte(0x71, 0x1A7);
  EXPECT_EQ(board->get<sim::Cmos>().byte(0x10), 0xA7);
  // A dword read of an unclaimed port floats high.
  EXPECT_EQ(ReadPortDword(0x1234), 0xFFFFFFFFu);
}

TEST(SmiPrimitive, HandsTheCommandAndTheRegisterBlockToTheDriver) {
  ScopedBoard board;
  // Dropping the earlier entries lets the test require exactly one driver call for the SMI.
  board->log().clear();
  tarmo::SmiRegisters registers{};
  // Two different words are filled so that swapped or shifted registers would show in the logged
  // arguments.
  registers.word[1] = 0x7A200000;
  registers.word[4] = 0x7A300000;
  TriggerSmi(0xB2, 0xEF, registers);
  const auto& log = board->log().entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_STREQ(log[0].op(), "SetPortValReg");
  const std::array<uint64_t, 5> expected = {0xB2, 0xEF, 1, 0x7A200000, 0x7A300000};
  EXPECT_EQ(log[0].args(), expected);
}

TEST(PhysicalPrimitives, AFreedBlockIsGivenBack) {
  ScopedBoard board;
  tarmo::Handle handle = 0;
  // The result only has to be nonzero; the handle, not that result, is what gives the block back.
  ASSERT_NE(AllocatePhysical(0x1000, &handle), 0u);
  ASSERT_EQ(board->memory().openAllocations().size(), 1u);
  FreePhysical(handle);
  EXPECT_TRUE(board->memory().openAllocations().empty());
}

// The callback is a plain function with no context argument, so the records it sees have to go
// into a global, which the test clears before use.
std::vector<tarmo::FlashProgressRecord> g_progress;
void RecordProgress(const tarmo::FlashProgressRecord* record) {
  g_progress.push_back(*record);
}

TEST(ProgressPrimitive, TheHostsCallbackGetsACopyOfTheRecord) {
  ScopedBoard board;
  g_progress.clear();
  tarmo::FlashProgressRecord record{0x7A400000, 0x1B60000, 0x1000, 0x33353739, 0x23};
  // The callback travels as an integer address, hence the cast of the function pointer.
  ReportFlashProgress(reinterpret_cast<uintptr_t>(&RecordProgress), record);
  ASSERT_EQ(g_progress.size(), 1u);
  EXPECT_EQ(g_progress[0].bufferAddress, 0x7A400000u);
  EXPECT_EQ(g_progress[0].offset, 0x1B60000u);
  EXPECT_EQ(g_progress[0].length, 0x1000u);
  EXPECT_EQ(g_progress[0].checksum, 0x33353739u);
  EXPECT_EQ(g_progress[0].command, 0x23);
}

// A benchmark takes each timed stretch's clock reads off the caller's time: a call made from
// inside another (the host's callback's) must not count again, and nothing counts untimed.
void ReadTwoPorts(const tarmo::FlashProgressRecord*) {
  ReadPortByte(0x71);
  ReadPortByte(0x71);
}

TEST(DriverCallTiming, EachOutermostCallIsOneTimedStretch) {
  ScopedBoard board;
  sim::Counters& counters = board->counters();
  WritePortByte(0x80, 0x11);
  EXPECT_EQ(counters.timedCalls, 0u);
  EXPECT_EQ(counters.driverNs, 0u);
  counters.timeDriverCalls = true;
  // Taken after the untimed write, so the difference below covers four driver calls: the port
  // write, the progress report and the two port reads made inside its callback. Only the first two
  // are outermost, which gives two timed calls.
  const uint64_t callsBefore = counters.driverCalls;
  WritePortByte(0x80, 0x12);
  ReportFlashProgress(reinterpret_cast<uintptr_t>(&ReadTwoPorts), tarmo::FlashProgressRecord{});
  counters.timeDriverCalls = false;
  EXPECT_EQ(counters.driverCalls - callsBefore, 4u);
  EXPECT_EQ(counters.timedCalls, 2u);
  EXPECT_GT(counters.driverNs, 0u);
  // With the flag off again a further call must leave the timed count at 2.
  WritePortByte(0x80, 0x13);
  EXPECT_EQ(counters.timedCalls, 2u);
}

TEST(PhysicalPrimitives, AccessMapsThePageAndReleasesIt) {
  ScopedBoard board;
  board->memory().writeValue<uint32_t>(0x7A000FF8, 0x11223344);
  board->log().clear();
  uint32_t value = 0;
  EXPECT_EQ(ReadPhysical32(0x7A000FF8, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x11223344u);
  const auto& entries = board->log().entries();
  // One access is one map and one unmap. The map asks for the whole page, 0x7A000000 for 0x1000
  // bytes, and the offset 0xFF8 is applied within it.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STREQ(entries[0].op(), "MapPhysToLin");
  EXPECT_EQ(entries[0].arg(0), 0x7A000000u);
  EXPECT_EQ(entries[0].arg(1), 0x1000u);
  EXPECT_STREQ(entries[1].op(), "UnmapPhysicalMemory");

  // Offset 0xFFE plus 2 bytes ends exactly at 0x1000, the last halfword that still fits the page.
  EXPECT_EQ(WritePhysical16(0x7A000FFE, 0xBEEF), EFI_SUCCESS);
  EXPECT_EQ(WritePhysical8(0x7A000001, 0x42), EFI_SUCCESS);
  uint16_t half = 0;
  uint8_t byte = 0;
  EXPECT_EQ(ReadPhysical16(0x7A000FFE, &half), EFI_SUCCESS);
  EXPECT_EQ(ReadPhysical8(0x7A000001, &byte), EFI_SUCCESS);
  EXPECT_EQ(half, 0xBEEF);
  EXPECT_EQ(byte, 0x42);
  // Reading the board's memory directly catches a write and a read that are wrong in the same way.
  EXPECT_EQ(board->memory().readValue<uint16_t>(0x7A000FFE), 0xBEEF);
  ExpectNoOpenMappings(*board);
}

TEST(PhysicalPrimitives, FchByteMapsItsPageAndReadsTheOffset) {
  ScopedBoard board;
  board->memory().writeValue<uint8_t>(0xFED80374, 0x3C);
  board->log().clear();
  uint8_t value = 0;
  EXPECT_EQ(ReadPhysical8(0xFED80374, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x3C);
  EXPECT_EQ(board->log().entries().front().arg(0), 0xFED80000u);
}

TEST(PhysicalPrimitives, FailedMappingLeavesTheCallersValue) {
  // Only the first mapping fails, which is why the same read can succeed on its second try.
  ScopedBoard board(nlohmann::json{{"faults", {{"failMapAt", 1}}}});
  uint32_t value = 0xCAFEF00D;
  // The address has real memory behind it, so the first failure can come only from the injected
  // fault.
  board->memory().writeValue<uint32_t>(0x7A800010, 0x600DF00D);
  EXPECT_EQ(ReadPhysical32(0x7A800010, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, 0xCAFEF00Du);
  // Nothing is cached: the next access maps again and works.
  EXPECT_EQ(ReadPhysical32(0x7A800010, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x600DF00Du);
  // No memory there at all.
  uint8_t byte = 0x77;
  EXPECT_EQ(ReadPhysical8(0x50000000, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WritePhysical8(0x50000000, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(byte, 0x77);
  ExpectNoOpenMappings(*board);
}

TEST(PhysicalPrimitives, AccessRunningPastItsPageIsRefused) {
  ScopedBoard board;
  // This dword is the last of the page and overlaps the refused write at 0xFFD, so even a partial
  // write would alter it.
  board->memory().writeValue<uint32_t>(0x7A000FFC, 0x01020304);
  uint32_t value = 0x55;
  // 0xFFE + 4 is 0x1002, two bytes past the page; the write below runs one byte past it.
  EXPECT_EQ(ReadPhysical32(0x7A000FFE, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, 0x55u);
  EXPECT_EQ(WritePhysical32(0x7A000FFD, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(board->memory().readValue<uint32_t>(0x7A000FFC), 0x01020304u);
  // The range check comes before the mapping, so a refused access costs no driver map call.
  EXPECT_EQ(board->counters().maps, 0u);
}

TEST(PciPrimitives, ReachTheEcamAddressOfTheFunction) {
  ScopedBoard board(nlohmann::json{
      {"pci",
       {{"functions",
         {{{"bus", 0}, {"device", 0x18}, {"function", 3}, {"registers", {{"0xE4", "0x8badf00d"}}}},
          {{"bus", 2}, {"device", 0}, {"function", 0}}}}}}});
  board->log().clear();
  uint32_t value = 0;
  EXPECT_EQ(PciRead32(0, 0x18, 3, 0xE4, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x8BADF00Du);
  // ECAM places a function at bus x 0x100000 + device x 0x8000 + function x 0x1000: 0x18 gives
  // 0xC0000 and function 3 gives 0x3000, hence page 0xE00C3000. The register 0xE4 is only an
  // offset in that page.
  EXPECT_EQ(board->log().entries().front().arg(0), 0xE00C3000u);

  uint16_t half = 0;
  uint8_t byte = 0;
  // Registers are little-endian: 0xE6 holds the upper half of 0x8BADF00D, and 0xE4 its lowest
  // byte, 0x0D.
  EXPECT_EQ(PciRead16(0, 0x18, 3, 0xE6, &half), EFI_SUCCESS);
  EXPECT_EQ(half, 0x8BAD);
  EXPECT_EQ(PciRead8(0, 0x18, 3, 0xE4, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 0x0D);

  EXPECT_EQ(PciWrite32(2, 0, 0, 0x40, 0x12345678), EFI_SUCCESS);
  EXPECT_EQ(PciWrite16(2, 0, 0, 0x44, 0xABCD), EFI_SUCCESS);
  EXPECT_EQ(PciWrite8(2, 0, 0, 0x46, 0xEF), EFI_SUCCESS);
  auto& ecam = board->get<sim::PciEcam>();
  EXPECT_EQ(ecam.register32(2, 0, 0, 0x40), 0x12345678u);
  // The halfword fills bytes 0x44 and 0x45 and the byte write fills 0x46; 0x47 stays zero, so
  // neither narrow write disturbed its neighbours.
  EXPECT_EQ(ecam.register32(2, 0, 0, 0x44), 0x00EFABCDu);
  ExpectNoOpenMappings(*board);
}

// The host bridge's SMN pair, reached as the SMU code reaches it: every data access is one SMN
// access of a microsecond, whatever the data register showed before, and the index costs none.
TEST(PhysicalPrimitives, EverySmnDataAccessReachesTheSmnOnce) {
  constexpr uint32_t kIndex = kEcamBase + sim::Smn::kIndexRegister;
  constexpr uint32_t kData = kEcamBase + sim::Smn::kDataRegister;
  constexpr uint32_t kAddress = 0x0ABC0010;  // claimed by nothing on the board
  ScopedBoard board;
  std::vector<uint32_t> writes;
  int reads = 0;
  // The read handler counts up, so a read answered from an earlier value would return a repeated
  // number instead of 1 and then 2.
  board->get<sim::Smn>().claim(kAddress, {[&] { return uint32_t(++reads); },
                                          [&](uint32_t value) { writes.push_back(value); }});
  struct Step {
    const char* what;
    bool write;
    uint32_t at, value;
    uint64_t ns;  // board time it takes
  };
  // The repeated 7 and the repeated index are the point: an access skipped because nothing changed
  // would lose a recorded write or its board time.
  const Step steps[] = {
      {"the index", true, kIndex, kAddress, 0},
      {"a data write", true, kData, 7, sim::Smn::kAccessNs},
      {"the same value again", true, kData, 7, sim::Smn::kAccessNs},
      {"the index, unchanged", true, kIndex, kAddress, 0},
      {"a data read", false, kData, 1, sim::Smn::kAccessNs},
      {"another", false, kData, 2, sim::Smn::kAccessNs},
  };
  for (const Step& step : steps) {
    const uint64_t before = board->nowNs();
    if (step.write) {
      EXPECT_EQ(WritePhysical32(step.at, step.value), EFI_SUCCESS) << step.what;
    } else {
      uint32_t value = 0;
      EXPECT_EQ(ReadPhysical32(step.at, &value), EFI_SUCCESS) << step.what;
      EXPECT_EQ(value, step.value) << step.what;
    }
    EXPECT_EQ(board->nowNs() - before, step.ns) << step.what;
  }
  EXPECT_EQ(writes, (std::vector<uint32_t>{7, 7}));
  EXPECT_EQ(reads, 2);
  ExpectNoOpenMappings(*board);
}

TEST(PciPrimitives, AbsentFunctionReadsAllOnesAndDropsWrites) {
  ScopedBoard board;
  // A missing function is not an error: the access succeeds and, as on real PCI, the read gives
  // all ones.
  EXPECT_EQ(PciWrite32(7, 3, 1, 0x10, 0), EFI_SUCCESS);
  uint32_t value = 0;
  EXPECT_EQ(PciRead32(7, 3, 1, 0x10, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST(PciPrimitives, OutOfRangeAddressIsRefused) {
  ScopedBoard board;
  struct Case {
    uint8_t device, function;
    uint16_t reg;
  };
  // Each row is one past a single limit: devices go to 31, functions to 7 and registers to 0xFFF.
  const Case cases[] = {{32, 0, 0}, {0, 8, 0}, {0, 0, 0x1000}};
  for (const Case& c : cases) {
    uint32_t value = 0x1234;
    EXPECT_EQ(PciRead32(0, c.device, c.function, c.reg, &value), EFI_INVALID_PARAMETER);
    EXPECT_EQ(PciWrite32(0, c.device, c.function, c.reg, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(value, 0x1234u);
  }
  // Refusal happens before a page is mapped, so a bad device number cannot spill into another
  // function's address.
  EXPECT_EQ(board->counters().maps, 0u);
}

TEST(PciPrimitives, FailedMappingIsInvalidParameter) {
  ScopedBoard board(nlohmann::json{{"faults", {{"failMapAt", 1}}}});
  uint16_t value = 0x4321;
  // The address itself is valid, so this error comes from the failed mapping and not from the
  // range check.
  EXPECT_EQ(PciRead16(0, 0, 0, 0, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, 0x4321);
}

TEST(MsrPrimitives, ReadAndWriteTheCurrentProcessorsRegister) {
  ScopedBoard board(nlohmann::json{{"cpus", {{"msrs", {{"0xC0010064", "0x8000000049A0800A"}}}}}});
  uint64_t value = 0;
  ReadMsr(0xC0010064, &value);
  EXPECT_EQ(value, 0x8000000049A0800Aull);
  WriteMsr(0xC0010064, 0x1122334455667788ull);
  EXPECT_EQ(board->currentCpu().msrs.at(0xC0010064), 0x1122334455667788ull);
}

TEST(CpuidPrimitive, FillsOnlyTheRegistersAskedFor) {
  ScopedBoard board(nlohmann::json{
      {"cpus",
       {{"cpuid", {{{"leaf", 1}, {"eax", "0x00A60F12"}, {"ebx", 2}, {"ecx", 3}, {"edx", 4}}}}}}});
  uint32_t eax = 0, edx = 0, ebx = 0x99;
  // Null pointers mark registers the caller does not want; the two calls ask for different sets.
  EXPECT_EQ(Cpuid(1, 0, &eax, nullptr, nullptr, &edx), 1u);
  EXPECT_EQ(eax, 0x00A60F12u);
  EXPECT_EQ(edx, 4u);
  EXPECT_EQ(Cpuid(1, 0, nullptr, &ebx, nullptr, nullptr), 1u);
  EXPECT_EQ(ebx, 2u);
}

TEST(CpuidPrimitive, CoresPerPackageDividesTheTopologyCounts) {
  struct Case {
    uint32_t perPackage, perCore, cores;
  };
  // Only bits 7-0 of EBX count; a processor without leaf 0x0B reports 0 per core.
  const Case cases[] = {{16, 2, 8}, {0x1F10, 0x302, 8}, {12, 1, 12}, {7, 2, 3}, {16, 0, 0}};
  for (const Case& c : cases) {
    // The topology is fixed when the board is built, so each case needs a board of its own.
    ScopedBoard board(
        nlohmann::json{{"cpus",
                        {{"cpuid",
                          {{{"leaf", 0x0B}, {"subleaf", 0}, {"ebx", c.perCore}},
                           {{"leaf", 0x0B}, {"subleaf", 1}, {"ebx", c.perPackage}}}}}}});
    // 0x1F10 and 0x302 are cut to 16 and 2, giving 8; 7 / 2 rounds down to 3; a per-core count of
    // 0 gives 0 instead of a division by zero.
    EXPECT_EQ(CoresPerPackage(), c.cores) << c.perPackage << " / " << c.perCore;
  }
}

}  // namespace
