#include "update/board_records.h"

#include "update/bytes.h"
#include "update/sicf.h"

namespace update {

bool FindBsaRecord(const uint8_t* region, uint32_t size, uint32_t* at, uint32_t* length) {
  const uint32_t p = platform::FindLowByteText(region, size, u"BSA_", 4);
  if (p == platform::kTextNotFound || size - p < 8) return false;
  const uint32_t n = LoadU32(region + p + 4);
  if (n > size - p - 8) return false;
  *at = p;
  *length = n;
  return true;
}

namespace {

// The installed block lacks kept records and shows the damage a cut write leaves: an erased
// header, a broken chain, or fewer records. A block whose records are whole wins over any
// variable, so that one planted beside a raised marker cannot replace them.
bool sicfBlockLost(const uint8_t* installed, const uint8_t* kept) {
  if (holdsBoardRecords(installed, kept)) return false;
  const int32_t have = countBoardRecords(installed);
  return LoadU32(installed) == 0xFFFFFFFF || have < 0 || have < countBoardRecords(kept);
}

// What only a cut write leaves, and a merge over it keeps: an erased header, or a broken
// chain while the marker is up. No board leaves the factory so.
bool sicfBlockDamaged(const uint8_t* installed, bool interrupted) {
  return (LoadU32(installed) == 0xFFFFFFFF && LoadU32(installed + 4) == 0xFFFFFFFF) ||
         (interrupted && countBoardRecords(installed) < 0);
}

// The data of the installed FV_US_MAIN's first "BSA_" record, or null.
const uint8_t* installedBsa(InstalledImage& installed, uint32_t* length) {
  const FlashRegion& region = Region::FV_US_MAIN;
  const uint8_t* present = installed.bytes(region.offset, region.size);
  uint32_t at = 0;
  if (present == nullptr || !FindBsaRecord(present, region.size, &at, length)) return nullptr;
  return present + at + 8;
}

}  // namespace

void BoardRecords::reset() {
  kept_.active = kept_.sicf = kept_.bsa = kept_.sicfFromKeep = kept_.bsaFromKeep = false;
  kept_.sicfLost = kept_.bsaLost = false;
  kept_.bsaLength = kept_.storedSize = 0;
}

void BoardRecords::carryOverBsa(uint8_t* image, InstalledImage& installed) {
  uint8_t* wanted = image + Region::FV_US_MAIN.offset;
  uint32_t wantedAt = 0, wantedLength = 0;
  if (!FindBsaRecord(wanted, Region::FV_US_MAIN.size, &wantedAt, &wantedLength)) {
    // A release without the record has no place for the board's data: nothing is lost to it.
    kept_.bsaLost = false;
    return;
  }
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

void BoardRecords::keep(bool sicf, bool bsa, bool interrupted, InstalledImage& installed,
                        VariableChannel& variables, platform::AcpiDiscovery& acpi) {
  if (!variables.open(acpi)) return;
  if (gather(sicf, bsa, interrupted, installed, variables)) {
    // Unwritten, the records still come from memory; only a power cut could lose them then.
    kept_.active = !efiError(variables.setVariable(kKeepName, &kMbSwVarGuid, kVariableAttributes,
                                                   kept_.storedSize, kept_.bytes.data()));
    // A variable that does not read back keeps nothing; whether the pass may go on without it
    // is decided before each erase of a block holding the records.
    if (kept_.active) kept_.active = confirmKept(variables, acpi);
  }
  // The channel stays open for the pass's later writes of the variable: each open scans the
  // firmware tables afresh.
  if (!kept_.active) variables.close();
}

void BoardRecords::peek(bool sicf, bool bsa, bool interrupted, InstalledImage& installed,
                        VariableChannel& variables, platform::AcpiDiscovery& acpi) {
  // Nothing but a cut pass can have left records the flash lost.
  if (!interrupted || !variables.open(acpi)) return;
  gather(sicf, bsa, interrupted, installed, variables);
  variables.close();
}

bool BoardRecords::gather(bool sicf, bool bsa, bool interrupted, InstalledImage& installed,
                          VariableChannel& variables) {
  uint8_t* keep = kept_.bytes.data();
  uint32_t size = kKeepSize;
  uint32_t attributes = 0;
  const uint64_t status = variables.getVariable(kKeepName, &kMbSwVarGuid, &attributes, &size, keep);
  // Only a pass that was cut can have left records the flash has since lost; any other
  // variable of this name (stale, or planted) changes nothing and is replaced.
  bool leftSicf = false, leftBsa = false;
  uint32_t leftBsaLength = 0;
  if (interrupted && !efiError(status) && size >= kKeepHeaderSize && size <= kKeepSize &&
      LoadU32(keep) == kKeepMagic) {
    const uint32_t flags = LoadU32(keep + 4);
    leftBsaLength = LoadU32(keep + 8);
    leftSicf = (flags & kKeepHasSicf) != 0 && size >= kKeepBsaOffset;
    leftBsa = (flags & kKeepHasBsa) != 0 && leftBsaLength <= kKeepMaxBsa &&
              size >= kKeepBsaOffset + leftBsaLength;
  }
  const uint8_t* installedBlock = installed.bytes(kSicfBlockOffset, kSicfBlockSize);
  uint32_t installedLength = 0;
  const uint8_t* installedData = installedBsa(installed, &installedLength);
  // The records the cut pass kept count where the flash no longer holds them.
  const bool sicfLost = leftSicf && (installedBlock == nullptr ||
                                     sicfBlockLost(installedBlock, keep + kKeepHeaderSize));
  const bool bsaLost = leftBsa && installedData == nullptr;

  uint32_t flags = 0;
  uint32_t bsaLength = 0;
  if (sicfLost) {
    flags |= kKeepHasSicf;
    kept_.sicfFromKeep = true;
  } else if (sicf && installedBlock != nullptr) {
    copyBytes(keep + kKeepHeaderSize, installedBlock, kSicfBlockSize);
    flags |= kKeepHasSicf;
  }
  if (bsaLost) {
    flags |= kKeepHasBsa;
    bsaLength = leftBsaLength;
    kept_.bsaFromKeep = true;
  } else if (bsa && installedData != nullptr && installedLength <= kKeepMaxBsa) {
    copyBytes(keep + kKeepBsaOffset, installedData, installedLength);
    flags |= kKeepHasBsa;
    bsaLength = installedLength;
  }
  // Nothing kept stands in for records the flash no longer holds.
  kept_.sicfLost = sicf && !sicfLost && installedBlock != nullptr &&
                   sicfBlockDamaged(installedBlock, interrupted);
  kept_.bsaLost = bsa && !bsaLost && interrupted && installedData == nullptr;
  kept_.sicf = (flags & kKeepHasSicf) != 0;
  kept_.bsa = (flags & kKeepHasBsa) != 0;
  kept_.bsaLength = bsaLength;
  if (flags != 0) {
    StoreU32(keep, kKeepMagic);
    StoreU32(keep + 4, flags);
    StoreU32(keep + 8, bsaLength);
    kept_.storedSize = kKeepBsaOffset + bsaLength;
  }
  return flags != 0;
}

void BoardRecords::keepAgain(VariableChannel& variables, platform::AcpiDiscovery& acpi) {
  if (!kept_.active || (!variables.isOpen() && !variables.open(acpi))) return;
  // Where the firmware keeps its variables in NVRAM, the pass has just erased and rewritten
  // them; the SICF block is still to come.
  variables.setVariable(kKeepName, &kMbSwVarGuid, kVariableAttributes, kept_.storedSize,
                        kept_.bytes.data());
}

bool BoardRecords::confirmKept(VariableChannel& variables, platform::AcpiDiscovery& acpi) {
  if (!kept_.active || (!variables.isOpen() && !variables.open(acpi))) return false;
  uint32_t size = kKeepSize;
  uint32_t attributes = 0;
  const uint64_t status =
      variables.getVariable(kKeepName, &kMbSwVarGuid, &attributes, &size, readBack_.data());
  return !efiError(status) && size == kept_.storedSize &&
         sameBytes(readBack_.data(), kept_.bytes.data(), size);
}

const uint8_t* BoardRecords::sicfBlock(InstalledImage& installed) {
  return kept_.sicf ? kept_.bytes.data() + kKeepHeaderSize
                    : installed.bytes(kSicfBlockOffset, kSicfBlockSize);
}

void BoardRecords::drop(bool sicfRewritten, bool bsaRewritten, VariableChannel& variables,
                        platform::AcpiDiscovery& acpi) {
  if (kept_.active && !stillNeeded(sicfRewritten, bsaRewritten)) {
    kept_.active = false;
    if (variables.isOpen() || variables.open(acpi)) {
      // A set without data deletes the variable.
      const uint8_t none = 0;
      variables.setVariable(kKeepName, &kMbSwVarGuid, kVariableAttributes, 0, &none);
    }
  }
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
