// A fingerprint of the whole capsule buffer; it tells a host's slip (another buffer, changed or
// moved bytes), not a forgery by the host process itself.
//
// Eight lanes of eight-byte words, each a Fletcher pair (the sum of the words and the sum of
// those sums, so that a changed or moved word shows), folded together at the end. Additions
// only, in registers: a pass runs at the speed of reading the buffer.
#pragma once

#include <cstdint>

#include "update/board.h"

namespace update {

class CapsuleFingerprint {
 public:
  using Pair = uint64_t __attribute__((vector_size(16)));
  struct Sums {
    Pair sum[4]{};
    Pair sums[4]{};
  };
  // The buffer is summed in steps of this many bytes, front to back.
  static constexpr uint32_t kStep = 4 * sizeof(Pair);

  CapsuleFingerprint() = default;
  explicit CapsuleFingerprint(const uint8_t* capsule);
  explicit CapsuleFingerprint(const Sums& sums) : sums_(sums) {}
  // Its sums are linear in the buffer's words, so a change confined to a span is followed by
  // reading that span alone: forget it before the change, learn it after.
  void forget(const uint8_t* capsule, uint32_t from, uint32_t length);
  void learn(const uint8_t* capsule, uint32_t from, uint32_t length);
  uint64_t value() const;

  static uint64_t of(const uint8_t* capsule);

 private:
  Sums sums_;
};

// The running sums of the passes, one 64-byte step at a time: the four words of a step are read
// once and added in registers, each lane's pair beside the sum of its sums.
struct FingerprintLanes {
  using Pair = CapsuleFingerprint::Pair;
  Pair sum0, sum1, sum2, sum3;
  Pair sums0, sums1, sums2, sums3;

  explicit FingerprintLanes(const CapsuleFingerprint::Sums& s)
      : sum0(s.sum[0]),
        sum1(s.sum[1]),
        sum2(s.sum[2]),
        sum3(s.sum[3]),
        sums0(s.sums[0]),
        sums1(s.sums[1]),
        sums2(s.sums[2]),
        sums3(s.sums[3]) {}
  CapsuleFingerprint::Sums sums() const {
    return {{sum0, sum1, sum2, sum3}, {sums0, sums1, sums2, sums3}};
  }
  // Reads the step at `at` into w0..w3 and adds it.
  [[gnu::always_inline]] void step(const uint8_t* at, Pair& w0, Pair& w1, Pair& w2, Pair& w3) {
    __builtin_memcpy(&w0, at, sizeof w0);
    __builtin_memcpy(&w1, at + 16, sizeof w1);
    __builtin_memcpy(&w2, at + 32, sizeof w2);
    __builtin_memcpy(&w3, at + 48, sizeof w3);
    sum0 += w0;
    sum1 += w1;
    sum2 += w2;
    sum3 += w3;
    sums0 += sum0;
    sums1 += sum1;
    sums2 += sum2;
    sums3 += sum3;
  }
};

// The capsule's sums, read in 4 KiB blocks. flashFor(outer) gives the installed bytes that the
// capsule's block at outer must equal, or null; compared(outer, same) hears of each block so
// compared, and whether it was equal, found in the same reading of the buffer. aheadFor(outer)
// gives the same bytes without side effects, to be fetched early, or null.
template <class FlashFor, class Compared, class AheadFor>
CapsuleFingerprint::Sums fingerprintSums(const uint8_t* capsule, FlashFor flashFor,
                                         Compared compared, AheadFor aheadFor) {
  using Pair = CapsuleFingerprint::Pair;
  constexpr uint32_t kStep = CapsuleFingerprint::kStep;
  constexpr uint32_t kOuter = 0x1000;
  constexpr uint32_t kAhead = 0x2000;
  static_assert(kCapsuleSize % kOuter == 0 && kOuter % kStep == 0 && kStep == 64);
  FingerprintLanes lanes{CapsuleFingerprint::Sums{}};
  for (uint32_t outer = 0; outer < kCapsuleSize; outer += kOuter) {
    // The hardware's own prefetch stops at each 4 KiB page; a line asked for 8 KiB ahead with
    // each step keeps the stream going across them.
    const bool ahead = outer + kOuter + kAhead <= kCapsuleSize;
    const uint8_t* flash = flashFor(outer);
    // The flash is a stream of its own, which the hardware's prefetch loses at each page just
    // the same: without this the compare waits on it. Only while this block still compares
    // equal, so that an image that differs everywhere reads no flash here.
    const uint8_t* flashAhead = ahead ? aheadFor(outer + kAhead) : nullptr;
    // A block found different is not read further: an image that differs everywhere costs
    // the fingerprint alone.
    bool comparing = flash != nullptr;
    Pair differ{};
    for (uint32_t at = outer; at < outer + kOuter; at += kStep) {
      if (ahead) __builtin_prefetch(capsule + at + kAhead, 0, 3);
      if (comparing && flashAhead != nullptr) __builtin_prefetch(flashAhead + (at - outer), 0, 3);
      Pair w0, w1, w2, w3;
      lanes.step(capsule + at, w0, w1, w2, w3);
      if (comparing) {
        const uint8_t* f = flash + (at - outer);
        Pair f0, f1, f2, f3;
        __builtin_memcpy(&f0, f, sizeof f0);
        __builtin_memcpy(&f1, f + 16, sizeof f1);
        __builtin_memcpy(&f2, f + 32, sizeof f2);
        __builtin_memcpy(&f3, f + 48, sizeof f3);
        differ |= (w0 ^ f0) | (w1 ^ f1) | (w2 ^ f2) | (w3 ^ f3);
        comparing = (differ[0] | differ[1]) == 0;
      }
    }
    if (flash != nullptr) compared(outer, comparing);
  }
  return lanes.sums();
}

// The fingerprint taken while the capsule is copied out piece by piece (into the firmware's
// load buffer), so that the buffer is read from memory once for both.
class FingerprintReader {
 public:
  // Copies length bytes at offset of the capsule to `to` and sums them. The fingerprint holds
  // only when the pieces follow one another from the capsule's start in whole steps; any other
  // piece is copied all the same, and the reader then never holds it.
  void copy(uint8_t* to, const uint8_t* capsule, uint32_t offset, uint32_t length);
  // Every byte of the capsule was read, in order.
  bool whole() const { return !broken_ && read_ == kCapsuleSize; }
  CapsuleFingerprint fingerprint() const { return CapsuleFingerprint(sums_); }

 private:
  CapsuleFingerprint::Sums sums_;
  uint32_t read_ = 0;
  bool broken_ = false;
};

}  // namespace update
