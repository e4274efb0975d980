// The time left that flashctl's progress bar shows, held against the board's modeled clock: from
// a tenth of the pass on, within a fifth of what the pass then really has left, for a release
// that changes one block, one that differs everywhere, and a second update of the same capsule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "platform/tarmo.h"
#include "sim/devices/spi_flash.h"
#include "tests/support/update_harness.h"
#include "tests/support/update_loader.h"
#include "tools/flashctl/update_estimate.h"

namespace {

using Bytes = std::vector<uint8_t>;
using update_testing::LoadedLomvari;
using update_testing::UpdateHarness;

struct Report {
  uint64_t nowNs;
  uint32_t counter;
};

sim::Board* g_board = nullptr;
const uint32_t* g_counter = nullptr;
std::vector<Report> g_reports;

void onReport(const tarmo::FlashProgressRecord*) {
  g_reports.push_back({g_board->nowNs(), *g_counter});
}

Bytes differsEverywhere() {
  Bytes image = update_testing::defaultImage();
  for (uint8_t& b : image) b ^= 0xA5;
  return image;
}

struct Case {
  const char* what;
  std::function<Bytes()> capsule;
  uint32_t options;
  int earlierUpdates;  // of the same capsule, before the one measured
};

TEST(UpdateEstimate, TheTimeLeftIsWithinAFifthOfTheRealRemainderFromATenthOn) {
  const Case cases[] = {
      {"one changed block", [] { return update_testing::releaseCapsule(); }, 0, 0},
      {"the same capsule again", [] { return update_testing::releaseCapsule(); }, 0, 1},
      {"a release that differs everywhere",
       [] { return update_testing::signedCapsule(differsEverywhere()); }, 0, 0},
      {"a partial update that clears NVRAM", [] { return update_testing::releaseCapsule(); },
       update_testing::opt::PARTIAL_UPDATE | update_testing::opt::CLEAR_NVRAM, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateHarness board;
    LoadedLomvari lib;
    lib.callerId() = 0x0100;
    const Bytes capsule = c.capsule();
    for (int i = 0; i < c.earlierUpdates; ++i) {
      Bytes buffer = capsule;
      ASSERT_EQ(lib.check(buffer.data(), 0, c.options), 0u);
      ASSERT_EQ(lib.update(buffer.data(), 0, c.options), 0u);
    }
    Bytes buffer = capsule;
    ASSERT_EQ(lib.check(buffer.data(), 0, c.options), 0u);
    const uint32_t total = lib.blockCount();
    const auto installed = board.board().get<sim::SpiFlash>().contents();
    const flashctl::UpdateEstimate estimate(std::span<const uint8_t>(capsule).subspan(0x1000),
                                            Bytes(installed.begin(), installed.end()), c.options,
                                            board.board().timing(), sizeof(void*) == 4);
    g_board = &board.board();
    g_counter = &lib.blockCount();
    g_reports.clear();
    ASSERT_EQ(lib.update(buffer.data(), reinterpret_cast<uintptr_t>(&onReport), c.options), 0u);
    const uint64_t end = board.board().nowNs();
    ASSERT_FALSE(g_reports.empty());

    // The steps done as the host counts them: each time the counter goes down by one, net of
    // each time it goes up again.
    uint64_t stepped = 0, returned = 0, checked = 0;
    double worst = 0;
    uint32_t last = total;
    for (const Report& r : g_reports) {
      if (r.counter == last - 1) ++stepped;
      if (r.counter == last + 1) ++returned;
      last = r.counter;
      const uint64_t done = stepped - returned;
      if (done * 10 < total || done >= total) continue;
      const double real = static_cast<double>(end - r.nowNs);
      const double shown = static_cast<double>(estimate.leftNs(done));
      ASSERT_LE(std::abs(shown - real), 0.2 * real)
          << "after " << done << " of " << total << " steps: shown " << shown / 1e9 << " s, really "
          << real / 1e9 << " s";
      worst = std::max(worst, std::abs(shown - real) / real);
      ++checked;
    }
    EXPECT_GT(checked, total / 2);
    std::printf("%s: %llu steps, estimates from a tenth on within %.1f%% of the real remainder\n",
                c.what, static_cast<unsigned long long>(total), worst * 100);
  }
}

}  // namespace
