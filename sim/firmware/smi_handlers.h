// The firmware's SMI handlers. Each validates what it reads from memory like firmware that does
// not trust its caller. The table that routes (port, command) to them is in smi_table.cpp.
#pragma once

#include "sim/core/board.h"

namespace sim::smi {}  // namespace sim::smi
