// The signature and digests the simulated firmware and the capsule tools use: Ed25519ph
// (SHA-512 pre-hash, empty context) and SHA-256. One implementation per platform: libsodium
// where Debian has it for the target, the portable one elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim::crypto {

// Streams the message; signs or verifies what has been streamed so far.
class Ed25519ph {
 public:
  Ed25519ph();
  void update(const uint8_t* data, size_t size);
  bool verify(const uint8_t signature[64], const uint8_t publicKey[32]) const;
  void sign(uint8_t signature[64], const uint8_t secretKey[64]) const;

 private:
  alignas(16) unsigned char state_[256];
};

// secretKey is the seed followed by the public key.
void seedKeypair(uint8_t publicKey[32], uint8_t secretKey[64], const uint8_t seed[32]);
std::array<uint8_t, 32> sha256(const uint8_t* data, size_t size);

}  // namespace sim::crypto
