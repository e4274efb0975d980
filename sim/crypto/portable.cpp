/*
 * Computes SHA-512, SHA-256, HMAC-SHA256 and Ed25519ph signatures in plain C++, with no outside
 * crypto library. Both digests share one buffering routine and one padding routine and differ in
 * word size, rounds and constants. The signature code stacks up in layers: 16-limb field
 * arithmetic, point addition, a scalar ladder, and arithmetic modulo the group order L. Key setup,
 * signing and verification combine these with SHA-512. Signing and verification take a 64-byte
 * pre-hash, so callers digest the message themselves first.
 */
#include "sim/crypto/portable.h"

#include <cstring>

namespace sim::portable {

namespace {

constexpr uint64_t kK512[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};
constexpr uint64_t kH512[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull,
};
constexpr uint32_t kK256[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u,
};
constexpr uint32_t kH256[8] = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u,
};

// Whole blocks straight from the input, the rest through the buffer; `length` counts all bytes.
template <size_t N, class Block>
void absorb(std::array<uint8_t, N>& buffer, uint64_t& length, const uint8_t* data, size_t size,
            Block block) {
  // The buffer holds exactly length % N unprocessed bytes between calls, so no separate fill count
  // is stored: with N = 64, a length of 70 means 6 bytes are waiting.
  size_t fill = length % N;
  length += size;
  while (size > 0) {
    // Direct processing is allowed only with an empty buffer; otherwise the waiting bytes would be
    // hashed after later ones.
    if (fill == 0 && size >= N) {
      block(data);
      data += N;
      size -= N;
      continue;
    }
    // With N = 64, fill 60 and 10 new bytes, 4 complete the buffered block and the other 6 start
    // the next.
    const size_t n = size < N - fill ? size : N - fill;
    std::memcpy(buffer.data() + fill, data, n);
    fill += n;
    data += n;
    size -= n;
    if (fill == N) {
      block(buffer.data());
      fill = 0;
    }
  }
}

// The closing padding of both digests: 0x80, zeros, and the length in bits as the last
// kLengthBytes bytes of a block (big-endian; only its low 64 bits can be set).
template <size_t kBlock, size_t kLengthBytes, class Hash>
void pad(Hash& s, uint64_t length) {
  // Sized for the worst case: when fill equals kRoom, padLength is a whole kBlock, and the length
  // field follows it.
  uint8_t bytes[kBlock + kLengthBytes] = {0x80};
  constexpr size_t kRoom = kBlock - kLengthBytes;
  const size_t fill = length % kBlock;
  // The length field must end a block, so a tail that leaves no room for it spills into one more.
  // For 64-byte blocks kRoom is 56: fill 10 gives 46 padding bytes and one block in all, fill 60
  // gives 60 and two.
  const size_t padLength = (fill < kRoom ? kRoom : kRoom + kBlock) - fill;
  const uint64_t bits = length * 8;
  for (int i = 0; i < 8; ++i) {
    // Fills just the last 8 bytes; with a 16-byte length field the upper 8 stay zero from the
    // initializer.
    bytes[padLength + kLengthBytes - 8 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  }
  s.update(bytes, padLength + kLengthBytes);
}

// The state words, big-endian, as the digest's bytes.
template <size_t kOut, class Word, size_t kWords>
std::array<uint8_t, kOut> bigEndian(const std::array<Word, kWords>& h) {
  constexpr size_t kWordBytes = sizeof(Word);
  std::array<uint8_t, kOut> out{};
  for (size_t i = 0; i < kOut; ++i) {
    // For 32-bit words, i = 5 picks word 1 and shifts it by 16, which is that word's
    // second-highest byte.
    out[i] = static_cast<uint8_t>(h[i / kWordBytes] >> (8 * (kWordBytes - 1 - i % kWordBytes)));
  }
  return out;
}

// n must lie in 1..63: a count of 0 would shift left by 64, which is undefined.
uint64_t rotr64(uint64_t x, int n) {
  return (x >> n) | (x << (64 - n));
}
uint32_t rotr32(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}
uint64_t load64be(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
uint32_t load32be(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

Sha512::Sha512() {
  std::memcpy(h_.data(), kH512, sizeof kH512);
}

// Reads 128 bytes at p, expands them to 80 schedule words and mixes them into h_. Sums wrap modulo
// 2^64, as the algorithm requires.
void Sha512::block(const uint8_t* p) {
  uint64_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = load64be(p + 8 * i);
  for (int i = 16; i < 80; ++i) {
    const uint64_t s0 = rotr64(w[i - 15], 1) ^ rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
    const uint64_t s1 = rotr64(w[i - 2], 19) ^ rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint64_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 80; ++i) {
    const uint64_t t1 = h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + ((e & f) ^ (~e & g)) +
                        kK512[i] + w[i];
    const uint64_t t2 =
        (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The old state is added to the round output, which chains each block to those before it.
  h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
}

void Sha512::update(const uint8_t* data, size_t size) {
  absorb(buffer_, length_, data, size, [this](const uint8_t* p) { block(p); });
}

std::array<uint8_t, 64> Sha512::finish() const {
  // Padding goes into a copy, so this object stays unpadded and can take more data after finish().
  Sha512 s = *this;
  pad<128, 16>(s, length_);
  return bigEndian<64>(s.h_);
}

Sha256::Sha256() {
  std::memcpy(h_.data(), kH256, sizeof kH256);
}

// The same scheme as Sha512::block with 32-bit words, 64-byte blocks and 64 rounds; the rotation
// and shift counts differ and must not be shared.
void Sha256::block(const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = load32be(p + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 =
        h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g)) + kK256[i] + w[i];
    const uint32_t t2 =
        (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
}

void Sha256::update(const uint8_t* data, size_t size) {
  absorb(buffer_, length_, data, size, [this](const uint8_t* p) { block(p); });
}

std::array<uint8_t, 32> Sha256::finish() const {
  Sha256 s = *this;
  pad<64, 8>(s, length_);
  return bigEndian<32>(s.h_);
}

std::array<uint8_t, 32> hmacSha256(const uint8_t* key, size_t keySize, const uint8_t* message,
                                   size_t messageSize) {
  // Zeroed first, so a shorter key is padded with zeros and an empty key, even a null one, needs
  // no copy.
  std::array<uint8_t, 64> block{};
  // A key of exactly 64 bytes is used as it is; from 65 bytes on its digest takes its place.
  if (keySize > block.size()) {
    Sha256 hashed;
    hashed.update(key, keySize);
    const std::array<uint8_t, 32> digest = hashed.finish();
    std::memcpy(block.data(), digest.data(), digest.size());
  } else if (keySize != 0) {
    std::memcpy(block.data(), key, keySize);
  }
  std::array<uint8_t, 64> pad{};
  Sha256 inner;
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
  inner.update(pad.data(), pad.size());
  inner.update(message, messageSize);
  const std::array<uint8_t, 32> innerDigest = inner.finish();
  Sha256 outer;
  // Rebuilt from block, not from the inner pad, which already carries the 0x36 mask.
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5C;
  outer.update(pad.data(), pad.size());
  outer.update(innerDigest.data(), innerDigest.size());
  return outer.finish();
}

// Curve25519 field elements as sixteen 16-bit limbs in 64-bit words.
namespace {

using Fe = std::array<int64_t, 16>;
using Point = std::array<Fe, 4>;  // extended coordinates X, Y, Z, T

constexpr Fe kZero{};
constexpr Fe kOne{1};
// The curve constant d, lowest limb first like the other field constants here.
constexpr Fe kD{0x78a3, 0x1359, 0x4dca, 0x75eb, 0xd8ab, 0x4141, 0x0a4d, 0x0070,
                0xe898, 0x7779, 0x4079, 0x8cc7, 0xfe73, 0x2b6f, 0x6cee, 0x5203};
// Twice kD modulo p = 2^255 - 19. The top limb doubles from 0x5203 to 0xa406 and drops 0x8000, and
// the bit dropped comes back as 19 in the lowest limb: 0xf146 + 0x13 = 0xf159.
constexpr Fe kD2{0xf159, 0x26b2, 0x9b94, 0xebd6, 0xb156, 0x8283, 0x149a, 0x00e0,
                 0xd130, 0xeef3, 0x80f2, 0x198e, 0xfce7, 0x56df, 0xd9dc, 0x2406};
constexpr Fe kBaseX{0xd51a, 0x8f25, 0x2d60, 0xc956, 0xa7b2, 0x9525, 0xc760, 0x692c,
                    0xdc5c, 0xfdd6, 0xe231, 0xc0a4, 0x53fe, 0xcd6e, 0x36d3, 0x2169};
constexpr Fe kBaseY{0x6658, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666,
                    0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666};
// A square root of -1 modulo p, used when recovering x from y.
constexpr Fe kSqrtM1{0xa0b0, 0x4a0e, 0x1b27, 0xc4ee, 0xe478, 0xad2f, 0x1806, 0x2f43,
                     0xd7a7, 0x3dfb, 0x0099, 0x2b4d, 0xdf0b, 0x4fc1, 0x2480, 0x2b83};
// The group order L, little-endian.
constexpr int64_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Moves what exceeds 16 bits into the next limb, negative values included: 0x12345 leaves 0x2345
// and carries 1, while -1 leaves 0xffff and borrows 1.
void carry(Fe& o) {
  for (int i = 0; i < 16; ++i) {
    o[i] += int64_t{1} << 16;
    const int64_t c = o[i] >> 16;
    if (i < 15) {
      o[i + 1] += c - 1;
    } else {
      // A carry out of limb 15 weighs 2^256, which equals 38 modulo p. It can push limb 0 out of
      // range again, so callers run carry() more than once.
      o[0] += 38 * (c - 1);
    }
    o[i] -= c << 16;
  }
}

// Swaps p and q when bit is 1 and leaves them when it is 0, without branching on it. Other values
// of bit would give a partial mask and mix the two.
void select(Fe& p, Fe& q, int64_t bit) {
  const int64_t mask = ~(bit - 1);
  for (int i = 0; i < 16; ++i) {
    const int64_t t = mask & (p[i] ^ q[i]);
    p[i] ^= t;
    q[i] ^= t;
  }
}

// Writes the one fully reduced form, little-endian. After the carries the value is below 2^256 =
// 2p + 38, so subtracting p at most twice is enough.
void pack(uint8_t out[32], const Fe& n) {
  Fe t = n;
  carry(t);
  carry(t);
  carry(t);
  for (int j = 0; j < 2; ++j) {
    Fe m{};
    m[0] = t[0] - 0xffed;
    for (int i = 1; i < 15; ++i) {
      m[i] = t[i] - 0xffff - ((m[i - 1] >> 16) & 1);
      m[i - 1] &= 0xffff;
    }
    m[15] = t[15] - 0x7fff - ((m[14] >> 16) & 1);
    // A borrow means t was already below p, so t is kept; otherwise the difference m replaces it.
    const int64_t borrow = (m[15] >> 16) & 1;
    m[14] &= 0xffff;
    select(t, m, 1 - borrow);
  }
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<uint8_t>(t[i] & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>(t[i] >> 8);
  }
}

// Compares packed bytes because one field value can have many limb forms.
bool differ(const Fe& a, const Fe& b) {
  uint8_t x[32], y[32];
  pack(x, a);
  pack(y, b);
  return std::memcmp(x, y, 32) != 0;
}

int parity(const Fe& a) {
  uint8_t d[32];
  pack(d, a);
  return d[0] & 1;
}

void unpack(Fe& o, const uint8_t n[32]) {
  for (int i = 0; i < 16; ++i) o[i] = n[2 * i] + (int64_t{n[2 * i + 1]} << 8);
  // Drops bit 255, which in an encoded point holds the sign of x and not part of y.
  o[15] &= 0x7fff;
}

// Neither add nor sub carries, so limbs may outgrow 16 bits or turn negative. The signed 64-bit
// words leave room for that, and the next mul() brings the limbs back down.
Fe add(const Fe& a, const Fe& b) {
  Fe o;
  for (int i = 0; i < 16; ++i) o[i] = a[i] + b[i];
  return o;
}

Fe sub(const Fe& a, const Fe& b) {
  Fe o;
  for (int i = 0; i < 16; ++i) o[i] = a[i] - b[i];
  return o;
}

Fe mul(const Fe& a, const Fe& b) {
  int64_t t[31] = {};
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) t[i + j] += a[i] * b[j];
  }
  // Limb i + 16 weighs 2^256 times limb i, so it folds back multiplied by 38. The highest product
  // limb is 30, hence the stop at 15.
  for (int i = 0; i < 15; ++i) t[i] += 38 * t[i + 16];
  Fe o;
  for (int i = 0; i < 16; ++i) o[i] = t[i];
  carry(o);
  carry(o);
  return o;
}

Fe square(const Fe& a) {
  return mul(a, a);
}

// Raises i to p - 2 by square and multiply, which gives the inverse. The exponent 2^255 - 21 has
// ones in bits 0 to 254 except 2 and 4, the two steps without a multiplication. Zero gives zero.
Fe invert(const Fe& i) {
  Fe c = i;
  for (int a = 253; a >= 0; --a) {
    c = square(c);
    if (a != 2 && a != 4) c = mul(c, i);
  }
  return c;
}

// i^(2^252 - 3)
Fe pow2523(const Fe& i) {
  Fe c = i;
  for (int a = 250; a >= 0; --a) {
    c = square(c);
    // The exponent has ones in bits 0 to 251 except bit 1.
    if (a != 1) c = mul(c, i);
  }
  return c;
}

// Adds q to p in extended coordinates, where T = XY / Z. The same formula serves for doubling and
// for the neutral point, so the ladder needs no special cases.
void addPoint(Point& p, const Point& q) {
  const Fe a = mul(sub(p[1], p[0]), sub(q[1], q[0]));
  const Fe b = mul(add(p[0], p[1]), add(q[0], q[1]));
  const Fe c = mul(mul(p[3], q[3]), kD2);
  Fe d = mul(p[2], q[2]);
  d = add(d, d);
  const Fe e = sub(b, a);
  const Fe f = sub(d, c);
  const Fe g = add(d, c);
  const Fe h = add(b, a);
  // Writing to p starts after the last read of q, which is what makes addPoint(p, p) work.
  p[0] = mul(e, f);
  p[1] = mul(h, g);
  p[2] = mul(g, f);
  p[3] = mul(e, h);
}

void swapPoints(Point& p, Point& q, int64_t bit) {
  for (int i = 0; i < 4; ++i) select(p[i], q[i], bit);
}

void packPoint(uint8_t r[32], const Point& p) {
  const Fe zi = invert(p[2]);
  const Fe x = mul(p[0], zi);
  const Fe y = mul(p[1], zi);
  pack(r, y);
  // A packed y is below 2^255, so its top bit is free to carry the parity of x.
  r[31] ^= static_cast<uint8_t>(parity(x) << 7);
}

// p = s * q; q is consumed.
void scalarMult(Point& p, Point& q, const uint8_t s[32]) {
  // The neutral point: x = 0, y = 1.
  p = {kZero, kOne, kOne, kZero};
  // From the top bit down, q stays p plus the original point. For s = 2, written Q for that point,
  // the bit 1 leaves p = Q and q = 2Q; the bit 0 then gives q = 3Q and p = 2Q. Leading zero bits
  // run the same steps.
  for (int i = 255; i >= 0; --i) {
    const int64_t bit = (s[i / 8] >> (i & 7)) & 1;
    swapPoints(p, q, bit);
    addPoint(q, p);
    addPoint(p, p);
    swapPoints(p, q, bit);
  }
}

void scalarBase(Point& p, const uint8_t s[32]) {
  Point q{kBaseX, kBaseY, kOne, mul(kBaseX, kBaseY)};
  scalarMult(p, q, s);
}

// Reduces a little-endian number of 64 signed base-256 digits modulo L into 32 bytes. Digits may
// exceed a byte on entry, and x is overwritten.
void modL(uint8_t r[32], int64_t x[64]) {
  for (int i = 63; i >= 32; --i) {
    int64_t c = 0;
    int j = i - 32;
    for (; j < i - 12; ++j) {
      // Subtracts 16 * x[i] * L, shifted so that its top part cancels x[i]: the highest byte of L
      // is 0x10, and 16 * 0x10 is one unit of the digit above.
      x[j] += c - 16 * x[i] * kL[j - (i - 32)];
      // Rounding to nearest keeps digits in -128..127: 200 becomes -56 with a carry of 1.
      c = (x[j] + 128) >> 8;
      x[j] -= c * 256;
    }
    x[j] += c;
    x[i] = 0;
  }
  int64_t c = 0;
  for (int j = 0; j < 32; ++j) {
    // Takes off L once for each 2^252 in the value, estimated from the top digit. This can go
    // below zero, and the loop after it then adds L back through the final borrow.
    x[j] += c - (x[31] >> 4) * kL[j];
    c = x[j] >> 8;
    x[j] &= 255;
  }
  for (int j = 0; j < 32; ++j) x[j] -= c * kL[j];
  for (int i = 0; i < 32; ++i) {
    x[i + 1] += x[i] >> 8;
    r[i] = static_cast<uint8_t>(x[i] & 255);
  }
}

void reduce(uint8_t r[32], const uint8_t wide[64]) {
  int64_t x[64];
  for (int i = 0; i < 64; ++i) x[i] = wide[i];
  modL(r, x);
}

// The negation of the point encoded in p; false when p is no point.
bool unpackNegated(Point& r, const uint8_t p[32]) {
  r[2] = kOne;
  unpack(r[1], p);
  Fe num = square(r[1]);
  Fe den = mul(num, kD);
  // From the curve equation, x^2 = num / den with num = y^2 - 1 and den = d * y^2 + 1.
  num = sub(num, r[2]);
  den = add(r[2], den);
  const Fe den2 = square(den);
  const Fe den4 = square(den2);
  const Fe den6 = mul(den4, den2);
  Fe t = mul(mul(den6, num), den);
  // One exponentiation finds the candidate root num * den^3 * (num * den^7)^(2^252 - 3) without a
  // separate inversion.
  t = pow2523(t);
  t = mul(mul(mul(t, num), den), den);
  r[0] = mul(t, den);
  Fe check = mul(square(r[0]), den);
  // The candidate may be off by a factor whose square is -1; multiplying by kSqrtM1 corrects that
  // case.
  if (differ(check, num)) r[0] = mul(r[0], kSqrtM1);
  check = mul(square(r[0]), den);
  // Still no match means num / den has no square root, so no x belongs to this y. r is partly
  // filled by then and must not be used.
  if (differ(check, num)) return false;
  // Negates when the parity already matches the encoded sign, because the caller wants the
  // opposite point.
  if (parity(r[0]) == (p[31] >> 7)) r[0] = sub(kZero, r[0]);
  r[3] = mul(r[0], r[1]);
  return true;
}

// dom2 with the pre-hash flag and an empty context.
constexpr char kDomain[] = "SigEd25519 no Ed25519 collisions\x01";
constexpr size_t kDomainSize = sizeof kDomain;  // the terminating 0 is the context length

// Hashes the parts in order as one message, so the digest depends on their joined bytes and not on
// where they are split.
std::array<uint8_t, 64> hashOf(std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
  Sha512 s;
  for (const auto& [data, size] : parts) s.update(data, size);
  return s.finish();
}

// Compares from the highest byte down and accepts only values below L. S and S + L yield the same
// point, so this bound lets just one of them pass.
bool scalarCanonical(const uint8_t s[32]) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kL[i]) return true;
    if (s[i] > kL[i]) return false;
  }
  return false;  // equal to L
}

}  // namespace

void ed25519SeedKeypair(uint8_t publicKey[32], uint8_t secretKey[64], const uint8_t seed[32]) {
  std::array<uint8_t, 64> d = hashOf({{seed, 32}});
  // Clamps the scalar: the low three bits are cleared, making it a multiple of 8, bit 255 is
  // cleared and bit 254 set.
  d[0] &= 248;
  d[31] &= 127;
  d[31] |= 64;
  Point p;
  scalarBase(p, d.data());
  packPoint(publicKey, p);
  // The secret key is the seed followed by the public key; signing relies on this layout.
  std::memcpy(secretKey, seed, 32);
  std::memcpy(secretKey + 32, publicKey, 32);
}

void ed25519phSign(uint8_t signature[64], const uint8_t prehash[64], const uint8_t secretKey[64]) {
  const auto* domain = reinterpret_cast<const uint8_t*>(kDomain);
  // Derives the scalar from the seed again, with the same clamping as ed25519SeedKeypair, or
  // signatures would not match the public key.
  std::array<uint8_t, 64> az = hashOf({{secretKey, 32}});
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;
  uint8_t r[32];
  // The per-signature scalar comes from the second half of the key hash and the pre-hash, so equal
  // inputs give equal signatures and no random source is needed.
  reduce(r, hashOf({{domain, kDomainSize}, {az.data() + 32, 32}, {prehash, 64}}).data());
  Point p;
  scalarBase(p, r);
  // The first signature half has to be in place before the next hash, which reads it.
  packPoint(signature, p);
  uint8_t h[32];
  reduce(
      h,
      hashOf({{domain, kDomainSize}, {signature, 32}, {secretKey + 32, 32}, {prehash, 64}}).data());
  // Builds r + h * a digit by digit without carrying. A digit stays below about 2.1 million (255 +
  // 32 * 255 * 255), far inside int64_t, and modL settles the carries.
  int64_t x[64] = {};
  for (int i = 0; i < 32; ++i) x[i] = r[i];
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 32; ++j) x[i + j] += int64_t{h[i]} * az[j];
  }
  modL(signature + 32, x);
}

bool ed25519phVerify(const uint8_t signature[64], const uint8_t prehash[64],
                     const uint8_t publicKey[32]) {
  if (!scalarCanonical(signature + 32)) return false;
  Point q;
  if (!unpackNegated(q, publicKey)) return false;
  const auto* domain = reinterpret_cast<const uint8_t*>(kDomain);
  uint8_t h[32];
  reduce(h,
         hashOf({{domain, kDomainSize}, {signature, 32}, {publicKey, 32}, {prehash, 64}}).data());
  Point p;
  // q is the negated public key A, so p becomes -h * A. Adding S * B below yields the first
  // signature half exactly when S * B = R + h * A.
  scalarMult(p, q, h);
  Point sb;
  scalarBase(sb, signature + 32);
  addPoint(p, sb);
  uint8_t t[32];
  packPoint(t, p);
  // Compares encodings, so R from the signature is never decoded into a point.
  return std::memcmp(t, signature, 32) == 0;
}

}  // namespace sim::portable
