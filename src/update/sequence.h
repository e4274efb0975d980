// The write phase: the regions in a fixed order, the board records carried over, and the
// markers that survive a power loss. One order for both passes; the sink decides what each step
// does (flash_sink.h).
#pragma once

#include <cstdint>

#include "update/flash_sink.h"

namespace update {

// Runs the phase over image (the capsule's, changed in place) with the call's options; the
// texts go to message. KVUP_FLASH_NOT_WRITTEN when a block did not take after its retries;
// the rest is still written, and the marker tells the next run the update is unfinished.
template <FlashSink Sink>
uint32_t RunWritePhase(Sink& sink, uint8_t* image, uint32_t options, char* message);

// Merges the SICF block of image with the board's (the installed block's records, the image's
// "SICF" record) through a scratch buffer of physical memory. True when it was merged, and so
// must be written.
bool MergeSicf(uint8_t* image, const uint8_t* boardBlock);

}  // namespace update
