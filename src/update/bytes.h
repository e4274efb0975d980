// Little-endian fields of records in memory the library does not own (firmware buffers, the
// host's capsule, the installed image). Callers bound the offsets; these only avoid alignment
// assumptions.
#pragma once

#include <cstdint>

namespace update {

inline uint16_t load16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void store32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

inline void store64(uint8_t* p, uint64_t value) {
  store32(p, static_cast<uint32_t>(value));
  store32(p + 4, static_cast<uint32_t>(value >> 32));
}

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
  for (uint32_t i = 0; i + 4 <= length; i += 4) sum += load32(data + i);
  return ~sum;
}

}  // namespace update
