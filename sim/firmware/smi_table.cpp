#include "sim/firmware/smi_handlers.h"

namespace sim {

namespace {

// Port 0 is the FADT's SMI command port, wherever the board puts it.
constexpr SmiHandlerEntry kSmiHandlers[] = {
    {0, 0x90, smi::requestMailbox},        // variable field read, write
    {0xB2, 0x99, smi::tokenMailbox},       // API token validation
    {0xB2, 0x1D, smi::secureFlashLoad},    // secure flash: load a piece
    {0xB2, 0x1E, smi::secureFlashInfo},    // secure flash: info
    {0xB2, 0x1F, smi::secureFlashVerify},  // secure flash: verify
    {0xB2, 0x20, smi::flashEnable},        // flash: enable
    {0xB2, 0x21, smi::flashClearNvram},    // flash: clear NVRAM
    {0xB2, 0x22, smi::flashErase},         // flash: erase
    {0xB2, 0x23, smi::flashWrite},         // flash: write
    {0xB2, 0x24, smi::flashDisable},       // flash: disable
    {0xB2, 0xEF, smi::variableService},    // variables: get, set
    {0xFFFF, 0xFF, nullptr},               // end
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
