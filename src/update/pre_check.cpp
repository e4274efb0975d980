/*
 * Answers a pre-check of kind 3 from one byte of the "Setup" variable, read into the shared
 * scratch buffer. A failed read still returns success and shows only in the result bits.
 */
#include "update/library.h"

namespace update {

uint32_t UpdateLibrary::platformPreCheck(uint32_t kind, uint32_t* result) {
  if (result != nullptr) *result = 0;
  if (kind != 3) return KVUP_KIND_UNSUPPORTED;
  uint8_t byte = 0;
  bool read = false;
  if (variables_.open(acpi_)) {
    uint32_t size = kSetupSize;
    const uint64_t status =
        variables_.getVariable(kSetupName, &kSetupGuid, nullptr, &size, scratch_->bytes.data());
    // The returned size must reach past the byte, or scratch could hold stale data there.
    read = !efiError(status) && size > kSetupPreCheckByte;
    if (read) byte = scratch_->bytes[kSetupPreCheckByte];
    variables_.close();
  }
  // An unreadable "Setup" reports nothing about byte 219: bit 0 stays clear.
  uint32_t bits = 0x12;
  // A zero byte gives 0x13, any other 0x12.
  if (read && byte == 0) bits |= 1;
  if (result != nullptr) *result = bits;
  return KVUP_SUCCESS;
}

}  // namespace update
