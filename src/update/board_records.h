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

// The first "BSA_" record in the region whose header (tag and 32-bit length) and data lie
// inside it: its offset and data length. False when the first tag's record runs past the end.
bool FindBsaRecord(const uint8_t* region, uint32_t size, uint32_t* at, uint32_t* length);

struct KeptRecords {
  std::array<uint8_t, kKeepSize> bytes;
  bool active;  // the variable holds them and must go when the pass has ended
  bool sicf;
  bool bsa;
  uint32_t bsaLength;
  // Taken from what a cut pass kept, because the flash had lost them.
  bool sicfFromKeep;
  bool bsaFromKeep;
  // Missing from the flash with no copy kept: an earlier pass lost them.
  bool sicfLost;
  bool bsaLost;
  uint32_t storedSize;
};

class BoardRecords {
 public:
  // Forgets what an earlier pass kept in memory; the start of every write phase.
  void reset();

  // The installed image's records, kept now; those a cut pass kept only where the flash has
  // lost them since (and never without the flash-in-progress marker). sicf: the SICF block is
  // merged; bsa: the BSA_ data is carried over.
  void keep(bool sicf, bool bsa, bool interrupted, InstalledImage& installed,
            VariableChannel& variables, platform::AcpiDiscovery& acpi);
  // As keep, for a pass that writes nothing: what the pass would keep, the variable untouched.
  void peek(bool sicf, bool bsa, bool interrupted, InstalledImage& installed,
            VariableChannel& variables, platform::AcpiDiscovery& acpi);
  // Copies the installed (or kept) BSA_ data into the image's FV_US_MAIN when both records
  // have the same length.
  void carryOverBsa(uint8_t* image, InstalledImage& installed);
  // The SICF block whose records the merge keeps: the kept one, else the installed one.
  const uint8_t* sicfBlock(InstalledImage& installed);
  // Writes the variable again once the pass has rewritten NVRAM.
  void keepAgain(VariableChannel& variables, platform::AcpiDiscovery& acpi);
  // True when the variable holds the kept records now, read back byte for byte: only then may
  // a block holding them be erased. A write the firmware reported done proves nothing, and
  // NVRAM's own erase may have taken the variable since.
  bool confirmKept(VariableChannel& variables, platform::AcpiDiscovery& acpi);
  // Deletes the variable once the pass has ended, unless it holds records the flash had lost
  // that this pass did not write back. Closes the channel keep left open.
  void drop(bool sicfRewritten, bool bsaRewritten, VariableChannel& variables,
            platform::AcpiDiscovery& acpi);

  // Records the flash had lost stay kept until a pass has written them back.
  bool stillNeeded(bool sicfRewritten, bool bsaRewritten) const {
    return kept_.active &&
           ((kept_.sicfFromKeep && !sicfRewritten) || (kept_.bsaFromKeep && !bsaRewritten));
  }

  const KeptRecords& kept() const { return kept_; }

 private:
  // Takes the records into kept_ over an open channel; false when there are none to keep.
  bool gather(bool sicf, bool bsa, bool interrupted, InstalledImage& installed,
              VariableChannel& variables);

  KeptRecords kept_{};
  std::array<uint8_t, kKeepSize> readBack_{};
};

// Sets bit 0 of "MbSwVar", or creates it as 1.
void MarkMbSwVar(VariableChannel& variables, platform::AcpiDiscovery& acpi);

}  // namespace update
