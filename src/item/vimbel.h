// The host application's registration library. On Windows VIMBEL.dll (import library from
// deliverables/imports/VIMBEL.def); on Linux the stand-in under tools/vimbel.
#pragma once

#include <cstdint>

#include "item/item.h"

#if defined(_WIN32) && defined(__i386__)
#define VIMBEL_CALL __stdcall
#else
#define VIMBEL_CALL
#endif

// The stand-in host library defines VIMBEL_IMPORT to export Register.
#if !defined(VIMBEL_IMPORT)
#if defined(_WIN32)
#define VIMBEL_IMPORT __declspec(dllimport)
#else
#define VIMBEL_IMPORT
#endif
#endif

namespace quellan {

// An item's three entry points: plain functions taking one pointer.
using DescribeEntry = void (*)(ItemDescriptor* out);
using GetEntry = ItemStatus* (*)(ItemStatus* record);
using SetEntry = ItemStatus* (*)(ItemStatus* record);

using RegisterFunction = uint32_t(VIMBEL_CALL*)(DescribeEntry describe, GetEntry get, SetEntry set);

}  // namespace quellan

extern "C" {
// The result means nothing to the plug-in.
VIMBEL_IMPORT uint32_t VIMBEL_CALL Register(quellan::DescribeEntry describe, quellan::GetEntry get,
                                            quellan::SetEntry set);
}
