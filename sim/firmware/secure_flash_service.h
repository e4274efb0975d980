// The firmware's secure-flash service on port 0xB2; registers words 1 and 2 hold the low and
// high half of the request's physical address.
//   0x1E info:   writes the answer into the info buffer; bytes 0 and 1 non-zero = present.
//   0x1D load:   SecureLoadRequest {u64 data address, u32 offset, u32 length <= 0x10000,
//                u8 status}; pieces go, in ascending order, into the firmware's own capsule
//                memory, which is not in the physical map.
//   0x1F verify: SecureVerifyRequest {u8 mode 2|4, u32 7 at 1, u32 length at 21, u8 result at
//                29}; checks the loaded capsule's Ed25519 signature against the board's key.
//
// Capsule memory outlives a host process (it is the firmware's RAM), so with --state the
// service keeps, in secure_flash.json, the loaded length, the verdicts of both modes and the
// SHA-256 of what it holds, worked out when the state is saved (the bytes themselves are not
// kept). A power cut loses it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/board.h"
#include "sim/crypto/signature.h"
#include "sim/firmware/capsule.h"

namespace sim {

namespace secure_flash_command {
inline constexpr uint8_t kLoad = 0x1D;
inline constexpr uint8_t kInfo = 0x1E;
inline constexpr uint8_t kVerify = 0x1F;
}  // namespace secure_flash_command

// Status byte of a load request (offset 16).
enum class LoadStatus : uint8_t {
  kTaken = 0,
  kBadLength = 2,      // 0 or more than 0x10000
  kOutOfOrder = 3,     // neither 0 (a new capsule) nor the end of what was loaded
  kOutOfBounds = 4,    // beyond the 0x2001000-byte capsule memory
  kBadDataBuffer = 5,  // the data is not in memory
};

// Result byte of a verify request (offset 29).
enum class VerifyResult : uint8_t {
  kVerified = 0,
  kRefused = 1,     // signature (or, in mode 4, the header) does not hold
  kIncomplete = 2,  // no whole capsule loaded, or the length asked for is not the loaded one
  kBadRequest = 3,  // unknown mode or request version
};

class SecureFlashService : public Component {
 public:
  static constexpr uint32_t kInfoAnswerSize = 11;
  static constexpr uint32_t kLoadRequestSize = 17;
  static constexpr uint32_t kVerifyRequestSize = 34;
  static constexpr uint32_t kMaxPiece = 0x10000;

  SecureFlashService(Board& board, const capsule::PublicKey& publicKey);
  ~SecureFlashService();
  SecureFlashService(const SecureFlashService&) = delete;
  SecureFlashService& operator=(const SecureFlashService&) = delete;

  // A board without the service: nothing answers the three commands.
  bool present = true;
  // A fault: every verification refuses.
  bool verifyAlwaysFails = false;

  void info();
  void load();
  void verify();

  uint32_t loadedLength() const { return loaded_; }
  std::span<const uint8_t> loaded() const { return {memory_.data(), loaded_}; }
  uint32_t verifyRequests() const { return verifyRequests_; }
  // SHA-256 of the whole capsule the firmware holds; none while it holds no whole one.
  std::optional<std::array<uint8_t, 32>> heldDigest() const;

  void saveState(const std::string& dir) const override;
  void loadState(const std::string& dir) override;

 private:
  PhysAddr requestAddress() const;
  void hashPiece(uint32_t offset, uint32_t length) const;
  bool signatureHolds() const;
  bool headerHolds() const;
  // Mode 2: the signature. Mode 4: also the header's fields.
  bool verdict(uint8_t mode) const;

  Board& board_;
  capsule::PublicKey publicKey_;
  std::vector<uint8_t> memory_;
  // The hash of the bytes loaded, made when a verdict first needs it (a validation pass without
  // FULL_VERIFY asks for none), and then only from the last MiB boundary before the first byte
  // that a load changed since: a host that loads the same capsule again, or one changed near its
  // end, pays for no hash of the whole 32 MiB. Each step's state is kept for that.
  static constexpr uint32_t kHashStep = 0x100000;
  void hashLoaded() const;
  mutable crypto::Ed25519ph hash_;
  mutable std::vector<crypto::Ed25519ph> hashSteps_;  // [k]: after the first k steps
  mutable uint32_t hashedLength_ = 0;
  mutable uint32_t unchangedUpTo_ = 0;  // [0, this) holds what was hashed
  uint32_t loaded_ = 0;
  uint32_t verifyRequests_ = 0;
  // Set when the capsule came back from a saved state: its bytes are gone, its verdicts not.
  struct SavedVerdicts {
    bool mode2 = false;
    bool mode4 = false;
    std::optional<std::array<uint8_t, 32>> digest;  // none in a state saved before it was kept
  };
  std::optional<SavedVerdicts> saved_;
  mutable std::optional<std::array<uint8_t, 32>> digest_;  // of the loaded bytes, once asked
};

}  // namespace sim
