// The FCH's two SMBus host controllers, byte-data protocol only: one command byte and one data
// byte per transaction. Each call runs one complete transaction (claim, clear, settle, run,
// settle, restore, release) and returns when it has ended. No lock is taken here: callers that
// share a device with the firmware hold the ACPI global lock around their group of transactions.
#pragma once

#include <cstdint>

namespace quellan {

namespace smbus {
// Port 0 and 1 select these; any other port number selects the first.
inline constexpr uint16_t kBase0 = 0xB00;
inline constexpr uint16_t kBase1 = 0xB20;
inline constexpr uint16_t kPortStride = 32;

inline constexpr uint16_t kHostStatus = 0x00;    // SMBusStatus
inline constexpr uint16_t kSlaveStatus = 0x01;   // SMBusSlaveStatus
inline constexpr uint16_t kHostControl = 0x02;   // SMBusControl
inline constexpr uint16_t kHostCommand = 0x03;   // SMBusHostCmd
inline constexpr uint16_t kSlaveAddress = 0x04;  // SMBusAddress
inline constexpr uint16_t kData0 = 0x05;         // SMBusData0
inline constexpr uint16_t kSemaphore = 0x08;     // SMBusSemaphore

inline constexpr uint8_t kStatusBusy = 0x01;
inline constexpr uint8_t kStatusDone = 0x02;
inline constexpr uint8_t kStatusDeviceError = 0x04;
inline constexpr uint8_t kStatusCollision = 0x08;
inline constexpr uint8_t kStatusFailed = 0x10;
inline constexpr uint8_t kStatusEnded = 0x1E;  // any of bits 1-4
inline constexpr uint8_t kClearHostStatus = 0xFF;
inline constexpr uint8_t kClearSlaveStatus = 0x3F;
inline constexpr uint8_t kKill = 0x02;
inline constexpr uint8_t kProtocolByteData = 0x08;
inline constexpr uint8_t kStart = 0x40;
inline constexpr uint8_t kControlKept = 0x81;  // bits 0 and 7 survive a transaction
inline constexpr uint8_t kSemaphoreClaim = 0x10;
inline constexpr uint8_t kSemaphoreRelease = 0x20;
inline constexpr uint8_t kReadBit = 0x01;

// Reading this port takes about a microsecond and does nothing else.
inline constexpr uint16_t kDelayPort = 0xED;

inline constexpr uint32_t kClaimAttempts = 100;
inline constexpr uint32_t kClearPasses = 3;
inline constexpr uint32_t kClearReads = 101;
inline constexpr uint32_t kSettleReads = 99;
inline constexpr uint32_t kEndPolls = 0x20000;
// The polls' own length with port cycles of about 1 us: 0.27 s at most (the end wait 0.26 s).
// A transaction also ends on the OS clock once it has run this long plus the waits' slack, so
// slow port cycles cannot stretch it (1 ms cycles would make a stuck end wait 262 s).
inline constexpr uint32_t kPollsMs = 300;

// The FCH controls a transaction on the second controller touches.
inline constexpr uint32_t kFchControlA = 0xFED80300;  // bit 16 set before the start
inline constexpr uint32_t kFchControlABit = 1u << 16;
inline constexpr uint32_t kFchControlB = 0xFED802A8;  // bits 27:26 cleared
inline constexpr uint32_t kFchControlBBits = 3u << 26;
inline constexpr uint16_t kFchPortA = 0xB29;  // bit 0 cleared
inline constexpr uint8_t kFchPortABit = 0x01;
inline constexpr uint16_t kFchPortB = 0xB35;  // bit 1 cleared
inline constexpr uint8_t kFchPortBBit = 0x02;

inline constexpr uint8_t kKindRead = 4;
inline constexpr uint8_t kKindWrite = 5;
}  // namespace smbus

constexpr uint16_t SmbusBase(uint8_t port) {
  return port == 1 ? smbus::kBase1 : smbus::kBase0;
}

// The byte of register command of the device at address (8-bit form); 0 when the transaction
// failed.
uint8_t SmbusReadByteData(uint8_t port, uint8_t address, uint8_t command);
// EFI_SUCCESS, or EFI_DEVICE_ERROR.
uint32_t SmbusWriteByteData(uint8_t port, uint8_t address, uint8_t command, uint8_t value);
// kind 4 reads register command into *data (unchanged on failure), kind 5 writes *data into it;
// another kind, or a null data, is EFI_INVALID_PARAMETER without any bus activity.
uint32_t SmbusByteTransfer(uint8_t port, uint8_t address, uint8_t kind, uint8_t command,
                           uint8_t* data);

}  // namespace quellan
