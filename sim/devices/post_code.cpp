#include "sim/devices/post_code.h"

namespace sim {

namespace {
constexpr uint16_t kPostPort = 0x80;
constexpr uint16_t kDebugPort = 0xE0;
}  // namespace

PostCodes::PostCodes(Board& board) {
  board.attachPorts(kPostPort, 1, this);
  board.attachPorts(kDebugPort, 1, this);
}

uint32_t PostCodes::readPort(uint16_t port, unsigned) {
  // The display latches the last byte; the debug port reads back nothing.
  if (port == kPostPort) return post_.empty() ? 0xFF : post_.back();
  return 0xFF;
}

void PostCodes::writePort(uint16_t port, uint32_t value, unsigned) {
  (port == kPostPort ? post_ : debug_).push_back(static_cast<uint8_t>(value));
}

}  // namespace sim
