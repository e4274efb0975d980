// The simulated flash makes its contents one region of the board's layout at a time: a command
// pays only for the regions it reads, and no way of reading it shows a byte a whole fill would
// not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "sim/boards/default_image.h"
#include "sim/core/state_files.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/variable_store.h"
#include "tests/support/board_fixture.h"
#include "tests/support/flashsim_files.h"

namespace {

using testing_support::ScopedBoard;
using Offsets = std::vector<uint32_t>;

// Flash offset x is seen at kFull + x, whichever page the top window shows.
constexpr sim::PhysAddr kFull = sim::kFlashFullWindow;
constexpr sim::PhysAddr kTop = sim::kFlashTopWindow;

// Expected lists are built from region names, so they follow the layout table instead of repeating
// its offsets.
uint32_t startOf(const char* name) {
  return sim::image::region(name).offset;
}

// The regions [first, last] of the layout, by name.
Offsets regionsFrom(const char* first, const char* last) {
  Offsets out;
  bool in = false;
  // The walk relies on the table's order. An unknown first name gives an empty list, and an
  // unknown last name runs on to the end of the table.
  for (const sim::image::Region& r : sim::image::kRegions) {
    in = in || std::strcmp(r.name, first) == 0;
    if (in) out.push_back(r.offset);
    // The test for the last name comes after the push, so that region is included.
    if (std::strcmp(r.name, last) == 0) break;
  }
  return out;
}

// Gives a sorted list without duplicates, the form compared with madeRegions(). With NVRAM already
// made, adding NVRAM_BACKUP and NVRAM yields two entries, not three.
Offsets unite(Offsets a, const Offsets& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  return testing_support::ReadFile(path.string());
}

// A mapping as the driver makes one (the full window lies beyond a 32-bit driver's reach),
// released when it goes.
class Mapped {
 public:
  // A refused mapping leaves bytes null instead of throwing, so the user checks it before reading.
  Mapped(sim::Board& board, sim::PhysAddr address, uint64_t size) : board_(board) {
    bytes = board.memory().map(address, size, &handle_);
  }
  // The board is held by reference and must outlive the mapping, since the release goes through
  // its memory.
  ~Mapped() {
    if (bytes != nullptr) board_.memory().unmap(handle_, bytes);
  }
  // A copy would hold the same handle and release it a second time.
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  uint8_t* bytes = nullptr;

 private:
  sim::Board& board_;
  uint64_t handle_ = 0;
};

const sim::Guid& setupGuid() {
  static const sim::Guid guid = *sim::Guid::parse(sim::kSetupGuid);
  return guid;
}

class FlashRegions : public ::testing::Test {
 protected:
  // Erasing the block at 0x1B80000 makes 0x1B80028 read 0xFF where the built-in image has a '_',
  // and the Marker variable exists only in the saved NVRAM. A reader that took the wrong source
  // would therefore show different bytes.
  void SetUp() override {
    // A saved state unlike the built-in image in a code region and in NVRAM.
    saved_ = dir_.path("saved");
    auto board = sim::openBoard("", "");
    ASSERT_TRUE(board->get<sim::SpiFlash>().erase(0x1B80000, 0x1000));
    ASSERT_TRUE(board->get<sim::VariableStore>().set(setupGuid(), u"Marker", {{1, 2, 3}, 7}));
    board->saveState(saved_);
  }

  struct Source {
    const char* what;
    std::string state;
  };
  // An empty state path opens the board on its built-in image, so the tests can pass both sources
  // to openBoard in the same way.
  std::vector<Source> sources() const { return {{"the built-in image", ""}, {"a state", saved_}}; }

  testing_support::TempDir dir_;
  std::string saved_;
};

TEST_F(FlashRegions, ACommandMakesOnlyTheRegionsItReads) {
  const uint32_t nvram = startOf("NVRAM");
  // These are the regions of the upper flash page, the one the top window shows before any switch.
  const Offsets topPage = regionsFrom("FV_MAIN", "FV_BB_AMD_FEATURE_FV");
  struct Case {
    const char* what;
    std::function<void(sim::Board&)> run;
    Offsets made;
  };
  const Case cases[] = {
      {"nothing", [](sim::Board&) {}, {}},
      {"a variable read",
       [](sim::Board& b) { b.get<sim::VariableStore>().find(setupGuid(), u"AutoDetectData"); },
       {nvram}},
      {"the identity block read",
       [](sim::Board& b) { b.get<sim::SpiFlash>().contents(0x1F80000, 0x200); },
       {startOf("FV_BB_AMD_FEATURE_FV")}},
      {"a span across two regions",
       [](sim::Board& b) { b.get<sim::SpiFlash>().contents(0x1BDFFF0, 0x20); },
       {startOf("NVRAM_BACKUP"), nvram}},
      {"one block mapped through the full window",
       [](sim::Board& b) { ASSERT_NE(Mapped(b, kFull + 0x1B80000, 0x1000).bytes, nullptr); },
       {startOf("FV_US_MAIN")}},
      {"the ROM page window mapped",
       [](sim::Board& b) { ASSERT_NE(Mapped(b, kTop, sim::kFlashPageSize).bytes, nullptr); },
       topPage},
      {"the page switched under an open mapping",
       [](sim::Board& b) {
         // The mapping has to stay open across the switch: its view must then show the lower page,
         // which makes the regions there. With no mapping open, the next case expects the switch
         // to make nothing.
         const Mapped page(b, kTop, 0x1000);
         ASSERT_NE(page.bytes, nullptr);
         b.get<sim::SpiFlash>().selectTopPage(0);
       },
       unite({startOf("FV_MAIN")}, regionsFrom("AmdSpiArmorArea", "PspData"))},
      {"the page switched with no mapping open",
       [](sim::Board& b) { b.get<sim::SpiFlash>().selectTopPage(0); },
       {}},
      {"a read around any mapping",
       [](sim::Board& b) {
         // This read goes through the memory interface without a mapping, so it checks that such a
         // path also makes the region it touches.
         uint8_t bytes[16];
         ASSERT_TRUE(b.memory().read(kFull + 0x20000, bytes, sizeof bytes));
       },
       {startOf("FchFirmwareHeader")}},
      {"a program",
       [](sim::Board& b) {
         // Programming can only clear bits of what is there, so even a single byte needs its
         // region made first.
         ASSERT_TRUE(b.get<sim::SpiFlash>().program(0x1BC1000, std::vector<uint8_t>{0}));
       },
       {startOf("NVRAM_BACKUP")}},
  };
  for (const Source& source : sources()) {
    SCOPED_TRACE(source.what);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Each case gets a new board, because a region made by one command would stay made and hide
      // what the next one costs.
      ScopedBoard board(ScopedBoard::Adopt{},
                        sim::openBoard("", source.state, sim::FlashContents::OnFirstUse));
      // Taken before the command runs, so what opening the board made is kept apart from what the
      // command made.
      const Offsets before = board->get<sim::SpiFlash>().madeRegions();
      // The built-in board plants its variables in NVRAM; a state replaces the whole flash.
      EXPECT_EQ(before, source.state.empty() ? Offsets{nvram} : Offsets{});
      c.run(*board);
      EXPECT_EQ(board->get<sim::SpiFlash>().madeRegions(), unite(before, c.made));
    }
  }
}

// The reference is a board opened with its flash filled at once. Each reader then gets its own
// board filled on first use and must return the same bytes.
TEST_F(FlashRegions, EveryReaderSeesWhatAWholeFillHolds) {
  using Bytes = std::vector<uint8_t>;
  struct Reader {
    const char* what;
    // What the reader shows, and the same span of the whole flash.
    std::function<Bytes(sim::Board&, const Bytes& whole)> check;
  };
  const auto slice = [](const Bytes& whole, uint32_t at, uint32_t size) {
    return Bytes(whole.begin() + at, whole.begin() + at + size);
  };
  const std::filesystem::path copy = dir_.dir() / "copy";
  const Reader readers[] = {
      {"contents of each region",
       [](sim::Board& b, const Bytes&) {
         Bytes out;
         // Joining the regions in table order gives the whole flash only if they cover it from
         // offset 0 without gap or overlap, so the comparison checks the layout as well.
         for (const sim::image::Region& r : sim::image::kRegions) {
           const auto part = b.get<sim::SpiFlash>().contents(r.offset, r.size);
           out.insert(out.end(), part.begin(), part.end());
         }
         return out;
       }},
      {"each region mapped through the full window",
       [](sim::Board& b, const Bytes&) {
         Bytes out;
         for (const sim::image::Region& r : sim::image::kRegions) {
           const Mapped region(b, kFull + r.offset, r.size);
           // An empty result fails the size check in the caller, so a refused mapping is reported
           // and not read through.
           if (region.bytes == nullptr) return Bytes{};
           out.insert(out.end(), region.bytes, region.bytes + r.size);
         }
         return out;
       }},
      {"regions made from the last to the first",
       [](sim::Board& b, const Bytes&) {
         // Asking for one byte makes the region that holds it. Going backwards shows that the
         // contents do not depend on the order of making.
         for (auto r = sim::image::kRegions.rbegin(); r != sim::image::kRegions.rend(); ++r) {
           b.get<sim::SpiFlash>().contents(r->offset, 1);
         }
         const auto all = b.get<sim::SpiFlash>().contents();
         return Bytes(all.begin(), all.end());
       }},
      {"saved and loaded",
       [&](sim::Board& b, const Bytes&) {
         std::filesystem::remove_all(copy);
         // One region is made before the save, so the written file has to join a made region with
         // ones not yet made.
         b.get<sim::SpiFlash>().contents(0x1F80000, 0x200);
         b.saveState(copy.string());
         return readFile(copy / "flash.bin");
       }},
  };
  struct SpanReader {
    const char* what;
    uint32_t at;
    uint32_t size;
    std::function<Bytes(sim::Board&)> read;
  };
  // The top window starts on the upper page, so its bytes are compared from offset kFlashPageSize.
  // The second span crosses 0x1BC0000 with 0x100 bytes on either side.
  const SpanReader spans[] = {
      {"the ROM page window", sim::kFlashPageSize, sim::kFlashPageSize,
       [](sim::Board& b) {
         const Mapped page(b, kTop, sim::kFlashPageSize);
         if (page.bytes == nullptr) return Bytes{};
         return Bytes(page.bytes, page.bytes + sim::kFlashPageSize);
       }},
      {"a read around any mapping, across two regions", 0x1BBFF00, 0x200,
       [](sim::Board& b) {
         Bytes out(0x200);
         if (!b.memory().read(kFull + 0x1BBFF00, out.data(), out.size())) return Bytes{};
         return out;
       }},
  };
  for (const Source& source : sources()) {
    SCOPED_TRACE(source.what);
    auto ready = sim::openBoard("", source.state);
    const auto flash = ready->get<sim::SpiFlash>().contents();
    const Bytes whole(flash.begin(), flash.end());
    for (const Reader& reader : readers) {
      SCOPED_TRACE(reader.what);
      ScopedBoard board(ScopedBoard::Adopt{},
                        sim::openBoard("", source.state, sim::FlashContents::OnFirstUse));
      const Bytes seen = reader.check(*board, whole);
      ASSERT_EQ(seen.size(), whole.size());
      EXPECT_TRUE(seen == whole);
    }
    for (const SpanReader& reader : spans) {
      SCOPED_TRACE(reader.what);
      ScopedBoard board(ScopedBoard::Adopt{},
                        sim::openBoard("", source.state, sim::FlashContents::OnFirstUse));
      EXPECT_TRUE(reader.read(*board) == slice(whole, reader.at, reader.size));
    }
    // The variables, read from NVRAM alone.
    auto lazy = sim::openBoard("", source.state, sim::FlashContents::OnFirstUse);
    // Equal counts, together with each key of the ready board being found below, mean that both
    // stores hold the same set of variables.
    EXPECT_EQ(lazy->get<sim::VariableStore>().all().size(),
              ready->get<sim::VariableStore>().all().size());
    for (const auto& [key, variable] : ready->get<sim::VariableStore>().all()) {
      const sim::Variable* found = lazy->get<sim::VariableStore>().find(key.first, key.second);
      ASSERT_NE(found, nullptr) << sim::VariableStore::narrow(key.second);
      EXPECT_EQ(found->data, variable.data);
      EXPECT_EQ(found->attributes, variable.attributes);
    }
    // Listing and finding variables must not have made any region besides NVRAM.
    EXPECT_EQ(lazy->get<sim::SpiFlash>().madeRegions(), Offsets{startOf("NVRAM")});
  }
}

// Saved back where it came from, a flash that was only read leaves the file alone; one that
// changed is written whole, the regions never made coming from the file they are in.
TEST_F(FlashRegions, ASaveBackWritesOnlyWhatChanged) {
  const std::string path = saved_ + "/flash.bin";
  const std::vector<uint8_t> before = readFile(path);
  // The inode number tells the original file from a new one put under the same name. A failed stat
  // gives 0.
  auto inode = [&] {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 ? s.st_ino : 0;
  };
  const auto first = inode();
  {
    auto board = sim::openBoard("", saved_, sim::FlashContents::OnFirstUse);
    // These two reads make regions without changing them, so the save below has nothing to write
    // back.
    board->get<sim::VariableStore>().find(setupGuid(), u"Marker");
    board->get<sim::SpiFlash>().contents(0x1F80000, 0x200);
    board->saveState(saved_);
  }
  EXPECT_EQ(inode(), first);
  {
    auto board = sim::openBoard("", saved_, sim::FlashContents::OnFirstUse);
    ASSERT_TRUE(board->get<sim::SpiFlash>().program(0x1B90000, std::vector<uint8_t>{0x00}));
    board->saveState(saved_);
  }
  std::vector<uint8_t> expected = before;
  // Programming 0x00 clears all bits whatever the byte held before, so the expected value needs no
  // knowledge of the old one.
  expected[0x1B90000] = 0x00;
  const std::vector<uint8_t> after = readFile(path);
  ASSERT_EQ(after.size(), expected.size());
  EXPECT_TRUE(after == expected);
}

TEST_F(FlashRegions, ADamagedStateFileIsRefusedNamingIt) {
  const std::string path = saved_ + "/flash.bin";
  struct Case {
    const char* what;
    uintmax_t size;
  };
  // The flash is 0x2000000 bytes, so the first two sizes are one 0x1000 block short and one block
  // over. Each resize starts from the size the previous case left.
  for (const Case& c :
       {Case{"truncated", 0x1FFF000}, Case{"too long", 0x2001000}, Case{"empty", 0}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::resize_file(path, c.size);
    try {
      sim::openBoard("", saved_, sim::FlashContents::OnFirstUse);
      ADD_FAILURE() << "opened";
    } catch (const sim::StateError& error) {
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
    // The refusal must leave the file as it was found, neither filled up nor cut to size.
    EXPECT_EQ(std::filesystem::file_size(path), c.size);
  }
}

// Cut short after the board opened it: the first region read from it is refused, not made of
// whatever the file still holds.
TEST_F(FlashRegions, AStateFileCutWhileTheBoardRunsIsRefusedAtFirstUse) {
  const std::string path = saved_ + "/flash.bin";
  auto board = sim::openBoard("", saved_, sim::FlashContents::OnFirstUse);
  // The cut leaves offsets below 0x1C00000 readable, but the region read next, at 0x1F80000, lies
  // wholly behind it.
  std::filesystem::resize_file(path, 0x1C00000);
  try {
    board->get<sim::SpiFlash>().contents(0x1F80000, 0x200);
    ADD_FAILURE() << "read";
  } catch (const sim::StateError& error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
}

}  // namespace
