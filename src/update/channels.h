// The firmware's two services in system-management mode: secure flash (capsule load and
// verification, plus the flash buffers) and UEFI variables. Requests travel in physical memory;
// a byte on port 0xB2 triggers the handler, which has answered when the port write returns.
#pragma once

#include <cstdint>

#include "platform/acpi.h"
#include "platform/efi.h"
#include "update/board.h"
#include "update/fingerprint.h"
#include "update/physical.h"

namespace update {

// Secure-flash service record ("QFLZ"), 32 bytes.
namespace Qflz {
inline constexpr uint32_t kRecordSize = 32;
inline constexpr uint32_t kFlashData = 8;
inline constexpr uint32_t kCommandBlock = 12;
inline constexpr uint32_t kInfo = 16;
inline constexpr uint32_t kLoadRequest = 20;
inline constexpr uint32_t kLoadData = 24;
inline constexpr uint32_t kVerifyRequest = 28;
}  // namespace Qflz

// Variable service record ("QMRZ"), 24 bytes.
namespace Qmrz {
inline constexpr uint32_t kRecordSize = 24;
inline constexpr uint32_t kRequest = 8;
inline constexpr uint32_t kDescriptor = 12;
inline constexpr uint32_t kName = 16;
inline constexpr uint32_t kData = 20;
}  // namespace Qmrz

// SecureLoadRequest, the first 17 bytes of the load-request buffer.
namespace LoadRequest {
inline constexpr uint32_t kDataAddress = 0;  // 64-bit
inline constexpr uint32_t kOffset = 8;
inline constexpr uint32_t kLength = 12;
inline constexpr uint32_t kStatus = 16;  // 0 after the call: the piece was taken
}  // namespace LoadRequest

// SecureVerifyRequest, the first 34 bytes of the verify-request buffer.
namespace VerifyRequest {
inline constexpr uint32_t kMode = 0;
inline constexpr uint32_t kVersion = 1;  // 32-bit, always 7
inline constexpr uint32_t kLength = 21;
inline constexpr uint32_t kResult = 29;  // 0 after the call: the capsule verified
inline constexpr uint32_t kUsed = 34;
inline constexpr uint32_t kVersionValue = 7;
}  // namespace VerifyRequest

inline constexpr uint32_t kInfoBufferSize = 512;
inline constexpr uint32_t kInfoClearedBytes = 259;
inline constexpr uint32_t kLoadRequestSize = 256;
inline constexpr uint32_t kLoadDataSize = 0x10000;
inline constexpr uint32_t kVerifyRequestSize = 256;

inline constexpr uint8_t kSecureInfo = 0x1E;
inline constexpr uint8_t kSecureLoad = 0x1D;
inline constexpr uint8_t kSecureVerify = 0x1F;
inline constexpr uint8_t kVerifyModeFull = 4;
inline constexpr uint8_t kVerifyModeNormal = 2;

class SecureFlashChannel {
 public:
  // Opens once and stays open for the life of the process; true when open.
  bool open(platform::AcpiDiscovery& acpi);
  bool isOpen() const { return open_; }
  // Whether the firmware published "QFLZ"; only then do the flash buffers come from it.
  bool published() const { return record_.mapped(); }
  uint32_t publishedAddress(uint32_t offset) const;

  // Asked of the firmware once, at the first request; a closed channel at that moment means
  // absent for good.
  bool servicePresent();
  // In 64 KiB pieces, ascending; stops at the first piece the firmware does not take. The
  // reader, when given, sums each piece as it is copied into the firmware's buffer.
  bool loadCapsule(const uint8_t* capsule, uint32_t length, FingerprintReader* reader = nullptr);
  bool verify(uint8_t mode, uint32_t length);

 private:
  bool loadPiece(const uint8_t* capsule, uint32_t offset, uint32_t length,
                 FingerprintReader* reader);
  bool call(uint8_t command, uint64_t request);
  void release();

  PhysicalMapping record_;
  FirmwareBuffer info_;
  FirmwareBuffer loadRequest_;
  FirmwareBuffer loadData_;
  FirmwareBuffer verifyRequest_;
  bool open_ = false;
  bool infoAsked_ = false;
  bool present_ = false;
};

// The variable service answers with 64-bit UEFI statuses; EFI_UNHANDLED stands for a request
// the firmware left alone.
using platform::EFI_SUCCESS;
using platform::efi64::EFI_ABORTED;
using platform::efi64::EFI_BUFFER_TOO_SMALL;
using platform::efi64::EFI_DEVICE_ERROR;
using platform::efi64::EFI_INVALID_PARAMETER;
using platform::efi64::EFI_NOT_FOUND;
using platform::efi64::EFI_UNSUPPORTED;
inline constexpr uint64_t EFI_UNHANDLED = 0xFFFFFFFFFFFFFFFF;

constexpr bool efiError(uint64_t status) {
  return (status >> 63) != 0;
}

// The service's error code (bits 8-15 of the command word) as a UEFI status.
constexpr uint64_t efiStatusFromCode(uint8_t code) {
  switch (code) {
    case 0x82:
      return EFI_INVALID_PARAMETER;
    case 0x85:
      return EFI_BUFFER_TOO_SMALL;
    case 0x86:
      return EFI_UNSUPPORTED;
    case 0x87:
      return EFI_DEVICE_ERROR;
    case 0x8E:
      return EFI_NOT_FOUND;
    default:
      return EFI_ABORTED;
  }
}

// VariableRequest: the first 48 bytes are used.
namespace VariableRequest {
inline constexpr uint32_t kCommand = 0;  // bits 0-7 0xEF until handled, 8-15 sub-function/error
inline constexpr uint32_t kDescriptor = 4;
inline constexpr uint32_t kFailed = 24;  // bit 0 set after the call: the request failed
inline constexpr uint32_t kUsed = 48;
}  // namespace VariableRequest

// VariableDescriptor.
namespace VariableDescriptor {
inline constexpr uint32_t kGuid = 0;  // 16 bytes, UEFI binary order
inline constexpr uint32_t kName = 16;
inline constexpr uint32_t kAttributes = 20;
inline constexpr uint32_t kDataSize = 24;
inline constexpr uint32_t kData = 28;
}  // namespace VariableDescriptor

inline constexpr uint32_t kVariableRequestSize = 128;
inline constexpr uint32_t kVariableDescriptorSize = 128;
inline constexpr uint32_t kVariableNameSize = 512;
inline constexpr uint32_t kVariableNameUnits = 255;  // plus the terminator
inline constexpr uint32_t kVariableDataSize = 0x20000;
inline constexpr uint32_t kVariableSetCopyLimit = 0x1A000;
inline constexpr uint8_t kVariableCommand = 0xEF;
inline constexpr uint8_t kVariableGet = 1;
inline constexpr uint8_t kVariableSet = 3;

class VariableChannel {
 public:
  // Each user opens the channel, makes its requests and closes it again.
  bool open(platform::AcpiDiscovery& acpi);
  // Releases every mapping and allocation the opening made; nothing when not open.
  void close();
  bool isOpen() const { return open_; }

  // size: in, the room at data (0x20000 when data is null); out, the variable's size, also on
  // an error so that EFI_BUFFER_TOO_SMALL tells the size needed.
  uint64_t getVariable(const char16_t* name, const Guid* guid, uint32_t* attributes, uint32_t* size,
                       uint8_t* data);
  uint64_t setVariable(const char16_t* name, const Guid* guid, uint32_t attributes, uint32_t size,
                       const uint8_t* data);

 private:
  void describe(const char16_t* name, const Guid& guid);
  uint64_t call(uint8_t subFunction);

  PhysicalMapping record_;
  FirmwareBuffer request_;
  FirmwareBuffer descriptor_;
  FirmwareBuffer name_;
  FirmwareBuffer data_;
  bool open_ = false;
};

}  // namespace update
