// The time the real board would take for the update library's passes, on the simulator's cost
// model (the figures of sim/core/board_time.h): a capsule that differs from the installed image
// everywhere, and one that differs in one 4 KiB block of FV_MAIN. The modeled clock is
// deterministic, so each pass runs once; the host's CPU time is update_bench's business.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/boards/default_image.h"
#include "sim/core/board_time.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/flash_service.h"
#include "tests/support/board_fixture.h"
#include "tests/support/test_paths.h"
#include "tests/support/update_loader.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Pass {
  uint64_t ns = 0;
  sim::TimeSplit split;
  uint64_t nvramEraseNs = 0;  // erases inside NVRAM_BACKUP and NVRAM
  uint64_t erases = 0;
  uint64_t writes = 0;
  uint64_t smis = 0;
};

// The write pass of one capsule on a fresh board, after its validation pass.
Pass writePass(const Bytes& image) {
  const auto key = sim::capsule::readKeyFile(test_paths::source("tools/flashctl/demo-signing.key"));
  Bytes capsule = sim::capsule::makeCapsule(image, key);
  testing_support::ScopedBoard board;
  update_testing::LoadedLomvari library;
  library.callerId() = 0x0100;
  if (library.check(capsule.data(), 0, 0) != 0) throw std::runtime_error("validation refused");
  const uint64_t startNs = board->nowNs();
  const sim::TimeSplit startSplit = board->timeSplit();
  const sim::Counters before = board->counters();
  const size_t first = board->get<sim::FlashService>().history().size();
  if (library.update(capsule.data(), 0, 0) != 0) throw std::runtime_error("update refused");
  Pass pass;
  pass.ns = board->nowNs() - startNs;
  pass.split = board->timeSplit().since(startSplit);
  pass.smis = board->counters().smis - before.smis;
  // The review's figure: the erases of whole NVRAM regions (NVRAM_BACKUP, NVRAM), not the
  // block erases that write them back.
  const auto& nvramBackup = sim::image::region("NVRAM_BACKUP");
  const auto& nvram = sim::image::region("NVRAM");
  const auto& history = board->get<sim::FlashService>().history();
  for (size_t i = first; i < history.size(); ++i) {
    const sim::FlashService::Record& r = history[i];
    if (r.status != sim::FlashStatus::kDone) continue;
    // The commands the library sent, not the firmware's own programs of its variables.
    if (r.command == sim::flash_command::kErase) ++pass.erases;
    if (r.command == sim::flash_command::kWrite) ++pass.writes;
    if (r.command == sim::flash_command::kClearNvram) {
      pass.nvramEraseNs += board->timing().eraseNs(sim::FlashService::kNvramSize);
    }
    const bool wholeRegion = (r.offset == nvramBackup.offset && r.length == nvramBackup.size) ||
                             (r.offset == nvram.offset && r.length == nvram.size);
    if (r.command == sim::flash_command::kErase && wholeRegion) {
      pass.nvramEraseNs += board->timing().eraseNs(r.length);
    }
  }
  return pass;
}

std::string share(uint64_t part, uint64_t whole) {
  char text[16];
  std::snprintf(text, sizeof text, "%5.1f%%", whole == 0 ? 0.0 : 100.0 * part / whole);
  return text;
}

void print(const char* what, const char* reviewed, const Pass& pass) {
  std::printf("%s: %s modeled on the board (review estimate %s)\n", what,
              sim::durationText(pass.ns).c_str(), reviewed);
  std::printf("  %llu erase commands, %llu write commands, %llu SMIs\n",
              static_cast<unsigned long long>(pass.erases),
              static_cast<unsigned long long>(pass.writes),
              static_cast<unsigned long long>(pass.smis));
  const uint64_t other = pass.ns - pass.split.charged();
  for (size_t i = 0; i < pass.split.ns.size(); ++i) {
    std::printf("  %-12s %14s  %s\n", std::string(sim::kTimeKindNames[i]).c_str(),
                sim::durationText(pass.split.ns[i]).c_str(),
                share(pass.split.ns[i], pass.ns).c_str());
  }
  std::printf("  %-12s %14s  %s\n", "other", sim::durationText(other).c_str(),
              share(other, pass.ns).c_str());
  std::printf("  whole NVRAM region erases: %s, %s of the erase time\n",
              sim::durationText(pass.nvramEraseNs).c_str(),
              share(pass.nvramEraseNs, pass.split[sim::TimeKind::Erase]).c_str());
}

}  // namespace

int main() {
  try {
    Bytes everywhere = sim::image::defaultImage();
    for (uint8_t& b : everywhere) b ^= 0xA5;
    Bytes oneBlock = sim::image::defaultImage();
    for (uint32_t i = 0; i < 0x1000; ++i) oneBlock[0x1300000 + i] ^= 0x5A;  // inside FV_MAIN
    print("full rewrite (differs everywhere)", "about 8 min", writePass(everywhere));
    print("one-block update (FV_MAIN)", "about 4 s, 82% of erase in the NVRAM regions",
          writePass(oneBlock));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "board_time_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
