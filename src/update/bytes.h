// Byte runs of records in memory the library does not own (firmware buffers, the host's capsule,
// the installed image). Callers bound the offsets. The little-endian fields are the platform's.
#pragma once

#include <cstdint>

#include "platform/bytes.h"

namespace update {

using platform::LoadU16;
using platform::LoadU32;
using platform::LoadU64;
using platform::StoreU32;
using platform::StoreU64;

inline void copyBytes(uint8_t* to, const uint8_t* from, uint32_t length) {
  __builtin_memcpy(to, from, length);
}

inline void fillBytes(uint8_t* to, uint8_t value, uint32_t length) {
  __builtin_memset(to, value, length);
}

inline bool sameBytes(const uint8_t* a, const uint8_t* b, uint32_t length) {
  return __builtin_memcmp(a, b, length) == 0;
}

// Copies the bytes and returns the write checksum of what it copied, in one pass: the bitwise
// NOT of the wrapping sum of the whole little-endian words; trailing bytes do not count. The
// first aheadLength bytes at ahead, the caller's next bytes, are fetched into the cache on the
// way, a line with each line copied, so that they wait there while the firmware works.
inline uint32_t copyWithChecksum(uint8_t* to, const uint8_t* from, uint32_t length,
                                 const uint8_t* ahead = nullptr, uint32_t aheadLength = 0) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the words are little-endian");
  // Sixteen words at a time in four vector lanes, then eight, then two; the sum does not care
  // in which order the words come. The copy goes 128 bytes a turn, and only the turns that
  // fetch ahead test for it.
  using Quad = uint32_t __attribute__((vector_size(16)));
  Quad lanes0{}, lanes1{}, lanes2{}, lanes3{};
  auto copy64 = [&](uint32_t at) {
    Quad a, b, c, d;
    __builtin_memcpy(&a, from + at, 16);
    __builtin_memcpy(&b, from + at + 16, 16);
    __builtin_memcpy(&c, from + at + 32, 16);
    __builtin_memcpy(&d, from + at + 48, 16);
    __builtin_memcpy(to + at, &a, 16);
    __builtin_memcpy(to + at + 16, &b, 16);
    __builtin_memcpy(to + at + 32, &c, 16);
    __builtin_memcpy(to + at + 48, &d, 16);
    lanes0 += a;
    lanes1 += b;
    lanes2 += c;
    lanes3 += d;
  };
  uint32_t i = 0;
  // A line fetched for each line copied, as far as the bytes ahead reach.
  for (; i < aheadLength && i + 128 <= length; i += 128) {
    __builtin_prefetch(ahead + i, 0, 3);
    if (i + 64 < aheadLength) __builtin_prefetch(ahead + i + 64, 0, 3);
    copy64(i);
    copy64(i + 64);
  }
  for (; i + 128 <= length; i += 128) {
    copy64(i);
    copy64(i + 64);
  }
  for (; i + 64 <= length; i += 64) {
    if (i < aheadLength) __builtin_prefetch(ahead + i, 0, 3);
    copy64(i);
  }
  lanes0 += lanes2;
  lanes1 += lanes3;
  for (; i + 32 <= length; i += 32) {
    Quad a, b;
    __builtin_memcpy(&a, from + i, 16);
    __builtin_memcpy(&b, from + i + 16, 16);
    __builtin_memcpy(to + i, &a, 16);
    __builtin_memcpy(to + i + 16, &b, 16);
    lanes0 += a;
    lanes1 += b;
  }
  lanes0 += lanes1;
  uint32_t sum = lanes0[0] + lanes0[1] + lanes0[2] + lanes0[3];
  for (; i + 8 <= length; i += 8) {
    uint64_t pair;
    __builtin_memcpy(&pair, from + i, 8);
    __builtin_memcpy(to + i, &pair, 8);
    sum += static_cast<uint32_t>(pair) + static_cast<uint32_t>(pair >> 32);
  }
  if (i + 4 <= length) {
    const uint32_t word = LoadU32(from + i);
    StoreU32(to + i, word);
    sum += word;
    i += 4;
  }
  for (; i < length; ++i) to[i] = from[i];
  return ~sum;
}

}  // namespace update
