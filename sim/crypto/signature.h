// The signature and digests the simulated firmware and the capsule tools use: Ed25519ph
// (SHA-512 pre-hash, empty context), SHA-256 and HMAC-SHA-256, all from libsodium: Debian's
// package on Linux, Debian's source package cross-built on Windows (cmake/libsodium-mingw.cmake).
// The fuzz build alone pre-hashes with a cheap digest instead of SHA-512 (docs/fuzzing.md).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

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
// With the processor's SHA instructions where it has them (sim/crypto/sha256_x86.h).
std::array<uint8_t, 32> sha256(const uint8_t* data, size_t size);
// libsodium's, on any processor.
std::array<uint8_t, 32> sha256Portable(const uint8_t* data, size_t size);
std::array<uint8_t, 32> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message);
// From the system's generator; for keys no one may derive from what else a folder holds.
void randomBytes(uint8_t* out, size_t size);
// Compares in time that does not depend on where the two first differ.
bool sameSecret(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b);

}  // namespace sim::crypto
