#include "update/board_records.h"

#include "update/bytes.h"

namespace update {

namespace {

constexpr uint8_t kBsaTag[4] = {'B', 'S', 'A', '_'};

// First "BSA_" in the region whose header and data lie inside it; false otherwise.
bool findBsa(const uint8_t* region, uint32_t size, uint32_t* at, uint32_t* length) {
  if (size < 4) return false;
  for (uint32_t p = 0; p <= size - 4; ++p) {
    if (region[p] != 'B' || !sameBytes(region + p, kBsaTag, 4)) continue;
    if (size - p < 8) return false;
    const uint32_t n = LoadU32(region + p + 4);
    if (n > size - p - 8) return false;
    *at = p;
    *length = n;
    return true;
  }
  return false;
}

// The data of the installed FV_US_MAIN's first "BSA_" record, or null.
const uint8_t* installedBsa(InstalledImage& installed, uint32_t* length) {
  const FlashRegion& region = Region::FV_US_MAIN;
  const uint8_t* present = installed.bytes(region.offset, region.size);
  uint32_t at = 0;
  if (present == nullptr || !findBsa(present, region.size, &at, length)) return nullptr;
  return present + at + 8;
}

}  // namespace

void BoardRecords::reset() {
  kept_.active = kept_.sicf = kept_.bsa = false;
  kept_.bsaLength = 0;
}

void BoardRecords::carryOverBsa(uint8_t* image, InstalledImage& installed) {
  uint8_t* wanted = image + Region::FV_US_MAIN.offset;
  uint32_t wantedAt = 0, wantedLength = 0;
  if (!findBsa(wanted, Region::FV_US_MAIN.size, &wantedAt, &wantedLength)) return;
  // Kept records are the board's own even when the flash no longer holds them.
  if (kept_.bsa) {
    if (kept_.bsaLength == wantedLength) {
      copyBytes(wanted + wantedAt + 8, kept_.bytes.data() + kKeepBsaOffset, wantedLength);
    }
    return;
  }
  uint32_t presentLength = 0;
  const uint8_t* present = installedBsa(installed, &presentLength);
  if (present != nullptr && presentLength == wantedLength) {
    copyBytes(wanted + wantedAt + 8, present, presentLength);
  }
}

void BoardRecords::keep(bool sicf, bool bsa, InstalledImage& installed, VariableChannel& variables,
                        platform::AcpiDiscovery& acpi) {
  if ((!sicf && !bsa) || !variables.open(acpi)) return;
  uint8_t* keep = kept_.bytes.data();
  uint32_t size = kKeepSize;
  uint32_t attributes = 0;
  const uint64_t status = variables.getVariable(kKeepName, &kMbSwVarGuid, &attributes, &size, keep);
  if (!efiError(status) && size >= kKeepHeaderSize && size <= kKeepSize &&
      LoadU32(keep) == kKeepMagic) {
    // An interrupted pass left them: the flash may have lost them since.
    const uint32_t flags = LoadU32(keep + 4);
    const uint32_t bsaLength = LoadU32(keep + 8);
    kept_.sicf = (flags & kKeepHasSicf) != 0 && size >= kKeepBsaOffset;
    kept_.bsa = (flags & kKeepHasBsa) != 0 && bsaLength <= kKeepMaxBsa &&
                size >= kKeepBsaOffset + bsaLength;
    kept_.bsaLength = kept_.bsa ? bsaLength : 0;
    kept_.active = true;
    variables.close();
    return;
  }
  uint32_t flags = 0;
  uint32_t bsaLength = 0;
  if (sicf) {
    const uint8_t* block = installed.bytes(kSicfBlockOffset, kSicfBlockSize);
    if (block != nullptr) {
      copyBytes(keep + kKeepHeaderSize, block, kSicfBlockSize);
      flags |= kKeepHasSicf;
    }
  }
  if (bsa) {
    uint32_t length = 0;
    const uint8_t* present = installedBsa(installed, &length);
    if (present != nullptr && length <= kKeepMaxBsa) {
      copyBytes(keep + kKeepBsaOffset, present, length);
      flags |= kKeepHasBsa;
      bsaLength = length;
    }
  }
  if (flags != 0) {
    StoreU32(keep, kKeepMagic);
    StoreU32(keep + 4, flags);
    StoreU32(keep + 8, bsaLength);
    // Unwritten, the records still come from memory; only a power cut could lose them then.
    kept_.active = !efiError(variables.setVariable(kKeepName, &kMbSwVarGuid, kVariableAttributes,
                                                   kKeepBsaOffset + bsaLength, keep));
    kept_.sicf = (flags & kKeepHasSicf) != 0;
    kept_.bsa = (flags & kKeepHasBsa) != 0;
    kept_.bsaLength = bsaLength;
  }
  variables.close();
}

const uint8_t* BoardRecords::sicfBlock(InstalledImage& installed) {
  return kept_.sicf ? kept_.bytes.data() + kKeepHeaderSize
                    : installed.bytes(kSicfBlockOffset, kSicfBlockSize);
}

void BoardRecords::drop(VariableChannel& variables, platform::AcpiDiscovery& acpi) {
  if (!kept_.active) return;
  kept_.active = false;
  if (!variables.open(acpi)) return;
  // A set without data deletes the variable.
  const uint8_t none = 0;
  variables.setVariable(kKeepName, &kMbSwVarGuid, kVariableAttributes, 0, &none);
  variables.close();
}

void MarkMbSwVar(VariableChannel& variables, platform::AcpiDiscovery& acpi) {
  if (!variables.open(acpi)) return;
  uint8_t value[4] = {0, 0, 0, 0};
  uint32_t size = sizeof value;
  uint32_t attributes = 0;
  const uint64_t status =
      variables.getVariable(kMbSwVarName, &kMbSwVarGuid, &attributes, &size, value);
  if (!efiError(status)) {
    value[0] |= 1;
  } else {
    StoreU32(value, 1);
    attributes = kVariableAttributes;
  }
  // The value is 4 bytes; a larger variable is left as it is rather than padded with bytes
  // that are not ours.
  if (size <= sizeof value) {
    variables.setVariable(kMbSwVarName, &kMbSwVarGuid, attributes, size, value);
  }
  variables.close();
}

}  // namespace update
