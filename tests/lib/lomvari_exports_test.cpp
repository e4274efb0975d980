// The built library as a flashing host finds it: every exported name, the identity data with
// its exact widths and initial values, and the trivial exports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/board_fixture.h"
#include "tests/support/update_loader.h"

namespace {

using update_testing::LoadedLomvari;

TEST(LomvariExports, EveryFunctionIsExportedByName) {
  LoadedLomvari lib;
  for (const char* name : {"KVUP_check_bios_sw_version", "KVUP_tool_support",
                           "KVUP_check_bios_image", "KVUP_update_bios_firmware",
                           "KVUP_get_bios_image", "KVUP_platform_specific_update_pre_check"}) {
    // EXPECT lets the loop go on after a missing name, and the streamed name tells which export
    // was not found.
    EXPECT_NE(lib.symbol(name), nullptr) << name;
  }
}

TEST(LomvariExports, TextDataHoldsItsValueNulPaddedToItsWidth) {
  LoadedLomvari lib;
  struct Case {
    const char* symbol;
    size_t width;
    const char* value;
  };
  const Case cases[] = {
      {"KVUP_mb", 20, "TALON-Z770Q-B-NETX"},
      {"KVUP_customer", 8, "ZORV"},
      {"KVUP_major_version", 4, "10"},
      {"KVUP_minor_version", 4, "65"},
      {"KVUP_date", 12, "06/11/2025"},
      {"KVUP_Model_String", 20, "TALON Z770Q-B NETX"},
      {"KVUP_message", 128, ""},
  };
  for (const Case& c : cases) {
    const char* text = lib.data<char>(c.symbol);
    ASSERT_NE(text, nullptr) << c.symbol;
    EXPECT_EQ(lib.symbolSize(c.symbol), c.width) << c.symbol;
    // Stretched with NULs to the declared width, so "10" in four bytes is compared as two digits
    // and two NULs. The actual string takes c.width bytes and does not stop at the first NUL, so
    // stray bytes after the text fail too.
    std::string expected(c.value);
    expected.resize(c.width, '\0');
    EXPECT_EQ(std::string(text, c.width), expected) << c.symbol;
  }
}

TEST(LomvariExports, NumericDataHoldsItsInitialValue) {
  LoadedLomvari lib;
  struct Case {
    const char* symbol;
    uint32_t value;
  };
  const Case cases[] = {
      {"KVUP_hardware_compatible_version", 8},
      {"KVUP_flash_size", 0x02000000},
      {"KVUP_caller_id", 0xFFFFFFFF},
      {"KVUP_systemflag", 6},
      {"KVUP_pmbase", 0x800},
      {"KVUP_A_S5_Pkg", 5},
      {"KVUP_logo", 1},
      {"KVUP_product", 0},
      {"KVUP_boot_block_version", 0},
      {"KVUP_block_count", 0},
      {"KVUP_pe_major", 0},
      {"KVUP_pe_minor", 0},
  };
  for (const Case& c : cases) {
    const uint32_t* value = lib.data<uint32_t>(c.symbol);
    ASSERT_NE(value, nullptr) << c.symbol;
    // The value alone would not show the width: a wider symbol could hold the same number in its
    // first four bytes.
    EXPECT_EQ(lib.symbolSize(c.symbol), 4u) << c.symbol;
    EXPECT_EQ(*value, c.value) << c.symbol;
  }
}

// The inner scope ends the first LoadedLomvari before the second is made. The three fields changed
// through the first must read as their initial values in the second, which fails if the library's
// data outlives the first load.
TEST(LomvariExports, EachLoadStartsFromTheInitialValues) {
  testing_support::ScopedBoard board;
  {
    LoadedLomvari lib;
    lib.callerId() = 0x0100;
    lib.blockCount() = 77;
    std::strcpy(lib.data<char>("KVUP_message"), "left over");
  }
  LoadedLomvari lib;
  EXPECT_EQ(lib.callerId(), 0xFFFFFFFFu);
  EXPECT_EQ(lib.blockCount(), 0u);
  EXPECT_STREQ(lib.message(), "");
}

TEST(LomvariExports, SoftwareVersionIsFourWhateverTheState) {
  testing_support::ScopedBoard board;
  LoadedLomvari lib;
  EXPECT_EQ(lib.checkVersion(), 4u);
  lib.callerId() = 0;
  lib.blockCount() = 123;
  // The true size of the small array, far below that of the image, so the read is refused and the
  // version is asked again after a failed call.
  uint32_t size = 16;
  uint8_t small[16] = {};
  EXPECT_EQ(lib.getImage(small, &size), 0x80000021u);  // leaves a message behind
  EXPECT_EQ(lib.checkVersion(), 4u);
}

TEST(LomvariExports, ToolSupportNeverSucceeds) {
  LoadedLomvari lib;
  int p = 0, q = 0;
  struct Case {
    uint32_t a, b;
    void* first;
    void* second;
    uint32_t expected;
  };
  const Case cases[] = {
      {0, 0, &p, nullptr, 0x80000020},      {0, 0, nullptr, &q, 0x80000020},
      {0, 0, nullptr, nullptr, 0x80000020}, {0, 0, &p, &q, 0x80000022},
      {7, 9, &p, &q, 0x80000022},
  };
  // A null pointer in either place gives 0x80000020, both present 0x80000022; the row with 7 and 9
  // shows that the numbers do not change this. Both variables are set anew for each row, so a
  // write in one cannot hide in the next.
  for (const Case& c : cases) {
    p = 0x11111111;
    q = 0x22222222;
    EXPECT_EQ(lib.toolSupport(c.a, c.b, c.first, c.second), c.expected);
    EXPECT_EQ(p, 0x11111111);  // writes nothing
    EXPECT_EQ(q, 0x22222222);
  }
}

TEST(LomvariExports, ExportedConstantsAreTheHostsToOverwrite) {
  testing_support::ScopedBoard board;
  LoadedLomvari lib;
  // The host may write them; the library never reads them back.
  std::strcpy(lib.data<char>("KVUP_mb"), "OTHER");
  *lib.data<uint32_t>("KVUP_flash_size") = 1;
  EXPECT_STREQ(lib.data<char>("KVUP_mb"), "OTHER");
  EXPECT_EQ(lib.checkVersion(), 4u);
}

}  // namespace
