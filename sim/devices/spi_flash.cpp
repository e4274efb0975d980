#include "sim/devices/spi_flash.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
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

SpiFlash::SpiFlash(Board& board, std::span<const uint32_t> regionStarts)
    : board_(board), section_(kFlashSize) {
  starts_.assign(regionStarts.begin(), regionStarts.end());
  if (starts_.empty()) starts_.push_back(0);
  for (size_t i = 0; i < starts_.size(); ++i) {
    if ((i == 0 ? starts_[i] != 0 : starts_[i] <= starts_[i - 1]) || starts_[i] >= kFlashSize ||
        starts_[i] % kFlashBlockSize != 0) {
      throw std::invalid_argument("flash regions must start at 0, ascending, on 4 KiB blocks");
    }
  }
  made_.assign(starts_.size(), false);
  changed_.assign(starts_.size(), false);
  data_ = section_.map(0, kFlashSize, true);
  maker_ = [](std::span<uint8_t> image, uint32_t offset, uint32_t size) {
    std::memset(image.data() + offset, 0xFF, size);
  };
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

size_t SpiFlash::regionAt(uint32_t offset) const {
  return static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                             starts_.begin()) -
         1;
}

uint32_t SpiFlash::regionEnd(size_t index) const {
  return index + 1 < starts_.size() ? starts_[index + 1] : kFlashSize;
}

void SpiFlash::requireSpan(uint32_t offset, uint64_t length) {
  if (offset > kFlashSize || length > kFlashSize - offset) {
    throw std::out_of_range("a flash span runs past the flash");
  }
}

void SpiFlash::make(uint32_t offset, uint32_t length) const {
  if (length == 0 || offset >= kFlashSize) return;
  const uint32_t end = length > kFlashSize - offset ? kFlashSize : offset + length;
  for (size_t i = regionAt(offset); i < starts_.size() && starts_[i] < end; ++i) {
    if (made_[i]) continue;
    // Marked first: a maker that fails leaves the region as far as it got, not made twice.
    made_[i] = true;
    maker_({data_, kFlashSize}, starts_[i], regionEnd(i) - starts_[i]);
  }
}

void SpiFlash::markChanged(uint32_t offset, uint32_t length) {
  if (length == 0 || offset >= kFlashSize) return;
  ++changes_;
  const uint32_t end = length > kFlashSize - offset ? kFlashSize : offset + length;
  for (size_t i = regionAt(offset); i < starts_.size() && starts_[i] < end; ++i) changed_[i] = true;
}

std::span<const uint8_t> SpiFlash::contents(uint32_t offset, uint32_t length) const {
  requireSpan(offset, length);
  make(offset, length);
  return {data_ + offset, length};
}

std::span<uint8_t> SpiFlash::factoryAccess(uint32_t offset, uint32_t length) {
  requireSpan(offset, length);
  make(offset, length);
  markChanged(offset, length);
  spansHandedOut_ = true;
  return {data_ + offset, length};
}

void SpiFlash::factoryProgram(uint32_t offset, std::span<const uint8_t> bytes) {
  requireSpan(offset, bytes.size());
  const auto length = static_cast<uint32_t>(bytes.size());
  make(offset, length);
  markChanged(offset, length);
  uint8_t* cell = data_ + offset;
  for (size_t i = 0; i < bytes.size(); ++i) cell[i] &= bytes[i];
}

void SpiFlash::factoryErase(uint32_t offset, uint32_t length) {
  requireSpan(offset, length);
  make(offset, length);
  markChanged(offset, length);
  std::memset(data_ + offset, 0xFF, length);
}

std::vector<uint32_t> SpiFlash::madeRegions() const {
  std::vector<uint32_t> made;
  for (size_t i = 0; i < starts_.size(); ++i) {
    if (made_[i]) made.push_back(starts_[i]);
  }
  return made;
}

void SpiFlash::load(std::span<const uint8_t> image) {
  if (image.size() != kFlashSize) throw std::invalid_argument("a flash image holds 32 MiB");
  std::memcpy(data_, image.data(), kFlashSize);
  made_.assign(starts_.size(), true);
  changed_.assign(starts_.size(), true);
  ++changes_;
  makerFile_.clear();
}

void SpiFlash::loadLater(FlashMaker maker) {
  maker_ = std::move(maker);
  made_.assign(starts_.size(), false);
  changed_.assign(starts_.size(), false);
  ++changes_;
  makerFile_.clear();
}

void SpiFlash::fill() const {
  make(0, kFlashSize);
}

bool SpiFlash::erase(uint32_t offset, uint32_t length) {
  if (length == 0 || offset % kFlashBlockSize != 0 || length % kFlashBlockSize != 0 ||
      offset > kFlashSize || length > kFlashSize - offset) {
    return false;
  }
  make(offset, length);
  markChanged(offset, length);
  std::memset(data_ + offset, 0xFF, length);
  ++board_.counters().flashErases;
  board_.charge(TimeKind::Erase, board_.timing().eraseNs(length));
  board_.noteStateChange();
  return true;
}

bool SpiFlash::program(uint32_t offset, std::span<const uint8_t> data) {
  if (data.empty() || offset > kFlashSize || data.size() > kFlashSize - offset) return false;
  make(offset, static_cast<uint32_t>(data.size()));
  markChanged(offset, static_cast<uint32_t>(data.size()));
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
  // An open mapping shows the new page at once: it must hold what the flash holds.
  if (topWindowMappings_ != 0) make(page * kFlashPageSize, kFlashPageSize);
  for (OpenMapping& m : open_) {
    if (m.pagesShown != 0) m.pagesShown |= 1u << page;
  }
  // In place: mappings already made of the window follow the decode, as on the chipset.
  section_.remapReadOnly(topWindow_, size_t{page} * kFlashPageSize, kFlashPageSize);
  topPage_ = page;
}

void SpiFlash::makeShown(PhysAddr address, uint64_t size) const {
  if (address >= kFlashTopWindow && address < kFlashTopWindow + kFlashPageSize) {
    const auto at = static_cast<uint32_t>(address - kFlashTopWindow);
    const auto length = static_cast<uint32_t>(std::min<uint64_t>(size, kFlashPageSize - at));
    make(topPage_ * kFlashPageSize + at, length);
  } else if (address >= kFlashFullWindow && address < kFlashFullWindow + kFlashSize) {
    const auto at = static_cast<uint32_t>(address - kFlashFullWindow);
    make(at, static_cast<uint32_t>(std::min<uint64_t>(size, kFlashSize - at)));
  }
}

void SpiFlash::onMap(PhysAddr address, uint64_t size) {
  const bool topWindow = address >= kFlashTopWindow && address < kFlashTopWindow + kFlashPageSize;
  if (topWindow && beforeTopWindowMap_) beforeTopWindowMap_();
  // After the hook: the page it may have switched to is the one the mapping shows.
  makeShown(address, size);
  if (topWindow) ++topWindowMappings_;
  if (topWindow || (address >= kFlashFullWindow && address < kFlashFullWindow + kFlashSize)) {
    open_.push_back({address, size, commands_, capsulePieces_, topWindow ? 1u << topPage_ : 0u});
  }
}

// The bytes from the top window's end down to the locator and on to the block's end; the whole
// window when the search finds nothing.
namespace {

// Where the 16-byte locator lies, looked for from `at` down to 0 in 8-byte steps. Two word
// compares, not memcmp: in the fuzz build memcmp is intercepted and each of its up to two million
// calls recorded, which cost a tenth of an update input; for the same reason the fuzz build
// leaves this loop out of the coverage trace.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
__attribute__((no_sanitize("coverage")))
#endif
std::optional<uint64_t>
findLocatorDown(const uint8_t* page, uint64_t at, const std::array<uint8_t, 16>& locator) {
  uint64_t head = 0;
  uint64_t tail = 0;
  std::memcpy(&head, locator.data(), 8);
  std::memcpy(&tail, locator.data() + 8, 8);
  for (;; at -= 8) {
    uint64_t first = 0;
    uint64_t second = 0;
    std::memcpy(&first, page + at, 8);
    std::memcpy(&second, page + at + 8, 8);
    if (first == head && second == tail) return at;
    if (at < 8) return std::nullopt;
  }
}

}  // namespace

uint64_t SpiFlash::identitySearchBytes(uint64_t shown) const {
  const auto& locator = readModel_.identityLocator;
  if (!readModel_.searchesIdentity || shown < locator.size()) return shown;
  const uint8_t* page = data_ + size_t{topPage_} * kFlashPageSize;
  const auto at = findLocatorDown(page, (shown / 8) * 8 - locator.size(), locator);
  // Found, the forward search for the block also runs to the window's end at worst.
  if (!at || *at == 0) return shown;
  return shown - *at;
}

uint64_t SpiFlash::readNs(const OpenMapping& m) const {
  const BoardTiming& timing = board_.timing();
  const bool top = m.pagesShown != 0;
  const uint64_t shown =
      top ? std::min<uint64_t>(m.size, kFlashTopWindow + kFlashPageSize - m.address)
          : std::min<uint64_t>(m.size, kFlashFullWindow + kFlashSize - m.address);
  const uint32_t pages = static_cast<uint32_t>(std::bitset<32>(m.pagesShown).count());
  // A write pass compares every region it handles: all the mapping shows, on every page shown.
  if (commands_ != m.commands) return timing.flashReadNs(shown * std::max(pages, 1u));
  if (capsulePieces_ != m.capsulePieces) {
    uint64_t bytes = 0;
    for (const FlashReadModel::Span& span : readModel_.recordSpans) bytes += span.size;
    return timing.flashReadNs(std::min(bytes, shown * std::max(pages, 1u)));
  }
  if (top && pages == 1 && m.address == kFlashTopWindow) {
    return timing.flashReadNs(identitySearchBytes(shown));
  }
  // A dump, or a reader the model does not know: all of it.
  return timing.flashReadNs(shown * std::max(pages, 1u));
}

void SpiFlash::onUnmap(PhysAddr address, uint64_t size) {
  const bool topWindow = address >= kFlashTopWindow && address < kFlashTopWindow + kFlashPageSize;
  if (topWindow && topWindowMappings_ != 0) --topWindowMappings_;
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    if (it->address != address || it->size != size) continue;
    board_.charge(TimeKind::FlashRead, readNs(*it));
    open_.erase(std::next(it).base());
    break;
  }
}

void SpiFlash::onRead(PhysAddr address, uint64_t size) {
  makeShown(address, size);
}

void SpiFlash::saveState(const std::string& dir) const {
  const std::string path = dir + "/flash.bin";
  // Nothing changed since it came from this very file: the file still holds it.
  if (path == makerFile_ && std::find(changed_.begin(), changed_.end(), true) == changed_.end()) {
    return;
  }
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
  // Each region read straight into the flash from its place in the file when first needed.
  loadLater([path](std::span<uint8_t> image, uint32_t offset, uint32_t length) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in || in.tellg() != static_cast<std::streamoff>(kFlashSize)) {
      refuseStateFile(path, "changed while the board ran");
    }
    in.seekg(offset);
    in.read(reinterpret_cast<char*>(image.data() + offset), length);
    if (in.gcount() != static_cast<std::streamsize>(length)) {
      refuseStateFile(path, "changed while the board ran");
    }
  });
  makerFile_ = path;
}

}  // namespace sim
