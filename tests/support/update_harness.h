// A fresh update library over a fresh simulated board, with the exported data it binds to, a
// recorder for the host's progress callback, and capsules signed with a key the board trusts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "platform/tarmo.h"
#include "sim/core/board.h"
#include "sim/firmware/capsule.h"
#include "tests/support/board_fixture.h"
#include "tests/support/update_loader.h"
#include "update/library.h"

namespace update_testing {

// What a host sees of the library's exported data.
struct HostBlock {
  uint32_t callerId = 0xFFFFFFFF;
  uint32_t blockCount = 0;
  char message[128] = {};
};

// A progress record as the host received it, unpacked: the record itself is packed, and a test
// must not bind its fields by reference.
struct ProgressEntry {
  uint32_t bufferAddress;
  uint32_t offset;
  uint32_t length;
  uint32_t checksum;
  uint8_t command;
  uint32_t blocksLeft;  // the exported block count when the report came
};

// Progress records handed to the host's callback, in order. Single-threaded like the library.
class ProgressRecorder {
 public:
  static std::vector<ProgressEntry>& records();
  // The callback value a host passes: on the simulated board, a function taking the record.
  static uintptr_t callback();
};

class UpdateHarness {
 public:
  explicit UpdateHarness(const nlohmann::json& overrides = nlohmann::json::object());
  ~UpdateHarness();
  UpdateHarness(const UpdateHarness&) = delete;
  UpdateHarness& operator=(const UpdateHarness&) = delete;

  sim::Board& board() { return board_.board(); }
  update::UpdateLibrary& library() { return *library_; }
  std::string message() const { return host.message; }
  // The flash as the chip holds it.
  std::vector<uint8_t> flash();
  std::span<uint8_t> factoryFlash();

  HostBlock host;

 private:
  testing_support::ScopedBoard board_;
  std::unique_ptr<update::VariableScratch> scratch_;
  std::unique_ptr<update::UpdateLibrary> library_;
};

// The installed image of a factory-fresh built-in board, and the release made from an image.
const std::vector<uint8_t>& defaultImage();
std::vector<uint8_t> releaseImage(std::span<const uint8_t> installed);
// A capsule over the 32 MiB image, signed with the key the harness's boards trust.
std::vector<uint8_t> signedCapsule(std::span<const uint8_t> image);
// The release capsule for the built-in board's installed image (made once, copied per call).
std::vector<uint8_t> releaseCapsule();
// The key those capsules are signed with, which the harness's boards trust.
const sim::capsule::SigningKey& testSigningKey();

// Equal outside NVRAM, and NVRAM holding the same live variables: the firmware's store keeps the
// bytes of the records it deleted, so boards that hold the same variables may differ there.
bool SameImage(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Equal outside NVRAM, where the firmware writes its variables of its own accord.
bool SameOutsideNvram(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Option bits by name, for readable test tables.
namespace opt = update::UpdateOption;

}  // namespace update_testing
