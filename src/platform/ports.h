// Fixed I/O ports of the platform that both deliverables write.
#pragma once

#include <cstdint>

namespace platform {

// CMOS RAM: the lower bank through 0x70/0x71, the upper through 0x72/0x73. The whole index
// byte goes to the index port in both cases.
inline constexpr uint16_t kCmosIndexPort = 0x70;
inline constexpr uint16_t kCmosDataPort = 0x71;
inline constexpr uint16_t kCmosHighIndexPort = 0x72;
inline constexpr uint16_t kCmosHighDataPort = 0x73;
inline constexpr uint8_t kCmosHighBank = 0x80;

struct CmosPorts {
  uint16_t index;
  uint16_t data;
};

constexpr CmosPorts CmosPortsOf(uint8_t index) {
  return index < kCmosHighBank ? CmosPorts{kCmosIndexPort, kCmosDataPort}
                               : CmosPorts{kCmosHighIndexPort, kCmosHighDataPort};
}

// The software-SMI port of the firmware's token, secure-flash, variable and flash services.
// The variable request mailbox is triggered on the FADT's SMI_CMD port instead.
inline constexpr uint16_t kSoftwareSmiPort = 0xB2;

}  // namespace platform
