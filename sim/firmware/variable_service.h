// The firmware's variable service on port 0xB2, command 0xEF; register word 4 holds the physical
// address of a VariableRequest:
//   0  u32 command word: bits 0-7 0xEF, bits 8-15 sub-function (1 get, 3 set). Once handled,
//      bits 0-7 read 0 and bits 8-15 hold the error code (0 = success).
//   4  u32 address of the VariableDescriptor {GUID, u32 name address, u32 attributes,
//      u32 data size, u32 data address}
//   24 u32 bit 0 set = the request failed
// The name is UTF-16 with its terminator within the 512-byte name buffer; data sizes are at most
// 0x20000 bytes.
#pragma once

#include <cstdint>

#include "sim/core/board.h"
#include "sim/firmware/variable_store.h"

namespace sim {

namespace variable_error {
inline constexpr uint8_t kNone = 0x00;
inline constexpr uint8_t kInvalidParameter = 0x82;
inline constexpr uint8_t kBufferTooSmall = 0x85;
inline constexpr uint8_t kUnsupported = 0x86;
inline constexpr uint8_t kDeviceError = 0x87;
inline constexpr uint8_t kNotFound = 0x8E;
}  // namespace variable_error

class VariableService : public Component {
 public:
  static constexpr uint8_t kCommand = 0xEF;
  static constexpr uint8_t kGet = 1;
  static constexpr uint8_t kSet = 3;
  static constexpr uint32_t kRequestSize = 48;
  static constexpr uint32_t kDescriptorSize = 32;
  static constexpr uint32_t kNameBufferSize = 512;
  static constexpr uint32_t kMaxDataSize = 0x20000;
  // Attributes the store knows: non-volatile, boot-service, run-time access.
  static constexpr uint32_t kKnownAttributes = 0x7;

  VariableService(Board& board, VariableStore& store);

  // A board without the service: requests stay unhandled.
  bool present = true;

  void handle();

 private:
  uint8_t get(uint8_t* descriptor, const std::u16string& name, const Guid& guid);
  uint8_t set(uint8_t* descriptor, const std::u16string& name, const Guid& guid);

  Board& board_;
  VariableStore& store_;
};

}  // namespace sim
