// The update library's validation pass and update pass over a capsule and an installed image that
// fuzz input changes: a fixed valid release and a factory-fresh board, patched in the structures
// the library reads (capsule header, identity block and its locator, SICF and BSA_ records,
// firmware-volume headers), then checked and written on a fresh simulated board.
//
// Input: [u8 caller][u8 flags][u32 options] then patches [u8 where][u16 offset][u8 length][bytes].
// flags bit 0 signs the patched capsule again (else its old signature stands); where: bits 0-2
// the anchor (capsule header, identity block, SICF block, BSA_ record, a region's volume header,
// the image's start), bit 3 the installed image instead of the capsule's, bits 4-7 the region.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sim/boards/default_image.h"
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

void patch(std::span<uint8_t> target, size_t at, std::span<const uint8_t> bytes) {
  if (at >= target.size()) return;
  const size_t n = std::min(bytes.size(), target.size() - at);
  std::copy_n(bytes.begin(), n, target.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::plantedFinding(data, size);
  static const std::vector<uint8_t> release =
      update_testing::releaseImage(update_testing::defaultImage());
  static const Anchors releaseAt = anchorsOf(release);
  static const Anchors installedAt = anchorsOf(update_testing::defaultImage());

  fuzzing::Input input(data, size);
  const uint32_t caller = kCallers[input.take<uint8_t>() % kCallers.size()];
  const uint8_t flags = input.take<uint8_t>();
  const uint32_t options = input.take<uint32_t>() & kOptionBits;

  update_testing::UpdateHarness h;
  h.host.callerId = caller;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  const std::span<uint8_t> capsuleImage(capsule.data() + sim::capsule::kHeaderSize,
                                        sim::capsule::kImageSize);
  bool imageChanged = false;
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
    const uint32_t at = anchorOffset(anchor, where >> 4, installed ? installedAt : releaseAt);
    if (installed) {
      patch(h.factoryFlash(), at + offset, bytes);
    } else {
      patch(capsuleImage, at + offset, bytes);
      imageChanged = true;
    }
  }
  if ((flags & 1) && imageChanged) capsule = update_testing::signedCapsule(capsuleImage);
  // Header patches go over the signed capsule: the library reads the header before the firmware
  // checks the signature.
  const std::span<uint8_t> header(capsule.data(), sim::capsule::kHeaderSize);
  for (const auto& [offset, bytes] : headerPatches) patch(header, offset, bytes);

  h.library().checkBiosImage(capsule.data(), 0, options);
  h.library().updateBiosFirmware(capsule.data(), update_testing::ProgressRecorder::callback(),
                                 options);
  // The exported message is text for the host: it must stay terminated.
  if (std::find(std::begin(h.host.message), std::end(h.host.message), '\0') ==
      std::end(h.host.message)) {
    std::abort();
  }
  return 0;
}
