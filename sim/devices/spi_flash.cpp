#include "sim/devices/spi_flash.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "sim/core/state_files.h"

namespace sim {

SpiFlash::SpiFlash(Board& board) : board_(board), section_(kFlashSize) {
  data_ = section_.map(0, kFlashSize, true);
  std::memset(data_, 0xFF, kFlashSize);
  fullWindow_ = section_.map(0, kFlashSize, false);
  topWindow_ = section_.map(size_t{topPage_} * kFlashPageSize, kFlashPageSize, false);
  board.memory().addWindow("flash (full decode)", kFlashFullWindow, kFlashSize, fullWindow_, this);
  board.memory().addWindow("flash (ROM page)", kFlashTopWindow, kFlashPageSize, topWindow_, this);
}

SpiFlash::~SpiFlash() {
  // The board's memory still lists the windows; it is destroyed after its components, and never
  // touches a window's storage on the way.
  section_.unmap(topWindow_, kFlashPageSize);
  section_.unmap(fullWindow_, kFlashSize);
  section_.unmap(data_, kFlashSize);
}

void SpiFlash::load(std::span<const uint8_t> image) {
  if (image.size() != kFlashSize) throw std::invalid_argument("a flash image holds 32 MiB");
  std::memcpy(data_, image.data(), kFlashSize);
}

bool SpiFlash::erase(uint32_t offset, uint32_t length) {
  if (length == 0 || offset % kFlashBlockSize != 0 || length % kFlashBlockSize != 0 ||
      offset > kFlashSize || length > kFlashSize - offset) {
    return false;
  }
  std::memset(data_ + offset, 0xFF, length);
  ++board_.counters().flashErases;
  board_.charge(TimeKind::Erase, board_.timing().eraseNs(length));
  board_.noteStateChange();
  return true;
}

bool SpiFlash::program(uint32_t offset, std::span<const uint8_t> data) {
  if (data.empty() || offset > kFlashSize || data.size() > kFlashSize - offset) return false;
  for (size_t i = 0; i < data.size(); ++i) {
    const uint32_t at = offset + static_cast<uint32_t>(i);
    if (stuckBlocks_.count(at & ~(kFlashBlockSize - 1)) != 0) continue;
    data_[at] &= data[i];
  }
  ++board_.counters().flashWrites;
  board_.charge(TimeKind::Program,
                board_.timing().programNs(offset, static_cast<uint32_t>(data.size())));
  board_.noteStateChange();
  return true;
}

void SpiFlash::selectTopPage(uint8_t registerValue) {
  const uint32_t page = registerValue & 1u;
  if (page == topPage_) return;
  // In place: mappings already made of the window follow the decode, as on the chipset.
  section_.remapReadOnly(topWindow_, size_t{page} * kFlashPageSize, kFlashPageSize);
  topPage_ = page;
}

void SpiFlash::onMap(PhysAddr address, uint64_t size) {
  const bool topWindow = address >= kFlashTopWindow && address < kFlashTopWindow + kFlashPageSize;
  // The model cannot see each load through a mapping: a mapping counts as one read of all it
  // shows, which is what the update library's compare does.
  board_.charge(TimeKind::FlashRead, board_.timing().flashReadNs(size));
  if (topWindow && beforeTopWindowMap_) beforeTopWindowMap_();
}

void SpiFlash::saveState(const std::string& dir) const {
  writeFileAtomically(dir + "/flash.bin", std::span<const uint8_t>(data_, kFlashSize));
}

void SpiFlash::loadState(const std::string& dir) {
  const std::string path = dir + "/flash.bin";
  const auto saved = readWholeFile(path);
  if (!saved) return;
  if (saved->size() != kFlashSize) {
    refuseStateFile(path, std::to_string(saved->size()) + " bytes; the flash holds " +
                              std::to_string(kFlashSize));
  }
  load(*saved);
}

}  // namespace sim
