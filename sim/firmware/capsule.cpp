/*
 * Builds signed flash capsules, checks their signatures, and turns hex text or a key file into
 * keys. A seed read by readKeyFile() is expanded by keyFromSeed(); makeCapsule() signs with the
 * resulting secret key and embeds the public one. makeCapsule() and signatureValid() must hash the
 * same message, the whole capsule with 64 zero bytes at offset 40, so a layout change in one has
 * to be matched in the other.
 */
#include "sim/firmware/capsule.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "sim/core/state_files.h"
#include "sim/crypto/signature.h"

namespace sim::capsule {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void putU32(uint8_t* at, uint32_t value) {
  std::memcpy(at, &value, 4);
}

}  // namespace

bool parseHex32(const std::string& text, std::array<uint8_t, 32>& out) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r') continue;
    digits += c;
  }
  if (digits.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hexDigit(digits[2 * i]);
    const int lo = hexDigit(digits[2 * i + 1]);
    // A bad digit after the first pair leaves earlier bytes already written, so out must not be
    // used after false.
    if (hi < 0 || lo < 0) return false;
    // The digits "4A" give 4 * 16 + 10 = 74, which is 0x4A.
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

SigningKey keyFromSeed(const std::array<uint8_t, 32>& seed) {
  SigningKey key;
  key.seed = seed;
  crypto::seedKeypair(key.publicKey.data(), key.secretKey.data(), seed.data());
  return key;
}

SigningKey readKeyFile(const std::string& path) {
  // A key file is one line of 64 digits and perhaps a few comment lines.
  const FileRead file = readFileAtMost(path, 64 * 1024);
  if (!file.ok) throw std::runtime_error(path + ": cannot read the key file: " + file.why);
  std::istringstream in(std::string(file.bytes.begin(), file.bytes.end()));
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped like comments; the first other line decides, so a malformed one
    // throws instead of the search going on.
    if (line.empty() || line[0] == '#') continue;
    std::array<uint8_t, 32> seed{};
    if (!parseHex32(line, seed)) {
      throw std::runtime_error(path + ": the key must be 64 hex digits (a 32-byte seed)");
    }
    return keyFromSeed(seed);
  }
  throw std::runtime_error(path + ": no key in the file");
}

std::string toHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool parsePublicKey(const std::string& hex, PublicKey& out) {
  return parseHex32(hex, out);
}

std::vector<uint8_t> makeCapsule(std::span<const uint8_t> image, const SigningKey& key) {
  // The copy below relies on the exact size: 0x1000 + 0x2000000 bytes fill the buffer to its end.
  if (image.size() != kImageSize) throw std::invalid_argument("a flash image holds 32 MiB");
  std::vector<uint8_t> capsule(kCapsuleSize, 0);
  uint8_t* h = capsule.data();
  std::memcpy(h, kCapsuleGuid.data(), kCapsuleGuid.size());
  putU32(h + 16, kHeaderSize);
  putU32(h + 20, 0);
  putU32(h + 24, kCapsuleSize);
  const uint16_t imageOffset = kHeaderSize;
  std::memcpy(h + 28, &imageOffset, 2);
  std::memcpy(h + kMagicOffset, "QSIG", 4);
  putU32(h + kSchemeOffset, kSchemeEd25519);
  std::memcpy(h + kSignerOffset, key.publicKey.data(), key.publicKey.size());
  std::memcpy(h + kHeaderSize, image.data(), image.size());

  crypto::Ed25519ph state;
  // The signature field is still zero from the allocation, so the buffer can be hashed as it
  // stands. Every other field must be in place by now, or the signature would not cover it.
  state.update(capsule.data(), capsule.size());
  state.sign(h + kSignatureOffset, key.secretKey.data());
  return capsule;
}

bool signatureValid(std::span<const uint8_t> capsule, const PublicKey& publicKey) {
  if (capsule.size() != kCapsuleSize) return false;
  std::array<uint8_t, kSignatureSize> signature{};
  std::memcpy(signature.data(), capsule.data() + kSignatureOffset, kSignatureSize);
  static constexpr std::array<uint8_t, kSignatureSize> kZeros{};
  crypto::Ed25519ph state;
  // Bytes 0-39, then 64 zeros in place of the signature, then everything from 104 on: the message
  // makeCapsule() signed, without writing to the capsule.
  state.update(capsule.data(), kSignatureOffset);
  state.update(kZeros.data(), kZeros.size());
  const size_t rest = kSignatureOffset + kSignatureSize;
  state.update(capsule.data() + rest, capsule.size() - rest);
  return state.verify(signature.data(), publicKey.data());
}

}  // namespace sim::capsule
