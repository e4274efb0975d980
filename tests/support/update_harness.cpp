#include "tests/support/update_harness.h"

#include "sim/boards/default_image.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/capsule.h"

namespace update_testing {

namespace {

void recordProgress(const tarmo::FlashProgressRecord* record) {
  ProgressRecorder::records().push_back(
      {record->bufferAddress, record->offset, record->length, record->checksum, record->command});
}

// The tests' own firmware maker: every harness board trusts this key.
const sim::capsule::SigningKey& testKey() {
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
  library_ = std::make_unique<update::UpdateLibrary>(
      update::HostData{&host.callerId, &host.blockCount, host.message}, scratch_.get());
  ProgressRecorder::records().clear();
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

std::vector<uint8_t> releaseCapsule() {
  static const std::vector<uint8_t> capsule = signedCapsule(releaseImage(defaultImage()));
  return capsule;
}

}  // namespace update_testing
