// What flashctl leaves in a --state folder after a successful check, so that a later
// `update --no-check` writes only the capsule the firmware was given then: the capsule's SHA-256
// with a MAC under a random key that only this folder holds. The write is also held against
// the SHA-256 of what the simulated firmware holds, so a record left from an earlier check does
// not stand for a capsule loaded since.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace flashctl {

using Digest = std::array<uint8_t, 32>;

Digest capsuleDigest(std::span<const uint8_t> capsule);

// Why --no-check may not write this capsule; empty when it may.
std::string whyNotChecked(const std::string& stateDir, const Digest& capsule,
                          const std::optional<Digest>& firmwareHolds);

// A key file that is there but holds no key is refused (StateError), not replaced.
void refuseDamagedKey(const std::string& stateDir);
// After a successful check: the folder's key (made once) and the record.
void recordChecked(const std::string& stateDir, const Digest& capsule);
void forgetChecked(const std::string& stateDir);

std::string checkedRecordPath(const std::string& stateDir);
std::string checkedKeyPath(const std::string& stateDir);

}  // namespace flashctl
