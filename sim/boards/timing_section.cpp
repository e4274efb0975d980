// The board file's "timing" section: the figures of the cost model on the virtual clock.
#include <string>

#include "sim/boards/sections.h"

namespace sim {

uint64_t durationNs(JsonReader& section, const std::string& key, uint64_t unitNs, uint64_t maxNs,
                    uint64_t fallbackNs) {
  if (!section.has(key)) return fallbackNs;
  const int64_t value = section.i64(key, 0);
  if (value < 0) section.fail(key, "must not be negative");
  const uint64_t limit = maxNs / unitNs;
  if (static_cast<uint64_t>(value) > limit) {
    section.fail(key, "too large (at most " + std::to_string(limit) + ")");
  }
  return static_cast<uint64_t>(value) * unitNs;
}

void buildTiming(Board& board, JsonReader& section) {
  constexpr uint64_t kUs = Board::kNsPerUs;
  constexpr uint64_t kMs = Board::kNsPerMs;
  constexpr uint64_t kS = 1000 * kMs;
  BoardTiming& t = board.timing();
  // The limits are far beyond any part's worst case; what lies past them is a typing error.
  t.sectorEraseNs = durationNs(section, "sectorEraseUs", kUs, 10 * kS, t.sectorEraseNs);
  t.pageProgramNs = durationNs(section, "pageProgramUs", kUs, 100 * kMs, t.pageProgramNs);
  t.smiNs = durationNs(section, "smiUs", kUs, 1 * kS, t.smiNs);
  t.portAccessNs = durationNs(section, "portAccessNs", 1, 1 * kMs, t.portAccessNs);
  t.flashReadNsPerMiB = durationNs(section, "flashReadUsPerMiB", kUs, 10 * kS, t.flashReadNsPerMiB);
  t.firmwareHashNsPerMiB =
      durationNs(section, "firmwareHashUsPerMiB", kUs, 10 * kS, t.firmwareHashNsPerMiB);
  t.smbusTransactionNs =
      durationNs(section, "smbusTransactionUs", kUs, kMaxSmbusTransactionNs, t.smbusTransactionNs);
  t.sleepTickMs = static_cast<uint32_t>(
      durationNs(section, "sleepTickMs", kMs, 1 * kS, uint64_t{t.sleepTickMs} * kMs) / kMs);
  if (t.sleepTickMs == 0) section.fail("sleepTickMs", "must be at least 1");
}

}  // namespace sim
