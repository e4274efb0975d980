/*
 * Releases a physical block by its handle alone, without its address.
 */
#include "platform/primitives.h"

namespace platform {

void FreePhysical(tarmo::Handle handle) {
  FreePhysMemory(handle);
}

}  // namespace platform
