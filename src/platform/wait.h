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

// A device that has stopped answering (the SMU's mailboxes). Once its whole waits have gone
// unanswered for patienceMs with no answer between, callers take one look at what it left
// unanswered instead of waiting whole again, until it answers or retryAfterMs have passed since
// the last whole wait.
class Silence {
 public:
  bool givenUp(uint32_t patienceMs, uint32_t retryAfterMs) const {
    if (!silent_) return false;
    const uint32_t now = os::TickCount();
    return now - sinceMs_ >= patienceMs && now - lastWaitEndMs_ < retryAfterMs;
  }
  // A whole wait that began at startMs ended without an answer at where (the device's own
  // address of what a look reads).
  void unanswered(uint32_t startMs, uint32_t where) {
    if (!silent_) sinceMs_ = startMs;
    silent_ = true;
    where_ = where;
    lastWaitEndMs_ = os::TickCount();
  }
  void answered() { silent_ = false; }
  uint32_t where() const { return where_; }

 private:
  bool silent_ = false;
  uint32_t sinceMs_ = 0;
  uint32_t lastWaitEndMs_ = 0;
  uint32_t where_ = 0;
};

}  // namespace platform
