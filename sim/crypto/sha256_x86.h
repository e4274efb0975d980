// SHA-256 with the processor's SHA instructions, where it has them: a capsule's digest is taken
// over 32 MiB by the simulated firmware and again by flashctl, and the portable code took a
// quarter of a second for the two (more than the update's own work).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim::crypto {

// Whether this processor has the instructions (and this build the code for them).
bool haveSha256Instructions();
// The digest with them; only where haveSha256Instructions().
std::array<uint8_t, 32> sha256WithInstructions(const uint8_t* data, size_t size);

}  // namespace sim::crypto
