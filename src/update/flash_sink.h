// Where the write phase's work goes, chosen once per call: a validation pass counts the 4 KiB
// blocks the write pass would handle and sends nothing (BlockCounter); a write pass sends the
// flash commands, writes only what differs and carries the board's records over (FlashWriter).
// The order of the steps is the sequence's (sequence.h), the same for both.
#pragma once

#include <concepts>
#include <cstdint>

#include "platform/acpi.h"
#include "update/board.h"
#include "update/board_records.h"
#include "update/channels.h"
#include "update/flash_access.h"
#include "update/installed_image.h"

namespace update {

inline constexpr uint32_t kBlockSize = 4096;
inline constexpr uint32_t kBlockRetries = 20;

constexpr uint32_t blocksOf(uint32_t size) {
  return size / kBlockSize + (size % kBlockSize != 0 ? 1 : 0);
}

// Bytes at the start of a volume's first chunk that the read-back leaves out: the header and
// its extended header, when the chunk holds a firmware-volume header. The lengths come from
// the image, so the result never exceeds the chunk.
uint32_t fvHeaderSkip(const uint8_t* chunk, uint32_t length);

// What a pass does with each step of the sequence.
template <class Sink>
concept FlashSink = requires(Sink sink, const FlashRegion& region, uint8_t* image, uint32_t value,
                             const uint8_t* data, bool flag) {
  // The five flash commands.
  sink.enable();
  sink.clearNvram();
  sink.erase(value, value);
  sink.write(value, value, data);
  sink.disable();
  // One region of the layout, and one span, in 4 KiB blocks.
  sink.writeRegion(region, data);
  sink.writeBlocks(value, data, value);
  // FV_US_MAIN, whose volume signature the image withholds while the region is written.
  sink.writeRegionUnsigned(region, image);
  // The SICF block whose records the merge keeps.
  { sink.boardSicfBlock() } -> std::same_as<const uint8_t*>;
  // Steps of the write pass alone, which a validation pass leaves out: the board's records
  // kept and taken into the image, the counter cleared after the last write, and what follows
  // the end of the pass.
  sink.takeBoardRecords(image, flag, flag);
  sink.clearCount();
  sink.passEnded(value);
  // Bytes written without a read-back (the signature) are checked once; a pass with bytes
  // that did not take has failed.
  sink.confirm(value, value, data);
  { sink.failed() } -> std::same_as<bool>;
  // The pass has rewritten NVRAM.
  sink.nvramRewritten();
  // The merged SICF block, written only while its records are kept (the image's block then
  // takes the installed one's bytes back, so no later region write erases it either).
  sink.writeSicfBlock(image);
  // The records were not kept, so their blocks were left alone; the flash had lost records
  // with no copy kept before this pass began.
  { sink.recordsAtStake() } -> std::same_as<bool>;
  { sink.recordsLost() } -> std::same_as<bool>;
  { sink.blocksFailed() } -> std::same_as<bool>;
  // The SICF records, or the BSA_ data, are kept only in the variable: the flash lost them to
  // a cut pass.
  { sink.sicfOnlyKept() } -> std::same_as<bool>;
  { sink.bsaOnlyKept() } -> std::same_as<bool>;
  // A cut pass left FV_US_MAIN unsigned, half written.
  { sink.usMainLeftUnsigned() } -> std::same_as<bool>;
  // What the flash-in-progress marker holds once the pass has ended well.
  { sink.markerAtEnd() } -> std::same_as<uint8_t>;
};

// The validation pass: a write counts 1 block, a region or a span all of its blocks; no flash
// command is sent and no progress reported.
class BlockCounter {
 public:
  // interrupted: the marker was up when the call began. Counting mends nothing, so the
  // marker goes back up at the end for the write pass that must finish the job. What a cut
  // pass kept is looked at, not written, so that the count includes the blocks the write pass
  // puts back first.
  BlockCounter(volatile uint32_t* blockCount, InstalledImage& installed, BoardRecords& records,
               VariableChannel& variables, platform::AcpiDiscovery& acpi, bool interrupted)
      : blockCount_(blockCount),
        installed_(installed),
        records_(records),
        variables_(variables),
        acpi_(acpi),
        interrupted_(interrupted) {}

  void enable() {}
  void clearNvram() {}
  void erase(uint32_t, uint32_t) {}
  void write(uint32_t offset, uint32_t length, const uint8_t* data);
  // Only the CMOS byte of the disable command.
  void disable();

  void writeRegion(const FlashRegion& region, const uint8_t* image);
  void writeBlocks(uint32_t offset, const uint8_t* data, uint32_t length);
  void writeRegionUnsigned(const FlashRegion& region, uint8_t* image);
  const uint8_t* boardSicfBlock();

  void takeBoardRecords(uint8_t*, bool sicf, bool bsa);
  void clearCount() {}
  void passEnded(uint32_t) {}
  void confirm(uint32_t, uint32_t, const uint8_t*) {}
  bool failed() const { return false; }
  void nvramRewritten() {}
  void writeSicfBlock(uint8_t* image) {
    writeBlocks(kSicfBlockOffset, image + kSicfBlockOffset, kSicfBlockSize);
  }
  bool recordsAtStake() const { return false; }
  bool blocksFailed() const { return false; }
  bool recordsLost() const { return false; }
  bool sicfOnlyKept() const { return records_.kept().sicfFromKeep; }
  bool bsaOnlyKept() const { return records_.kept().bsaFromKeep; }
  bool usMainLeftUnsigned() { return UsMainLeftUnsigned(installed_, interrupted_); }
  uint8_t markerAtEnd() const { return interrupted_ ? kFlashInProgress : 0; }

 private:
  void add(uint32_t blocks) { *blockCount_ = *blockCount_ + blocks; }

  volatile uint32_t* blockCount_;
  InstalledImage& installed_;
  BoardRecords& records_;
  VariableChannel& variables_;
  platform::AcpiDiscovery& acpi_;
  bool interrupted_;
};

// The write pass.
class FlashWriter {
 public:
  // interrupted: the marker was up when the call began; what a cut pass kept may count.
  FlashWriter(FlashAccess& flash, volatile uint32_t* blockCount, BoardRecords& records,
              VariableChannel& variables, platform::AcpiDiscovery& acpi, bool interrupted)
      : flash_(flash),
        blockCount_(blockCount),
        records_(records),
        variables_(variables),
        acpi_(acpi),
        interrupted_(interrupted) {}

  // Once halted, the pass changes the flash no more; the commands that end it still go.
  void enable() { flash_.enable(); }
  void clearNvram() {
    if (!halted_) flash_.clearNvram();
  }
  void erase(uint32_t offset, uint32_t length) {
    if (!halted_) flash_.erase(offset, length);
  }
  void write(uint32_t offset, uint32_t length, const uint8_t* data) {
    if (!halted_) flash_.write(offset, length, data);
  }
  void disable() { flash_.disable(); }

  // An unchanged region is counted down; any other is written block by block.
  void writeRegion(const FlashRegion& region, const uint8_t* image);
  // Only the differing blocks and the span's last one are written; each is read back and
  // written again up to 20 times.
  void writeBlocks(uint32_t offset, const uint8_t* data, uint32_t length);
  void writeRegionUnsigned(const FlashRegion& region, uint8_t* image);
  const uint8_t* boardSicfBlock();

  void takeBoardRecords(uint8_t* image, bool sicf, bool bsa);
  void clearCount() { *blockCount_ = 0; }
  // Drops the kept records, then marks "MbSwVar" when asked to.
  void passEnded(uint32_t options);
  void confirm(uint32_t offset, uint32_t length, const uint8_t* data);
  bool failed() const { return unverified_ != 0 || atStake_; }
  void nvramRewritten() {
    records_.keepAgain(variables_, acpi_);
    forgetVariableStore();
  }
  void writeSicfBlock(uint8_t* image);
  bool recordsAtStake() const { return atStake_; }
  bool blocksFailed() const { return unverified_ != 0; }
  bool recordsLost() const { return records_.kept().sicfLost || records_.kept().bsaLost; }
  bool sicfOnlyKept() const { return records_.kept().sicfFromKeep; }
  bool bsaOnlyKept() const { return records_.kept().bsaFromKeep; }
  bool usMainLeftUnsigned() { return UsMainLeftUnsigned(flash_.installed(), interrupted_); }
  // A pass that leaves records the flash lost still kept (a partial one after a cut full one)
  // leaves the update unfinished: the marker stays up for the pass that writes them back.
  uint8_t markerAtEnd() const {
    return records_.stillNeeded(sicfWritten_, bsaWritten()) ? kFlashInProgress : 0;
  }
  // Blocks left differing from the image after their last retry.
  uint32_t unverified() const { return unverified_; }

  // The counter goes down by the region's blocks with a report for each, wrapping like the
  // counter, then one report more.
  void countDownUnchanged(uint32_t size);

 private:
  void forgetVariableStore();
  // writeBlocks, told that the first knownEqual bytes equal the installed ones.
  void writeSpan(uint32_t offset, const uint8_t* data, uint32_t length, uint32_t knownEqual);

  FlashAccess& flash_;
  volatile uint32_t* blockCount_;
  BoardRecords& records_;
  VariableChannel& variables_;
  platform::AcpiDiscovery& acpi_;
  bool interrupted_;
  uint32_t unverified_ = 0;
  // The BSA_ data is back in the flash once FV_US_MAIN has been written with it.
  bool bsaWritten() const { return bsaCarried_ && usMainWritten_; }
  bool bsaCarried_ = false;
  bool usMainWritten_ = false;
  bool sicfWritten_ = false;
  // The records were not kept where a block holding them was to be erased.
  bool atStake_ = false;
  // FV_US_MAIN could not be written: nothing after it is, so the installed volumes stay whole.
  bool halted_ = false;
};

static_assert(FlashSink<BlockCounter> && FlashSink<FlashWriter>);

}  // namespace update
