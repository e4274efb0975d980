// Processor identification on simulated processors: CPUID, the P-state register and CMOS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chips/cpu_identification.h"
#include "sim/devices/cmos.h"
#include "tests/support/board_fixture.h"

namespace {

using namespace quellan;
using testing_support::ScopedBoard;

// Describes four processors that share one signature and one P-state 0 register. The default of 0
// leaves the enable bit, bit 63, clear, so tests that only ask for the type have no valid P-state.
nlohmann::json Processor(uint32_t signature, uint64_t pstate0 = 0) {
  return {{"cpus",
           {{"count", 4},
            {"cpuid", {{{"leaf", "0x80000001"}, {"eax", signature}}}},
            {"msrs", {{"0xC0010064", std::to_string(pstate0)}}}}}};
}

struct TypeCase {
  const char* processor;
  uint32_t signature;  // CPUID 0x80000001 EAX
  CpuType expected;
};

// In the signature, 0x00A70F80 is extended family 0xA plus 0xF, which makes 19h, and model digits
// 7 and 8. It would also match the broader row for the 7xh models, so the 78h row has to be tested
// first or the type would be 0x0004. Signatures that match no row give 0.
TEST(CpuType, SignaturesAreTestedInTableOrder) {
  const TypeCase cases[] = {
      {"family 19h model 44h", 0x00A40F41, 0x0001},
      {"family 19h model 61h", 0x00A60F12, 0x0002},
      {"family 19h model 78h", 0x00A70F80, 0x0008},  // before the 7xh row
      {"family 19h model 78h stepping 2", 0x00A70F82, 0x0008},
      {"family 19h model 7Ah", 0x00A70FA0, 0x0004},
      {"family 19h model 74h", 0x00A70F41, 0x0004},
      {"family 1Ah model 44h", 0x00B40F40, 0x0010},
      {"family 19h model 21h", 0x00A20F10, 0x0000},
      {"family 17h model 71h", 0x00870F10, 0x0000},
      {"family 1Ah model 24h", 0x00B20F40, 0x0000},
  };
  for (const TypeCase& c : cases) {
    ScopedBoard board(Processor(c.signature));
    EXPECT_EQ(GetCpuType(), c.expected) << c.processor;
  }
}

TEST(CpuType, EveryCallReadsTheProcessorAgain) {
  ScopedBoard board(Processor(0x00A60F12));
  EXPECT_EQ(GetCpuType(), 0x0002);
  // The key holds the leaf in its upper 32 bits and the subleaf, 0 here, in the lower ones. The
  // leaf needs a 64-bit type, since shifting a 32-bit number by 32 is undefined.
  board->cpus()[0].cpuid[0x80000001ull << 32] = {0x00B40F40, 0, 0, 0};
  EXPECT_EQ(GetCpuType(), 0x0010);
}

// Only processor 3 gets the other signature. The answer changes with the thread's affinity, so a
// caller that wants a particular processor has to pin the thread before asking.
TEST(CpuType, AnswersForTheProcessorTheThreadRunsOn) {
  ScopedBoard board(Processor(0x00A60F12));
  board->cpus()[3].cpuid[0x80000001ull << 32] = {0x00A70F80, 0, 0, 0};
  EXPECT_EQ(GetCpuType(), 0x0002);
  board->setAffinity(1u << 3);
  EXPECT_EQ(GetCpuType(), 0x0008);
}

struct FrequencyCase {
  const char* what;
  CpuType type;
  uint64_t msr;
  uint16_t mhz;
  bool traced;  // the undefined-divisor line
};

// For the 19h types the frequency is FID x 200 / DfsId: 0x8C is 140, and 140 x 200 / 10 = 2800
// MHz. For family 1Ah it is the low twelve bits times 5, so 0x3E8 gives 5000 and the bits above
// are ignored. A clear bit 63, a DfsId of 0 or a type without a formula gives 0.
TEST(Pstate0Frequency, ByProcessorType) {
  constexpr uint64_t kEnabled = 1ull << 63;
  const FrequencyCase cases[] = {
      {"FID 0x8C, DfsId 8", 0x0002, kEnabled | 0x088C, 3500, false},
      {"FID 0x8C, DfsId 0x0A", 0x0002, kEnabled | 0x0A8C, 2800, false},
      {"DfsId 60 is still defined", 0x0004, kEnabled | (60u << 8) | 0xF0, 800, false},
      {"DfsId 5 is forced to divisor 8", 0x0002, kEnabled | 0x058C, 3500, true},
      {"DfsId 61 is forced to divisor 8", 0x0008, kEnabled | (61u << 8) | 0x8C, 3500, true},
      {"DfsId 0", 0x0004, kEnabled | 0x008C, 0, false},
      {"P-state disabled", 0x0002, 0x088C, 0, false},
      {"family 1Ah FID 0x3E8", 0x0010, kEnabled | 0x3E8, 5000, false},
      {"family 1Ah takes twelve FID bits", 0x0010, kEnabled | 0xF3E8, 5000, false},
      {"type 0x0001 never tells", 0x0001, kEnabled | 0x088C, 0, false},
      {"unknown processor", 0x0000, kEnabled | 0x088C, 0, false},
      {"truncated to 16 bits", 0x0010, kEnabled | 0xFFF, static_cast<uint16_t>(0xFFF * 5), false},
  };
  for (const FrequencyCase& c : cases) {
    // The signature is the same for every case while the type varies, so the formula is chosen by
    // the argument and not by the processor underneath.
    ScopedBoard board(Processor(0x00A60F12, c.msr));
    EXPECT_EQ(GetPstate0Frequency(c.type), c.mhz) << c.what;
    const std::vector<std::string>& lines = board->debugLines();
    if (c.traced) {
      // A fatal assertion, because the line is indexed right below and must exist.
      ASSERT_EQ(lines.size(), 1u) << c.what;
      // The divisor is the six bits from bit 8. The trace names the original value, 5 or 61, while
      // the result is worked out with 8, which divides by one in eighths.
      const unsigned dfsId = static_cast<unsigned>((c.msr >> 8) & 0x3F);
      EXPECT_EQ(lines[0], "    Undefined CpuDfsId " + std::to_string(dfsId) +
                              " used. Force it to div 1.\r\n");
    } else {
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }
}

// Both topology fields hold a count minus one. The low byte of ECX is 3, which makes 4 threads;
// bits 8 to 15 of EBX are 1, which makes 2 threads per core; and 4 / 2 gives 2 cores.
TEST(CpuCounts, ThreadsCoresFromTheTopologyLeaves) {
  ScopedBoard board(nlohmann::json{{"cpus",
                                    {{"count", 4},
                                     {"cpuid",
                                      {{{"leaf", "0x80000008"}, {"ecx", "0x00004003"}},
                                       {{"leaf", "0x8000001E"}, {"ebx", "0x00000100"}}}}}}});
  EXPECT_EQ(GetCpuThreadCount(), 4u);
  EXPECT_EQ(GetCpuThreadsPerCore(), 2u);
  EXPECT_EQ(GetCpuCoreCount(), 2u);
}

TEST(CpuCounts, MissingTopologyLeavesCountOneOfEach) {
  ScopedBoard board;
  // Emptying the leaves of processor 0 is enough, since that is where the thread runs. No count
  // drops to 0, so the core count never divides by zero.
  board->cpus()[0].cpuid.clear();
  EXPECT_EQ(GetCpuThreadCount(), 1u);
  EXPECT_EQ(GetCpuThreadsPerCore(), 1u);
  EXPECT_EQ(GetCpuCoreCount(), 1u);
}

// The ratio is read with its high byte first: 0x12 and 0x5C make 0x125C, or 4700. The minimum of
// 800 is returned although no byte here supplies it.
TEST(CpuCmos, DefaultRatioAndCpuByte) {
  ScopedBoard board(
      nlohmann::json{{"cmos", {{"bytes", {{"0x64", "0x12"}, {"0x65", "0x5C"}, {"0x75", 7}}}}}});
  EXPECT_EQ(GetDefaultRatio(), 0x125C);
  EXPECT_EQ(GetCmosCpuByte(), 7);
  EXPECT_EQ(GetMinimumRatio(), 800u);
}

// One zero byte is enough to make each field an empty string. The one-byte array and the untouched
// 'b' show that the function assumes no length beyond the first character.
TEST(CpuTextFields, ClearsOnlyTheFirstByteOfWhatIsGiven) {
  char text4[4] = {'a', 'b', 'c', 'd'};
  char text1[1] = {'x'};
  GetCpuTextFields(text4, text1);
  EXPECT_EQ(text4[0], 0);
  EXPECT_EQ(text4[1], 'b');
  EXPECT_EQ(text1[0], 0);
  GetCpuTextFields(nullptr, nullptr);  // nothing to clear, nothing touched
}

}  // namespace
