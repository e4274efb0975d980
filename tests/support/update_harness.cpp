/*
 * Puts a simulated board, scratch memory and an update library together for one test, and makes
 * the images and capsules fed to them. The test key goes into the board's configuration, and
 * signedCapsule signs with the same key. The progress callback is a plain function without
 * context, so the records and the watched block count are static: constructing a harness clears
 * the records and takes over the count from an earlier one.
 */
#include "tests/support/update_harness.h"

#include <algorithm>
#include <map>

#include "sim/boards/default_image.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/nvram_store.h"

namespace update_testing {

namespace {

// The block count of the newest harness, as a host reads it in its callback.
const uint32_t* watchedCount = nullptr;

// Copies the fields while the call lasts and reads the block count at that moment, since a later
// read could see another value. The count is 0 when no harness is watched.
void recordProgress(const tarmo::FlashProgressRecord* record) {
  ProgressRecorder::records().push_back({record->bufferAddress, record->offset, record->length,
                                         record->checksum, record->command,
                                         watchedCount != nullptr ? *watchedCount : 0});
}

// The tests' own firmware maker: every harness board trusts this key.
const sim::capsule::SigningKey& testKey() {
  // The seed is the fixed bytes 0xA0 to 0xBF, so the key is the same in every run.
  static const sim::capsule::SigningKey key = [] {
    std::array<uint8_t, 32> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xA0 + i);
    return sim::capsule::keyFromSeed(seed);
  }();
  return key;
}

nlohmann::json trustingTestKey(const nlohmann::json& overrides) {
  // Added to the overrides, not merged, so that their null entries still remove keys.
  nlohmann::json merged = overrides;
  nlohmann::json& secureFlash = merged["secureFlash"];
  // A publicKey the test supplies itself stays, even a null one, because contains looks only for
  // the name.
  if (!secureFlash.contains("publicKey")) {
    secureFlash["publicKey"] = sim::capsule::toHex(testKey().publicKey);
  }
  return merged;
}

}  // namespace

std::vector<ProgressEntry>& ProgressRecorder::records() {
  static std::vector<ProgressEntry> records;
  return records;
}

uintptr_t ProgressRecorder::callback() {
  return reinterpret_cast<uintptr_t>(&recordProgress);
}

UpdateHarness::UpdateHarness(const nlohmann::json& overrides)
    : board_(trustingTestKey(overrides)), scratch_(std::make_unique<update::VariableScratch>()) {
  // The library gets pointers into host and the scratch. Both are declared before library_, so
  // they are destroyed after it; keep that member order.
  library_ = std::make_unique<update::UpdateLibrary>(
      update::HostData{&host.callerId, &host.blockCount, host.message}, scratch_.get());
  ProgressRecorder::records().clear();
  watchedCount = &host.blockCount;
}

UpdateHarness::~UpdateHarness() {
  // A newer harness may have taken over the count; destroying the older one must not disconnect
  // it.
  if (watchedCount == &host.blockCount) watchedCount = nullptr;
}

std::vector<uint8_t> UpdateHarness::flash() {
  const auto contents = board().get<sim::SpiFlash>().contents();
  return {contents.begin(), contents.end()};
}

std::span<uint8_t> UpdateHarness::factoryFlash() {
  return board().get<sim::SpiFlash>().factoryAccess();
}

const std::vector<uint8_t>& defaultImage() {
  return sim::image::defaultImage();
}

std::vector<uint8_t> releaseImage(std::span<const uint8_t> installed) {
  return sim::image::deriveRelease(installed);
}

std::vector<uint8_t> signedCapsule(std::span<const uint8_t> image) {
  return sim::capsule::makeCapsule(image, testKey());
}

const sim::capsule::SigningKey& testSigningKey() {
  return testKey();
}

std::vector<uint8_t> releaseCapsule() {
  static const std::vector<uint8_t> capsule = signedCapsule(releaseImage(defaultImage()));
  return capsule;
}

bool SameOutsideNvram(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  using sim::nvram::kRegionOffset;
  using sim::nvram::kRegionSize;
  // The iterator arithmetic below needs equal sizes and an image that reaches the end of the NVRAM
  // region; anything else counts as different.
  if (a.size() != b.size() || a.size() < kRegionOffset + kRegionSize) return false;
  return std::equal(a.begin(), a.begin() + kRegionOffset, b.begin()) &&
         std::equal(a.begin() + kRegionOffset + kRegionSize, a.end(),
                    b.begin() + kRegionOffset + kRegionSize);
}

bool SameImage(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  using sim::nvram::kRegionOffset;
  using sim::nvram::kRegionSize;
  if (!SameOutsideNvram(a, b)) return false;
  const auto live = [](std::span<const uint8_t> image) {
    // Keying by GUID and name makes the order of the records in the store irrelevant, while
    // attributes and data still have to match.
    std::map<std::pair<std::array<uint8_t, 16>, std::u16string>,
             std::pair<uint32_t, std::vector<uint8_t>>>
        variables;
    const auto parsed = sim::nvram::parse(image.subspan(kRegionOffset, kRegionSize));
    for (const auto& r : parsed.live) variables[{r.guid, r.name}] = {r.attributes, r.data};
    return std::pair{parsed.formatted, variables};
  };
  const auto inA = live(a);
  if (!inA.first) {
    // Not a store: nothing the firmware wrote, so byte for byte.
    return std::equal(a.begin() + kRegionOffset, a.begin() + kRegionOffset + kRegionSize,
                      b.begin() + kRegionOffset);
  }
  // Here a holds a formatted store, so an unformatted b already differs in the first member of the
  // pair.
  return inA == live(b);
}

}  // namespace update_testing
