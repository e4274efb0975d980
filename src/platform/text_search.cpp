// Apart from the discovery, so that code needing only the search does not pull in the OS layer.
#include "platform/acpi.h"

namespace platform {

uint32_t FindLowByteText(const uint8_t* data, uint32_t length, const char16_t* needle,
                         uint32_t needleLength) {
  if (needleLength > length) return kTextNotFound;
  for (uint32_t i = 0; i <= length - needleLength; ++i) {
    uint32_t k = 0;
    while (k < needleLength && data[i + k] == static_cast<uint8_t>(needle[k])) ++k;
    if (k == needleLength) return i;
  }
  return kTextNotFound;
}

}  // namespace platform
