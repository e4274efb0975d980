// The Super I/O traffic of the access log, decoded the way the chip decodes its ports, as short
// texts: "enter", "exit", "w07:30=02" (configuration write, device:register=value), "r07:30",
// "bank 2" (monitor bank select write), "h2:00=0B" (monitor write), "hr2:00" (monitor read).
#pragma once

#include <string>
#include <vector>

#include "sim/core/board.h"

namespace testing_support {

std::vector<std::string> SuperIoAccesses(sim::Board& board);
// Only the configuration and monitor register accesses, without the keys and bank selects.
std::vector<std::string> SuperIoRegisterAccesses(sim::Board& board);
// Port accesses of the log that reach any Super I/O port.
size_t SuperIoPortCalls(sim::Board& board);

}  // namespace testing_support
