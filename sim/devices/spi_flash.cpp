#include "sim/devices/spi_flash.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "sim/core/state_files.h"

namespace sim {

namespace {

// A NOR program: each bit can only go from 1 to 0. Neither side need be aligned.
void andInto(uint8_t* to, const uint8_t* from, uint32_t length) {
  uint32_t i = 0;
  for (; i < length && (reinterpret_cast<uintptr_t>(to + i) & 7) != 0; ++i) to[i] &= from[i];
  for (; i + 8 <= length; i += 8) {
    uint64_t have, wanted;
    std::memcpy(&have, to + i, 8);
    std::memcpy(&wanted, from + i, 8);
    have &= wanted;
    std::memcpy(to + i, &have, 8);
  }
  for (; i < length; ++i) to[i] &= from[i];
}

}  // namespace

SpiFlash::SpiFlash(Board& board) : board_(board), section_(kFlashSize) {
  data_ = section_.map(0, kFlashSize, true);
  pending_ = [](std::span<uint8_t> out) { std::memset(out.data(), 0xFF, out.size()); };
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
  pending_ = nullptr;
  pendingFile_.clear();
  std::memcpy(data_, image.data(), kFlashSize);
}

void SpiFlash::loadLater(std::function<void(std::span<uint8_t>)> maker) {
  pending_ = std::move(maker);
  pendingFile_.clear();
}

void SpiFlash::fill() const {
  if (!pending_) return;
  // Taken first: a maker that fails leaves the flash as far as it got, not made twice.
  const auto maker = std::move(pending_);
  pending_ = nullptr;
  maker({data_, kFlashSize});
}

bool SpiFlash::erase(uint32_t offset, uint32_t length) {
  if (length == 0 || offset % kFlashBlockSize != 0 || length % kFlashBlockSize != 0 ||
      offset > kFlashSize || length > kFlashSize - offset) {
    return false;
  }
  fill();
  std::memset(data_ + offset, 0xFF, length);
  ++board_.counters().flashErases;
  board_.charge(TimeKind::Erase, board_.timing().eraseNs(length));
  board_.noteStateChange();
  return true;
}

bool SpiFlash::program(uint32_t offset, std::span<const uint8_t> data) {
  if (data.empty() || offset > kFlashSize || data.size() > kFlashSize - offset) return false;
  fill();
  const uint32_t end = offset + static_cast<uint32_t>(data.size());
  const uint8_t* from = data.data();
  // Block by block, so that a worn block is looked up once and the rest goes a word at a time.
  for (uint32_t at = offset; at < end;) {
    const uint32_t blockEnd = std::min(end, (at / kFlashBlockSize + 1) * kFlashBlockSize);
    if (!stuckBlocks_.test(at / kFlashBlockSize)) andInto(data_ + at, from, blockEnd - at);
    from += blockEnd - at;
    at = blockEnd;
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
  fill();
  const bool topWindow = address >= kFlashTopWindow && address < kFlashTopWindow + kFlashPageSize;
  // The model cannot see each load through a mapping: a mapping counts as one read of all it
  // shows, which is what the update library's compare does.
  board_.charge(TimeKind::FlashRead, board_.timing().flashReadNs(size));
  if (topWindow && beforeTopWindowMap_) beforeTopWindowMap_();
}

void SpiFlash::saveState(const std::string& dir) const {
  const std::string path = dir + "/flash.bin";
  // Never touched since it came from this very file: the file still holds it.
  if (pending_ && path == pendingFile_) return;
  fill();
  writeFileAtomically(path, std::span<const uint8_t>(data_, kFlashSize));
}

void SpiFlash::loadState(const std::string& dir) {
  const std::string path = dir + "/flash.bin";
  std::error_code error;
  const bool there = std::filesystem::exists(path, error);
  if (!there && !error) return;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error) refuseStateFile(path, "cannot be read: " + error.message());
  if (size != kFlashSize) {
    refuseStateFile(path,
                    std::to_string(size) + " bytes; the flash holds " + std::to_string(kFlashSize));
  }
  if (pending_) {
    // Read straight into the flash when first needed.
    pending_ = [path](std::span<uint8_t> out) {
      std::ifstream in(path, std::ios::binary);
      in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
      if (in.gcount() != static_cast<std::streamsize>(out.size()) || in.peek() != EOF) {
        refuseStateFile(path, "changed while the board ran");
      }
    };
    pendingFile_ = path;
    return;
  }
  const auto saved = readWholeFile(path);
  if (!saved || saved->size() != kFlashSize) refuseStateFile(path, "changed while it was read");
  load(*saved);
}

}  // namespace sim
