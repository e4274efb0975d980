/*
 * Passes the callback value and record straight on, keeping neither.
 */
#include "platform/primitives.h"

namespace platform {

void ReportFlashProgress(uintptr_t callback, const tarmo::FlashProgressRecord& record) {
  SEG32_CALLBACK(callback, record);
}

}  // namespace platform
