// Capsules the simulated firmware accepts: a 4 KiB header and the 32 MiB flash image, signed
// with Ed25519. The update library examines header bytes 0-29; the signature lives behind them:
//
//   0   16 bytes  capsule GUID 4A3CA68B-7723-48FB-803D-578CC1FEC44D
//   16  u32       header size 0x1000
//   20  u32       flags (0)
//   24  u32       capsule image size 0x2001000
//   28  u16       offset of the flash image from the capsule start (0x1000)
//   32  4 bytes   "QSIG"
//   36  u32       signature scheme: 1 = Ed25519 (pre-hashed, SHA-512)
//   40  64 bytes  signature
//   104 32 bytes  public key of the signer (informative; the firmware trusts only its own)
//
// What is signed: the whole capsule, 0x2001000 bytes, with the 64 signature bytes set to 0.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim::capsule {

inline constexpr uint32_t kHeaderSize = 0x1000;
inline constexpr uint32_t kImageSize = 0x2000000;
inline constexpr uint32_t kCapsuleSize = kHeaderSize + kImageSize;
inline constexpr std::array<uint8_t, 16> kCapsuleGuid{
    0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48, 0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D};
inline constexpr uint32_t kMagicOffset = 32;
inline constexpr uint32_t kSchemeOffset = 36;
inline constexpr uint32_t kSignatureOffset = 40;
inline constexpr uint32_t kSignatureSize = 64;
inline constexpr uint32_t kSignerOffset = 104;
inline constexpr uint32_t kSchemeEd25519 = 1;

using PublicKey = std::array<uint8_t, 32>;

struct SigningKey {
  std::array<uint8_t, 32> seed{};
  PublicKey publicKey{};
  std::array<uint8_t, 64> secretKey{};
};

SigningKey keyFromSeed(const std::array<uint8_t, 32>& seed);
// A key file: lines starting with '#' are comments; the first other line holds the 32-byte
// seed as 64 hex digits. Throws std::runtime_error naming the file on any fault.
SigningKey readKeyFile(const std::string& path);
std::string toHex(std::span<const uint8_t> bytes);
// 64 hex digits (a digest, a key); blanks between them are skipped. False when malformed.
bool parseHex32(const std::string& text, std::array<uint8_t, 32>& out);
// 64 hex digits; false when malformed.
bool parsePublicKey(const std::string& hex, PublicKey& out);

// Header plus image, signed. The image must hold exactly 32 MiB.
std::vector<uint8_t> makeCapsule(std::span<const uint8_t> image, const SigningKey& key);

// Streams the capsule's signed message through a verifier: the firmware holds the capsule
// in its own memory and checks it without another copy.
bool signatureValid(std::span<const uint8_t> capsule, const PublicKey& publicKey);

}  // namespace sim::capsule
