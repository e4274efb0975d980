/*
 * Walks the record chain of SICF blocks to find, merge, count and compare records. Each walk
 * starts behind the block header and advances by the size nextRecord measured, so bounds and
 * padding are checked in one place. The source blocks are only read; the merge writes to a
 * separate buffer.
 */
#include "update/sicf.h"

#include "update/bytes.h"

namespace update {

namespace {

enum class Step { Record, End, Broken };

// The record at *pos, measured; 64-bit so that a huge length cannot wrap.
Step nextRecord(const uint8_t* block, uint32_t pos, uint32_t* tag, uint32_t* size) {
  if (pos >= kSicfBlockSize) return Step::End;
  if (kSicfBlockSize - pos < 4) return Step::Broken;
  *tag = LoadU32(block + pos);
  if (*tag == kSicfChainEnd) return Step::End;
  // Asked only after the end tag is ruled out, because that tag may sit in the block's last four
  // bytes with no length behind it.
  if (kSicfBlockSize - pos < kSicfHeaderSize) return Step::Broken;
  const uint64_t length = LoadU32(block + pos + 4);
  // A data length of 5 is padded to 8 and measures 16; a length of 0 measures 8, so a walk moves
  // forward on every record.
  const uint64_t measured = ((length + 3) & ~uint64_t{3}) + kSicfHeaderSize;
  if (measured > kSicfBlockSize - pos) return Step::Broken;
  *size = static_cast<uint32_t>(measured);
  return Step::Record;
}

}  // namespace

SicfSearch findSicfRecord(const uint8_t* block, SicfRecord* record) {
  uint32_t pos = kSicfHeaderSize;
  for (;;) {
    uint32_t tag = 0, size = 0;
    const Step step = nextRecord(block, pos, &tag, &size);
    if (step == Step::End) return SicfSearch::None;
    if (step == Step::Broken) return SicfSearch::Broken;
    if (tag == kSicfTag) {
      *record = {pos, size};
      return SicfSearch::Found;
    }
    pos += size;
  }
}

bool mergeSicfBlock(const uint8_t* installed, const uint8_t* image, SicfRecord imageSicf,
                    uint8_t* merged) {
  // The offset is tested first so that the subtraction cannot wrap.
  if (imageSicf.offset > kSicfBlockSize || imageSicf.size > kSicfBlockSize - imageSicf.offset) {
    return false;
  }
  // Space left behind the last record reads as kSicfChainEnd, so the merged chain needs no end tag
  // of its own.
  fillBytes(merged, 0xFF, kSicfBlockSize);
  copyBytes(merged, installed, kSicfHeaderSize);
  uint32_t out = kSicfHeaderSize;
  uint32_t pos = kSicfHeaderSize;
  for (;;) {
    uint32_t tag = 0, size = 0;
    const Step step = nextRecord(installed, pos, &tag, &size);
    if (step == Step::End) break;
    if (step == Step::Broken) return false;
    if (tag != kSicfTag) {
      if (size > kSicfBlockSize - out) return false;
      copyBytes(merged + out, installed + pos, size);
      out += size;
    }
    // pos moves past a skipped "SICF" record while out stays, which leaves its space to the
    // image's record.
    pos += size;
  }
  if (imageSicf.size > kSicfBlockSize - out) return false;
  copyBytes(merged + out, image + imageSicf.offset, imageSicf.size);
  return true;
}

namespace {

bool holdsRecord(const uint8_t* block, const uint8_t* record, uint32_t recordSize) {
  uint32_t pos = kSicfHeaderSize;
  for (;;) {
    uint32_t tag = 0, size = 0;
    if (nextRecord(block, pos, &tag, &size) != Step::Record) return false;
    if (size == recordSize && sameBytes(block + pos, record, size)) return true;
    pos += size;
  }
}

}  // namespace

int32_t countBoardRecords(const uint8_t* block) {
  int32_t count = 0;
  uint32_t pos = kSicfHeaderSize;
  for (;;) {
    uint32_t tag = 0, size = 0;
    const Step step = nextRecord(block, pos, &tag, &size);
    if (step == Step::End) return count;
    if (step == Step::Broken) return -1;
    if (tag != kSicfTag) ++count;
    pos += size;
  }
}

// Order does not matter, and two identical records in kept are both matched by a single one in
// block.
bool holdsBoardRecords(const uint8_t* block, const uint8_t* kept) {
  if (!sameBytes(block, kept, kSicfHeaderSize)) return false;
  uint32_t pos = kSicfHeaderSize;
  for (;;) {
    uint32_t tag = 0, size = 0;
    const Step step = nextRecord(kept, pos, &tag, &size);
    if (step == Step::End) return true;
    if (step == Step::Broken) return false;
    if (tag != kSicfTag && !holdsRecord(block, kept + pos, size)) return false;
    pos += size;
  }
}

}  // namespace update
