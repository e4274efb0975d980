// The board's own records that a write pass carries from the installed image into the new one:
// the "BSA_" data of FV_US_MAIN and the SICF block's other records. They are kept in the
// variable "ZorvFlashKeep" from before the first block is erased until the pass has ended, so
// that a power cut in between loses none (board.h has the layout).
#pragma once

#include <array>
#include <cstdint>

#include "platform/acpi.h"
#include "update/board.h"
#include "update/channels.h"
#include "update/installed_image.h"

namespace update {

struct KeptRecords {
  std::array<uint8_t, kKeepSize> bytes;
  bool active;  // the variable holds them and must go when the pass has ended
  bool sicf;
  bool bsa;
  uint32_t bsaLength;
};

class BoardRecords {
 public:
  // Forgets what an earlier pass kept in memory; the start of every write phase.
  void reset();

  // The records an interrupted pass kept, or those of the installed image, kept now. sicf: the
  // SICF block is merged; bsa: the BSA_ data is carried over.
  void keep(bool sicf, bool bsa, InstalledImage& installed, VariableChannel& variables,
            platform::AcpiDiscovery& acpi);
  // Copies the installed (or kept) BSA_ data into the image's FV_US_MAIN when both records
  // have the same length.
  void carryOverBsa(uint8_t* image, InstalledImage& installed);
  // The SICF block whose records the merge keeps: the kept one, else the installed one.
  const uint8_t* sicfBlock(InstalledImage& installed);
  // Deletes the variable once the pass has ended.
  void drop(VariableChannel& variables, platform::AcpiDiscovery& acpi);

  const KeptRecords& kept() const { return kept_; }

 private:
  KeptRecords kept_{};
};

// Sets bit 0 of "MbSwVar", or creates it as 1.
void MarkMbSwVar(VariableChannel& variables, platform::AcpiDiscovery& acpi);

}  // namespace update
