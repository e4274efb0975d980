// The time limit of a wait, on the OS clock. Waits count their polls and sleeps too; the clock
// ends one whose sleeps last longer than they asked for (a Sleep(1) may take a whole timer tick,
// about 15.6 ms on Windows), so a count of 3000 never turns into 47 s.
#pragma once

#include <cstdint>

#include "platform/os.h"

namespace platform {

// How far past its count's own duration a wait may run before the clock ends it: enough that
// the count, not the clock, ends every wait whose sleeps keep their length.
inline constexpr uint32_t kWaitSlackMs = 100;

class WaitClock {
 public:
  WaitClock() : startMs_(os::TickCount()) {}
  uint32_t startMs() const { return startMs_; }
  // Unsigned difference: right across the clock's wrap.
  uint32_t elapsedMs() const { return os::TickCount() - startMs_; }
  bool passed(uint32_t limitMs) const { return elapsedMs() >= limitMs; }

 private:
  uint32_t startMs_;
};

}  // namespace platform
