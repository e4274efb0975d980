// Apart from the discovery, so that code needing only the search does not pull in the OS layer.
#include "platform/acpi.h"
#include "platform/bytes.h"

namespace platform {

uint32_t FindLowByteText(const uint8_t* data, uint32_t length, const char16_t* needle,
                         uint32_t needleLength) {
  if (needleLength > length) return kTextNotFound;
  if (needleLength == 0) return 0;
  const auto first = static_cast<uint8_t>(needle[0]);
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint32_t starts = length - needleLength + 1;
  for (uint32_t i = 0; i < starts;) {
    // Past eight bytes at a time while none of them can start the text: the scanned areas
    // are tables and firmware code, where the first letter is rare.
    if (i + 8 <= length) {
      const uint64_t x = LoadU64(data + i) ^ (kOnes * first);
      if (((x - kOnes) & ~x & (kOnes << 7)) == 0) {
        i += 8;
        continue;
      }
    }
    for (const uint32_t end = i + 8 < starts ? i + 8 : starts; i < end; ++i) {
      uint32_t k = 0;
      while (k < needleLength && data[i + k] == static_cast<uint8_t>(needle[k])) ++k;
      if (k == needleLength) return i;
    }
  }
  return kTextNotFound;
}

}  // namespace platform
