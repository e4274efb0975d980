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

// Bitwise NOT of the wrapping sum of the whole little-endian words; trailing bytes do not count.
inline uint32_t writeChecksum(const uint8_t* data, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i + 4 <= length; i += 4) sum += LoadU32(data + i);
  return ~sum;
}

}  // namespace update
