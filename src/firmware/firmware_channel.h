// The plug-in's ways into the board firmware: the ACPI global lock in the FACS, the variable
// request mailbox at the DSDT value "RAMB" (SMI 0x90 on the FADT's SMI_CMD port) and the token
// mailbox at "QTKZ" (SMI 0x99 on port 0xB2 with the context buffer).
//
// FirmwareChannel holds the process-wide state (ACPI caches, request block, SMI context buffer).
// The plug-in's services own one (item/services.h) and hand it to the items and chips that
// reach the firmware. The request block and the context buffer have no lock of their own:
// callers must not overlap.
#pragma once

#include <cstdint>

#include "firmware/variables.h"
#include "platform/acpi.h"
#include "platform/wait.h"

namespace quellan {

namespace firmware_layout {
// FACS
inline constexpr uint32_t kFacsMapSize = 24;
inline constexpr uint32_t kFacsGlobalLock = 16;
inline constexpr uint32_t kGlobalLockPending = 0x1;
inline constexpr uint32_t kGlobalLockOwned = 0x2;
// PM1 event block: status word, then enable word. GBL_EN is bit 5 of the enable register.
inline constexpr uint32_t kPm1GblEnInDword = 1u << 21;
inline constexpr uint16_t kPm1EnableOffset = 2;
inline constexpr uint8_t kPm1GlobalBit = 0x20;      // GBL_EN in enable, GBL_STS in status
inline constexpr uint32_t kGblEnWaitReads = 10000;  // 1 ms apart
// tries 0 asks for no limit; a wait that never ends would hang the host: this long at most.
inline constexpr uint32_t kUnlimitedLockWaitMs = 30000;
// Once the lock has been out of reach this long (two waits of 3000 tries, or one GBL_EN wait),
// acquires only look once and fail at once, until the lock is had again or kLockRetryAfterMs
// have passed since the last whole wait.
inline constexpr uint32_t kLockPatienceMs = 6000;
inline constexpr uint32_t kLockRetryAfterMs = 10000;
// The FCH ACPI MMIO byte through which the firmware learns of a release it waits for.
inline constexpr uint32_t kFchAcpiMmioBase = 0xFED80000;
inline constexpr uint32_t kFchReleaseSignal = 0x374;
inline constexpr uint8_t kFchReleaseBit = 0x80;

// Request mailbox
inline constexpr uint32_t kRequestSize = 272;
inline constexpr uint32_t kMailboxMapSize = 0x10000;
inline constexpr uint32_t kRequestOffset = 0;
inline constexpr uint32_t kRequestWidth = 4;
inline constexpr uint32_t kRequestData = 8;
inline constexpr uint32_t kRequestCommand = 12;
inline constexpr uint32_t kRequestGuid = 16;
inline constexpr uint32_t kRequestName = 32;
inline constexpr uint32_t kRequestNameUnits = (kRequestSize - kRequestName) / 2;  // 120
inline constexpr uint32_t kMaxNameLength = kRequestNameUnits - 1;                 // 119
inline constexpr uint32_t kCommandReadField = 0x80000006;
inline constexpr uint32_t kCommandWriteField = 0x80000007;
inline constexpr uint8_t kSmiVariableRequest = 0x90;

// The variable service (DSDT "QMRZ": a record of buffer addresses; SMI 0xEF on port 0xB2 with
// the request's address in the fifth register word), asked only whether a variable is there.
inline constexpr uint32_t kServiceRecordSize = 24;
inline constexpr uint32_t kRecordRequest = 8;
inline constexpr uint32_t kRecordDescriptor = 12;
inline constexpr uint32_t kRecordName = 16;
inline constexpr uint32_t kRecordData = 20;
inline constexpr uint32_t kServiceRequestSize = 128;
inline constexpr uint32_t kServiceRequestClear = 48;
inline constexpr uint32_t kServiceDescriptorSize = 32;  // of its 128 bytes, the ones used
inline constexpr uint32_t kServiceNameSize = 512;
inline constexpr uint32_t kDescriptorName = 16;
inline constexpr uint32_t kDescriptorSize = 24;
inline constexpr uint32_t kDescriptorData = 28;
inline constexpr uint8_t kSmiVariableService = 0xEF;
inline constexpr uint32_t kServiceGet = 1;
inline constexpr uint32_t kServiceRegister = 4;
inline constexpr uint8_t kServiceBufferTooSmall = 0x85;
inline constexpr uint8_t kServiceNotFound = 0x8E;

// Token mailbox
inline constexpr uint32_t kTokenVerdict = 0;
inline constexpr uint32_t kTokenLengthField = 4;
inline constexpr uint32_t kTokenField = 6;
inline constexpr uint32_t kTokenSize = 260;
inline constexpr uint32_t kTokenBufferToken = 4;  // the token in the host's buffer
inline constexpr uint8_t kSmiContextCommand = 0x99;
inline constexpr uint32_t kTokenRequestCode = 0x99;
inline constexpr uint32_t kContextBufferSize = 128;
inline constexpr uint32_t kContextClearSize = 48;
inline constexpr uint32_t kContextRegister = 4;  // fifth register word
}  // namespace firmware_layout

class FirmwareChannel {
 public:
  constexpr FirmwareChannel() : acpi_(platform::RootTable::Rsdt) {}

  platform::AcpiDiscovery& acpi() { return acpi_; }

  // tries 0: no limit of tries (still at most kUnlimitedLockWaitMs). False: the lock is not ours;
  // do not touch shared hardware, do not release. After the lock has been out of reach for
  // kLockPatienceMs, fails at once unless one look finds it free (see kLockRetryAfterMs).
  bool AcquireGlobalLock(uint32_t tries);
  void ReleaseGlobalLock();

  // The data field of the firmware's answer, unmasked. The request's data field goes out as
  // preset (0 by default): a firmware that answers overwrites it, so a read-back with a preset
  // unlike the value it looks for tells a silent mailbox from a field that holds the value.
  // A request that could not be sent or fetched gives preset too, as a silent mailbox does.
  uint32_t ReadFirmwareVariable(const char16_t* name, const Guid& guid, uint32_t offset,
                                uint32_t width, uint32_t preset = 0);
  void WriteFirmwareVariable(const char16_t* name, const Guid& guid, uint32_t offset,
                             uint32_t width, uint32_t value);

  // Whether the variable holds the field (offset, width), as the firmware's variable service
  // tells: the request mailbox answers 0 for a variable it lacks, so a field read back as 0
  // proves nothing by itself. kUnknown when the service cannot be reached or gives no verdict.
  enum class FieldPresence : uint8_t { kPresent, kMissing, kUnknown };
  FieldPresence VariableFieldPresence(const char16_t* name, const Guid& guid, uint32_t offset,
                                      uint32_t width);

  // 0 when the firmware accepted the host's token block, 1 when it did not or could not be asked.
  uint32_t ValidateApiToken(const uint8_t* buffer, uint32_t bufferSize);

  // Software SMI 0x99 on port 0xB2 with the context buffer carrying request code.
  bool SmiWithContext(uint32_t code);

  const uint8_t* requestBlock() const { return request_; }

  // Whether the SMU has gone silent (chips/smu.h). Kept here because the channel is the one
  // process-wide object the chips are handed; the channel itself never consults it.
  platform::Silence& smuSilence() { return smuSilence_; }

 private:
  enum class LockWait : uint8_t { kAcquired, kOutOfReach, kNoLock };
  LockWait waitForGlobalLockEnable();
  LockWait waitForGlobalLock(uint32_t tries);
  // One read of GBL_EN and at most one exchange, without marking the lock pending.
  bool lookForGlobalLock();
  bool givenUpOnLock() const;
  void signalRelease();
  // Fills the request block; false when the name does not fit it.
  bool fillRequest(const char16_t* name, const Guid& guid, uint32_t offset, uint32_t width,
                   uint32_t data, uint32_t command);
  // Copies the request into the mailbox at *base and raises the SMI; false when there is no
  // mailbox or it cannot be mapped.
  bool sendRequest(uint32_t* base);
  bool ensureContextBuffer();
  void writeTokenMailbox(uint32_t tokenMailbox, uint32_t offset, const uint8_t* bytes,
                         uint32_t size);

  platform::AcpiDiscovery acpi_;
  uint8_t request_[firmware_layout::kRequestSize] = {};
  tarmo::PhysAddr contextAddress_ = 0;
  tarmo::Handle contextAllocation_ = 0;
  tarmo::Handle contextMapping_ = 0;
  uint8_t* context_ = nullptr;
  // Since the lock was last had: whether a wait failed, when the first of them began, when the
  // last whole wait ended (board time, ms).
  bool lockOutOfReach_ = false;
  uint32_t outOfReachSinceMs_ = 0;
  uint32_t lastLockWaitEndMs_ = 0;
  platform::Silence smuSilence_;
};

}  // namespace quellan
