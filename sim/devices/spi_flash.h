// The board's 32 MiB SPI NOR flash and the chipset's read-only decode windows onto it.
// NOR rules: an erase sets a 4 KiB-aligned span to 0xFF; a program can only clear bits.
// The flash lives in a shared section: the models write through a read-write mapping, the windows
// are read-only mappings of the same pages, so a stray write through a window faults. What it
// holds is made when first needed (read, written, mapped or saved), so a host that never touches
// the flash never pays for its 32 MiB.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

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

class SpiFlash : public Component, public MemoryObserver {
 public:
  explicit SpiFlash(Board& board);
  ~SpiFlash() override;
  SpiFlash(const SpiFlash&) = delete;
  SpiFlash& operator=(const SpiFlash&) = delete;

  std::span<const uint8_t> contents() const {
    fill();
    return {data_, kFlashSize};
  }
  // Replaces the whole contents (a board's image, a saved state); not a flash command.
  void load(std::span<const uint8_t> image);
  // What the flash holds until then: made in place on first need. A new flash is erased.
  void loadLater(std::function<void(std::span<uint8_t>)> maker);
  // Makes the contents now, when they are still to be made.
  void fill() const;
  // Writable view for board builders that patch the image before anything runs.
  std::span<uint8_t> factoryAccess() {
    fill();
    return {data_, kFlashSize};
  }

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

  void onMap(PhysAddr address, uint64_t size) override;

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
  // The contents still to be made, and the saved file they come from, if that is what it is.
  mutable std::function<void(std::span<uint8_t>)> pending_;
  std::string pendingFile_;
  std::bitset<kFlashSize / kFlashBlockSize> stuckBlocks_;
};

}  // namespace sim
