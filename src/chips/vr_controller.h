// The CPU voltage-regulator controller on the second SMBus controller (port 1, address 0x80),
// which the core and SOC voltage items and the load-line and phase items share with the
// firmware. Its registers are paged; a write-protection register opens with 0x24, 0x54, 0x00
// and closes with 0xFF.
#pragma once

#include <cstdint>

#include "chips/smbus.h"
#include "firmware/firmware_channel.h"

namespace quellan {

namespace vr {
inline constexpr uint8_t kPort = 1;
inline constexpr uint8_t kAddress = 0x80;
inline constexpr uint32_t kLockTries = 3000;

inline constexpr uint8_t kProtection = 0xF1;
inline constexpr uint8_t kUnlock[] = {0x24, 0x54, 0x00};
inline constexpr uint8_t kLock = 0xFF;
inline constexpr uint8_t kPageSelect = 0xEF;

inline constexpr uint8_t kPhasePage = 2;
inline constexpr uint8_t kCorePage = 3;
inline constexpr uint8_t kSocPage = 4;

// Per rail page.
inline constexpr uint8_t kMode = 0x0B;  // bit 0 set: absolute (VID) mode, clear: offset mode
inline constexpr uint8_t kModeAbsolute = 0x01;
inline constexpr uint8_t kOffset = 0x08;  // signed, 5 mV steps
inline constexpr uint8_t kVidLow = 0x0C;
inline constexpr uint8_t kVidHigh = 0x0D;
// Page 3.
inline constexpr uint8_t kPhaseMode = 0x12;
inline constexpr uint8_t kLoadLine = 0x13;
inline constexpr uint8_t kCurrentLow = 0x21;
inline constexpr uint8_t kCurrentHigh = 0x22;
inline constexpr uint8_t kVoltageLow = 0x24;
inline constexpr uint8_t kVoltageHigh = 0x25;

// A VID code in millivolts.
constexpr uint32_t VidMillivolts(uint32_t vid) {
  return vid * 5 + 245;
}
}  // namespace vr

// One access to the controller: the ACPI global lock, the protection opened, the page
// remembered, then given back, closed and released in reverse. Nothing is touched when the lock
// is not obtained. A transaction the controller does not acknowledge is tried once more; one
// that fails again ends the frame's work: later reads answer 0 and later writes are not sent,
// and the close still gives back the page (when it was read) and closes the protection, each
// tried up to three times, since the firmware shares the controller.
class VrControllerFrame {
 public:
  explicit VrControllerFrame(FirmwareChannel& firmware);
  VrControllerFrame(const VrControllerFrame&) = delete;
  VrControllerFrame& operator=(const VrControllerFrame&) = delete;
  ~VrControllerFrame();

  bool open() const { return open_; }
  // Open, and every access so far answered: what a get may report as read and a set as done.
  bool answered() const { return open_ && !failed_; }
  bool writesTook() const { return answered(); }
  void selectPage(uint8_t page) { write(vr::kPageSelect, page); }
  uint8_t read(uint8_t reg);
  void write(uint8_t reg, uint8_t value);

 private:
  static constexpr uint32_t kAttempts = 2;
  static constexpr uint32_t kCloseAttempts = 3;
  bool transfer(uint8_t kind, uint8_t reg, uint8_t* data, uint32_t attempts = kAttempts);

  FirmwareChannel& firmware_;
  bool open_;
  bool failed_ = false;
  bool pageKnown_ = false;
  uint8_t savedPage_ = 0;
};

}  // namespace quellan
