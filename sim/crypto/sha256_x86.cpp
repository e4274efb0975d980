/*
 * Computes a SHA-256 digest in one call with the x86 SHA instructions. Whole 64-byte blocks are
 * folded into an eight-word state straight from the caller's memory, then a padded copy of the
 * remaining bytes goes through the same routine, and the state is written out big-endian. Callers
 * ask haveSha256Instructions first: a processor without the instructions would fault, and builds
 * for other targets return 32 zero bytes.
 */
#include "sim/crypto/sha256_x86.h"

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define SIM_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace sim::crypto {

#ifdef SIM_SHA256_X86

namespace {

// Aligned because compress loads four constants at a time with _mm_load_si128, which requires a
// 16-byte boundary.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// state: a..h. The instructions keep it as ABEF and CDGH.
__attribute__((target("sha,sse4.1"))) void compress(uint32_t state[8], const uint8_t* data,
                                                    size_t blocks) {
  // Reverses the bytes within each 32-bit word, since SHA-256 reads words big-endian: 61 62 63 80
  // in memory becomes 0x61626380.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  dcba = _mm_shuffle_epi32(dcba, 0xB1);  // CDAB
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);  // EFGH
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abefWas = abef;
    const __m128i cdghWas = cdgh;
    __m128i w[4];
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      __m128i& x = w[group % 4];
      if (group < 4) {
        x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)),
                             byteSwap);
      } else {
        // W[t..t+3] from W[t-16..t-1]: x holds t-16.., then t-12.., t-8.., t-4...
        const __m128i& x1 = w[(group + 1) % 4];
        const __m128i& x2 = w[(group + 2) % 4];
        const __m128i& x3 = w[(group + 3) % 4];
        // In group 4, x holds W0..3 and x3 holds W12..15; the alignr picks W9..12, the W[t-7]
        // terms. msg2 adds the W[t-2] terms, two of which depend on words it has just made.
        x = _mm_sha256msg2_epu32(
            _mm_add_epi32(_mm_sha256msg1_epu32(x, x1), _mm_alignr_epi8(x3, x2, 4)), x3);
      }
      __m128i k =
          _mm_add_epi32(x, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound) + group));
      // Each call does two rounds and yields the new ABEF, while the old ABEF serves as the new
      // CDGH. The variables trade roles here and trade back at the second call, so their names are
      // right again after four rounds.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      // The instruction reads only the low two words of k, so the upper two move down for the next
      // two rounds.
      k = _mm_shuffle_epi32(k, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
    }
    abef = _mm_add_epi32(abef, abefWas);
    cdgh = _mm_add_epi32(cdgh, cdghWas);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  // compress also uses SSSE3 byte shuffles and SSE4.1 blends. __cpuid_count does not check its
  // leaf, so leaf 7 must be known to exist first.
  if (!ssse3 || !sse41 || __get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & (1u << 29)) != 0;
}

}  // namespace

bool haveSha256Instructions() {
  static const bool available = detect();
  return available;
}

std::array<uint8_t, 32> sha256WithInstructions(const uint8_t* data, size_t size) {
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const size_t whole = size / 64;
  compress(state, data, whole);
  // The padding: the bytes left, 0x80, zeros, the length in bits, big-endian.
  uint8_t tail[128] = {};
  const size_t left = size - whole * 64;
  if (left != 0) std::memcpy(tail, data + whole * 64, left);
  tail[left] = 0x80;
  // The 0x80 and the length take nine bytes: 55 bytes left still fit one block, 56 need a second.
  const size_t tailBlocks = left < 56 ? 1 : 2;
  const uint64_t bits = static_cast<uint64_t>(size) * 8;
  for (int i = 0; i < 8; ++i) {
    tail[tailBlocks * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  compress(state, tail, tailBlocks);
  std::array<uint8_t, 32> digest{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state[i] >> (24 - 8 * j));
  }
  return digest;
}

#else

bool haveSha256Instructions() {
  return false;
}

std::array<uint8_t, 32> sha256WithInstructions(const uint8_t*, size_t) {
  return {};
}

#endif

}  // namespace sim::crypto
