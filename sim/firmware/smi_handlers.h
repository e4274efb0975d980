// The firmware's SMI handlers. Each validates what it reads from memory like firmware that does
// not trust its caller. The table that routes (port, command) to them is in smi_table.cpp.
#pragma once

#include "sim/core/board.h"

namespace sim::smi {

// Flash service (flash_service.cpp), port 0xB2.
void flashEnable(Board& board);
void flashClearNvram(Board& board);
void flashErase(Board& board);
void flashWrite(Board& board);
void flashDisable(Board& board);
// Secure-flash service (secure_flash_service.cpp), port 0xB2.
void secureFlashLoad(Board& board);
void secureFlashInfo(Board& board);
void secureFlashVerify(Board& board);
// Variable service (variable_service.cpp), port 0xB2.
void variableService(Board& board);
// Request mailbox at "RAMB" (request_mailbox.cpp), the FADT's SMI_CMD port.
void requestMailbox(Board& board);
// Token mailbox at "QTKZ" (token_mailbox.cpp), port 0xB2.
void tokenMailbox(Board& board);

}  // namespace sim::smi
