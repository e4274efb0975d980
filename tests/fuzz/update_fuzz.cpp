// The update library's validation pass and update pass over a capsule and an installed image that
// fuzz input changes: a fixed valid release and a factory-fresh board, patched in the structures
// the library reads (capsule header, identity block and its locator, SICF and BSA_ records,
// firmware-volume headers), then checked and, when asked, written.
//
// Input: [u8 caller][u8 flags][u32 options] then patches [u8 where][u16 offset][u8 length][bytes].
// flags bit 0 signs the patched capsule again (else its old signature stands), bit 1 runs the
// update pass after a validation pass that passed; where: bits 0-2 the anchor (capsule header,
// identity block, SICF block, BSA_ record, a region's volume header, the image's start), bit 3 the
// installed image instead of the capsule's, bits 4-7 the region.
//
// One board and one capsule serve every input: each patch keeps the bytes it covered and is undone
// after the run, and the flash is put back only when the update pass wrote it. A fresh board and
// two 32 MiB copies per input left a few inputs a second.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "sim/boards/default_image.h"
#include "sim/crypto/signature.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/capsule.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/update_harness.h"

namespace {

namespace image = sim::image;
namespace opt = update::UpdateOption;

constexpr std::array<uint32_t, 6> kCallers{0x0100, 0x0102, 0x0200, 0x0202, 0x2101, 0x0300};
constexpr uint32_t kOptionBits = opt::NO_BOARD_CHECK | opt::FULL_VERIFY | opt::PARTIAL_UPDATE |
                                 opt::WRITE_FV_BACKUP | opt::CLEAR_NVRAM | opt::WRITE_FV_US_MAIN |
                                 opt::NO_LAYOUT_CHECK | opt::MARK_MB_SW_VAR | opt::NO_COMPAT_CHECK;

enum Anchor : uint8_t { kHeader, kIdentity, kSicf, kBsa, kVolume, kStart };

struct Anchors {
  uint32_t identity;
  uint32_t bsa;
};

Anchors anchorsOf(std::span<const uint8_t> img) {
  return {image::findIdentityBlock(img).value_or(0), image::findBsaRecord(img).value_or(0)};
}

uint32_t anchorOffset(Anchor anchor, uint32_t region, const Anchors& at) {
  switch (anchor) {
    case kIdentity:
      return at.identity;
    case kSicf:
      return image::kSicfBlockOffset;
    case kBsa:
      return at.bsa;
    case kVolume:
      return image::kRegions[region % image::kRegions.size()].offset;
    default:
      return 0;
  }
}

// Bytes changed for one input, and what they held.
class Patches {
 public:
  void apply(std::span<uint8_t> target, size_t at, std::span<const uint8_t> bytes) {
    if (at >= target.size()) return;
    const size_t n = std::min(bytes.size(), target.size() - at);
    uint8_t* place = target.data() + at;
    undo_.push_back({place, std::vector<uint8_t>(place, place + n)});
    std::copy_n(bytes.begin(), n, place);
  }
  // Kept to be put back, changed by someone else.
  void keep(std::span<uint8_t> target, size_t at, size_t n) {
    uint8_t* place = target.data() + at;
    undo_.push_back({place, std::vector<uint8_t>(place, place + n)});
  }
  // Last first, so that overlapping patches leave the first bytes.
  void undo() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      std::copy(it->second.begin(), it->second.end(), it->first);
    }
    undo_.clear();
  }

 private:
  std::vector<std::pair<uint8_t*, std::vector<uint8_t>>> undo_;
};

// Signing a patched capsule: the hash of the release capsule (its signature field read as zeros)
// is kept a MiB at a time, so that only the part from the first patch on is hashed again.
class Signer {
 public:
  static constexpr size_t kStep = 0x100000;

  explicit Signer(std::span<uint8_t> capsule) {
    const std::vector<uint8_t> saved = field(capsule);
    std::fill_n(capsule.begin() + sim::capsule::kSignatureOffset, sim::capsule::kSignatureSize, 0);
    sim::crypto::Ed25519ph state;
    steps_.push_back(state);
    for (size_t at = 0; at + kStep <= capsule.size(); at += kStep) {
      state.update(capsule.data() + at, kStep);
      steps_.push_back(state);
    }
    std::copy(saved.begin(), saved.end(), capsule.begin() + sim::capsule::kSignatureOffset);
  }

  // Bytes before firstChanged are those of the release capsule.
  void sign(std::span<uint8_t> capsule, size_t firstChanged) const {
    const size_t step = std::min(firstChanged / kStep, steps_.size() - 1);
    std::fill_n(capsule.begin() + sim::capsule::kSignatureOffset, sim::capsule::kSignatureSize, 0);
    sim::crypto::Ed25519ph state = steps_[step];
    state.update(capsule.data() + step * kStep, capsule.size() - step * kStep);
    state.sign(capsule.data() + sim::capsule::kSignatureOffset,
               update_testing::testSigningKey().secretKey.data());
  }

 private:
  static std::vector<uint8_t> field(std::span<const uint8_t> capsule) {
    const auto start = capsule.begin() + sim::capsule::kSignatureOffset;
    return {start, start + sim::capsule::kSignatureSize};
  }
  std::vector<sim::crypto::Ed25519ph> steps_;
};

struct Fixture {
  update_testing::UpdateHarness harness;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  std::vector<uint8_t> installed;  // the flash as the board came
  std::span<uint8_t> flash;
  Anchors releaseAt{};
  Anchors installedAt{};
  Signer signer{capsule};

  Fixture() {
    // Nothing reads the calls back: kept, the record would grow with every input.
    harness.board().log().enabled = false;
    flash = harness.factoryFlash();
    installed.assign(flash.begin(), flash.end());
    releaseAt = anchorsOf(std::span<const uint8_t>(capsule).subspan(sim::capsule::kHeaderSize));
    installedAt = anchorsOf(installed);
  }
};

// Only the blocks a pass changed are copied back: a whole 32 MiB copy per written input went
// through the address checker's slow copy.
void restore(std::span<uint8_t> flash, const std::vector<uint8_t>& installed) {
  constexpr size_t kBlock = 0x10000;
  for (size_t at = 0; at < flash.size(); at += kBlock) {
    const size_t n = std::min(kBlock, flash.size() - at);
    if (std::memcmp(flash.data() + at, installed.data() + at, n) != 0) {
      std::memcpy(flash.data() + at, installed.data() + at, n);
    }
  }
}

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::plantedFinding(data, size);
  Fixture& f = fixture();
  update_testing::UpdateHarness& h = f.harness;

  fuzzing::Input input(data, size);
  const uint32_t caller = kCallers[input.take<uint8_t>() % kCallers.size()];
  const uint8_t flags = input.take<uint8_t>();
  const uint32_t options = input.take<uint32_t>() & kOptionBits;
  h.host.callerId = caller;
  std::fill(std::begin(h.host.message), std::end(h.host.message), '\0');

  const std::span<uint8_t> capsuleImage(f.capsule.data() + sim::capsule::kHeaderSize,
                                        sim::capsule::kImageSize);
  const std::span<uint8_t> flash = f.flash;
  Patches capsulePatches;
  Patches flashPatches;
  size_t firstChanged = sim::capsule::kCapsuleSize;  // in the capsule's image, as a capsule offset
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> headerPatches;
  while (!input.empty()) {
    const uint8_t where = input.take<uint8_t>();
    const uint16_t offset = input.take<uint16_t>();
    const auto bytes = input.bytes(input.take<uint8_t>());
    const auto anchor = static_cast<Anchor>((where & 7) % 6);
    const bool installed = (where & 8) != 0;
    if (anchor == kHeader) {
      headerPatches.emplace_back(offset, bytes);
      continue;
    }
    const uint32_t at = anchorOffset(anchor, where >> 4, installed ? f.installedAt : f.releaseAt);
    if (installed) {
      flashPatches.apply(flash, size_t{at} + offset, bytes);
    } else {
      capsulePatches.apply(capsuleImage, size_t{at} + offset, bytes);
      firstChanged = std::min(firstChanged, sim::capsule::kHeaderSize + size_t{at} + offset);
    }
  }
  std::vector<uint8_t>& capsule = f.capsule;
  // A signature only counts where the firmware is asked to check it: the update pass, or a
  // validation pass with FULL_VERIFY. Else signing would hash the 32 MiB for nothing.
  const bool checked = (options & opt::FULL_VERIFY) != 0 || (flags & 2) != 0;
  if ((flags & 1) && firstChanged < capsule.size() && checked) {
    capsulePatches.keep(capsule, sim::capsule::kSignatureOffset, sim::capsule::kSignatureSize);
    f.signer.sign(capsule, firstChanged);
  }
  // Header patches go over the signed capsule: the library reads the header before the firmware
  // checks the signature.
  const std::span<uint8_t> header(capsule.data(), sim::capsule::kHeaderSize);
  for (const auto& [offset, bytes] : headerPatches) capsulePatches.apply(header, offset, bytes);

  const auto& chip = h.board().get<sim::SpiFlash>();
  const uint64_t before = chip.changes();
  const uint32_t validated = h.library().checkBiosImage(capsule.data(), 0, options);
  // The update pass starts with the same validation: after a refusal it would only repeat it,
  // hashing the 32 MiB once more.
  if ((flags & 2) && validated == update::KVUP_SUCCESS) {
    h.library().updateBiosFirmware(capsule.data(), update_testing::ProgressRecorder::callback(),
                                   options);
  }
  const bool wrote = chip.changes() != before;
  update_testing::ProgressRecorder::records().clear();
  // The exported message is text for the host: it must stay terminated.
  if (std::find(std::begin(h.host.message), std::end(h.host.message), '\0') ==
      std::end(h.host.message)) {
    std::abort();
  }
  capsulePatches.undo();
  flashPatches.undo();
  if (wrote) restore(flash, f.installed);
  return 0;
}
