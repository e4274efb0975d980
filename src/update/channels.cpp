/*
 * Talks to two firmware services by filling buffers, passing an address in the registers of a
 * software SMI and reading the answer back from the same buffers. Each channel must be opened
 * first: that looks up the service record and opens the buffers, at the published addresses when
 * there is a record. Requests reuse these buffers, so an answer has to be read before the next
 * request. Secure flash stays open and remembers whether the service answered; the variable
 * channel is reopened for each use and turns the reply into a UEFI status.
 */
#include "update/channels.h"

#include "platform/ports.h"
#include "platform/primitives.h"
#include "update/bytes.h"
#include "update/interface.h"
#include "update/service_record.h"

namespace update {

// --- secure flash ---------------------------------------------------------------------------

bool SecureFlashChannel::open(platform::AcpiDiscovery& acpi) {
  if (open_) return true;
  const LocateResult located = locateServiceRecord(acpi, "QFLZ", Qflz::kRecordSize, record_);
  if (located == LocateResult::Failed) return false;
  // A missing record is no failure. The addresses are then passed as 0 and the buffers are told
  // that nothing was published.
  const bool published = located == LocateResult::Found;
  auto at = [&](uint32_t offset) { return published ? LoadU32(record_.bytes + offset) : 0u; };
  if (!info_.open(published, at(Qflz::kInfo), kInfoBufferSize) ||
      !loadRequest_.open(published, at(Qflz::kLoadRequest), kLoadRequestSize) ||
      !loadData_.open(published, at(Qflz::kLoadData), kLoadDataSize) ||
      !verifyRequest_.open(published, at(Qflz::kVerifyRequest), kVerifyRequestSize)) {
    // One buffer that fails to open undoes the whole opening, so a later open() starts afresh.
    release();
    return false;
  }
  open_ = true;
  return true;
}

// Depends on the record alone, not on open_; offset has to be one of the Qflz offsets. 0 stands
// for no record.
uint32_t SecureFlashChannel::publishedAddress(uint32_t offset) const {
  return record_.mapped() ? LoadU32(record_.bytes + offset) : 0;
}

// Undoes open() in reverse order. The remembered answer of servicePresent() is left as it is.
void SecureFlashChannel::release() {
  verifyRequest_.release();
  loadData_.release();
  loadRequest_.release();
  info_.release();
  record_.release();
  open_ = false;
}

// The address is split over two registers: 0x123456000 gives 0x23456000 in word[1] and 1 in
// word[2], which stays 0 when kLomvari64 is false. True means only that the SMI was raised;
// callers find the outcome in their buffer.
bool SecureFlashChannel::call(uint8_t command, uint64_t request) {
  if (!open_) return false;
  tarmo::SmiRegisters registers{};
  registers.word[1] = static_cast<uint32_t>(request);
  registers.word[2] = kLomvari64 ? static_cast<uint32_t>(request >> 32) : 0;
  platform::TriggerSmi(platform::kSoftwareSmiPort, command, registers);
  return true;
}

bool SecureFlashChannel::servicePresent() {
  if (infoAsked_) return present_;
  infoAsked_ = true;
  present_ = false;
  if (!open_) return false;
  // Cleared first, so that a service that writes nothing leaves zeros and counts as absent. Both
  // of the first two bytes must come back nonzero.
  fillBytes(info_.bytes(), 0, kInfoClearedBytes);
  if (!call(kSecureInfo, info_.address())) return false;
  present_ = info_.bytes()[0] != 0 && info_.bytes()[1] != 0;
  return present_;
}

bool SecureFlashChannel::loadPiece(const uint8_t* capsule, uint32_t offset, uint32_t length,
                                   FingerprintReader* reader) {
  if (!servicePresent()) return false;
  // Keeps the copy inside the firmware's buffer; loadCapsule() already cuts its pieces to this
  // size.
  if (length > kLoadDataSize) length = kLoadDataSize;
  if (reader != nullptr) {
    reader->copy(loadData_.bytes(), capsule, offset, length);
  } else {
    copyBytes(loadData_.bytes(), capsule + offset, length);
  }
  uint8_t* request = loadRequest_.bytes();
  StoreU64(request + LoadRequest::kDataAddress, loadData_.address());
  StoreU32(request + LoadRequest::kOffset, offset);
  StoreU32(request + LoadRequest::kLength, length);
  request[LoadRequest::kStatus] = 1;  // the firmware clears it when it took the piece
  // The data and the request must be complete before this call. With the status preset to 1, an
  // ignored request reads as a refused piece.
  if (!call(kSecureLoad, loadRequest_.address())) return false;
  return request[LoadRequest::kStatus] == 0;
}

// A length of 0x28000 goes as pieces of 0x10000 at offsets 0 and 0x10000, then 0x8000 at 0x20000.
// After a false return the earlier pieces have already been handed over.
bool SecureFlashChannel::loadCapsule(const uint8_t* capsule, uint32_t length,
                                     FingerprintReader* reader) {
  if (length == 0 || capsule == nullptr) return false;
  for (uint32_t offset = 0; offset < length; offset += kLoadDataSize) {
    const uint32_t remaining = length - offset;
    const uint32_t piece = remaining < kLoadDataSize ? remaining : kLoadDataSize;
    if (!loadPiece(capsule, offset, piece, reader)) return false;
  }
  return true;
}

// The request holds a mode, a version and a length but no address, so the capsule's bytes are not
// passed here.
bool SecureFlashChannel::verify(uint8_t mode, uint32_t length) {
  if (!servicePresent() || length == 0) return false;
  uint8_t* request = verifyRequest_.bytes();
  // The buffer still holds the previous request; zeroing the used part keeps old values out of the
  // fields not set below.
  fillBytes(request, 0, VerifyRequest::kUsed);
  request[VerifyRequest::kMode] = mode;
  StoreU32(request + VerifyRequest::kVersion, VerifyRequest::kVersionValue);
  StoreU32(request + VerifyRequest::kLength, length);
  // Preset to "not verified": a request the firmware leaves alone must not read as accepted.
  request[VerifyRequest::kResult] = 1;
  if (!call(kSecureVerify, verifyRequest_.address())) return false;
  return request[VerifyRequest::kResult] == 0;
}

// --- variables ------------------------------------------------------------------------------

bool VariableChannel::open(platform::AcpiDiscovery& acpi) {
  // An open channel is torn down and its record located again, and open_ is already false if a
  // step below fails.
  close();
  const LocateResult located = locateServiceRecord(acpi, "QMRZ", Qmrz::kRecordSize, record_);
  if (located == LocateResult::Failed) return false;
  const bool published = located == LocateResult::Found;
  auto at = [&](uint32_t offset) { return published ? LoadU32(record_.bytes + offset) : 0u; };
  if (!request_.open(published, at(Qmrz::kRequest), kVariableRequestSize) ||
      !descriptor_.open(published, at(Qmrz::kDescriptor), kVariableDescriptorSize) ||
      !name_.open(published, at(Qmrz::kName), kVariableNameSize) ||
      !data_.open(published, at(Qmrz::kData), kVariableDataSize)) {
    close();
    return false;
  }
  open_ = true;
  return true;
}

void VariableChannel::close() {
  // Each release is a no-op for a piece that was never made.
  data_.release();
  name_.release();
  descriptor_.release();
  request_.release();
  record_.release();
  open_ = false;
}

// Fills in what get and set share: the name, the GUID and the buffer addresses. The caller adds
// attributes and size before call(). A name is cut after 255 units, bytes 0 to 509, which leaves
// 510 and 511 of the 512-byte buffer for the terminator.
void VariableChannel::describe(const char16_t* name, const Guid& guid) {
  uint8_t* units = name_.bytes();
  uint32_t n = 0;
  for (; n < kVariableNameUnits && name[n] != 0; ++n) {
    units[2 * n] = static_cast<uint8_t>(name[n]);
    units[2 * n + 1] = static_cast<uint8_t>(name[n] >> 8);
  }
  units[2 * n] = 0;
  units[2 * n + 1] = 0;

  uint8_t* descriptor = descriptor_.bytes();
  copyBytes(descriptor + VariableDescriptor::kGuid, guid.data(), 16);
  // The descriptor's address fields are 32 bits wide, so only the low half of each address is
  // stored.
  StoreU32(descriptor + VariableDescriptor::kName, static_cast<uint32_t>(name_.address()));
  StoreU32(descriptor + VariableDescriptor::kData, static_cast<uint32_t>(data_.address()));
}

uint64_t VariableChannel::call(uint8_t subFunction) {
  uint8_t* request = request_.bytes();
  fillBytes(request, 0, VariableRequest::kUsed);
  // A get goes out as 0x01EF, a set as 0x03EF.
  StoreU32(request + VariableRequest::kCommand, kVariableCommand | (uint32_t{subFunction} << 8));
  StoreU32(request + VariableRequest::kDescriptor, static_cast<uint32_t>(descriptor_.address()));
  tarmo::SmiRegisters registers{};
  registers.word[4] = static_cast<uint32_t>(request_.address());
  platform::TriggerSmi(platform::kSoftwareSmiPort, kVariableCommand, registers);

  const uint32_t command = LoadU32(request + VariableRequest::kCommand);
  // A low byte still at 0xEF means nobody handled the request, so the failure bit says nothing yet
  // and must be tested after this. A reply word of 0x8500 with the failure bit set yields code
  // 0x85, EFI_BUFFER_TOO_SMALL.
  if ((command & 0xFF) == kVariableCommand) return EFI_UNHANDLED;
  if ((LoadU32(request + VariableRequest::kFailed) & 1) == 0) return EFI_SUCCESS;
  return efiStatusFromCode(static_cast<uint8_t>(command >> 8));
}

uint64_t VariableChannel::getVariable(const char16_t* name, const Guid* guid, uint32_t* attributes,
                                      uint32_t* size, uint8_t* data) {
  if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  if (!open_) return EFI_DEVICE_ERROR;
  describe(name, *guid);
  // The data buffer bounds what the firmware may be offered and what is copied back.
  uint32_t room = data != nullptr ? *size : kVariableDataSize;
  if (room > kVariableDataSize) room = kVariableDataSize;
  uint8_t* descriptor = descriptor_.bytes();
  // Attributes and data are zeroed so that nothing from an earlier request can pass for this
  // answer.
  StoreU32(descriptor + VariableDescriptor::kAttributes, 0);
  StoreU32(descriptor + VariableDescriptor::kDataSize, room);
  fillBytes(data_.bytes(), 0, room);

  const uint64_t status = call(kVariableGet);
  // Without an answer the descriptor still holds the room offered, not a size, so *size stays
  // untouched.
  if (status == EFI_UNHANDLED) return status;
  const uint32_t reported = LoadU32(descriptor + VariableDescriptor::kDataSize);
  if (efiError(status)) {
    *size = reported;
    return status;
  }
  if (data != nullptr) {
    // The reported size may exceed the room: with room 1 and 4 reported, one byte is copied and
    // *size becomes 4. Callers must therefore not take *size as the count of valid bytes.
    const uint32_t copied = reported < room ? reported : room;
    copyBytes(data, data_.bytes(), copied);
  }
  *size = reported;
  if (attributes != nullptr) *attributes = LoadU32(descriptor + VariableDescriptor::kAttributes);
  return status;
}

uint64_t VariableChannel::setVariable(const char16_t* name, const Guid* guid, uint32_t attributes,
                                      uint32_t size, const uint8_t* data) {
  // Null data is refused even when size is 0.
  if (name == nullptr || guid == nullptr || data == nullptr) return EFI_INVALID_PARAMETER;
  if (!open_) return EFI_DEVICE_ERROR;
  describe(name, *guid);
  uint8_t* descriptor = descriptor_.bytes();
  StoreU32(descriptor + VariableDescriptor::kAttributes, attributes);
  StoreU32(descriptor + VariableDescriptor::kDataSize, size);
  copyBytes(data_.bytes(), data, size < kVariableSetCopyLimit ? size : kVariableSetCopyLimit);
  // EFI_UNHANDLED reaches the caller unchanged; its top bit is set, so efiError() counts it as an
  // error too.
  return call(kVariableSet);
}

}  // namespace update
