// The board's 32 MiB SPI NOR flash and the chipset's read-only decode windows onto it.
// NOR rules: an erase sets a 4 KiB-aligned span to 0xFF; a program can only clear bits.
// The flash lives in a shared section: the models write through a read-write mapping, the windows
// are read-only mappings of the same pages, so a stray write through a window faults. What it
// holds is made region by region of the board's layout, each when first needed (read, written,
// mapped or saved), so a command pays only for the regions it touches. A read through a window
// cannot be seen, so a mapping makes every region it shows when it is made, and is charged, when
// released, for what its reader reads by what went on while it was open (docs/board-time.md).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sim/core/board.h"
#include "sim/core/host.h"

namespace sim {

inline constexpr uint32_t kFlashSize = 0x2000000;
inline constexpr uint32_t kFlashBlockSize = 0x1000;
// The whole flash, image offset X at window offset X.
inline constexpr PhysAddr kFlashFullWindow = 0xFD00000000;
// One 16 MiB page of the flash, chosen by the FCH SPI controller's ROM page register.
inline constexpr PhysAddr kFlashTopWindow = 0xFF000000;
inline constexpr uint32_t kFlashPageSize = 0x1000000;

// Makes the bytes [offset, offset + size) of one region in place; `image` is the whole flash and
// the maker writes nothing outside the region.
using FlashMaker = std::function<void(std::span<uint8_t> image, uint32_t offset, uint32_t size)>;

// What a mapping's reader is charged for when nothing else shows what it read: the board's
// layout fills it in.
struct FlashReadModel {
  struct Span {
    uint32_t offset;
    uint32_t size;
  };
  // A counting pass (the firmware took a capsule, no flash command) reads the board's records.
  std::vector<Span> recordSpans;
  // The identity search reads the top window from its end down to the locator (8-byte steps,
  // 16 bytes each); the block lies behind it.
  std::array<uint8_t, 16> identityLocator{};
  bool searchesIdentity = false;
};

class SpiFlash : public Component, public MemoryObserver {
 public:
  // `regionStarts`: where each region of the board's layout begins, the first at 0, ascending,
  // 4 KiB-aligned; none given makes the flash one region.
  explicit SpiFlash(Board& board, std::span<const uint32_t> regionStarts = {});
  ~SpiFlash() override;
  SpiFlash(const SpiFlash&) = delete;
  SpiFlash& operator=(const SpiFlash&) = delete;

  std::span<const uint8_t> contents() const {
    fill();
    return {data_, kFlashSize};
  }
  // Only [offset, offset + length), making just the regions it covers. Throws std::out_of_range
  // past the flash.
  std::span<const uint8_t> contents(uint32_t offset, uint32_t length) const;
  // Replaces the whole contents (a board's image, a saved state); not a flash command.
  void load(std::span<const uint8_t> image);
  // What the flash holds until then: each region made in place on first need. A new flash is
  // erased.
  void loadLater(FlashMaker maker);
  // Makes every region still to be made.
  void fill() const;
  // Writable view for board builders that patch the image before anything runs.
  std::span<uint8_t> factoryAccess() {
    fill();
    markChanged(0, kFlashSize);
    spansHandedOut_ = true;
    return {data_, kFlashSize};
  }
  std::span<uint8_t> factoryAccess(uint32_t offset, uint32_t length);
  // As a factory lays bytes: ANDed in, or erased, without a flash command and without handing
  // out a writable view.
  void factoryProgram(uint32_t offset, std::span<const uint8_t> bytes);
  void factoryErase(uint32_t offset, uint32_t length);

  // Counts every change made through this object. A writable view handed out may change the
  // bytes unseen; once one has been, only a comparison of the bytes tells.
  uint64_t changes() const { return changes_; }
  bool spansHandedOut() const { return spansHandedOut_; }

  // The start of every region made so far, ascending: what a command has paid for.
  std::vector<uint32_t> madeRegions() const;

  // Flash commands. False (and nothing changed) when the span is not allowed.
  bool erase(uint32_t offset, uint32_t length);
  bool program(uint32_t offset, std::span<const uint8_t> data);

  // A 4 KiB block at this offset ignores programs (erases still work): a worn-out block.
  void addStuckBlock(uint32_t offset) { stuckBlocks_.set(offset / kFlashBlockSize); }

  // The page the window at kFlashTopWindow shows. Only bit 0 of the register value counts.
  void selectTopPage(uint8_t registerValue);
  uint32_t topPage() const { return topPage_; }
  // Runs before the window is mapped, so the controller can take a page write that still waits
  // in an open mapping of its registers.
  void beforeTopWindowMap(std::function<void()> hook) { beforeTopWindowMap_ = std::move(hook); }

  void setReadModel(FlashReadModel model) { readModel_ = std::move(model); }
  // Told by the firmware: a flash command (erase, write, clear) was carried out, a capsule piece
  // was taken.
  void noteCommand() { ++commands_; }
  void noteCapsulePiece() { ++capsulePieces_; }

  void onMap(PhysAddr address, uint64_t size) override;
  void onUnmap(PhysAddr address, uint64_t size) override;
  void onRead(PhysAddr address, uint64_t size) override;

  void saveState(const std::string& dir) const override;
  void loadState(const std::string& dir) override;

 private:
  Board& board_;
  host::SharedSection section_;
  uint8_t* data_ = nullptr;        // read-write, for the models
  uint8_t* fullWindow_ = nullptr;  // read-only
  uint8_t* topWindow_ = nullptr;   // read-only, remapped when the page changes
  uint32_t topPage_ = 1;
  std::function<void()> beforeTopWindowMap_;
  uint32_t topWindowMappings_ = 0;  // open: a page change must make what they then show

  // Makes the regions that [offset, offset + length) touches.
  void make(uint32_t offset, uint32_t length) const;
  void markChanged(uint32_t offset, uint32_t length);
  // The flash span a window address shows (a top-window span is clipped to the page).
  void makeShown(PhysAddr address, uint64_t size) const;
  // std::out_of_range for a span that runs past the flash.
  static void requireSpan(uint32_t offset, uint64_t length);
  size_t regionAt(uint32_t offset) const;
  uint32_t regionEnd(size_t index) const;

  std::vector<uint32_t> starts_;
  // Per region: made, and changed since it was made (so no longer what the maker makes).
  mutable std::vector<bool> made_;
  std::vector<bool> changed_;
  // What the regions still to be made come from, and the saved file it reads, if it is one.
  mutable FlashMaker maker_;
  std::string makerFile_;
  std::bitset<kFlashSize / kFlashBlockSize> stuckBlocks_;
  // Open mappings of a window and what went on while each was open.
  struct OpenMapping {
    PhysAddr address;
    uint64_t size;
    uint64_t commands;
    uint64_t capsulePieces;
    uint32_t pagesShown;  // bit per top-window page shown while it was open
  };
  std::vector<OpenMapping> open_;
  FlashReadModel readModel_;
  uint64_t commands_ = 0;
  uint64_t capsulePieces_ = 0;
  uint64_t readNs(const OpenMapping& mapping) const;
  uint64_t identitySearchBytes(uint64_t shown) const;
  uint64_t changes_ = 0;
  bool spansHandedOut_ = false;
};

}  // namespace sim
