// The time a write pass has left, on the board's modeled clock: before the pass, its work is laid
// out step by step in the order the library counts its 4 KiB steps, from the capsule's image and
// the installed flash (which blocks differ, what is erased whole, what is always written), each
// step with the modeled cost of its erases, programs, SMIs and port accesses; the reads of the
// flash window are charged when the pass releases it, so they come last.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/core/board_time.h"

namespace flashctl {

class UpdateEstimate {
 public:
  UpdateEstimate() = default;
  // pagedWindow: the library reads the flash through the 16 MiB ROM page window (lomvari32), so
  // the reads come to one page per half of the flash the pass touches, not the whole image.
  UpdateEstimate(std::span<const uint8_t> image, std::span<const uint8_t> installed,
                 uint32_t options, const sim::BoardTiming& timing, bool pagedWindow);

  // After `done` steps; the steps beyond the plan (retries, records written back first) are not
  // foreseen.
  uint64_t leftNs(uint64_t done) const;
  uint64_t steps() const { return left_.empty() ? 0 : left_.size() - 1; }
  bool empty() const { return left_.empty(); }

 private:
  std::vector<uint64_t> left_;  // [d]: the cost of steps d.. and of what follows the last
};

}  // namespace flashctl
