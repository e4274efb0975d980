// The SICF block: 0x4000 bytes inside FV_BACKUP holding an 8-byte header and a chain of
// records (32-bit tag, 32-bit data length, data padded to 4 bytes) ended by a tag of
// 0xFFFFFFFF or by the end of the block. An update keeps every installed record and takes only
// the "SICF" record from the new image.
#pragma once

#include <cstdint>

#include "update/board.h"

namespace update {

inline constexpr uint32_t kSicfTag = 0x46434953;  // "SICF"
inline constexpr uint32_t kSicfChainEnd = 0xFFFFFFFF;
inline constexpr uint32_t kSicfHeaderSize = 8;

struct SicfRecord {
  uint32_t offset;  // within the block
  uint32_t size;    // header and padded data
};

enum class SicfSearch { Found, None, Broken };

// The first "SICF" record of the block's chain. Broken: a record before it (or it) runs past
// the block's end.
SicfSearch findSicfRecord(const uint8_t* block, SicfRecord* record);

// Fills merged (kSicfBlockSize bytes): 0xFF, the installed header, every installed record that
// is not "SICF", then the image's "SICF" record. False, with merged meaningless, when the
// installed chain runs past its block or the records do not fit; the caller then leaves the
// image's block as it was.
bool mergeSicfBlock(const uint8_t* installed, const uint8_t* image, SicfRecord imageSicf,
                    uint8_t* merged);

// True when block has kept's header and every record of kept that is not "SICF", byte for
// byte: nothing of the board's own was lost. False for a broken chain in either.
bool holdsBoardRecords(const uint8_t* block, const uint8_t* kept);
// The records of the chain that are not "SICF"; -1 for a broken chain.
int32_t countBoardRecords(const uint8_t* block);

}  // namespace update
