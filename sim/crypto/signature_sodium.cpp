#include <sodium.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "sim/crypto/signature.h"

namespace sim::crypto {

namespace {

static_assert(sizeof(crypto_sign_ed25519ph_state) <= 256);

void initSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

}  // namespace

Ed25519ph::Ed25519ph() {
  initSodium();
  crypto_sign_ed25519ph_init(new (state_) crypto_sign_ed25519ph_state);
}

void Ed25519ph::update(const uint8_t* data, size_t size) {
  crypto_sign_ed25519ph_update(reinterpret_cast<crypto_sign_ed25519ph_state*>(state_), data, size);
}

bool Ed25519ph::verify(const uint8_t signature[64], const uint8_t publicKey[32]) const {
  // Finishing consumes the state; verifying again must stay possible.
  crypto_sign_ed25519ph_state finished;
  std::memcpy(&finished, state_, sizeof finished);
  return crypto_sign_ed25519ph_final_verify(&finished, signature, publicKey) == 0;
}

void Ed25519ph::sign(uint8_t signature[64], const uint8_t secretKey[64]) const {
  crypto_sign_ed25519ph_state finished;
  std::memcpy(&finished, state_, sizeof finished);
  crypto_sign_ed25519ph_final_create(&finished, signature, nullptr, secretKey);
}

void seedKeypair(uint8_t publicKey[32], uint8_t secretKey[64], const uint8_t seed[32]) {
  initSodium();
  crypto_sign_ed25519_seed_keypair(publicKey, secretKey, seed);
}

std::array<uint8_t, 32> sha256(const uint8_t* data, size_t size) {
  initSodium();
  std::array<uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), data, size);
  return digest;
}

std::array<uint8_t, 32> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  initSodium();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  std::array<uint8_t, 32> mac{};
  crypto_auth_hmacsha256_final(&state, mac.data());
  return mac;
}

void randomBytes(uint8_t* out, size_t size) {
  initSodium();
  randombytes_buf(out, size);
}

bool sameSecret(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  return crypto_verify_32(a.data(), b.data()) == 0;
}

}  // namespace sim::crypto
