// The update library's pure logic: messages, the write checksum, the blocks known equal to the
// flash, the flash layout, the caller rules, the SICF merge, the firmware-volume header skip and
// the DSDT object scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/firmware/variable_store.h"
#include "update/board.h"
#include "update/bytes.h"
#include "update/channels.h"
#include "update/flash_access.h"
#include "update/interface.h"
#include "update/library.h"
#include "update/service_record.h"
#include "update/sicf.h"

namespace {

using namespace update;

// --- messages ---------------------------------------------------------------------------------

TEST(UpdateMessage, ShorterTextLeavesTheLongerTailBehindItsTerminator) {
  char buffer[kMessageSize];
  // The fill makes bytes that writeMessage leaves untouched recognisable.
  std::memset(buffer, 'x', sizeof buffer);
  // The longer text has to go first, or there would be no tail to find. In the same way, writing
  // "abcdef" and then "xy" leaves "xy", a terminator and "def".
  writeMessage(buffer, Message::kFileFormat);
  writeMessage(buffer, Message::kDriverShell);
  const std::string longer = Message::kFileFormat;
  const std::string shorter = Message::kDriverShell;
  EXPECT_STREQ(buffer, Message::kDriverShell);
  // Reading from just past the new terminator yields the rest of the longer text, up to the
  // terminator which that text wrote itself.
  EXPECT_EQ(std::string(buffer + shorter.size() + 1), longer.substr(shorter.size() + 1));
  // Nothing past the longer text's terminator was touched.
  EXPECT_EQ(buffer[longer.size()], '\0');
  EXPECT_EQ(buffer[longer.size() + 1], 'x');
}

TEST(UpdateMessage, TextLongerThanTheBufferIsCutAndTerminated) {
  // The eight extra bytes lie outside the size writeMessage works with, so a write past the end
  // hits the fill and not foreign memory.
  char buffer[kMessageSize + 8];
  std::memset(buffer, 'x', sizeof buffer);
  const std::string text(200, 'a');
  writeMessage(buffer, text.c_str());
  // The last byte within kMessageSize is kept for the terminator, which leaves kMessageSize - 1
  // characters of text.
  EXPECT_EQ(std::strlen(buffer), kMessageSize - 1);
  EXPECT_EQ(buffer[kMessageSize], 'x');
}

// --- checksum ---------------------------------------------------------------------------------

// An independent oracle: the sum of the whole words, complemented.
uint32_t oracleChecksum(const std::vector<uint8_t>& data) {
  // Summing in 64 bits and cutting to 32 at the end gives the same result as 32-bit addition that
  // drops its carries.
  uint64_t sum = 0;
  // Writing the bound as i + 4 <= size leaves out one to three trailing bytes and cannot underflow
  // for data shorter than a word.
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    sum += uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 | uint32_t{data[i + 2]} << 16 |
           uint32_t{data[i + 3]} << 24;
  }
  return ~static_cast<uint32_t>(sum);
}

TEST(UpdateChecksum, KnownValues) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    uint32_t expected;
  };
  const std::vector<uint8_t> abcdefgh{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  std::vector<uint8_t> nine = abcdefgh;
  nine.push_back(0x77);
  // The first value can be checked by hand: 1024 words of 0xFFFFFFFF count as -1 each, the sum is
  // 0xFFFFFC00, and its complement is 0x000003FF. For "abcdefgh" the little-endian words
  // 0x64636261 and 0x68676665 add up to 0xCCCAC8C6, whose complement is 0x33353739.
  const Case cases[] = {
      {"4096 bytes of 0xFF", std::vector<uint8_t>(4096, 0xFF), 0x000003FF},
      {"abcdefgh", abcdefgh, 0x33353739},
      {"a ninth byte does not count", nine, 0x33353739},
      {"fewer than four bytes sum nothing", {1, 2, 3}, 0xFFFFFFFF},
      {"empty", {}, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    // The destination starts with other contents, so a byte that is summed but not copied shows in
    // the comparison below.
    std::vector<uint8_t> copy(c.data.size(), 0x5A);
    EXPECT_EQ(copyWithChecksum(copy.data(), c.data.data(), static_cast<uint32_t>(c.data.size())),
              c.expected)
        << c.what;
    EXPECT_EQ(copy, c.data) << c.what;  // trailing bytes are copied all the same
  }
}

TEST(UpdateChecksum, AgreesWithTheOracleOnArbitraryData) {
  // The three bytes beyond 4096 allow a full-size case with a tail that is copied but not summed.
  // The fixed seed gives the same data in each run.
  std::vector<uint8_t> data(4099);
  uint32_t seed = 12345;
  for (uint8_t& b : data) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<uint8_t>(seed >> 16);
  }
  // The lengths lie on both sides of a word and just below, at and above 32 bytes, so loops that
  // work in larger steps must also get their remainders right.
  for (uint32_t length : {4u, 5u, 31u, 32u, 40u, 1000u, 4096u, 4099u}) {
    const std::vector<uint8_t> part(data.begin(), data.begin() + length);
    std::vector<uint8_t> copy(length + 1, 0x5A);
    EXPECT_EQ(copyWithChecksum(copy.data(), part.data(), length), oracleChecksum(part)) << length;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), copy.begin())) << length;
    EXPECT_EQ(copy[length], 0x5A) << length;  // nothing beyond the length
  }
}

// A capsule-sized buffer of noise from seed (a linear congruential sequence, its top bytes).
std::vector<uint8_t> NoiseCapsule(uint32_t seed) {
  std::vector<uint8_t> capsule(kCapsuleSize);
  for (uint8_t& b : capsule) {
    // Unsigned arithmetic wraps at 32 bits by definition, so a seed yields the same capsule on any
    // platform and a failure can be repeated.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return capsule;
}

// --- blocks known equal to the flash ----------------------------------------------------------

// The check pass reads the 32 MiB once and then only the SICF block it merged: the fingerprint
// taken that way must be the one of the whole buffer as the pass left it.
TEST(UpdateCapsuleFingerprint, ASpanForgottenChangedAndLearntGivesTheWholeBuffersValue) {
  std::vector<uint8_t> capsule = NoiseCapsule(0x12345678);
  struct Span {
    const char* what;
    uint32_t from;
    uint32_t length;
  };
  // The spans try both ends of the buffer, a crossing from byte 63 to byte 64, and a 16 KiB block
  // at an aligned and at an odd start.
  const Span spans[] = {
      {"the first byte", 0, 1},
      {"across a 64-byte step", 63, 2},
      {"the SICF block behind a 4 KiB header", 0x1000 + kSicfBlockOffset, 0x4000},
      {"the same, behind an odd header", 0x1003 + kSicfBlockOffset, 0x4000},
      {"the last bytes", kCapsuleSize - 5, 5},
  };
  for (const Span& span : spans) {
    SCOPED_TRACE(span.what);
    // The capsule keeps the changes of the earlier spans, so each round starts with a fingerprint
    // of its present contents.
    CapsuleFingerprint fingerprint(capsule.data());
    const uint64_t before = fingerprint.value();
    EXPECT_EQ(before, CapsuleFingerprint::of(capsule.data()));
    // The order matters: forget must see the span's old bytes and learn its new ones. Changing the
    // span before forget would leave the old bytes' share in the value.
    fingerprint.forget(capsule.data(), span.from, span.length);
    // At i = 0 the mask is 1, so even the span of a single byte really changes.
    for (uint32_t i = 0; i < span.length; ++i)
      capsule[span.from + i] ^= static_cast<uint8_t>(i * 7 + 1);
    fingerprint.learn(capsule.data(), span.from, span.length);
    EXPECT_EQ(fingerprint.value(), CapsuleFingerprint::of(capsule.data()));
    EXPECT_NE(fingerprint.value(), before);
    // A change outside the span is not taken for part of it.
    fingerprint.forget(capsule.data(), span.from, span.length);
    // The flipped byte lies outside the span: the last byte for the span that starts at 0, byte 0
    // for the others. Since forget and learn cover just the span, the fingerprint must now
    // disagree with one taken over the whole buffer.
    capsule[span.from == 0 ? kCapsuleSize - 1 : 0] ^= 0x40;
    fingerprint.learn(capsule.data(), span.from, span.length);
    EXPECT_NE(fingerprint.value(), CapsuleFingerprint::of(capsule.data()));
  }
}

// The check pass takes the fingerprint while it copies the capsule into the firmware's load
// buffer, piece by piece. Fed as the load feeds it, the reader copies every byte and holds the
// whole buffer's value; fed any other way it still copies, but never claims the value.
TEST(UpdateFingerprintReader, PiecesInOrderGiveTheWholeBuffersValueAndAnyOtherFeedNone) {
  std::vector<uint8_t> capsule = NoiseCapsule(0x2468ACE1);
  struct Piece {
    uint32_t offset, length;
  };
  // Builds the pieces of a regular load: ascending, without gaps, the last one shortened where
  // pieceSize does not divide the capsule size.
  auto load = [&](uint32_t pieceSize) {
    std::vector<Piece> pieces;
    for (uint32_t at = 0; at < kCapsuleSize; at += pieceSize) {
      pieces.push_back({at, std::min(pieceSize, kCapsuleSize - at)});
    }
    return pieces;
  };
  // Returns how many faults the copies showed, counting a wrong piece and a write past its end
  // separately. One number at the end avoids an expectation for each of the many small pieces.
  auto feed = [&](const std::vector<Piece>& pieces, FingerprintReader& reader) {
    // The buffer is a little larger than 64 KiB, so even the piece of 0x10001 bytes used below has
    // a guard byte behind it.
    std::vector<uint8_t> to(0x10004);
    size_t miscopied = 0;
    for (const Piece& p : pieces) {
      // Only the piece and the byte after it are looked at: refilling all 64 KiB for each of
      // half a million small pieces made this the slowest test of every suite.
      std::fill_n(to.begin(), std::min<size_t>(p.length + 1, to.size()), 0x5A);
      reader.copy(to.data(), capsule.data(), p.offset, p.length);
      miscopied += !std::equal(to.begin(), to.begin() + p.length, capsule.begin() + p.offset);
      miscopied += p.length < to.size() && to[p.length] != 0x5A;  // nothing past the piece
    }
    return miscopied;
  };
  for (const uint32_t pieceSize : {0x10000u, 0x40u, 0xC000u}) {
    SCOPED_TRACE(pieceSize);
    FingerprintReader reader;
    EXPECT_EQ(feed(load(pieceSize), reader), 0u);
    // The fingerprint is asked for only after whole() has confirmed that the feed was complete and
    // in order.
    ASSERT_TRUE(reader.whole());
    EXPECT_EQ(reader.fingerprint().value(), CapsuleFingerprint::of(capsule.data()));
  }
  // The value follows the bytes: one changed at the end of a piece shows.
  capsule[0xFFFF] ^= 0x01;
  // The changed byte at 0xFFFF is the last one of the first 64 KiB piece, where a reader that
  // drops the end of a piece would miss it.
  FingerprintReader changed;
  feed(load(0x10000), changed);
  EXPECT_EQ(changed.fingerprint().value(), CapsuleFingerprint::of(capsule.data()));

  struct Misfeed {
    const char* what;
    std::vector<Piece> pieces;
  };
  std::vector<Piece> skipped = load(0x10000);
  // Piece 4 is now followed by piece 6, so the offsets jump by one piece.
  skipped.erase(skipped.begin() + 5);
  std::vector<Piece> repeated = load(0x10000);
  // Piece 4 comes twice in a row with the same bytes, so the copies are right and only the
  // repeated offset gives it away.
  repeated.insert(repeated.begin() + 5, repeated[4]);
  std::vector<Piece> swapped = load(0x10000);
  std::swap(swapped[3], swapped[4]);
  std::vector<Piece> ragged = load(0x10000);
  // The first piece grows by one byte, the second starts at 0x10001 and ends at 0x20000 as before,
  // and the regular second piece is removed. The capsule is still covered in order without a gap;
  // just the seam at 0x10001 is off the step.
  ragged[0].length = 0x10001;
  ragged.insert(ragged.begin() + 1, {0x10001, 0xFFFF});
  ragged.erase(ragged.begin() + 2);
  std::vector<Piece> short_ = load(0x10000);
  // All the pieces given are in order here, so the reader may not claim the value merely because
  // nothing went wrong so far.
  short_.pop_back();
  const Misfeed misfeeds[] = {
      {"a piece left out", skipped},      {"a piece given twice", repeated},
      {"two pieces swapped", swapped},    {"a piece not in whole steps", ragged},
      {"the last piece missing", short_},
  };
  for (const Misfeed& m : misfeeds) {
    SCOPED_TRACE(m.what);
    FingerprintReader reader;
    // A misfeed costs the fingerprint but not the copy: the bytes must still arrive correctly.
    EXPECT_EQ(feed(m.pieces, reader), 0u);
    EXPECT_FALSE(reader.whole());
  }
}

TEST(UpdateEqualBlocks, ForgettingAnyByteOfABlockForgetsTheWholeBlock) {
  constexpr uint32_t kB = EqualBlocks::kBlock;
  constexpr uint32_t kLast = kImageSize - kB;
  struct Case {
    uint32_t offset, length;
    std::vector<uint32_t> forgotten;  // of the marked blocks below
  };
  // A range is taken from its first to its last byte. From 2 * kB, a length of 2 * kB + 1 ends on
  // the first byte of block 4, so that block goes too, while a length of zero touches nothing. The
  // range that starts in the last block and runs past the image must not wrap round to block 0.
  const Case cases[] = {
      {3 * kB, kB, {3 * kB}},
      {3 * kB + 40, 4, {3 * kB}},         // the signature word of a block
      {3 * kB - 1, 2, {2 * kB, 3 * kB}},  // straddles two blocks
      {2 * kB, 2 * kB + 1, {2 * kB, 3 * kB, 4 * kB}},
      {3 * kB, 0, {}},
      {kLast + 8, kB, {kLast}},  // runs past the image: no other block
      {kImageSize, kB, {}},
  };
  // Equal and differing marks alike: both say what a compare found, and both go stale.
  const uint32_t marked[] = {0, 2 * kB, 3 * kB, 4 * kB, 5 * kB, kLast};
  for (const Case& c : cases) {
    // A new object for each case keeps one case's forgotten blocks out of the next.
    EqualBlocks known;
    for (uint32_t at : marked) {
      // The parity of the block number picks the kind of mark, and the expectations below use the
      // same formula, so the two have to be changed together.
      if (at / kB % 2 == 0) {
        known.mark(at);
      } else {
        known.markDiffering(at);
      }
    }
    known.forget(c.offset, c.length);
    for (uint32_t at : marked) {
      const bool forgotten =
          std::find(c.forgotten.begin(), c.forgotten.end(), at) != c.forgotten.end();
      const bool equal = at / kB % 2 == 0;
      // A forgotten block is neither equal nor differing, so both questions must answer no; a mark
      // that merely switched kinds would fail one of the two checks.
      EXPECT_EQ(known.holds(at), equal && !forgotten)
          << c.offset << "+" << c.length << " block " << at;
      EXPECT_EQ(known.differs(at), !equal && !forgotten)
          << c.offset << "+" << c.length << " block " << at;
    }
  }
}

// A block has three states: known equal, known differing and unknown. That is why holds()
// returning false does not mean the block differs, and both questions are asked throughout.
TEST(UpdateEqualBlocks, OnlyAMarkedWholeBlockIsHeld) {
  constexpr uint32_t kB = EqualBlocks::kBlock;
  EqualBlocks equal;
  equal.mark(7 * kB);
  equal.markDiffering(9 * kB);
  EXPECT_TRUE(equal.holds(7 * kB));
  EXPECT_FALSE(equal.differs(7 * kB));
  EXPECT_TRUE(equal.differs(9 * kB));
  EXPECT_FALSE(equal.holds(9 * kB));
  EXPECT_FALSE(equal.holds(6 * kB));
  EXPECT_FALSE(equal.holds(8 * kB));
  EXPECT_FALSE(equal.differs(8 * kB));
  EXPECT_FALSE(equal.holds(7 * kB + 1));    // not the start of a block
  EXPECT_FALSE(equal.differs(9 * kB + 1));  // the same for a differing one
  EXPECT_FALSE(equal.holds(kImageSize));    // past the image
  // A mark past the image or off a block's start is no mark at all.
  equal.markDiffering(kImageSize);
  equal.mark(11 * kB + 8);
  EXPECT_FALSE(equal.differs(kImageSize));
  // The mark at 11 * kB + 8 must not be rounded down to block 11: it would then vouch for a whole
  // block on the strength of an address inside it.
  EXPECT_FALSE(equal.holds(11 * kB));
  // Both kinds of mark have to go, the differing one as well as the equal one.
  equal.forgetAll();
  EXPECT_FALSE(equal.holds(7 * kB));
  EXPECT_FALSE(equal.differs(9 * kB));
}

// --- flash layout -----------------------------------------------------------------------------

TEST(UpdateLayout, RegionsCoverTheImageInOrderWithoutGaps) {
  // The running end of the previous region is the required start of the next, so a gap, an overlap
  // or a wrong order fails at the first region affected. The final value must be the image size,
  // which catches a missing tail.
  uint32_t next = 0;
  for (const FlashRegion& region : kFlashLayout) {
    EXPECT_EQ(region.offset, next) << region.name;
    EXPECT_GT(region.size, 0u) << region.name;
    // No region crosses the 16 MiB boundary the 32-bit build's window relies on.
    EXPECT_EQ(region.offset / 0x1000000, (region.offset + region.size - 1) / 0x1000000)
        << region.name;
    next = region.offset + region.size;
  }
  EXPECT_EQ(next, kImageSize);
}

TEST(UpdateLayout, LookupIsByExactName) {
  struct Case {
    const char* name;
    bool found;
    uint32_t offset;
    uint32_t size;
  };
  // The names not found probe the comparison: another case, one character too many, one too few,
  // the beginning of a longer name, and an empty text. NVRAM and NVRAM_BACKUP share their
  // beginning and must still lead to different entries.
  const Case cases[] = {
      {"AmdSpiArmorArea", true, 0x0000000, 0x10000},
      {"FchFirmwareHeader", true, 0x0020000, 0x1000},
      {"PspData", true, 0x0081000, 0xF7F000},
      {"FV_MAIN", true, 0x1000000, 0xB50000},
      {"FV_US_MAIN", true, 0x1B80000, 0x40000},
      {"NVRAM", true, 0x1BE0000, 0x20000},
      {"NVRAM_BACKUP", true, 0x1BC0000, 0x20000},
      {"FV_BB_AMD_FEATURE_FV", true, 0x1E00000, 0x200000},
      {"FV_BB", false, 0, 0},
      {"RomReserved", false, 0, 0},
      {"nvram", false, 0, 0},
      {"NVRAM_", false, 0, 0},
      {"NVRA", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    const FlashRegion* region = findRegion(c.name);
    ASSERT_EQ(region != nullptr, c.found) << c.name;
    // For a name that is rightly not found there is nothing more to compare, and the lines below
    // would dereference null.
    if (region == nullptr) continue;
    EXPECT_STREQ(region->name, c.name);
    EXPECT_EQ(region->offset, c.offset) << c.name;
    EXPECT_EQ(region->size, c.size) << c.name;
  }
}

// Each constant the checks and the sequence use is the layout's own entry of that name.
TEST(UpdateLayout, NamedRegionsAreTheirLayoutEntries) {
  struct Case {
    const FlashRegion* region;
    const char* name;
  };
  const Case cases[] = {
      {&Region::ZorvRomReserved, "ZorvRomReserved"},
      {&Region::FchFirmwareHeader, "FchFirmwareHeader"},
      {&Region::PspData, "PspData"},
      {&Region::FV_MAIN, "FV_MAIN"},
      {&Region::FV_BACKUP, "FV_BACKUP"},
      {&Region::FV_US_MAIN, "FV_US_MAIN"},
      {&Region::NVRAM_BACKUP, "NVRAM_BACKUP"},
      {&Region::NVRAM, "NVRAM"},
      {&Region::SECOND_FV_BB_AMD_FEATURE_FV, "SECOND_FV_BB_AMD_FEATURE_FV"},
      {&Region::FV_BB_AMD_FEATURE_FV, "FV_BB_AMD_FEATURE_FV"},
  };
  // The addresses are compared, not the contents, so a separate copy with the same offset and size
  // would fail.
  for (const Case& c : cases) EXPECT_EQ(c.region, findRegion(c.name)) << c.name;
}

TEST(UpdateGuids, MatchTheirTextForm) {
  struct Case {
    const Guid* guid;
    const char* text;
  };
  const Case cases[] = {
      {&kCapsuleGuid, "4A3CA68B-7723-48FB-803D-578CC1FEC44D"},
      {&kIdBlockLocator, "4CC14F19-C626-4AB6-9DEA-CA6C01FD10CD"},
      {&kSetupGuid, "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
      {&kUpdateFlagGuid, "4034591C-48EA-4CDC-864F-E7CB61CFD0F2"},
      {&kMbSwVarGuid, "4AA487E8-599C-4445-A8B8-1BA1F0AAB43F"},
  };
  for (const Case& c : cases) {
    // The expected bytes come from the simulator's own parser, so a slip in the byte order of the
    // update library's constants is not repeated on the expected side.
    const auto parsed = sim::Guid::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_TRUE(std::equal(parsed->bytes.begin(), parsed->bytes.end(), c.guid->begin())) << c.text;
  }
}

// A partly filled block counts as a whole one: 4097 bytes need two. The last two sizes are those
// of PspData and FV_MAIN, exact multiples of 4096 that must not gain a block: 0xF7F000 / 0x1000 =
// 0xF7F = 3967.
TEST(UpdateLayout, BlockCountRoundsUp) {
  EXPECT_EQ(blocksOf(0), 0u);
  EXPECT_EQ(blocksOf(1), 1u);
  EXPECT_EQ(blocksOf(4096), 1u);
  EXPECT_EQ(blocksOf(4097), 2u);
  EXPECT_EQ(blocksOf(0xF7F000), 3967u);
  EXPECT_EQ(blocksOf(0xB50000), 2896u);
}

// --- caller rules -----------------------------------------------------------------------------

TEST(UpdateCallers, WhoMayRunTheValidationPass) {
  // The decision rests on the low 16 bits, as 0xABCD0101 passes like 0x0101. Within them the high
  // byte alone is not enough: 0x0200 and 0x0202 pass but 0x0201 does not, and of the two 0x21xx
  // callers just 0x2101 does.
  struct Case {
    uint32_t callerId;
    bool accepted;
  };
  const Case cases[] = {
      {0x0100, true},  {0x0101, true},  {0x01FF, true},      {0x0200, true},  {0x0202, true},
      {0x0201, false}, {0x02FF, false}, {0x0300, true},      {0x0301, false}, {0x2101, true},
      {0x2100, false}, {0x0000, false}, {0xFFFFFFFF, false}, {0x0400, false}, {0xABCD0101, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkAcceptsCaller(c.callerId), c.accepted) << std::hex << c.callerId;
  }
}

TEST(UpdateCallers, GateAfterValidation) {
  using namespace UpdateOption;
  using G = GateDecision;
  // For the 0x02xx callers this is a combination that may write: besides FULL_VERIFY it takes
  // PARTIAL_UPDATE together with at least one of CLEAR_NVRAM, WRITE_FV_BACKUP and
  // WRITE_FV_US_MAIN.
  const uint32_t partialNvram = FULL_VERIFY | PARTIAL_UPDATE | CLEAR_NVRAM;
  struct Case {
    uint32_t callerId;
    uint32_t options;
    G expected;
  };
  // FULL_VERIFY is looked at before VALIDATE_ONLY: with both set, 0x0101 gets Write and 0x0300
  // gets Refuse, not Count. Without FULL_VERIFY, an unsuited caller ends in StopWithSuccess, so
  // success alone does not tell that anything was written.
  const Case cases[] = {
      // Without FULL_VERIFY.
      {0x0100, 0, G::Write},
      {0x01FF, 0, G::Write},
      {0x0101, 0, G::StopWithSuccess},
      {0x0200, 0, G::StopWithSuccess},
      {0x0202, 0, G::StopWithSuccess},
      {0x0250, 0, G::StopWithSuccess},
      {0x0300, 0, G::StopWithSuccess},
      {0x0333, 0, G::StopWithSuccess},
      {0x2101, 0, G::StopWithSuccess},
      {0xFFFFFFFF, 0, G::StopWithSuccess},
      {0x0000, 0, G::StopWithSuccess},
      // A validation pass counts for everyone who gets this far.
      {0x0100, VALIDATE_ONLY, G::Count},
      {0x0300, VALIDATE_ONLY, G::Count},
      {0xFFFFFFFF, VALIDATE_ONLY, G::Count},
      // With FULL_VERIFY.
      {0x0100, FULL_VERIFY, G::Write},
      {0x0101, FULL_VERIFY, G::Write},
      {0x0101, FULL_VERIFY | VALIDATE_ONLY, G::Write},
      {0x0200, FULL_VERIFY, G::Refuse},
      {0x0200, FULL_VERIFY | PARTIAL_UPDATE, G::Refuse},
      {0x0200, FULL_VERIFY | CLEAR_NVRAM, G::Refuse},
      {0x0200, partialNvram, G::Write},
      {0x0202, FULL_VERIFY | PARTIAL_UPDATE | WRITE_FV_BACKUP, G::Write},
      {0x0277, FULL_VERIFY | PARTIAL_UPDATE | WRITE_FV_US_MAIN, G::Write},
      {0x0300, partialNvram, G::Refuse},
      {0x0301, FULL_VERIFY, G::Refuse},
      {0x2101, partialNvram, G::Refuse},
      {0xFFFFFFFF, FULL_VERIFY, G::Refuse},
      {0x0300, FULL_VERIFY | VALIDATE_ONLY, G::Refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gateAfterValidation(c.callerId, c.options), c.expected)
        << std::hex << c.callerId << " options " << c.options;
  }
}

// --- SICF merge -------------------------------------------------------------------------------

constexpr uint32_t kTagA = 0x41414141;  // "AAAA"
// Both tags repeat a single byte and so look the same in either byte order.
constexpr uint32_t kTagB = 0x42424242;

// declaredLength lets a record's header claim more than the data behind it, which is how the tests
// build chains that run past the block.
struct Rec {
  uint32_t tag;
  std::vector<uint8_t> data;
  uint32_t declaredLength = UINT32_MAX;  // UINT32_MAX: the data's own length
};

// Block builder: header, records padded with 0xEE, then 0xFF (which also ends the chain).
std::vector<uint8_t> sicfBlock(const std::vector<Rec>& records, uint8_t headerByte = 0x11) {
  std::vector<uint8_t> block(kSicfBlockSize, 0xFF);
  // The eight header bytes take a value chosen by the caller, so after a merge it is visible which
  // block the header came from.
  std::fill(block.begin(), block.begin() + 8, headerByte);
  size_t at = 8;
  for (const Rec& r : records) {
    const uint32_t length =
        r.declaredLength == UINT32_MAX ? static_cast<uint32_t>(r.data.size()) : r.declaredLength;
    StoreU32(block.data() + at, r.tag);
    StoreU32(block.data() + at + 4, length);
    at += 8;
    // Data is padded to whole words: 5 bytes take 8, 1 byte takes 4, and none takes none. The
    // padding follows the real data and not the declared length, so a false length does not move
    // the next record.
    const size_t padded = (r.data.size() + 3) / 4 * 4;
    for (size_t i = 0; i < padded && at + i < block.size(); ++i) {
      block[at + i] = i < r.data.size() ? r.data[i] : 0xEE;
    }
    at += padded;
  }
  return block;
}

TEST(UpdateSicf, FindsTheFirstSicfRecord) {
  const auto block = sicfBlock({{kTagA, {1, 2, 3}}, {kSicfTag, {9, 9, 9, 9, 9}}, {kSicfTag, {}}});
  SicfRecord record{};
  ASSERT_EQ(findSicfRecord(block.data(), &record), SicfSearch::Found);
  // The block header is 8 bytes, the first record's header another 8, and its 3 data bytes are
  // padded to 4, so the SICF record starts at 20.
  EXPECT_EQ(record.offset, 8u + 8u + 4u);
  // The size covers the record's own header and its padding: 8 + 8 for 5 bytes of data. The empty
  // second SICF record must not replace the first.
  EXPECT_EQ(record.size, 8u + 8u);
}

TEST(UpdateSicf, SearchOutcomes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    SicfSearch expected;
  };
  std::vector<uint8_t> fullOfRecords = sicfBlock({});
  // Records of 0x1000 bytes filling the block exactly: the end of the block ends the chain.
  for (uint32_t at = 8; at + 0x1000 <= kSicfBlockSize; at += 0x1000) {
    StoreU32(fullOfRecords.data() + at, kTagA);
    StoreU32(fullOfRecords.data() + at + 4, 0x1000 - 8);
  }
  std::vector<uint8_t> cutHeader = sicfBlock({});
  StoreU32(cutHeader.data() + 8, kTagA);
  // The data starts at 16, and 16 + kSicfBlockSize - 20 is kSicfBlockSize - 4, which leaves room
  // for a tag but not for its length.
  StoreU32(cutHeader.data() + 12, kSicfBlockSize - 20);    // ends 4 bytes before the end
  StoreU32(cutHeader.data() + kSicfBlockSize - 4, kTagB);  // a tag whose length is cut off
  // None means the chain was read to its end without a match; Broken means it could not be
  // followed. The length 0xFFFFFFFE shows why the bound needs care: adding the 8 header bytes in
  // 32 bits gives 6, which would pass as a short record.
  const Case cases[] = {
      {"no records", sicfBlock({}), SicfSearch::None},
      {"only other tags", sicfBlock({{kTagA, {1}}, {kTagB, {2, 3}}}), SicfSearch::None},
      {"a record running past the block before any SICF",
       sicfBlock({{kTagA, {1}, 0x5000}, {kSicfTag, {1}}}), SicfSearch::Broken},
      {"the SICF record itself runs past the block", sicfBlock({{kSicfTag, {1}, 0x3FF9}}),
       SicfSearch::Broken},
      {"a length that would wrap a 32-bit sum", sicfBlock({{kSicfTag, {1}, 0xFFFFFFFE}}),
       SicfSearch::Broken},
      {"records filling the block exactly", fullOfRecords, SicfSearch::None},
      {"a record header cut by the block's end", cutHeader, SicfSearch::Broken},
  };
  for (const Case& c : cases) {
    SicfRecord record{};
    EXPECT_EQ(findSicfRecord(c.block.data(), &record), c.expected) << c.what;
  }
}

TEST(UpdateSicf, KeepsInstalledRecordsAndTakesOnlyTheImagesSicf) {
  // The installed SICF record sits between two others, so the merge must close the gap it leaves.
  // The header bytes 0x22 and 0x33 tell the two blocks apart.
  const auto installed =
      sicfBlock({{kTagA, {1, 2, 3, 4, 5}}, {kSicfTag, {7, 7, 7}}, {kTagB, {6}}}, 0x22);
  // The record behind the image's SICF must not be carried over, since the image contributes that
  // one record and nothing else.
  const auto image = sicfBlock({{kSicfTag, {8, 8, 8, 8, 8, 8}}, {0x43434343, {5, 5}}}, 0x33);
  SicfRecord sicf{};
  ASSERT_EQ(findSicfRecord(image.data(), &sicf), SicfSearch::Found);
  // The target starts as zeros, so the 0xFF after the last record has to be written by the merge
  // itself.
  std::vector<uint8_t> merged(kSicfBlockSize, 0);
  ASSERT_TRUE(mergeSicfBlock(installed.data(), image.data(), sicf, merged.data()));

  // Independent expectation: installed header, installed A and B records, image SICF, 0xFF.
  std::vector<uint8_t> expected(kSicfBlockSize, 0xFF);
  std::fill(expected.begin(), expected.begin() + 8, 0x22);
  size_t at = 8;
  // Copies raw bytes from a source block, record headers and 0xEE padding included, so the merge
  // is expected to move records unchanged and not to rebuild them.
  auto append = [&](const std::vector<uint8_t>& from, size_t offset, size_t size) {
    std::copy(from.begin() + offset, from.begin() + offset + size, expected.begin() + at);
    at += size;
  };
  append(installed, 8, 8 + 8);         // A: 5 bytes padded to 8
  // Record B starts at 36: 8 for the block header, 16 for record A and 12 for the installed SICF
  // that is skipped.
  append(installed, 8 + 16 + 12, 12);  // B: after SICF (8 + 4), 1 byte padded to 4
  append(image, 8, 8 + 8);             // the image's SICF: 6 bytes padded to 8
  EXPECT_EQ(merged, expected);
}

TEST(UpdateSicf, MergeRefusesWhatDoesNotFit) {
  // The image's SICF record takes 0x2008 bytes, 0x2000 of data and 8 of header; the sizes below
  // are worked out from that.
  const auto image = sicfBlock({{kSicfTag, std::vector<uint8_t>(0x2000, 0xAB)}});
  SicfRecord sicf{};
  ASSERT_EQ(findSicfRecord(image.data(), &sicf), SicfSearch::Found);
  struct Case {
    const char* what;
    std::vector<uint8_t> installed;
    bool merges;
  };
  // In the full case, the block header, the header of A, its data and the 0x2008 bytes of the
  // image's SICF add up to exactly kSicfBlockSize; four more bytes of data no longer fit. An
  // installed SICF record is dropped by a merge, yet its length must still be valid, since finding
  // the next record depends on it.
  const Case cases[] = {
      {"room for both", sicfBlock({{kTagA, std::vector<uint8_t>(0x1000, 1)}}), true},
      {"exactly full",
       sicfBlock({{kTagA, std::vector<uint8_t>(kSicfBlockSize - 8 - 8 - 0x2008, 1)}}), true},
      {"one word too many",
       sicfBlock({{kTagA, std::vector<uint8_t>(kSicfBlockSize - 8 - 8 - 0x2008 + 4, 1)}}), false},
      {"the installed chain runs past its block", sicfBlock({{kTagA, {1}, 0x4000}}), false},
      {"an installed SICF record running past the block", sicfBlock({{kSicfTag, {1}, 0xFFFFFFF0}}),
       false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> merged(kSicfBlockSize, 0);
    EXPECT_EQ(mergeSicfBlock(c.installed.data(), image.data(), sicf, merged.data()), c.merges)
        << c.what;
  }
}

// --- firmware-volume header in the read-back --------------------------------------------------

std::vector<uint8_t> fvChunk(uint16_t headerLength, uint16_t extOffset, uint32_t extSize,
                             uint32_t length = 4096) {
  // Built full size, then cut, so that a short chunk keeps only what fits.
  std::vector<uint8_t> chunk(std::max<uint32_t>(length, 64), 0x5A);
  std::memcpy(chunk.data() + 40, "_FVH", 4);
  // The lengths are stored low byte first: the header length at 48, the offset of the extended
  // header at 52.
  chunk[48] = static_cast<uint8_t>(headerLength);
  chunk[49] = static_cast<uint8_t>(headerLength >> 8);
  chunk[52] = static_cast<uint8_t>(extOffset);
  chunk[53] = static_cast<uint8_t>(extOffset >> 8);
  // The extended size sits 16 bytes into the extended header and is written only if its four bytes
  // lie within the requested length. For the offset 0xFFF0 it is left out, which is just the case
  // where it must not be read.
  if (extOffset != 0 && extOffset + 20u <= length) StoreU32(chunk.data() + extOffset + 16, extSize);
  chunk.resize(length);
  return chunk;
}

TEST(UpdateFvHeader, BytesLeftOutOfTheReadBack) {
  struct Case {
    const char* what;
    std::vector<uint8_t> chunk;
    uint32_t expected;
  };
  std::vector<uint8_t> noSignature = fvChunk(0x48, 0, 0);
  // One wrong byte is enough to make the chunk count as having no header, so nothing is left out.
  noSignature[40] = '-';
  // The plain case leaves out 0x48 + 24 = 96 bytes, and an extended header adds its size, 20 here,
  // to make 116. The result is limited to the chunk: for the size 0xFFFFFFF0, a 32-bit sum would
  // wrap round to 80 instead of ending at 4096. A chunk with the signature but without all its
  // length fields is left out whole, hence 50.
  const Case cases[] = {
      {"header only", fvChunk(0x48, 0, 0), 0x48 + 24},
      {"with an extended header", fvChunk(0x48, 0x60, 0x14), 0x48 + 24 + 0x14},
      {"no signature", noSignature, 0},
      {"header longer than the chunk", fvChunk(0xFFFF, 0, 0), 4096},
      {"extended size beyond the chunk", fvChunk(0x48, 0x60, 0xFFFFFFF0), 4096},
      {"extended header outside the chunk", fvChunk(0x48, 0xFFF0, 0x14), 4096},
      {"chunk too short for a signature", std::vector<uint8_t>(40, 0), 0},
      {"chunk holding the signature but cut before the lengths", fvChunk(0x48, 0, 0, 50), 50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fvHeaderSkip(c.chunk.data(), static_cast<uint32_t>(c.chunk.size())), c.expected)
        << c.what;
  }
}

// --- variable service statuses ----------------------------------------------------------------

TEST(UpdateVariables, ErrorCodesBecomeUefiStatuses) {
  struct Case {
    uint8_t code;
    uint64_t status;
  };
  // The results have bit 63 set, which marks an error in a 64-bit UEFI status. The low part needs
  // a table, because 0x86 becomes 3 and not 6. Codes without an entry share 0x15, and 0x00 is
  // among them, so this conversion is meant for a call already known to have failed.
  const Case cases[] = {
      {0x82, 0x8000000000000002}, {0x85, 0x8000000000000005}, {0x86, 0x8000000000000003},
      {0x87, 0x8000000000000007}, {0x8E, 0x800000000000000E}, {0x00, 0x8000000000000015},
      {0x80, 0x8000000000000015}, {0xFF, 0x8000000000000015},
  };
  for (const Case& c : cases) EXPECT_EQ(efiStatusFromCode(c.code), c.status) << int{c.code};
  EXPECT_TRUE(efiError(EFI_UNHANDLED));
  EXPECT_TRUE(efiError(EFI_BUFFER_TOO_SMALL));
  EXPECT_FALSE(efiError(EFI_SUCCESS));
}

// --- DSDT object scan -------------------------------------------------------------------------

std::vector<uint8_t> dsdtWith(const std::vector<std::pair<size_t, std::string>>& pieces,
                              size_t length = 200) {
  std::vector<uint8_t> table(length, 0);
  // The pieces are copied without a length check, so position plus text must stay within the
  // table; the one at 190 ends exactly at 200.
  for (const auto& [at, text] : pieces) std::memcpy(table.data() + at, text.data(), text.size());
  return table;
}

TEST(UpdateDsdtScan, FirstNameOperatorFollowedByTheNameWins) {
  struct Case {
    const char* what;
    std::vector<uint8_t> table;
    bool found;
    uint32_t address;
  };
  using namespace std::string_literals;
  // The s suffix is needed because the texts contain zero bytes, at which a conversion from a
  // plain literal would stop. A match takes ten bytes: operator, four for the name, one prefix and
  // a little-endian value, so 00 00 20 7A reads as 0x7A200000. In 200 bytes the last possible
  // start is therefore 190, and the name at 194 has no room for its value.
  const Case cases[] = {
      {"declared", dsdtWith({{50, "\x08QFLZ\x0C\x00\x00\x20\x7A"s}}), true, 0x7A200000},
      {"any prefix byte is accepted", dsdtWith({{50, "\x08QFLZ\x0A\x10\x00\x20\x7A"s}}), true,
       0x7A200010},
      {"a mention without the name operator does not count",
       dsdtWith({{20, "QFLZ\x0C\x11\x11\x11\x11"s}, {60, "\x08QFLZ\x0C\x00\x00\x30\x7A"s}}), true,
       0x7A300000},
      {"the first declaration wins",
       dsdtWith({{20, "\x08QFLZ\x0C\x01\x00\x00\x00"s}, {60, "\x08QFLZ\x0C\x02\x00\x00\x00"s}}),
       true, 1},
      {"another name", dsdtWith({{50, "\x08QMRZ\x0C\x00\x00\x30\x7A"s}}), false, 0},
      {"at the very end, value cut off", dsdtWith({{194, "\x08QFLZ"s}}), false, 0},
      {"last position holding a whole value", dsdtWith({{190, "\x08QFLZ\x0C\x44\x33\x22\x11"s}}),
       true, 0x11223344},
  };
  for (const Case& c : cases) {
    uint32_t address = 0;
    EXPECT_EQ(
        scanDsdtForObject(c.table.data(), static_cast<uint32_t>(c.table.size()), "QFLZ", &address),
        c.found)
        << c.what;
    // The address is compared only after a match; for the other cases the test asks nothing about
    // its content.
    if (c.found) {
      EXPECT_EQ(address, c.address) << c.what;
    }
  }
  uint32_t address = 0;
  // Operator and name are complete here, but no value follows. Tables shorter than the ten bytes
  // of a match, down to length 0, need their own guard, because an unsigned length minus 10 would
  // wrap to a huge limit.
  const uint8_t tiny[5] = {0x08, 'Q', 'F', 'L', 'Z'};
  EXPECT_FALSE(scanDsdtForObject(tiny, sizeof tiny, "QFLZ", &address));
  EXPECT_FALSE(scanDsdtForObject(tiny, 0, "QFLZ", &address));
}

}  // namespace
