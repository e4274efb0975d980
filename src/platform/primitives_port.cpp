/*
 * Reads ports through the driver into a zeroed local, so a read that stores nothing yields 0.
 */
#include "platform/primitives.h"

namespace platform {

uint8_t ReadPortByte(uint16_t port) {
  uint32_t value = 0;
  GetPortVal(port, &value, 1);
  return static_cast<uint8_t>(value);
}

uint32_t ReadPortDword(uint16_t port) {
  uint32_t value = 0;
  GetPortVal(port, &value, 4);
  return value;
}

}  // namespace platform
