/*
 * Sends a command byte to a port together with a register block.
 */
#include "platform/primitives.h"

namespace platform {

void TriggerSmi(uint16_t port, uint8_t command, const tarmo::SmiRegisters& registers) {
  SetPortValReg(port, command, 1, registers);
}

}  // namespace platform
