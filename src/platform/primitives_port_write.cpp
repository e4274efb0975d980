/*
 * Masks the value before a one-byte port write: 0x1FE goes out as 0xFE.
 */
#include "platform/primitives.h"

namespace platform {

void WritePortByte(uint16_t port, uint32_t value) {
  SetPortVal(port, value & 0xFF, 1);
}

}  // namespace platform
