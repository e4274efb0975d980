// The built-in board as the update library meets it: a plausible installed image, read through
// the chipset's windows; the service records in firmware memory; the board-file keys that
// choose and patch the image; and the release that make-image derives.
#include <gtest/gtest.h>

#include <map>

#include <cstring>
#include <fstream>

#include "platform/tarmo.h"
#include "sim/boards/board_file.h"
#include "sim/boards/default_image.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/nvram_store.h"
#include "tests/support/board_fixture.h"
#include "tests/support/flashsim_files.h"

namespace {

using testing_support::ScopedBoard;
using Bytes = std::vector<uint8_t>;

// Low byte first, whatever the host's byte order; the bytes 0x34 0x12 give 0x1234.
uint16_t u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// Copies the bytes because p may be unaligned. The result follows the host's byte order, so the
// tests rely on a little-endian host.
uint32_t u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct Volume {
  const char* name;
  uint32_t offset;
  uint32_t size;
};
// The volumes adjoin without gaps: FV_MAIN ends at 0x1000000 + 0xB50000 = 0x1B50000, where the
// next begins, and the last ends at 0x2000000, the end of the 32 MiB image. Changing one size
// means moving its neighbours.
const Volume kVolumes[] = {
    {"FV_MAIN", 0x1000000, 0xB50000},
    {"FV_BIOS_RECOVERY_PATH", 0x1B50000, 0x10000},
    {"FV_EVENT_LOG", 0x1B60000, 0x10000},
    {"FV_BACKUP", 0x1B70000, 0x10000},
    {"FV_US_MAIN", 0x1B80000, 0x40000},
    {"NVRAM_BACKUP", 0x1BC0000, 0x20000},
    {"NVRAM", 0x1BE0000, 0x20000},
    {"SECOND_FV_BB_AMD_FEATURE_FV", 0x1C00000, 0x200000},
    {"FV_BB_AMD_FEATURE_FV", 0x1E00000, 0x200000},
};

TEST(BuiltInImage, EveryVolumeStartsWithASoundFirmwareVolumeHeader) {
  ScopedBoard board;
  const auto flash = board->get<sim::SpiFlash>().contents();
  for (const Volume& v : kVolumes) {
    const uint8_t* h = flash.data() + v.offset;
    EXPECT_EQ(std::memcmp(h + 40, "_FVH", 4), 0) << v.name;
    uint64_t length;
    // The length field is 64 bits wide and must cover the volume exactly, so a header copied from
    // a volume of another size fails here.
    std::memcpy(&length, h + 32, 8);
    EXPECT_EQ(length, v.size) << v.name;
    const uint16_t headerLength = u16(h + 48);
    // 56 bytes is the fixed part of the header. The assertion stops the test before a bogus length
    // is used as the bound of the checksum loop.
    ASSERT_GE(headerLength, 56) << v.name;
    uint16_t sum = 0;
    // The 16-bit words of the header, the checksum word included, must add up to 0 modulo 0x10000;
    // the cast drops the carries.
    for (uint32_t i = 0; i < headerLength; i += 2) sum = static_cast<uint16_t>(sum + u16(h + i));
    EXPECT_EQ(sum, 0) << v.name << ": header checksum";
    // An offset of 0 means that the volume has no extended header. Otherwise its size field
    // follows a 16-byte GUID, and 20 is the smallest size, GUID plus the field itself.
    const uint16_t ext = u16(h + 52);
    if (ext != 0) {
      EXPECT_GE(u32(h + ext + 16), 20u) << v.name << ": extended header size";
    }
  }
}

// The identity block as a reader of the window at 0xFF000000 finds it.
TEST(BuiltInImage, TheIdentityBlockSitsBehindItsLocatorInTheTopWindow) {
  ScopedBoard board;
  tarmo::Handle handle = 0;
  const uint8_t* w = MapPhysToLin(0xFF000000, 0x1000000, &handle);
  ASSERT_NE(w, nullptr);
  const uint8_t locator[16] = {0x19, 0x4F, 0xC1, 0x4C, 0x26, 0xC6, 0xB6, 0x4A,
                               0x9D, 0xEA, 0xCA, 0x6C, 0x01, 0xFD, 0x10, 0xCD};
  uint32_t found = 0;
  // Searches downwards in steps of 8, so the locator nearest the top of the window wins. It starts
  // 16 bytes below the end to keep the comparison inside the mapping, and offset 0 is left to mean
  // not found.
  for (uint32_t at = 0xFFFFF0; at > 0; at -= 8) {
    if (std::memcmp(w + at, locator, 16) == 0) {
      found = at;
      break;
    }
  }
  ASSERT_NE(found, 0u);
  const uint8_t* block = nullptr;
  // The block has no fixed distance from its locator, so the signature is searched upwards byte by
  // byte. The bound keeps the 9-byte comparison inside the window.
  for (uint32_t at = found; at < 0x1000000 - 9; ++at) {
    if (std::memcmp(w + at, "$BOOTEFI$", 9) == 0) {
      block = w + at;
      break;
    }
  }
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[11], 8);  // compatibility level
  // The version is stored as two binary bytes, major then minor: 10 and 60 read as 1060.
  EXPECT_EQ(block[12] * 100 + block[13], 1060);
  EXPECT_STREQ(reinterpret_cast<const char*>(block + 14), "TALON-Z770Q-B-NETX");
  EXPECT_STREQ(reinterpret_cast<const char*>(block + 74), "ZORV");
  // Compares five characters only, so whatever follows them in the field does not matter.
  EXPECT_EQ(std::memcmp(block + 106, "K3094", 5), 0);
  UnmapPhysicalMemory(handle, const_cast<uint8_t*>(w));
}

TEST(BuiltInImage, HoldsTheBoardsOwnRecords) {
  const Bytes& image = sim::image::defaultImage();
  const auto bsa = sim::image::findBsaRecord(image);
  ASSERT_TRUE(bsa.has_value());
  // The whole record must lie inside FV_US_MAIN, from 0x1B80000 to 0x1BC0000. Its end is the start
  // plus 8 header bytes plus the length stored at offset 4.
  EXPECT_GE(*bsa, 0x1B80000u);
  EXPECT_LT(*bsa + 8 + u32(image.data() + *bsa + 4), 0x1BC0000u);
  const auto records = sim::image::readSicfRecords(image);
  EXPECT_GE(records.size(), 3u);
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& r) { return r.tag == sim::image::kSicfTag; }),
            1);
  // Both NVRAM regions hold the firmware's store with the built-in variables.
  for (const uint32_t nvram : {0x1BC0000u, 0x1BE0000u}) {
    const auto store = sim::nvram::parse({image.data() + nvram, 0x20000});
    ASSERT_TRUE(store.formatted) << std::hex << nvram;
    // Comparing whole maps makes the list exact: a variable that is missing, extra or of another
    // size fails. Adding a built-in variable means adding it here too.
    std::map<std::u16string, size_t> sizes;
    for (const auto& record : store.live) sizes[record.name] = record.data.size();
    EXPECT_EQ(sizes, (std::map<std::u16string, size_t>{{u"AutoDetectData", 80},
                                                       {u"CpuTempMaxLimit", 1},
                                                       {u"SetupLedData", 8},
                                                       {u"VARSTORE_OCMR_SETTINGS_NAME", 1024},
                                                       {u"ZorvFanSetupFeatures", 8},
                                                       {u"ZorvHwmDeviceStatus", 28},
                                                       {u"ZorvWispSetupData", 240}}));
    EXPECT_EQ(std::memcmp(image.data() + nvram + 40, "_FVH", 4), 0);
  }
}

TEST(BuiltInImage, IsTheSameOnEveryBuild) {
  // Copied before either board is built, so a build that wrote into the image would show in the
  // last comparison.
  const Bytes first = sim::image::defaultImage();
  auto a = sim::builtinBoard();
  auto b = sim::builtinBoard();
  const auto fa = a->get<sim::SpiFlash>().contents();
  const auto fb = b->get<sim::SpiFlash>().contents();
  // This form of std::equal runs over the length of the first range, so the second must be at
  // least as long.
  EXPECT_TRUE(std::equal(fa.begin(), fa.end(), fb.begin()));
  EXPECT_TRUE(std::equal(fa.begin(), fa.end(), first.begin()));
}

TEST(ServiceRecords, PointAtDistinctBuffersInFirmwareMemory) {
  ScopedBoard board;
  struct Buffer {
    uint32_t address;
    uint32_t size;
  };
  struct Record {
    uint32_t at;
    std::vector<uint32_t> sizes;
    uint32_t low, high;
  };
  // The sizes are in the order of the record's pointers, which start at offset 8 and take 4 bytes
  // each. Low and high bound the 1 MiB region that the buffers must stay in.
  const Record records[] = {
      {0x7A200000, {0x20000, 17, 512, 256, 0x10000, 256}, 0x7A200000, 0x7A300000},
      {0x7A300000, {128, 128, 512, 0x20000}, 0x7A300000, 0x7A400000},
  };
  std::vector<Buffer> all;
  for (const Record& r : records) {
    for (size_t i = 0; i < r.sizes.size(); ++i) {
      const uint32_t address = board->memory().readValue<uint32_t>(r.at + 8 + 4 * i);
      EXPECT_GE(address, r.low);
      EXPECT_LE(address + r.sizes[i], r.high);
      // A buffer may not start inside its own record. With six pointers the first record ends at
      // 0x7A200000 + 8 + 24 = 0x7A200020.
      EXPECT_GE(address, r.at + 8 + 4 * r.sizes.size()) << "overlaps the record";
      all.push_back({address, r.sizes[i]});
    }
  }
  // Compares each pair once, across both records, so a buffer of one record may not overlap a
  // buffer of the other either. Buffers that merely touch count as apart.
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = i + 1; j < all.size(); ++j) {
      const bool apart = all[i].address + all[i].size <= all[j].address ||
                         all[j].address + all[j].size <= all[i].address;
      EXPECT_TRUE(apart) << std::hex << all[i].address << " and " << all[j].address;
    }
  }
}

TEST(ServiceRecords, StandWhereTheDsdtSaysAndNowhereElse) {
  ScopedBoard board(nlohmann::json{{"acpi", {{"dsdt", {{"names", {{"QFLZ", "0x7A280000"}}}}}}}});
  // Only the record moves with the DSDT name; the buffer it points at stays in the region starting
  // at 0x7A200000.
  const uint32_t moved = board->memory().readValue<uint32_t>(0x7A280000 + 8);
  EXPECT_GE(moved, 0x7A200000u);
  EXPECT_LT(moved, 0x7A300000u);
  // The old place must read 0, or a reader that ignores the DSDT would still find a record there.
  EXPECT_EQ(board->memory().readValue<uint32_t>(0x7A200000 + 8), 0u);
  EXPECT_NE(board->memory().readValue<uint32_t>(0x7A300000 + 8), 0u);  // QMRZ where it was
}

TEST(BoardFileFlash, TheImageComesFromAFileAndIsPatched) {
  testing_support::TempDir dir;
  // The file must be exactly 32 MiB; the test below shows that another size is refused.
  Bytes image(0x2000000, 0xFF);
  // A minimal image with the identity block where the built-in one has it.
  const Bytes& builtin = sim::image::defaultImage();
  // Looked up in the built-in image, so the test follows the block if it moves.
  const uint32_t block = *sim::image::findIdentityBlock(builtin);
  // Takes 28 bytes ahead of the block along with its first 157, 185 bytes in all, and puts them at
  // the same offset.
  std::copy(builtin.begin() + block - 0x1C, builtin.begin() + block + 157,
            image.begin() + block - 0x1C);
  testing_support::WriteFile(dir.path("image.bin"), image);
  // Major is left out on purpose: the version must keep the 10 from the file and change only the
  // minor byte. The patch writes a volume signature at 0x1B80000 + 40, where the file holds 0xFF.
  const auto board = sim::buildBoard(nlohmann::json{
      {"flash",
       {{"image", dir.path("image.bin")},
        {"identity", {{"minor", 66}, {"model", "TALON-Z770Q-B-NETX-PRO"}, {"compatibility", 9}}},
        {"patch", {{{"offset", "0x1B80028"}, {"hex", "5F 46 56 48"}}}}}}});
  const auto flash = board->get<sim::SpiFlash>().contents();
  EXPECT_EQ(flash[0x100], 0xFF);
  EXPECT_EQ(std::memcmp(flash.data() + 0x1B80028, "_FVH", 4), 0);
  EXPECT_EQ(flash[block + 11], 9);
  EXPECT_EQ(flash[block + 12], 10);
  EXPECT_EQ(flash[block + 13], 66);
  EXPECT_STREQ(reinterpret_cast<const char*>(flash.data() + block + 14), "TALON-Z770Q-B-NETX-PRO");
  // The settings do not name this field, so it must come through from the file untouched, even
  // beside a longer model name.
  EXPECT_STREQ(reinterpret_cast<const char*>(flash.data() + block + 74), "ZORV");
}

TEST(BoardFileFlash, BadSettingsNameTheirKey) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir.path("short.bin"), Bytes(0x1000, 0));
  struct Case {
    const char* what;
    nlohmann::json flash;
    const char* key;
  };
  // Several rows sit just past a limit. The patch puts 2 bytes at the last offset, one too many.
  // The model field runs from offset 14 to 74, so 60 characters leave no room for the terminator.
  // 256 is one above a byte, and 0x2000000 is the first address after the flash.
  const Case cases[] = {
      {"image of the wrong size", {{"image", dir.path("short.bin")}}, "flash.image"},
      {"image missing", {{"image", dir.path("none.bin")}}, "flash.image"},
      {"patch past the end",
       {{"patch", {{{"offset", "0x1FFFFFF"}, {"hex", "00 00"}}}}},
       "flash.patch"},
      {"model too long", {{"identity", {{"model", std::string(60, 'M')}}}}, "flash.identity"},
      {"version not a byte", {{"identity", {{"major", 256}}}}, "flash.identity"},
      {"stuck block beyond the flash", {{"stuckBlocks", {"0x2000000"}}}, "flash.stuckBlocks"},
      {"unknown key", {{"speed", 1}}, "flash.speed"},
  };
  for (const Case& c : cases) {
    // A board that builds is a failure in itself. An exception of another type is not caught here
    // and fails the test too.
    try {
      sim::buildBoard(nlohmann::json{{"flash", c.flash}});
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const sim::BoardFileError& error) {
      EXPECT_NE(std::string(error.what()).find(c.key), std::string::npos)
          << c.what << ": " << error.what();
    }
  }
  // Checks only the type of the error, not the key in its text.
  EXPECT_THROW(sim::buildBoard(nlohmann::json{{"secureFlash", {{"publicKey", "00"}}}}),
               sim::BoardFileError);
}

TEST(DerivedRelease, ChangesWhatANewReleaseChanges) {
  const Bytes& installed = sim::image::defaultImage();
  const Bytes release = sim::image::deriveRelease(installed);
  ASSERT_EQ(release.size(), installed.size());
  const uint32_t block = *sim::image::findIdentityBlock(release);
  EXPECT_EQ(release[block + 12] * 100 + release[block + 13], 1065);
  // Counts the 4 KiB blocks that differ, each once however many bytes changed in it. Offset and
  // size should be multiples of 0x1000.
  auto changedBlocks = [&](uint32_t offset, uint32_t size) {
    int n = 0;
    for (uint32_t b = offset; b < offset + size; b += 0x1000) {
      n += std::memcmp(release.data() + b, installed.data() + b, 0x1000) != 0;
    }
    return n;
  };
  EXPECT_EQ(changedBlocks(0x1000000, 0xB50000), 1) << "FV_MAIN";
  // This range ends at 0x81000 + 0xF7F000 = 0x1000000, right where FV_MAIN begins, and must come
  // through unchanged.
  EXPECT_EQ(changedBlocks(0x0081000, 0xF7F000), 0) << "PspData";
  const auto oldRecords = sim::image::readSicfRecords(installed);
  const auto newRecords = sim::image::readSicfRecords(release);
  // Needs a record with this tag in the list, because the search result is dereferenced directly.
  auto sicf = [](const std::vector<sim::image::SicfRecord>& r) {
    return std::find_if(r.begin(), r.end(),
                        [](const auto& x) { return x.tag == sim::image::kSicfTag; })
        ->data;
  };
  EXPECT_NE(sicf(oldRecords), sicf(newRecords));
  const uint32_t bsa = *sim::image::findBsaRecord(release);
  // The new release keeps the length of this record, whatever else it changes.
  EXPECT_EQ(u32(release.data() + bsa + 4), u32(installed.data() + bsa + 4));
  // The right size is not enough: an erased image of 32 MiB must be refused.
  EXPECT_THROW(sim::image::deriveRelease(Bytes(0x2000000, 0xFF)), std::invalid_argument);
}

}  // namespace
