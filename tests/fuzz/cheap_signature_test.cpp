// The fuzz build's stand-in for the SHA-512 pre-hash must still refuse what a real signature
// refuses, or the update target would explore paths no real capsule reaches: the same verdict
// however the message is streamed, and a refusal for any changed, added or dropped byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "sim/crypto/signature.h"

namespace {

using sim::crypto::Ed25519ph;

// Checks that signing and verifying depend on the message bytes alone and not on how they are
// split into updates. Keys come from fixed seeds and the message from a formula, so each run sees
// the same data. A reference signature is made over the message fed in one piece; fresh states are
// then fed the same or an altered message in various pieces and asked for a verdict.
struct Key {
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 64> secretKey{};
};

Key keyFrom(uint8_t fill) {
  Key key;
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  sim::crypto::seedKeypair(key.publicKey.data(), key.secretKey.data(), seed.data());
  return key;
}

std::vector<uint8_t> message() {
  // The length is 12293, which leaves 5 bytes after the last full 8-byte word, so the tail is
  // exercised too. Neighbouring words differ, which the swap case needs.
  std::vector<uint8_t> bytes(3 * 4096 + 5);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

// Streamed in pieces of `piece` bytes (0: in one go).
Ed25519ph streamed(const std::vector<uint8_t>& bytes, size_t piece) {
  Ed25519ph state;
  // Replacing 0 by the full length also keeps the loop advancing. An empty message makes no update
  // at all.
  if (piece == 0) piece = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += piece) {
    state.update(bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  return state;
}

std::array<uint8_t, 64> signedBy(const Key& key, const std::vector<uint8_t>& bytes) {
  std::array<uint8_t, 64> signature{};
  streamed(bytes, 0).sign(signature.data(), key.secretKey.data());
  return signature;
}

TEST(CheapSignature, VerifiesHoweverTheMessageIsStreamed) {
  const Key key = keyFrom(1);
  const auto bytes = message();
  const auto signature = signedBy(key, bytes);
  // The sizes sit on and around 8 and 32 bytes, so pieces both match and straddle those
  // boundaries. 4101 gives two full pieces and a last one of 4091.
  for (const size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9},
                             size_t{31}, size_t{32}, size_t{33}, size_t{4101}}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(streamed(bytes, piece).verify(signature.data(), key.publicKey.data()));
    // Empty updates between pieces change nothing.
    Ed25519ph state;
    for (size_t at = 0; at < bytes.size(); at += (piece == 0 ? bytes.size() : piece)) {
      state.update(bytes.data() + at,
                   std::min(piece == 0 ? bytes.size() : piece, bytes.size() - at));
      state.update(bytes.data(), 0);
    }
    EXPECT_TRUE(state.verify(signature.data(), key.publicKey.data()));
  }
}

TEST(CheapSignature, RefusesAChangedMessage) {
  const Key key = keyFrom(1);
  const auto original = message();
  const auto signature = signedBy(key, original);
  struct Case {
    const char* what;
    void (*change)(std::vector<uint8_t>&);
  };
  // The added zeros matter because a hash that padded its tail with zeros and left out the length
  // would accept them.
  const Case cases[] = {
      {"first byte", [](std::vector<uint8_t>& m) { m[0] ^= 1; }},
      {"last byte of a word", [](std::vector<uint8_t>& m) { m[7] ^= 0x80; }},
      {"middle", [](std::vector<uint8_t>& m) { m[m.size() / 2] += 1; }},
      {"last byte, in the tail", [](std::vector<uint8_t>& m) { m.back() ^= 0x40; }},
      {"two words swapped",
       [](std::vector<uint8_t>& m) { std::swap_ranges(m.begin(), m.begin() + 8, m.begin() + 8); }},
      {"a zero byte added", [](std::vector<uint8_t>& m) { m.push_back(0); }},
      {"eight zero bytes added", [](std::vector<uint8_t>& m) { m.insert(m.end(), 8, 0); }},
      {"last byte dropped", [](std::vector<uint8_t>& m) { m.pop_back(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = original;
    c.change(bytes);
    // A change that left the bytes equal would make the refusals below meaningless.
    ASSERT_NE(bytes, original);
    EXPECT_FALSE(streamed(bytes, 0).verify(signature.data(), key.publicKey.data()));
    // Pieces of 5 straddle the words, so the refusal is checked with split input as well.
    EXPECT_FALSE(streamed(bytes, 5).verify(signature.data(), key.publicKey.data()));
  }
}

TEST(CheapSignature, RefusesAnotherKeyAndAChangedSignature) {
  const Key key = keyFrom(1);
  const auto bytes = message();
  auto signature = signedBy(key, bytes);
  // The wrong key is tried while the signature is still intact; after the flip below, a refusal
  // could no longer be put down to the key.
  EXPECT_FALSE(streamed(bytes, 0).verify(signature.data(), keyFrom(2).publicKey.data()));
  signature[10] ^= 1;
  EXPECT_FALSE(streamed(bytes, 0).verify(signature.data(), key.publicKey.data()));
}

}  // namespace
