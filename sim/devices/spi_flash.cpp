#include "sim/devices/spi_flash.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sim {

namespace {

uint8_t* mapFlash(int fd, uint8_t* at, size_t size, off_t offset, int protection) {
  const int flags = MAP_SHARED | (at != nullptr ? MAP_FIXED : 0);
  void* p = mmap(at, size, protection, flags, fd, offset);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map the simulated flash");
  return static_cast<uint8_t*>(p);
}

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

SpiFlash::SpiFlash(Board& board) : board_(board) {
  fd_ = memfd_create("spi-flash", MFD_CLOEXEC);
  if (fd_ < 0 || ftruncate(fd_, kFlashSize) != 0) {
    throw std::runtime_error("cannot create the simulated flash");
  }
  data_ = mapFlash(fd_, nullptr, kFlashSize, 0, PROT_READ | PROT_WRITE);
  pending_ = [](std::span<uint8_t> out) { std::memset(out.data(), 0xFF, out.size()); };
  fullWindow_ = mapFlash(fd_, nullptr, kFlashSize, 0, PROT_READ);
  topWindow_ = mapFlash(fd_, nullptr, kFlashPageSize, static_cast<off_t>(topPage_ * kFlashPageSize),
                        PROT_READ);
  board.memory().addWindow("flash (full decode)", kFlashFullWindow, kFlashSize, fullWindow_, this);
  board.memory().addWindow("flash (ROM page)", kFlashTopWindow, kFlashPageSize, topWindow_, this);
}

SpiFlash::~SpiFlash() {
  // The board's memory still lists the windows; it is destroyed after its components, and never
  // touches a window's storage on the way.
  munmap(topWindow_, kFlashPageSize);
  munmap(fullWindow_, kFlashSize);
  munmap(data_, kFlashSize);
  close(fd_);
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
  board_.noteStateChange();
  return true;
}

void SpiFlash::selectTopPage(uint8_t registerValue) {
  const uint32_t page = registerValue & 1u;
  if (page == topPage_) return;
  // In place: mappings already made of the window follow the decode, as on the chipset.
  mapFlash(fd_, topWindow_, kFlashPageSize, static_cast<off_t>(page * kFlashPageSize), PROT_READ);
  topPage_ = page;
}

void SpiFlash::onMap(PhysAddr address, uint64_t) {
  fill();
  const bool topWindow = address >= kFlashTopWindow && address < kFlashTopWindow + kFlashPageSize;
  if (topWindow && beforeTopWindowMap_) beforeTopWindowMap_();
}

void SpiFlash::saveState(const std::string& dir) const {
  const std::string path = dir + "/flash.bin";
  // Never touched since it came from this very file: the file still holds it.
  if (pending_ && path == pendingFile_) return;
  fill();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data_), kFlashSize);
}

void SpiFlash::loadState(const std::string& dir) {
  const std::string path = dir + "/flash.bin";
  std::error_code error;
  // A short or damaged file keeps the board's own image.
  if (std::filesystem::file_size(path, error) != kFlashSize || error) return;
  if (pending_) {
    // Read straight into the flash when first needed; the board's image stays the fallback.
    pending_ = [path, fallback = std::move(pending_)](std::span<uint8_t> out) {
      std::ifstream in(path, std::ios::binary);
      in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
      if (in.gcount() != static_cast<std::streamsize>(out.size()) || in.peek() != EOF) {
        fallback(out);
      }
    };
    pendingFile_ = path;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::vector<uint8_t> saved(kFlashSize);
  in.read(reinterpret_cast<char*>(saved.data()), kFlashSize);
  if (in.gcount() != static_cast<std::streamsize>(kFlashSize) || in.peek() != EOF) return;
  load(saved);
}

}  // namespace sim
