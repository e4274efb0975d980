/*
 * Formats a nanosecond count for people, picking µs, ms, s or minutes by size.
 */
#include "sim/core/board_time.h"

#include <cstdio>

namespace sim {

std::string durationText(uint64_t ns) {
  char text[48];
  if (ns < 1'000'000) {
    std::snprintf(text, sizeof text, "%.1f µs", static_cast<double>(ns) / 1e3);
  } else if (ns < 1'000'000'000) {
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
  } else if (ns < 60'000'000'000) {
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ns) / 1e9);
  } else {
    // Rounded to whole seconds before the split, so the seconds part stays below 60: 119.7 s
    // becomes 120 and prints as "2 min 00 s".
    const uint64_t seconds = (ns + 500'000'000) / 1'000'000'000;
    std::snprintf(text, sizeof text, "%llu min %02llu s",
                  static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

}  // namespace sim
