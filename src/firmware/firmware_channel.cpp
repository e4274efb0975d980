#include "firmware/firmware_channel.h"

#include "platform/bytes.h"
#include "platform/mapping.h"
#include "platform/os.h"
#include "platform/ports.h"
#include "platform/primitives.h"
#include "platform/wait.h"

namespace quellan {

namespace {

using namespace firmware_layout;
using platform::ScopedMapping;

constexpr char16_t kTokenMailboxName[] = u"QTKZ";
constexpr char16_t kVariableServiceName[] = u"QMRZ";
constexpr uint8_t kZeros[kTokenSize] = {};

// The lock word is shared with the firmware and the OS: changed only by compare-and-exchange.
bool exchange(uint32_t* word, uint32_t* expected, uint32_t desired) {
  return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

bool GblEnSet(uint16_t pm1) {
  return (platform::ReadPortDword(pm1) & kPm1GblEnInDword) != 0;
}

uint32_t* LockWord(ScopedMapping& facs) {
  return reinterpret_cast<uint32_t*>(facs.bytes() + kFacsGlobalLock);
}

// The FACS is 64-byte aligned; a lock word off its 4-byte boundary cannot be exchanged.
bool UsableFacs(uint32_t facsAddress) {
  return facsAddress != 0 && (facsAddress & 3) == 0;
}

}  // namespace

FirmwareChannel::LockWait FirmwareChannel::waitForGlobalLockEnable() {
  const uint16_t pm1 = acpi_.Pm1EventBlock();
  if (pm1 == 0) return LockWait::kNoLock;
  if (GblEnSet(pm1)) return LockWait::kAcquired;
  const platform::WaitClock clock;
  for (uint32_t reads = 0; reads < kGblEnWaitReads; ++reads) {
    if (clock.passed(kGblEnWaitReads + platform::kWaitSlackMs)) return LockWait::kOutOfReach;
    os::Sleep(1);
    if (GblEnSet(pm1)) return LockWait::kAcquired;
  }
  return LockWait::kOutOfReach;
}

FirmwareChannel::LockWait FirmwareChannel::waitForGlobalLock(uint32_t tries) {
  const LockWait enabled = waitForGlobalLockEnable();
  if (enabled != LockWait::kAcquired) return enabled;
  const uint32_t facsAddress = acpi_.FacsAddress();
  if (!UsableFacs(facsAddress)) return LockWait::kNoLock;
  ScopedMapping facs(facsAddress, kFacsMapSize);
  if (!facs) return LockWait::kNoLock;
  uint32_t* lock = LockWord(facs);

  const platform::WaitClock clock;
  const uint32_t limitMs = tries == 0 ? kUnlimitedLockWaitMs : tries + platform::kWaitSlackMs;
  uint32_t old = __atomic_load_n(lock, __ATOMIC_SEQ_CST);
  for (uint32_t attempt = 0; tries == 0 || attempt < tries; ++attempt) {
    const uint32_t owned = old & kGlobalLockOwned;
    // Only the two lock bits are ours to change.
    const uint32_t desired =
        (old & ~(kGlobalLockOwned | kGlobalLockPending)) |
        (owned != 0 ? kGlobalLockOwned | kGlobalLockPending : kGlobalLockOwned);
    uint32_t found = old;
    const bool exchanged = exchange(lock, &found, desired);
    if (exchanged && (found & kGlobalLockOwned) == 0) return LockWait::kAcquired;
    old = found;
    if (clock.passed(limitMs)) return LockWait::kOutOfReach;
    os::Sleep(1);
  }
  return LockWait::kOutOfReach;
}

bool FirmwareChannel::lookForGlobalLock() {
  const uint16_t pm1 = acpi_.Pm1EventBlock();
  if (pm1 == 0 || !GblEnSet(pm1)) return false;
  const uint32_t facsAddress = acpi_.FacsAddress();
  if (!UsableFacs(facsAddress)) return false;
  ScopedMapping facs(facsAddress, kFacsMapSize);
  if (!facs) return false;
  uint32_t* lock = LockWord(facs);
  uint32_t old = __atomic_load_n(lock, __ATOMIC_SEQ_CST);
  // Owned: left as it is. Marking it pending would ask the firmware to signal a release that
  // nobody waits for.
  if ((old & kGlobalLockOwned) != 0) return false;
  return exchange(lock, &old, old | kGlobalLockOwned);
}

bool FirmwareChannel::givenUpOnLock() const {
  if (!lockOutOfReach_) return false;
  const uint32_t now = os::TickCount();
  return now - outOfReachSinceMs_ >= kLockPatienceMs &&
         now - lastLockWaitEndMs_ < kLockRetryAfterMs;
}

bool FirmwareChannel::AcquireGlobalLock(uint32_t tries) {
  // A lock that stayed out of reach for seconds is not waited for again by every caller: each
  // would pay the whole wait, and a start-up of a hundred lock users would take hours.
  if (givenUpOnLock()) {
    if (!lookForGlobalLock()) return false;
    lockOutOfReach_ = false;
    return true;
  }
  const uint32_t startMs = os::TickCount();
  const LockWait wait = waitForGlobalLock(tries);
  if (wait == LockWait::kAcquired) {
    lockOutOfReach_ = false;
    return true;
  }
  // No FACS, no PM1 block, a mapping refused: failed at once, nothing waited for.
  if (wait == LockWait::kNoLock) return false;
  if (!lockOutOfReach_) outOfReachSinceMs_ = startMs;
  lockOutOfReach_ = true;
  lastLockWaitEndMs_ = os::TickCount();
  return false;
}

void FirmwareChannel::signalRelease() {
  const uint16_t pm1 = acpi_.Pm1EventBlock();
  if (pm1 != 0) {
    const uint16_t enable = static_cast<uint16_t>(pm1 + kPm1EnableOffset);
    platform::WritePortByte(enable, platform::ReadPortByte(enable) | kPm1GlobalBit);
    // Status bits are write-1-to-clear and the others belong to the OS's ACPI driver (timer,
    // bus master, wake): writing back what reads set would clear its pending events.
    platform::WritePortByte(pm1, kPm1GlobalBit);
  }
  ScopedMapping fch(kFchAcpiMmioBase, platform::kPageSize);
  if (!fch) return;
  uint8_t* signal = fch.bytes() + kFchReleaseSignal;
  platform::MappedWrite8(signal,
                         static_cast<uint8_t>(platform::MappedRead8(signal) | kFchReleaseBit));
}

void FirmwareChannel::ReleaseGlobalLock() {
  const uint32_t facsAddress = acpi_.FacsAddress();
  if (!UsableFacs(facsAddress)) return;
  ScopedMapping facs(facsAddress, kFacsMapSize);
  if (!facs) return;
  uint32_t* lock = LockWord(facs);
  uint32_t old = __atomic_load_n(lock, __ATOMIC_SEQ_CST);
  while (!exchange(lock, &old, old & ~(kGlobalLockOwned | kGlobalLockPending))) {
  }
  // The firmware asked for the lock while we held it and waits to hear that it is free.
  if ((old & kGlobalLockPending) != 0) signalRelease();
}

bool FirmwareChannel::fillRequest(const char16_t* name, const Guid& guid, uint32_t offset,
                                  uint32_t width, uint32_t data, uint32_t command) {
  if (name == nullptr) return false;
  uint32_t length = 0;
  while (length <= kMaxNameLength && name[length] != 0) ++length;
  // A name cut to fit would name another variable.
  if (length > kMaxNameLength) return false;
  platform::StoreU32(request_ + kRequestOffset, offset);
  platform::StoreU32(request_ + kRequestWidth, width);
  platform::StoreU32(request_ + kRequestData, data);
  platform::StoreU32(request_ + kRequestCommand, command);
  for (uint32_t i = kRequestGuid; i < kRequestSize; ++i) request_[i] = 0;
  for (uint32_t i = 0; i < 16; ++i) request_[kRequestGuid + i] = guid[i];
  for (uint32_t i = 0; i < length; ++i) {
    request_[kRequestName + 2 * i] = static_cast<uint8_t>(name[i]);
    request_[kRequestName + 2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
  }
  return true;
}

bool FirmwareChannel::sendRequest(uint32_t* base) {
  *base = acpi_.FindMailboxBase();
  if (*base == platform::AcpiDiscovery::kNoMailbox) return false;
  {
    ScopedMapping mailbox(*base, kMailboxMapSize);
    if (!mailbox) return false;
    for (uint32_t i = 0; i < kRequestSize; ++i) mailbox.bytes()[i] = request_[i];
  }
  const uint16_t smiCommand = acpi_.SmiCommandPort();
  // The handler has finished when the port write returns: nothing to wait for.
  if (smiCommand != 0) platform::WritePortByte(smiCommand, kSmiVariableRequest);
  return true;
}

uint32_t FirmwareChannel::ReadFirmwareVariable(const char16_t* name, const Guid& guid,
                                               uint32_t offset, uint32_t width, uint32_t preset) {
  // Nothing fetched reads as a mailbox that left the request as sent.
  if (!fillRequest(name, guid, offset, width, preset, kCommandReadField)) return preset;
  uint32_t base = 0;
  if (!sendRequest(&base)) return preset;
  ScopedMapping mailbox(base, kMailboxMapSize);
  if (!mailbox) return preset;
  for (uint32_t i = 0; i < kRequestSize; ++i) request_[i] = mailbox.bytes()[i];
  return platform::LoadU32(request_ + kRequestData);
}

void FirmwareChannel::WriteFirmwareVariable(const char16_t* name, const Guid& guid, uint32_t offset,
                                            uint32_t width, uint32_t value) {
  if (!fillRequest(name, guid, offset, width, value, kCommandWriteField)) return;
  uint32_t base = 0;
  sendRequest(&base);
}

FirmwareChannel::FieldPresence FirmwareChannel::VariableFieldPresence(const char16_t* name,
                                                                      const Guid& guid,
                                                                      uint32_t offset,
                                                                      uint32_t width) {
  if (name == nullptr) return FieldPresence::kUnknown;
  uint32_t length = 0;
  while (length <= kMaxNameLength && name[length] != 0) ++length;
  if (length > kMaxNameLength) return FieldPresence::kUnknown;
  const uint32_t recordAddress = acpi_.FindDsdtName(kVariableServiceName);
  if (recordAddress == 0) return FieldPresence::kUnknown;
  uint32_t requestAddress = 0, descriptorAddress = 0, nameAddress = 0, dataAddress = 0;
  {
    ScopedMapping record(recordAddress, kServiceRecordSize);
    if (!record) return FieldPresence::kUnknown;
    requestAddress = record.u32(kRecordRequest);
    descriptorAddress = record.u32(kRecordDescriptor);
    nameAddress = record.u32(kRecordName);
    dataAddress = record.u32(kRecordData);
  }
  if (requestAddress == 0 || descriptorAddress == 0 || nameAddress == 0 || dataAddress == 0) {
    return FieldPresence::kUnknown;
  }
  ScopedMapping request(requestAddress, kServiceRequestSize);
  ScopedMapping descriptor(descriptorAddress, kServiceDescriptorSize);
  ScopedMapping names(nameAddress, kServiceNameSize);
  if (!request || !descriptor || !names) return FieldPresence::kUnknown;
  for (uint32_t i = 0; i <= length; ++i) {
    const char16_t unit = i < length ? name[i] : u'\0';
    names.bytes()[2 * i] = static_cast<uint8_t>(unit);
    names.bytes()[2 * i + 1] = static_cast<uint8_t>(unit >> 8);
  }
  // Room for no data: a variable that is there answers "buffer too small" with its size.
  uint8_t* d = descriptor.bytes();
  for (uint32_t i = 0; i < kServiceDescriptorSize; ++i) d[i] = 0;
  for (uint32_t i = 0; i < 16; ++i) d[i] = guid[i];
  platform::StoreU32(d + kDescriptorName, nameAddress);
  platform::StoreU32(d + kDescriptorData, dataAddress);
  uint8_t* r = request.bytes();
  for (uint32_t i = 0; i < kServiceRequestClear; ++i) r[i] = 0;
  platform::StoreU32(r, kSmiVariableService | kServiceGet << 8);
  platform::StoreU32(r + 4, descriptorAddress);
  tarmo::SmiRegisters registers{};
  registers.word[kServiceRegister] = requestAddress;
  platform::TriggerSmi(platform::kSoftwareSmiPort, kSmiVariableService, registers);
  const uint32_t command = request.u32(0);
  if ((command & 0xFF) == kSmiVariableService) return FieldPresence::kUnknown;  // not handled
  const uint8_t error = static_cast<uint8_t>(command >> 8);
  if (error == kServiceNotFound) return FieldPresence::kMissing;
  if (error != 0 && error != kServiceBufferTooSmall) return FieldPresence::kUnknown;
  const uint32_t size = descriptor.u32(kDescriptorSize);
  return offset <= size && size - offset >= width ? FieldPresence::kPresent
                                                  : FieldPresence::kMissing;
}

bool FirmwareChannel::ensureContextBuffer() {
  if (context_ != nullptr) return true;
  if (contextAddress_ == 0) {
    contextAddress_ = platform::AllocatePhysical(kContextBufferSize, &contextAllocation_);
    if (contextAddress_ == 0) return false;
  }
  // The block is kept even when its mapping fails; the next use maps it again.
  context_ = platform::MapPhysical(contextAddress_, kContextBufferSize, &contextMapping_);
  return context_ != nullptr;
}

bool FirmwareChannel::SmiWithContext(uint32_t code) {
  if (!ensureContextBuffer()) return false;
  for (uint32_t i = 0; i < kContextClearSize; ++i) context_[i] = 0;
  platform::StoreU32(context_, (code << 8) | kSmiContextCommand);
  tarmo::SmiRegisters registers{};
  // The plug-in is 32-bit: the buffer's address is one register.
  registers.word[kContextRegister] = static_cast<uint32_t>(contextAddress_);
  platform::TriggerSmi(platform::kSoftwareSmiPort, kSmiContextCommand, registers);
  return true;
}

void FirmwareChannel::writeTokenMailbox(uint32_t tokenMailbox, uint32_t offset,
                                        const uint8_t* bytes, uint32_t size) {
  if (tokenMailbox == 0) return;
  ScopedMapping field(tokenMailbox + offset, size);
  if (!field) return;
  for (uint32_t i = 0; i < size; ++i) field.bytes()[i] = bytes[i];
}

uint32_t FirmwareChannel::ValidateApiToken(const uint8_t* buffer, uint32_t bufferSize) {
  // Without the lock the mailbox is not ours to touch: reject.
  if (!AcquireGlobalLock(3000)) return 1;
  const uint32_t mailbox = acpi_.FindDsdtName(kTokenMailboxName);
  writeTokenMailbox(mailbox, kTokenField, kZeros, kTokenSize);
  // A firmware that does not answer must not leave an earlier acceptance standing.
  uint8_t rejected[4] = {1, 0, 0, 0};
  writeTokenMailbox(mailbox, kTokenVerdict, rejected, sizeof rejected);
  // The token is read only when the host's buffer holds all of it.
  if (buffer != nullptr && bufferSize >= kTokenBufferToken + kTokenSize &&
      platform::LoadU32(buffer) == kTokenSize) {
    const uint8_t length[2] = {static_cast<uint8_t>(kTokenSize), kTokenSize >> 8};
    writeTokenMailbox(mailbox, kTokenLengthField, length, sizeof length);
    writeTokenMailbox(mailbox, kTokenField, buffer + kTokenBufferToken, kTokenSize);
  }
  const bool asked = SmiWithContext(kTokenRequestCode);
  uint32_t verdict = 1;
  if (mailbox != 0) {
    ScopedMapping field(mailbox + kTokenVerdict, 4);
    if (field) verdict = field.u32(0);
  }
  writeTokenMailbox(mailbox, kTokenField, kZeros, kTokenSize);
  ReleaseGlobalLock();
  return asked && verdict == 0 ? 0 : 1;
}

}  // namespace quellan
