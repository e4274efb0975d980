#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>

#include "sim/crypto/sha256_x86.h"
#include "sim/crypto/signature.h"

namespace sim::crypto {

namespace {

static_assert(sizeof(crypto_sign_ed25519ph_state) <= 256);

void initSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

}  // namespace

#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION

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

#else

// The fuzz build only: the message goes through a cheap digest instead of SHA-512, and Ed25519
// signs that digest. A capsule check then costs a pass over the bytes at memory speed instead of
// 70 ms, so the fuzzer spends its time in the parsers. The message's 8-byte words go, in turn,
// into four running values (value = (value + word) * odd constant); each step is a bijection, so
// any one changed word changes its value, and the signed bytes hold all four, the last partial
// word and the length: a patched capsule with its old signature is still refused. Never a
// signature anyone may rely on.
namespace {

constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15;
constexpr size_t kLanes = 4;
constexpr size_t kBlock = 8 * kLanes;
using Lanes = std::array<uint64_t, kLanes>;

// The loop over 32 MiB, left out of the coverage and address checks: traced, each block's loop
// compare cost more than the block. It reads only [data, data + kBlock * blocks), which its
// callers take from spans they checked. Four values, so that no multiply waits for the last.
__attribute__((no_sanitize("coverage", "address"))) void digestBlocks(Lanes& lanes,
                                                                      const uint8_t* data,
                                                                      size_t blocks) {
  uint64_t a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t w[kLanes];
    std::memcpy(w, data + kBlock * i, kBlock);
    a = (a + w[0]) * kMultiplier;
    b = (b + w[1]) * kMultiplier;
    c = (c + w[2]) * kMultiplier;
    d = (d + w[3]) * kMultiplier;
  }
  lanes = {a, b, c, d};
}

struct CheapDigest {
  Lanes lanes{0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B, 0xA54FF53A5F1D36F1};
  uint64_t length = 0;
  std::array<uint8_t, kBlock> pending{};  // the bytes of a block not yet complete

  void update(const uint8_t* data, size_t size) {
    if (size == 0) return;
    size_t at = 0;
    const size_t held = length % kBlock;
    length += size;
    if (held != 0) {
      const size_t n = std::min(size, kBlock - held);
      std::memcpy(pending.data() + held, data, n);
      at = n;
      if (held + n < kBlock) return;
      digestBlocks(lanes, pending.data(), 1);
    }
    const size_t blocks = (size - at) / kBlock;
    digestBlocks(lanes, data + at, blocks);
    at += kBlock * blocks;
    if (at < size) std::memcpy(pending.data(), data + at, size - at);
  }

  // The bytes Ed25519 signs: the four values, the last partial block (zeros after it) and the
  // length.
  std::array<uint8_t, 8 * kLanes + kBlock + 8> finish() const {
    std::array<uint8_t, 8 * kLanes + kBlock + 8> out{};
    std::memcpy(out.data(), lanes.data(), 8 * kLanes);
    std::memcpy(out.data() + 8 * kLanes, pending.data(), length % kBlock);
    std::memcpy(out.data() + 8 * kLanes + kBlock, &length, 8);
    return out;
  }
};

static_assert(sizeof(CheapDigest) <= 256);

}  // namespace

Ed25519ph::Ed25519ph() {
  initSodium();
  new (state_) CheapDigest;
}

void Ed25519ph::update(const uint8_t* data, size_t size) {
  reinterpret_cast<CheapDigest*>(state_)->update(data, size);
}

bool Ed25519ph::verify(const uint8_t signature[64], const uint8_t publicKey[32]) const {
  const auto digest = reinterpret_cast<const CheapDigest*>(state_)->finish();
  return crypto_sign_ed25519_verify_detached(signature, digest.data(), digest.size(), publicKey) ==
         0;
}

void Ed25519ph::sign(uint8_t signature[64], const uint8_t secretKey[64]) const {
  const auto digest = reinterpret_cast<const CheapDigest*>(state_)->finish();
  crypto_sign_ed25519_detached(signature, nullptr, digest.data(), digest.size(), secretKey);
}

#endif

void seedKeypair(uint8_t publicKey[32], uint8_t secretKey[64], const uint8_t seed[32]) {
  initSodium();
  crypto_sign_ed25519_seed_keypair(publicKey, secretKey, seed);
}

std::array<uint8_t, 32> sha256(const uint8_t* data, size_t size) {
  if (haveSha256Instructions()) return sha256WithInstructions(data, size);
  return sha256Portable(data, size);
}

std::array<uint8_t, 32> sha256Portable(const uint8_t* data, size_t size) {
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
