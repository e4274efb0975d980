// The Super I/O's accesses as the board's access log records them: a recorder on the board's log
// for the life of the object, and the chip's records as short texts. "w07:30=02" and "r07:30"
// are configuration registers (device:register, reached through 0x2E/0x2F; a global register
// shows under the device the last LDN record selected), "h2:00=0B" and "hr2:00" monitor registers
// (bank:register, through 0x295/0x296), "bank 2" a bank select write, "enter" the second of two
// entry keys written to the index port and "exit" the exit key.
#pragma once

#include <string>
#include <vector>

#include "sim/core/access_log.h"
#include "sim/core/board.h"

namespace testing_support {

class SuperIoRecords {
 public:
  explicit SuperIoRecords(sim::Board& board);
  ~SuperIoRecords();
  SuperIoRecords(const SuperIoRecords&) = delete;
  SuperIoRecords& operator=(const SuperIoRecords&) = delete;

  std::vector<std::string> all() const;
  // Only the configuration and monitor registers, without the keys and bank selects.
  std::vector<std::string> registers() const;
  // Port accesses of the chip's index/data pairs.
  size_t portAccesses() const;
  void clear();

 private:
  sim::Board& board_;
  sim::AccessRecorder recorder_;
};

}  // namespace testing_support
