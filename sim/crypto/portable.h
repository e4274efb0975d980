// SHA-256, SHA-512 and Ed25519ph (pre-hashed, empty context) in plain C++, for builds that have
// no libsodium. Checked against libsodium's answers where both exist.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim::portable {

class Sha512 {
 public:
  Sha512();
  void update(const uint8_t* data, size_t size);
  std::array<uint8_t, 64> finish() const;

 private:
  void block(const uint8_t* p);
  std::array<uint64_t, 8> h_;
  std::array<uint8_t, 128> buffer_{};
  uint64_t length_ = 0;
};

class Sha256 {
 public:
  Sha256();
  void update(const uint8_t* data, size_t size);
  std::array<uint8_t, 32> finish() const;

 private:
  void block(const uint8_t* p);
  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buffer_{};
  uint64_t length_ = 0;
};

std::array<uint8_t, 32> hmacSha256(const uint8_t* key, size_t keySize, const uint8_t* message,
                                   size_t messageSize);

// secretKey is seed followed by the public key, as libsodium lays it out.
void ed25519SeedKeypair(uint8_t publicKey[32], uint8_t secretKey[64], const uint8_t seed[32]);
// prehash is SHA-512 of the message.
void ed25519phSign(uint8_t signature[64], const uint8_t prehash[64], const uint8_t secretKey[64]);
bool ed25519phVerify(const uint8_t signature[64], const uint8_t prehash[64],
                     const uint8_t publicKey[32]);

}  // namespace sim::portable
