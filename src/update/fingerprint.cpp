/*
 * Computes a 64-bit fingerprint of a capsule from plain and position-weighted sums in four lanes,
 * folded into one hash. Because the sums are additive, a changed span can be taken out and put
 * back without reading the whole capsule again. The reader builds the same sums while it copies
 * the capsule piece by piece, in ascending order.
 */
#include "update/fingerprint.h"

#include "update/bytes.h"

namespace update {

namespace {

using Pair = CapsuleFingerprint::Pair;
using Sums = CapsuleFingerprint::Sums;
constexpr uint32_t kStep = CapsuleFingerprint::kStep;
constexpr uint64_t kSteps = kCapsuleSize / kStep;

Sums wholeSums(const uint8_t* capsule) {
  auto none = [](uint32_t) -> const uint8_t* { return nullptr; };
  return fingerprintSums(
      capsule, none, [](uint32_t, bool) {}, none);
}

// What the bytes [from, from + length) add to the sums, the other bytes of their steps read as 0.
Sums spanSums(const uint8_t* capsule, uint32_t from, uint32_t length) {
  Sums out;
  // A span outside the capsule adds nothing; the subtraction avoids overflow in from + length.
  if (from > kCapsuleSize || length > kCapsuleSize - from) return out;
  const uint32_t end = from + length;
  for (uint32_t at = from / kStep * kStep; at < end; at += kStep) {
    uint8_t step[kStep];
    for (uint32_t i = 0; i < kStep; ++i) {
      // With 64-byte steps, from 70 and length 10 keep bytes 6 to 15 of the second step.
      step[i] = at + i >= from && at + i < end ? capsule[at + i] : 0;
    }
    // Adding up the running sums counts the first step kSteps times and the last once: three steps
    // a, b, c give 3a + 2b + c.
    const uint64_t weight = kSteps - at / kStep;
    for (uint32_t lane = 0; lane < 4; ++lane) {
      Pair w;
      __builtin_memcpy(&w, step + lane * sizeof(Pair), sizeof w);
      out.sum[lane] += w;
      out.sums[lane] += w * weight;
    }
  }
  return out;
}

// The order of the sums matters to the hash. The shift brings high bits down, which the
// multiplication alone moves only upwards.
uint64_t fold(const Sums& sums) {
  constexpr uint64_t kPrime = 0x100000001B3ull;
  uint64_t hash = 0xCBF29CE484222325ull;
  auto fold = [&hash](Pair value) {
    for (uint32_t i = 0; i < 2; ++i) {
      hash = (hash ^ value[i]) * kPrime;
      hash ^= hash >> 29;
    }
  };
  for (const Pair& p : sums.sum) fold(p);
  for (const Pair& p : sums.sums) fold(p);
  return hash;
}

}  // namespace

CapsuleFingerprint::CapsuleFingerprint(const uint8_t* capsule) : sums_(wholeSums(capsule)) {}

// Call it while the span still holds its old bytes, and learn() with the same span once the new
// ones are in place.
void CapsuleFingerprint::forget(const uint8_t* capsule, uint32_t from, uint32_t length) {
  const Sums span = spanSums(capsule, from, length);
  for (uint32_t lane = 0; lane < 4; ++lane) {
    sums_.sum[lane] -= span.sum[lane];
    sums_.sums[lane] -= span.sums[lane];
  }
}

void CapsuleFingerprint::learn(const uint8_t* capsule, uint32_t from, uint32_t length) {
  const Sums span = spanSums(capsule, from, length);
  for (uint32_t lane = 0; lane < 4; ++lane) {
    sums_.sum[lane] += span.sum[lane];
    sums_.sums[lane] += span.sums[lane];
  }
}

uint64_t CapsuleFingerprint::value() const {
  return fold(sums_);
}

uint64_t CapsuleFingerprint::of(const uint8_t* capsule) {
  return fold(wholeSums(capsule));
}

void FingerprintReader::copy(uint8_t* to, const uint8_t* capsule, uint32_t offset,
                             uint32_t length) {
  // A gap, a repeat or a partial step ends the summing for good, but the bytes are still copied.
  if (broken_ || offset != read_ || length % kStep != 0 || length > kCapsuleSize - offset) {
    copyBytes(to, capsule + offset, length);
    broken_ = true;
    return;
  }
  // The same running sums as the whole pass, carried from piece to piece; the next piece is
  // fetched ahead as this one is read, so that it waits in the cache while the firmware takes
  // this one.
  constexpr uint32_t kAhead = 0x2000;
  FingerprintLanes lanes(sums_);
  const uint32_t end = offset + length;
  // Keeps the prefetch inside the capsule. In a 0x10000-byte piece, the steps from 0xE000 on fetch
  // the start of the next.
  const uint32_t aheadEnd = kCapsuleSize - kAhead;
  for (uint32_t at = offset; at < end; at += kStep) {
    if (at < aheadEnd) __builtin_prefetch(capsule + at + kAhead, 0, 3);
    Pair w0, w1, w2, w3;
    lanes.step(capsule + at, w0, w1, w2, w3);
    // The target starts anew with each piece, so the offset is taken off.
    uint8_t* out = to + (at - offset);
    __builtin_memcpy(out, &w0, sizeof w0);
    __builtin_memcpy(out + 16, &w1, sizeof w1);
    __builtin_memcpy(out + 32, &w2, sizeof w2);
    __builtin_memcpy(out + 48, &w3, sizeof w3);
  }
  sums_ = lanes.sums();
  read_ = end;
}

}  // namespace update
