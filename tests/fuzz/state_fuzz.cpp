// The --state loaders on damaged files: every file a saved board writes in its folder, each in
// turn replaced by fuzz input, loaded by the board. A damaged file is refused with a StateError
// naming it; a crash, any other exception or a sanitizer report is a fault.
//
// The folder the board loads per input holds the chosen file alone: a loader whose file is absent
// leaves its part as it is, so the others would only be parsed again, unchanged, every time (most
// of the time the target once spent).
//
// Input: one byte choosing the file, then its new contents. The flash image file is left out of
// the directory: 32 MiB read per input would starve the search. Chosen, the input becomes the
// NVRAM region of the saved image instead, where the firmware keeps its variables, and the
// variables are read and one written.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/boards/board_file.h"
#include "sim/core/state_files.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/nvram_store.h"
#include "sim/firmware/variable_store.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

constexpr const char* kFlashFile = "flash.bin";
// Written only once the firmware holds a capsule, so a fresh board's save lacks it.
constexpr const char* kSecureFlashFile = "secure_flash.json";

struct Saved {
  std::string dir;
  std::string scratch;                       // the one file loaded per input
  std::vector<uint8_t> flash;                // as saved
  std::vector<uint8_t> image;                // the image loaded per input: flash, one region new
  std::vector<std::filesystem::path> files;  // relative to dir
  std::unique_ptr<sim::Board> board;
};

Saved& saved() {
  static Saved* state = [] {
    auto* s = new Saved;
    s->dir =
        (std::filesystem::temp_directory_path() / ("board-state-fuzz-" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(s->dir);
    s->board = sim::builtinBoard();
    s->board->saveState(s->dir);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(s->dir)) {
      if (entry.is_regular_file()) s->files.push_back(entry.path().lexically_relative(s->dir));
    }
    std::sort(s->files.begin(), s->files.end());
    s->scratch = s->dir + "-one";
    for (const auto& file : s->files) {
      std::filesystem::create_directories((std::filesystem::path(s->scratch) / file).parent_path());
    }
    if (std::find(s->files.begin(), s->files.end(), kSecureFlashFile) == s->files.end()) {
      s->files.push_back(kSecureFlashFile);
    }
    const auto contents = s->board->get<sim::SpiFlash>().contents();
    s->flash.assign(contents.begin(), contents.end());
    s->image = s->flash;
    std::filesystem::remove(std::filesystem::path(s->dir) / kFlashFile);
    std::atexit([] {
      std::filesystem::remove_all(saved().dir);
      std::filesystem::remove_all(saved().scratch);
    });
    return s;
  }();
  return *state;
}

void writeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::plantedFinding(data, size);
  Saved& s = saved();
  if (s.files.empty()) return 0;
  fuzzing::Input input(data, size);
  const std::filesystem::path chosen = s.files[input.take<uint8_t>() % s.files.size()];
  if (chosen == kFlashFile) {
    // One image kept, its region put back after each load: a 32 MiB copy per input, a fresh
    // allocation each time, was most of the target's time.
    const auto region = input.rest();
    const size_t length = std::min<size_t>(region.size(), sim::nvram::kRegionSize);
    const auto at = static_cast<std::ptrdiff_t>(sim::nvram::kRegionOffset);
    std::copy_n(region.begin(), length, s.image.begin() + at);
    s.board->get<sim::SpiFlash>().load(s.image);
    std::copy_n(s.flash.begin() + at, length, s.image.begin() + at);
    auto& store = s.board->get<sim::VariableStore>();
    size_t bytes = 0;
    for (const auto& [key, variable] : store.all())
      bytes += variable.data.size() + key.second.size();
    // A full store may refuse it; a store that takes it must then hold it.
    const bool stored = store.set(*sim::Guid::parse(sim::kSetupGuid), u"FuzzLed", {{1, 2, 3}, 7});
    const bool found = store.find(*sim::Guid::parse(sim::kSetupGuid), u"FuzzLed") != nullptr;
    if (stored != found || bytes > sim::nvram::kRegionSize) __builtin_trap();
    return 0;
  }
  const std::filesystem::path file = std::filesystem::path(s.scratch) / chosen;
  writeFile(file, input.rest());
  try {
    s.board->loadState(s.scratch);
  } catch (const sim::StateError& error) {
    // The refusal must name the file, or a user cannot tell which one to mend.
    if (std::string(error.what()).find(file.filename().string()) == std::string::npos) {
      __builtin_trap();
    }
  }
  std::filesystem::remove(file);
  return 0;
}
