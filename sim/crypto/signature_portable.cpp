/*
 * Implements the signature and digest interface on the portable C++ code. An Ed25519ph object
 * keeps a running SHA-512 inside its raw state_ buffer: the constructor builds it there, update
 * feeds it, and verify and sign pass its 64-byte result on as the prehash. The free functions keep
 * no state between calls.
 */
#include <cstring>
#include <new>
#include <random>

#include "sim/crypto/portable.h"
#include "sim/crypto/signature.h"

namespace sim::crypto {

namespace {

static_assert(sizeof(portable::Sha512) <= 256);

const portable::Sha512& hashIn(const unsigned char* state) {
  return *std::launder(reinterpret_cast<const portable::Sha512*>(state));
}

}  // namespace

Ed25519ph::Ed25519ph() {
  new (state_) portable::Sha512;
}

void Ed25519ph::update(const uint8_t* data, size_t size) {
  std::launder(reinterpret_cast<portable::Sha512*>(state_))->update(data, size);
}

bool Ed25519ph::verify(const uint8_t signature[64], const uint8_t publicKey[32]) const {
  // finish() is const and leaves the running hash as it was, so more data or another check may
  // follow. The temporary array it returns lives until the call ends, which keeps data() valid.
  return portable::ed25519phVerify(signature, hashIn(state_).finish().data(), publicKey);
}

void Ed25519ph::sign(uint8_t signature[64], const uint8_t secretKey[64]) const {
  portable::ed25519phSign(signature, hashIn(state_).finish().data(), secretKey);
}

void seedKeypair(uint8_t publicKey[32], uint8_t secretKey[64], const uint8_t seed[32]) {
  portable::ed25519SeedKeypair(publicKey, secretKey, seed);
}

std::array<uint8_t, 32> sha256(const uint8_t* data, size_t size) {
  portable::Sha256 s;
  s.update(data, size);
  return s.finish();
}

std::array<uint8_t, 32> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  return portable::hmacSha256(key.data(), key.size(), message.data(), message.size());
}

void randomBytes(uint8_t* out, size_t size) {
  std::random_device device;
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(device());
}

bool sameSecret(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  uint8_t diff = 0;
  // Differences gather in diff and are tested only after the last byte, so there is no early exit.
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace sim::crypto
