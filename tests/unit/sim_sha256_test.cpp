// The simulator's SHA-256: with the processor's SHA instructions where it has them, libsodium's
// elsewhere. Both must give the standard's digests and agree on every length and alignment, above
// all around the padding's block boundaries.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/crypto/sha256_x86.h"
#include "sim/crypto/signature.h"
#include "sim/firmware/capsule.h"

namespace {

// Digests are compared as hex text, so a mismatch prints both in the form the standard's vectors
// use.
std::string Hex(const std::array<uint8_t, 32>& digest) {
  return sim::capsule::toHex(digest);
}

std::array<uint8_t, 32> Of(const std::string& text) {
  return sim::crypto::sha256(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(Sha256, GivesTheStandardsDigests) {
  struct Case {
    std::string message;
    const char* digest;
  };
  // A message's padding adds at least nine bytes, 0x80 and an eight-byte length. The third message
  // has 56 bytes, and 56 + 9 = 65 spills into a second block.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(Hex(Of(c.message)), c.digest);
    // The portable code is called directly as well, because sha256 takes the other path on a
    // processor with the instructions.
    EXPECT_EQ(Hex(sim::crypto::sha256Portable(reinterpret_cast<const uint8_t*>(c.message.data()),
                                              c.message.size())),
              c.digest);
  }
}

TEST(Sha256, TheInstructionsAgreeWithThePortableCodeOnEveryLengthAndAlignment) {
  if (!sim::crypto::haveSha256Instructions()) {
    GTEST_SKIP() << "this processor has no SHA instructions: sha256 is the portable code";
  }
  // The largest short case reads up to offset 7 + length 193 = 200 bytes; the long one needs 1 +
  // 70000. The sum covers both.
  std::vector<uint8_t> bytes(3 * 64 + 8 + 1 + 70000);
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. The top byte is
  // used because the low bits of such a generator repeat quickly.
  uint32_t x = 0x9E3779B9;
  for (uint8_t& b : bytes) {
    x = x * 1664525 + 1013904223;
    b = static_cast<uint8_t>(x >> 24);
  }
  size_t differing = 0;
  for (size_t offset = 0; offset < 8; ++offset) {
    // Lengths 0 to 193 cross the padding boundary in each block count: 55 bytes fit one block, 56
    // need two, 119 fit two, 120 need three.
    for (size_t length = 0; length <= 3 * 64 + 1; ++length) {
      differing += sim::crypto::sha256WithInstructions(bytes.data() + offset, length) !=
                   sim::crypto::sha256Portable(bytes.data() + offset, length);
    }
  }
  EXPECT_EQ(differing, 0u);
  // 70000 bytes are 1093 whole blocks and 48 bytes, read from an odd address: a long run through
  // the block loop.
  EXPECT_EQ(sim::crypto::sha256WithInstructions(bytes.data() + 1, 70000),
            sim::crypto::sha256Portable(bytes.data() + 1, 70000));
  EXPECT_EQ(sim::crypto::sha256(bytes.data(), 70000),
            sim::crypto::sha256WithInstructions(bytes.data(), 70000));
}

}  // namespace
