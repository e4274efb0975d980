#include "update/sequence.h"

#include "update/bytes.h"
#include "update/interface.h"
#include "update/physical.h"
#include "update/sicf.h"

namespace update {

bool MergeSicf(uint8_t* image, const uint8_t* boardBlock) {
  uint8_t* wanted = image + kSicfBlockOffset;
  SicfRecord sicf{};
  if (findSicfRecord(wanted, &sicf) != SicfSearch::Found) return false;
  PhysicalBlock scratchBlock;
  PhysicalMapping scratch;
  if (!scratchBlock.allocate(kSicfBlockSize) ||
      !scratch.map(scratchBlock.address, kSicfBlockSize)) {
    scratchBlock.release();
    return false;
  }
  const bool merged =
      boardBlock != nullptr && mergeSicfBlock(boardBlock, wanted, sicf, scratch.bytes);
  if (merged) copyBytes(wanted, scratch.bytes, kSicfBlockSize);
  scratch.release();
  scratchBlock.release();
  return merged;
}

template <FlashSink Sink>
uint32_t RunWritePhase(Sink& sink, uint8_t* image, uint32_t options, char* message) {
  using namespace UpdateOption;
  const bool partial = (options & PARTIAL_UPDATE) != 0;
  const bool usMain = (options & WRITE_FV_US_MAIN) != 0;
  const bool clearNvram = (options & CLEAR_NVRAM) != 0;

  writeMessage(message, Message::kOutdated);
  PostCode(0xF0);
  sink.enable();
  // What the pass carries over: the BSA_ data unless FV_US_MAIN comes whole from the image,
  // the SICF block's records when the block is merged. Taken before the NVRAM clear, which
  // would take what a cut pass kept in NVRAM with it.
  sink.takeBoardRecords(image, !partial, !usMain);
  // Records a cut pass left only in the variable go back into the flash before this pass
  // erases NVRAM, which takes the variable with it: the SICF block, and FV_US_MAIN with the
  // BSA_ data where the clear comes before its usual place.
  if ((!partial || clearNvram) && sink.sicfOnlyKept() && MergeSicf(image, sink.boardSicfBlock())) {
    sink.writeSicfBlock(image);
  }
  const bool usMainEarly = clearNvram && !usMain && sink.bsaOnlyKept();
  // A partial pass that left a volume a cut pass left unsigned as it is would end with a board
  // that does not start, reported as a success; it completes the volume instead.
  const bool usMainUnfinished = partial && !usMain && sink.usMainLeftUnsigned();
  const bool writesUsMain = !partial || usMain || usMainEarly || usMainUnfinished;
  if (usMainEarly) {
    PostCode(0xF1);
    sink.writeRegionUnsigned(Region::FV_US_MAIN, image);
  }
  if (clearNvram) {
    sink.clearNvram();
    sink.nvramRewritten();
  }
  CmosWrite(kCmosFlashMarker, kFlashInProgress);

  if (writesUsMain && !usMainEarly) {
    PostCode(0xF1);
    sink.writeRegionUnsigned(Region::FV_US_MAIN, image);
  }
  if (!partial) {
    // Whole, one command each; a validation pass does not count them.
    sink.erase(Region::NVRAM.offset, Region::NVRAM.size);
    sink.erase(Region::NVRAM_BACKUP.offset, Region::NVRAM_BACKUP.size);
    // FV_BB would come between the two; this board has none.
    PostCode(0xF2);
    sink.writeRegion(Region::SECOND_FV_BB_AMD_FEATURE_FV, image);
    sink.writeRegion(Region::FV_BB_AMD_FEATURE_FV, image);
  }
  if (!partial || clearNvram) {
    PostCode(0xFC);
    sink.writeRegion(Region::NVRAM_BACKUP, image);
    PostCode(0xFD);
    sink.writeRegion(Region::NVRAM, image);
    sink.nvramRewritten();
  }
  sink.disable();
  sink.enable();
  if (!partial) {
    PostCode(0xF3);
    sink.writeRegion(Region::FV_MAIN, image);
    PostCode(0xF4);
    sink.writeRegion(Region::FchFirmwareHeader, image);
    sink.writeRegion(Region::PspData, image);
    PostCode(0xF5);
    // RomReserved would come first; this board has none.
    sink.writeRegion(Region::ZorvRomReserved, image);
    if (MergeSicf(image, sink.boardSicfBlock())) {
      PostCode(0xE0);
      sink.writeSicfBlock(image);
    }
  }
  if ((options & WRITE_FV_BACKUP) != 0) {
    PostCode(0xE0);
    sink.writeRegion(Region::FV_BACKUP, image);
  }
  if (writesUsMain) {
    // The signature last, one write without an erase.
    PostCode(0xFE);
    const uint32_t at = Region::FV_US_MAIN.offset + kFvSignatureOffset;
    sink.write(at, 4, image + at);
    sink.confirm(at, 4, image + at);
  }
  sink.clearCount();
  sink.disable();
  PostCode(0xFF);
  if (sink.failed()) {
    // The marker stays up and the kept records stay kept: the next run must finish the job.
    // Blocks that did not take (a power cut among them) are told as before.
    if (sink.recordsAtStake() && !sink.blocksFailed()) {
      writeMessage(message, Message::kRecordsAtStake);
      return KVUP_RECORDS_AT_STAKE;
    }
    writeMessage(message, Message::kNotWritten);
    return KVUP_FLASH_NOT_WRITTEN;
  }
  CmosWrite(kCmosFlashMarker, sink.markerAtEnd());
  // Writing the image again brings no lost record back: a host must not take this for success.
  const bool lost = sink.recordsLost();
  writeMessage(message, lost ? Message::kRecordsLost : Message::kUpdated);
  sink.passEnded(options);
  return lost ? KVUP_RECORDS_LOST : KVUP_SUCCESS;
}

template uint32_t RunWritePhase(BlockCounter&, uint8_t*, uint32_t, char*);
template uint32_t RunWritePhase(FlashWriter&, uint8_t*, uint32_t, char*);

}  // namespace update
