// The words itemctl shows for what an item answered: ids in hex, status codes by name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "item/item.h"

namespace itemctl {

inline std::string hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

inline std::string statusText(uint32_t status) {
  switch (status) {
    case quellan::STS_NOT_SET:
      return "NOT_SET";
    case quellan::STS_FAILED:
      return "FAILED";
    case quellan::STS_SUCCESS:
      return "SUCCESS";
    case quellan::STS_UNSUPPORTED:
      return "UNSUPPORTED";
    case quellan::STS_INVALID_BUFFER:
      return "INVALID_BUFFER";
    case quellan::STS_SUCCESS | quellan::STS_DEFAULT:
      return "SUCCESS,DEFAULT";
    case quellan::STS_INVALID_API_TOKEN:
      return "INVALID_API_TOKEN";
    default:
      return "0x" + hex8(status);
  }
}

// Success, with or without the default-value mark.
inline bool succeeded(uint32_t status) {
  return (status & ~quellan::STS_DEFAULT) == quellan::STS_SUCCESS;
}

}  // namespace itemctl
