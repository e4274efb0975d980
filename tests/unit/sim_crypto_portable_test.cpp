// The portable digests and Ed25519ph that the Windows builds of the simulator use, held to
// libsodium's answers: the same digests, keys and signatures byte for byte, and the same verdicts.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/crypto/portable.h"

namespace {

using sim::portable::Sha256;
using sim::portable::Sha512;

// Repeatable test bytes from a linear congruential generator: the same size and salt give the same
// bytes on every run, and another salt starts another sequence. The top byte of each step is used
// because the low bits of such a generator repeat after short periods.
std::vector<uint8_t> pattern(size_t size, uint8_t salt) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 0x9E3779B9u ^ salt;
  for (uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// Lengths around the block and padding borders of both digests.
constexpr size_t kLengths[] = {0, 1, 55, 56, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 1000};

class PortableCrypto : public ::testing::Test {
 protected:
  // sodium_init returns 1 when the library is already initialised, so anything from 0 up is
  // success. It has to run before the other libsodium calls.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(PortableCrypto, DigestsMatchLibsodiumWholeAndInPieces) {
  for (size_t length : kLengths) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> m = pattern(length, static_cast<uint8_t>(length));
    std::array<uint8_t, 32> want256{};
    std::array<uint8_t, 64> want512{};
    crypto_hash_sha256(want256.data(), m.data(), m.size());
    crypto_hash_sha512(want512.data(), m.data(), m.size());

    Sha256 whole256;
    // For length 0 the vector may hand over a null pointer with a size of 0, which update has to
    // take.
    whole256.update(m.data(), m.size());
    EXPECT_EQ(whole256.finish(), want256);
    Sha512 whole512;
    whole512.update(m.data(), m.size());
    EXPECT_EQ(whole512.finish(), want512);

    // Uneven pieces cross the block borders at every place.
    Sha256 pieces256;
    Sha512 pieces512;
    // The offset moves by the old step before the next step is worked out, so pieces start at 0,
    // 1, 5, 12, 22 and so on. No step exceeds 39 bytes, less than a block of either digest, so
    // partial blocks must be carried from call to call. For an empty message the loop does not run
    // and finish is called without an update.
    for (size_t at = 0, step = 1; at < m.size(); at += step, step = step % 37 + 3) {
      const size_t n = std::min(step, m.size() - at);
      pieces256.update(m.data() + at, n);
      pieces512.update(m.data() + at, n);
    }
    EXPECT_EQ(pieces256.finish(), want256);
    EXPECT_EQ(pieces512.finish(), want512);
  }
}

TEST_F(PortableCrypto, HmacMatchesLibsodiumForEveryKeyLength) {
  // A key longer than the 64-byte block is hashed first; shorter ones are padded.
  for (size_t keyLength : {size_t{0}, size_t{1}, size_t{32}, size_t{64}, size_t{65}, size_t{200}}) {
    for (size_t length : {size_t{0}, size_t{64}, size_t{1000}}) {
      SCOPED_TRACE(std::to_string(keyLength) + " key bytes, " + std::to_string(length));
      const std::vector<uint8_t> key = pattern(keyLength, 3);
      const std::vector<uint8_t> m = pattern(length, 4);
      crypto_auth_hmacsha256_state state;
      // The streaming form is used because libsodium's one-shot call takes keys of one fixed
      // length.
      crypto_auth_hmacsha256_init(&state, key.data(), key.size());
      crypto_auth_hmacsha256_update(&state, m.data(), m.size());
      std::array<uint8_t, 32> want{};
      crypto_auth_hmacsha256_final(&state, want.data());
      EXPECT_EQ(sim::portable::hmacSha256(key.data(), key.size(), m.data(), m.size()), want);
    }
  }
}

TEST_F(PortableCrypto, FinishingLeavesTheStreamGoing) {
  const std::vector<uint8_t> m = pattern(300, 7);
  Sha512 s;
  // The digest is dropped on purpose. finish must not write its padding into the running state, or
  // the bytes added next would give a digest other than that of all 300. The 100 bytes so far also
  // leave a 128-byte block partly filled.
  s.update(m.data(), 100);
  (void)s.finish();
  s.update(m.data() + 100, 200);
  std::array<uint8_t, 64> want{};
  crypto_hash_sha512(want.data(), m.data(), m.size());
  EXPECT_EQ(s.finish(), want);
}

struct Signed {
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 64> secretKey{};
  std::array<uint8_t, 64> prehash{};
  std::array<uint8_t, 64> signature{};  // libsodium's
};

// Makes the reference answers. libsodium hashes the message itself while signing, whereas the
// portable functions take the SHA-512 digest, so that is stored as prehash.
Signed signWithSodium(uint8_t seedSalt, const std::vector<uint8_t>& message) {
  Signed s;
  const std::vector<uint8_t> seed = pattern(32, seedSalt);
  crypto_sign_ed25519_seed_keypair(s.publicKey.data(), s.secretKey.data(), seed.data());
  crypto_sign_ed25519ph_state state;
  crypto_sign_ed25519ph_init(&state);
  crypto_sign_ed25519ph_update(&state, message.data(), message.size());
  // The length output may be null, since an Ed25519 signature has a fixed 64 bytes.
  crypto_sign_ed25519ph_final_create(&state, s.signature.data(), nullptr, s.secretKey.data());
  crypto_hash_sha512(s.prehash.data(), message.data(), message.size());
  return s;
}

TEST_F(PortableCrypto, KeysAndSignaturesAreLibsodiumsByteForByte) {
  for (uint8_t salt : {0, 1, 2, 77, 200, 255}) {
    SCOPED_TRACE(int{salt});
    // Message lengths run from 1 byte for salt 0 to 766 for salt 255.
    const Signed want = signWithSodium(salt, pattern(salt * 3u + 1, salt));
    std::array<uint8_t, 32> publicKey{};
    std::array<uint8_t, 64> secretKey{};
    // libsodium's 64-byte secret key is the 32-byte seed followed by the public key, so its start
    // serves as the seed here.
    sim::portable::ed25519SeedKeypair(publicKey.data(), secretKey.data(), want.secretKey.data());
    EXPECT_EQ(publicKey, want.publicKey);
    EXPECT_EQ(secretKey, want.secretKey);
    std::array<uint8_t, 64> signature{};
    // Signs with the key the portable code derived. Ed25519 signing is deterministic, so the two
    // signatures can be compared byte for byte.
    sim::portable::ed25519phSign(signature.data(), want.prehash.data(), secretKey.data());
    EXPECT_EQ(signature, want.signature);
  }
}

TEST_F(PortableCrypto, VerdictsAgreeWithLibsodium) {
  const std::vector<uint8_t> message = pattern(4096, 9);
  const Signed good = signWithSodium(5, message);
  // Signs the same message with another key, so swapping in its public key changes nothing but the
  // key.
  const Signed other = signWithSodium(6, message);

  struct Case {
    const char* name;
    // Changes its own copies of the signed data and the message. The last argument is the other
    // signer's result.
    void (*spoil)(Signed&, std::vector<uint8_t>&, const Signed&);
    bool valid;
  };
  const Case cases[] = {
      {"as signed", [](Signed&, std::vector<uint8_t>&, const Signed&) {}, true},
      {"another message", [](Signed&, std::vector<uint8_t>& m, const Signed&) { m[100] ^= 1; },
       false},
      {"R changed", [](Signed& s, std::vector<uint8_t>&, const Signed&) { s.signature[3] ^= 0x40; },
       false},
      {"S changed",
       [](Signed& s, std::vector<uint8_t>&, const Signed&) { s.signature[40] ^= 0x01; }, false},
      {"another key",
       [](Signed& s, std::vector<uint8_t>&, const Signed& o) { s.publicKey = o.publicKey; }, false},
      {"S plus the group order",
       [](Signed& s, std::vector<uint8_t>&, const Signed&) {
         // S + L is the same scalar; both implementations must refuse the non-canonical form.
         static constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                            0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                            0,    0,    0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0x10};
         // Adds the group order to S, the second half of the signature, as little-endian bytes. A
         // byte sum of 0x1F0 stores 0xF0 and carries 1. S is below the order, so the sum stays
         // below 2^254 and no carry is left after the last byte.
         unsigned carry = 0;
         for (int i = 0; i < 32; ++i) {
           const unsigned sum = s.signature[32 + i] + kL[i] + carry;
           s.signature[32 + i] = static_cast<uint8_t>(sum);
           carry = sum >> 8;
         }
       },
       false},
      {"key not on the curve",
       [](Signed& s, std::vector<uint8_t>&, const Signed&) { s.publicKey.fill(0xFF); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signed s = good;
    std::vector<uint8_t> m = message;
    c.spoil(s, m, other);
    crypto_sign_ed25519ph_state state;
    crypto_sign_ed25519ph_init(&state);
    crypto_sign_ed25519ph_update(&state, m.data(), m.size());
    // Hashed again after spoil, as the message may have changed. With the old digest the portable
    // side would still accept the case with another message.
    crypto_hash_sha512(s.prehash.data(), m.data(), m.size());
    const bool sodium =
        crypto_sign_ed25519ph_final_verify(&state, s.signature.data(), s.publicKey.data()) == 0;
    const bool portable =
        sim::portable::ed25519phVerify(s.signature.data(), s.prehash.data(), s.publicKey.data());
    // Each verdict is held to the expected one, not just to the other, so both being wrong in the
    // same way fails as well.
    EXPECT_EQ(sodium, c.valid);
    EXPECT_EQ(portable, c.valid);
  }
}

}  // namespace
