#include "sim/firmware/smi_handlers.h"

namespace sim {

namespace {

// Port 0 is the FADT's SMI command port, wherever the board puts it.
constexpr SmiHandlerEntry kSmiHandlers[] = {
    {0, 0x90, smi::requestMailbox},        // variable field read, write
    {0xB2, 0x99, smi::tokenMailbox},       // API token validation
    {0xFFFF, 0xFF, nullptr},  // end
};

}  // namespace

const SmiHandlerEntry* findSmiHandler(uint16_t port, uint8_t command, uint16_t smiCommandPort) {
  for (const SmiHandlerEntry& entry : kSmiHandlers) {
    if (entry.handler == nullptr) break;
    const uint16_t entryPort = entry.port == 0 ? smiCommandPort : entry.port;
    if (entryPort != 0 && entryPort == port && entry.command == command) return &entry;
  }
  return nullptr;
}

}  // namespace sim
