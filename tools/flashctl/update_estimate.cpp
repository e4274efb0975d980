#include "tools/flashctl/update_estimate.h"

#include <algorithm>
#include <cstring>

#include "sim/boards/default_image.h"
#include "sim/devices/spi_flash.h"

namespace flashctl {

namespace {

constexpr uint32_t kBlock = 0x1000;
constexpr uint32_t kPartial = 0x100;
constexpr uint32_t kFvBackup = 0x400;
constexpr uint32_t kClearNvram = 0x800;
constexpr uint32_t kUsMain = 0x1000;

using Bytes = std::vector<uint8_t>;

struct Planner {
  const sim::BoardTiming& timing;
  std::vector<uint64_t> steps;  // each step's own cost
  uint64_t pending = 0;         // work with no step of its own, borne by the next one

  // A command: the port 0xE0 byte, the SMI port's write and the SMI.
  uint64_t command() const { return 2 * timing.portAccessNs + timing.smiNs; }
  void step(uint64_t ns) {
    steps.push_back(pending + ns);
    pending = 0;
  }
  void erase(uint32_t length) { pending += command() + timing.eraseNs(length); }
  void writeBlock(uint32_t offset, uint32_t length) {
    step(2 * command() + timing.eraseNs(length) + timing.programNs(offset, length));
  }
  // write_blocks: each block that differs, and the span's last block whatever it holds.
  void span(const uint8_t* image, const uint8_t* installed, uint32_t offset, uint32_t size) {
    for (uint32_t at = 0; at < size; at += kBlock) {
      const uint32_t length = std::min(kBlock, size - at);
      const bool last = at + length >= size;
      if (last || std::memcmp(image + at, installed + at, length) != 0) {
        writeBlock(offset + at, length);
      } else {
        step(0);
      }
    }
  }
  // write_region: a region equal to the installed one is only counted down.
  void region(const Bytes& image, const Bytes& installed, const char* name) {
    const sim::image::Region& r = sim::image::region(name);
    if (std::memcmp(image.data() + r.offset, installed.data() + r.offset, r.size) == 0) {
      for (uint32_t at = 0; at < r.size; at += kBlock) step(0);
      return;
    }
    span(image.data() + r.offset, installed.data() + r.offset, r.offset, r.size);
  }
};

// The image as the write pass holds it before it writes FV_US_MAIN: the board's "BSA_" data
// carried in, the volume signature withheld.
void carryBsa(Bytes& image, const Bytes& installed) {
  const auto wanted = sim::image::findBsaRecord(image);
  const auto present = sim::image::findBsaRecord(installed);
  if (!wanted || !present) return;
  uint32_t wantedLength = 0, presentLength = 0;
  std::memcpy(&wantedLength, image.data() + *wanted + 4, 4);
  std::memcpy(&presentLength, installed.data() + *present + 4, 4);
  if (wantedLength != presentLength || *wanted + 8 + uint64_t{wantedLength} > image.size() ||
      *present + 8 + uint64_t{presentLength} > installed.size()) {
    return;
  }
  std::memcpy(image.data() + *wanted + 8, installed.data() + *present + 8, wantedLength);
}

// The SICF block merged as the pass merges it; false when the image has no "SICF" record.
bool mergeSicf(Bytes& image, const Bytes& installed) {
  const auto records = sim::image::readSicfRecords(image);
  const auto sicf = std::find_if(records.begin(), records.end(),
                                 [](const auto& r) { return r.tag == sim::image::kSicfTag; });
  if (sicf == records.end()) return false;
  std::vector<sim::image::SicfRecord> merged;
  for (const auto& r : sim::image::readSicfRecords(installed)) {
    if (r.tag != sim::image::kSicfTag) merged.push_back(r);
  }
  merged.push_back(*sicf);
  try {
    sim::image::writeSicfBlock(
        image, std::span<const uint8_t, 8>(installed.data() + sim::image::kSicfBlockOffset, 8),
        merged);
  } catch (const std::invalid_argument&) {
    return false;
  }
  return true;
}

}  // namespace

UpdateEstimate::UpdateEstimate(std::span<const uint8_t> imageBytes,
                               std::span<const uint8_t> installedBytes, uint32_t options,
                               const sim::BoardTiming& timing, bool pagedWindow) {
  if (imageBytes.size() != sim::kFlashSize || installedBytes.size() != sim::kFlashSize) return;
  Bytes image(imageBytes.begin(), imageBytes.end());
  Bytes installed(installedBytes.begin(), installedBytes.end());
  const bool partial = (options & kPartial) != 0;
  const bool usMain = (options & kUsMain) != 0;
  const bool clearNvram = (options & kClearNvram) != 0;
  Planner plan{timing, {}, 0};

  const sim::image::Region& nvram = sim::image::region("NVRAM");
  const sim::image::Region& nvramBackup = sim::image::region("NVRAM_BACKUP");
  const auto eraseInstalled = [&](const sim::image::Region& r) {
    std::memset(installed.data() + r.offset, 0xFF, r.size);
  };
  // The board's records the pass keeps in a firmware variable ("ZorvFlashKeep", docs/flashctl.md):
  // the SICF block and the "BSA_" data, with their header. The firmware programs it into NVRAM
  // each time it is written.
  uint32_t keptBytes = 16 + sim::image::kSicfBlockSize;
  if (const auto bsa = sim::image::findBsaRecord(installed)) {
    uint32_t length = 0;
    std::memcpy(&length, installed.data() + *bsa + 4, 4);
    keptBytes += std::min<uint32_t>(length, sim::image::region("FV_US_MAIN").size);
  }
  const uint64_t keepNs = timing.programNs(0, keptBytes + 0x100);
  if (clearNvram) {
    plan.pending += plan.command() + timing.eraseNs(nvram.size + nvramBackup.size);
    eraseInstalled(nvram);
    eraseInstalled(nvramBackup);
    // Written again straight after the clear, at the start of the store: those blocks then
    // differ from the image's and are written back.
    plan.pending += keepNs;
    std::memset(installed.data() + nvram.offset, 0, std::min(nvram.size, keptBytes + 0x100));
  }
  if (!usMain) carryBsa(image, installed);
  if (!partial || usMain) {
    const sim::image::Region& r = sim::image::region("FV_US_MAIN");
    std::memset(image.data() + r.offset + sim::image::kFvSignatureOffset, 0xFF, 4);
    plan.region(image, installed, "FV_US_MAIN");
  }
  if (!partial) {
    plan.erase(nvram.size);
    plan.erase(nvramBackup.size);
    eraseInstalled(nvram);
    eraseInstalled(nvramBackup);
    plan.region(image, installed, "SECOND_FV_BB_AMD_FEATURE_FV");
    plan.region(image, installed, "FV_BB_AMD_FEATURE_FV");
  }
  if (!partial || clearNvram) {
    plan.region(image, installed, "NVRAM_BACKUP");
    plan.region(image, installed, "NVRAM");
    plan.pending += keepNs;  // written again once NVRAM is back
  }
  if (!partial) {
    for (const char* name : {"FV_MAIN", "FchFirmwareHeader", "PspData", "ZorvRomReserved"}) {
      plan.region(image, installed, name);
    }
    if (mergeSicf(image, installed)) {
      plan.span(image.data() + sim::image::kSicfBlockOffset,
                installed.data() + sim::image::kSicfBlockOffset, sim::image::kSicfBlockOffset,
                sim::image::kSicfBlockSize);
    }
  }
  if ((options & kFvBackup) != 0) plan.region(image, installed, "FV_BACKUP");
  if (!partial || usMain) {
    const uint32_t at = sim::image::region("FV_US_MAIN").offset + sim::image::kFvSignatureOffset;
    plan.step(plan.command() + timing.programNs(at, 4));
  }
  // The window is released at the end: a pass that sent commands is charged all it shows. A
  // partial pass works in the top half alone.
  const uint64_t read = pagedWindow && partial ? sim::kFlashPageSize : sim::kFlashSize;
  const uint64_t tail = plan.pending + timing.flashReadNs(read);
  left_.assign(plan.steps.size() + 1, tail);
  for (size_t i = plan.steps.size(); i-- > 0;) left_[i] = left_[i + 1] + plan.steps[i];
}

uint64_t UpdateEstimate::leftNs(uint64_t done) const {
  if (left_.empty()) return 0;
  return left_[std::min<uint64_t>(done, left_.size() - 1)];
}

}  // namespace flashctl
