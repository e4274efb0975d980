/*
 * Answers software's loads and stores to a device's registers and byte storage, whether they come
 * through ports, mapping accessors or plain pointers. Ports and accessors enter at read and write,
 * which cut an access into pieces and send each register's part through its masks, hook and log.
 * Memory windows hold a copy of the bank, and each register remembers the value last shown there,
 * so a difference marks a plain-pointer write still to be taken. Such writes are taken before the
 * register is next read, written or set, or when the mapping is released. The device's own side,
 * value and set, passes by hooks and log, and state and restore carry the bank to and from JSON.
 */
#include "sim/core/registers.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "sim/core/json_text.h"
#include "sim/core/state_files.h"

namespace sim {

namespace {

// Four bytes are a case of their own because shifting a 32-bit value by 32 is undefined. A width
// of 2 gives 0x10000 - 1 = 0xFFFF.
uint32_t widthMask(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

// Bits of the byte lanes first..end-1 of a register starting at start.
uint32_t laneMask(uint32_t start, uint64_t first, uint64_t end) {
  // For a register at 0x10, the lanes 0x11 to 0x13 (end not included) give 0x00FFFF00. The range
  // must lie within four bytes of start, or the shift would be too wide.
  uint32_t mask = 0;
  for (uint64_t at = first; at < end; ++at) mask |= 0xFFu << (8 * (at - start));
  return mask;
}

// The 0x prefix and at least one digit are required.
std::optional<uint64_t> parseHex(const std::string& text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // Index 17 is the sixteenth digit, the last that fits in 64 bits, so a longer number is
    // refused instead of overflowing.
    if (digit < 0 || i > 17) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

// The high digit comes first, so the bytes 0x0A and 0xFF become 0AFF, which parseHexBytes turns
// back into the same bytes.
std::string hexBytes(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::optional<std::vector<uint8_t>> parseHexBytes(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  // A saved window runs to 64 KiB: a digit at a time, no text made per byte.
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace

// ---- windows ----

class RegisterFile::PortWindow : public PortDevice {
 public:
  // The first port stands for offset 0 of the bank, and the ports after it follow byte by byte.
  PortWindow(RegisterFile& file, uint16_t first) : file_(file), first_(first) {}
  uint32_t readPort(uint16_t port, unsigned size) override {
    return file_.read(static_cast<uint32_t>(port - first_), size, AccessPath{Via::Port});
  }
  void writePort(uint16_t port, uint32_t value, unsigned size) override {
    file_.write(static_cast<uint32_t>(port - first_), size, value, AccessPath{Via::Port});
  }

 private:
  RegisterFile& file_;
  uint16_t first_;
};

// Ties a memory region to the bank: accessor loads and stores go straight to read and write, while
// mapping and releasing tell the bank when plain pointers may be in use.
class RegisterFile::MemoryWindow : public MemoryObserver {
 public:
  MemoryWindow(RegisterFile& file, PhysAddr base, uint64_t size)
      : file_(file), base_(base), size_(size) {}
  // The region needs its observer when it is added, before its memory can be looked up, so the
  // view comes in a second step.
  void attach(uint8_t* view) { view_ = view; }
  void onMap(PhysAddr address, uint64_t size) override {
    file_.mapped(*this, offsetOf(address), offsetOf(address + size));
  }
  void onUnmap(PhysAddr address, uint64_t size) override {
    file_.released(*this, offsetOf(address), offsetOf(address + size));
  }
  bool access(PhysAddr address, unsigned width, bool write, uint32_t& value) override {
    const uint32_t offset = offsetOf(address);
    // An access that runs past the window's end is left whole to plain memory; none of it reaches
    // the bank.
    if (!covers(offset, width)) return false;
    if (write) {
      file_.write(offset, width, value, AccessPath{Via::Mapping});
    } else {
      value = file_.read(offset, width, AccessPath{Via::Mapping});
    }
    return true;
  }
  uint64_t size() const { return size_; }
  uint8_t* view() const { return view_; }
  // The second test catches a sum that wraps around 64 bits.
  bool covers(uint64_t offset, uint64_t length) const {
    return offset + length <= size_ && offset + length >= offset;
  }

 private:
  // Held to the window's size, so a mapping that runs past the window ends at its last byte.
  // exposeMemory refuses sizes above 32 bits, so the result fits.
  uint32_t offsetOf(PhysAddr address) const {
    return static_cast<uint32_t>(std::min<uint64_t>(address - base_, size_));
  }
  RegisterFile& file_;
  PhysAddr base_;
  uint64_t size_;
  uint8_t* view_ = nullptr;
};

// ---- layout ----

RegisterFile::RegisterFile(Board& board, const Component& owner, std::string bank,
                           std::span<const RegisterDef> registers, uint8_t fill)
    : board_(board), owner_(owner), bank_(std::move(bank)), fill_(fill) {
  for (const RegisterDef& def : registers) {
    if (def.width != 1 && def.width != 2 && def.width != 4) {
      throw std::invalid_argument(std::string("register ") + def.name + ": width 1, 2 or 4");
    }
    // Each byte is looked up among the registers already added, so a partial overlap is caught
    // too. The index is not built yet, so these lookups search the map.
    for (uint64_t at = def.offset; at < uint64_t{def.offset} + def.width; ++at) {
      if (at > std::numeric_limits<uint32_t>::max() || registerAt(static_cast<uint32_t>(at))) {
        throw std::invalid_argument(std::string("register ") + def.name + " overlaps another");
      }
    }
    Register reg;
    reg.def = def;
    reg.value = def.reset & widthMask(def.width);
    // Starting equal to the value means no register looks pending before software has touched it.
    reg.shown = reg.value;
    registers_.emplace(def.offset, std::move(reg));
  }
  // Most banks are a few hundred bytes: there every offset finds its register in one step.
  // The thermal model reads the Super I/O's registers at each step of the board's clock.
  uint64_t end = 0;
  for (const auto& [offset, reg] : registers_) {
    end = std::max<uint64_t>(end, uint64_t{offset} + reg.def.width);
  }
  if (end <= kIndexedOffsets) {
    // One pointer for each byte up to the end of the last register, null in the gaps. A 4-byte
    // register at 0x10 fills entries 0x10 to 0x13. The pointers stay good because map nodes do not
    // move and registers are added only in this constructor.
    index_.assign(static_cast<size_t>(end), nullptr);
    for (const auto& [offset, reg] : registers_) {
      for (uint32_t b = 0; b < reg.def.width; ++b) index_[offset + b] = &reg;
    }
    indexed_ = true;
  }
}

// Defined here because destroying the windows the bank owns needs their full types, which only
// this source has.
RegisterFile::~RegisterFile() = default;

RegisterFile::Register* RegisterFile::registerAt(uint32_t offset) {
  // The search is written once, in the const overload; the cast gives back the write access this
  // caller already has.
  return const_cast<Register*>(std::as_const(*this).registerAt(offset));
}

const RegisterFile::Register* RegisterFile::registerAt(uint32_t offset) const {
  if (indexed_) return offset < index_.size() ? index_[offset] : nullptr;
  // The subtraction is unsigned: with the last register at 0x10, offset 0x0F gives 0xFFFFFFFF and
  // fails the test, so one comparison checks both ends.
  if (lastFound_ != nullptr && offset - lastFound_->def.offset < lastFound_->def.width) {
    return lastFound_;
  }
  // The first register beyond offset, stepped back once, is the last one starting at or before it.
  // Offset 0x12 finds a 4-byte register at 0x10, while 0x14 lies past its end and gives null.
  auto it = registers_.upper_bound(offset);
  if (it == registers_.begin()) return nullptr;
  --it;
  if (uint64_t{offset} >= uint64_t{it->first} + it->second.def.width) return nullptr;
  lastFound_ = &it->second;
  return lastFound_;
}

std::pair<const uint32_t, std::vector<uint8_t>>* RegisterFile::storageAt(uint32_t offset) {
  return const_cast<std::pair<const uint32_t, std::vector<uint8_t>>*>(
      std::as_const(*this).storageAt(offset));
}

const std::pair<const uint32_t, std::vector<uint8_t>>* RegisterFile::storageAt(
    uint32_t offset) const {
  // The same step back as for registers. Storage ranges do not overlap, so only the nearest start
  // at or below offset can hold it.
  auto it = storage_.upper_bound(offset);
  if (it == storage_.begin()) return nullptr;
  --it;
  return uint64_t{offset} < uint64_t{it->first} + it->second.size() ? &*it : nullptr;
}

// Finds how far the bytes from offset on are answered by the same thing, for an offset no register
// holds. With storage at 0x00 to 0x0F and a register at 0x08, offset 0x04 gives 0x08. Callers can
// therefore treat a piece as all storage or all fill.
uint64_t RegisterFile::pieceEnd(uint32_t offset, uint64_t end) const {
  uint64_t next = end;
  if (auto r = registers_.upper_bound(offset); r != registers_.end()) {
    next = std::min<uint64_t>(next, r->first);
  }
  if (auto s = storage_.upper_bound(offset); s != storage_.end()) {
    next = std::min<uint64_t>(next, s->first);
  }
  if (const auto* storage = storageAt(offset)) {
    next = std::min<uint64_t>(next, uint64_t{storage->first} + storage->second.size());
  }
  return next;
}

template <class Show>
void RegisterFile::outsideRegisters(uint32_t first, uint64_t end, Show show) const {
  // One walk along the registers instead of a lookup per byte: storage runs to kilobytes.
  auto reg = registers_.upper_bound(first);
  // The register before first may still reach over it, so the walk starts one back.
  if (reg != registers_.begin()) --reg;
  uint64_t at = first;
  while (at < end) {
    while (reg != registers_.end() && uint64_t{reg->first} + reg->second.def.width <= at) ++reg;
    if (reg != registers_.end() && reg->first <= at) {
      at = uint64_t{reg->first} + reg->second.def.width;
      continue;
    }
    // The stretch handed to show ends at the next register, or at end when none follows.
    const uint64_t stop = reg == registers_.end() ? end : std::min<uint64_t>(end, reg->first);
    show(static_cast<uint32_t>(at), static_cast<uint32_t>(stop - at));
    at = stop;
  }
}

void RegisterFile::addStorage(uint32_t offset, uint32_t size) {
  if (size == 0 || uint64_t{offset} + size > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("storage needs a size within the bank");
  }
  for (const auto& [start, bytes] : storage_) {
    // Both ranges leave out their end, so storage that starts right where another stops is
    // accepted. Overlap with registers is not refused: there the register answers and the bytes
    // beneath it stay hidden.
    if (offset < start + bytes.size() && start < uint64_t{offset} + size) {
      throw std::invalid_argument("storage at " + hexText(offset) + " overlaps storage at " +
                                  hexText(start));
    }
  }
  storage_.emplace(offset, std::vector<uint8_t>(size, 0));
  // With no window yet there is nothing to show; exposeMemory shows all storage when it adds one.
  if (memoryWindows_.empty()) return;
  outsideRegisters(offset, uint64_t{offset} + size,
                   [&](uint32_t at, uint32_t length) { showStorage(at, nullptr, length); });
}

bool RegisterFile::hasStorage(uint32_t offset) const {
  return storageAt(offset) != nullptr;
}

// The offset must be the register's first byte, since this is an exact lookup and not registerAt.
// A second hook replaces the first.
void RegisterFile::onRead(uint32_t offset, ReadHook hook) {
  auto it = registers_.find(offset);
  if (it == registers_.end()) throw std::invalid_argument("no register at " + hexText(offset));
  it->second.readHook = std::move(hook);
}

void RegisterFile::onWrite(uint32_t offset, WriteHook hook) {
  auto it = registers_.find(offset);
  if (it == registers_.end()) throw std::invalid_argument("no register at " + hexText(offset));
  it->second.writeHook = std::move(hook);
}

// Gives null for an offset inside a register as well as for one outside; only the first byte
// counts.
const RegisterDef* RegisterFile::def(uint32_t offset) const {
  auto it = registers_.find(offset);
  return it == registers_.end() ? nullptr : &it->second.def;
}

void RegisterFile::exposePorts(uint16_t first, uint16_t count) {
  // Summed in 32 bits, so a window of one port at 0xFFFF gives 0x10000 and is accepted instead of
  // wrapping to 0.
  if (count == 0 || uint32_t{first} + count > 0x10000) {
    throw std::invalid_argument("a port window needs ports within 0-0xFFFF");
  }
  // The bank owns the window and the board gets a plain pointer to it, so the bank must outlive
  // the board's use of these ports.
  portWindows_.push_back(std::make_unique<PortWindow>(*this, first));
  board_.attachPorts(first, count, portWindows_.back().get());
}

void RegisterFile::exposeMemory(const std::string& regionName, PhysAddr base, uint64_t size) {
  if (size == 0 || size > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(regionName + ": a memory window needs a size within the bank");
  }
  auto window = std::make_unique<MemoryWindow>(*this, base, size);
  // The order matters: the region must exist before its memory can be found, and the view must be
  // attached before the window joins the list, since show writes through the view of every window
  // in it.
  board_.memory().addRam(regionName, base, size, window.get());
  window->attach(board_.memory().pointer(base, size));
  memoryWindows_.push_back(std::move(window));
  // Fills the new memory with the bank's present contents. Storage is shown only outside
  // registers, so it does not cover their values. The gaps get the fill value when software maps
  // them.
  for (auto& [offset, reg] : registers_) show(reg, reg.value);
  for (const auto& [start, bytes] : storage_) {
    outsideRegisters(start, uint64_t{start} + bytes.size(),
                     [&, start = start, &bytes = bytes](uint32_t at, uint32_t length) {
                       showStorage(at, bytes.data() + (at - start), length);
                     });
  }
}

// ---- software's side ----

void RegisterFile::note(uint32_t offset, unsigned width, bool write, uint32_t value,
                        const AccessPath& path, bool acknowledged) {
  const Register* reg = registerAt(offset);
  // The register's name is logged only when the access starts at its first byte.
  log(reg != nullptr && reg->def.offset == offset ? reg : nullptr, offset, width, write, value,
      path, acknowledged);
}

void RegisterFile::log(const Register* reg, uint32_t offset, unsigned width, bool write,
                       uint32_t value, const AccessPath& path, bool acknowledged) {
  // Leaves before the record is built when nothing streams the log, as this runs for each piece of
  // every access.
  if (!board_.log().streaming()) return;
  RegisterAccess access;
  access.device = &owner_.name();
  access.bank = &bank_;
  access.name = reg != nullptr ? reg->def.name : nullptr;
  access.offset = offset;
  access.width = static_cast<uint8_t>(width);
  access.write = write;
  access.value = value;
  access.via = path.via;
  access.segment = path.segment;
  access.busAddress = path.busAddress;
  access.acknowledged = acknowledged;
  board_.log().noteAccess(access, board_.nowMs());
}

// The hook's answer is what software sees and what is logged, but it is not stored: the register
// keeps its value unless the hook changes it by other means. Any read of part of a register comes
// here for the whole of it, so the hook runs once at full width.
uint32_t RegisterFile::readRegister(Register& reg, const AccessPath& path) {
  const uint32_t seen =
      (reg.readHook ? reg.readHook(reg.value) : reg.value) & widthMask(reg.def.width);
  log(&reg, reg.def.offset, reg.def.width, false, seen, path);
  return seen;
}

// Data and lanes are already shifted to their place in the register. Take a 1-byte register
// holding 0xA5 with read-only bits 0xF0 and write-one-to-clear bit 0x01, written with 0x0B: the
// plain bits 0x0E turn it into 0xAB, then the one written to bit 0 clears it, leaving 0xAA.
void RegisterFile::writeRegister(Register& reg, uint32_t data, uint32_t lanes,
                                 const AccessPath& path) {
  const RegisterDef& def = reg.def;
  const uint32_t mask = widthMask(def.width);
  lanes &= mask;
  const uint32_t before = reg.value;
  // Bytes software did not write keep their old value, so the log and the hook get a full-width
  // value.
  const uint32_t merged = (before & ~lanes) | (data & lanes);
  // Limiting this to the written lanes also protects write-one-to-clear bits: merged carries old
  // ones in the other bytes, and without the limit a write to one byte would clear flags in its
  // neighbours.
  const uint32_t writable =
      lanes & ~def.readOnly & (protected_ ? ~def.writeProtected : 0xFFFFFFFFu);
  const uint32_t plain = writable & ~def.writeOneToClear;
  uint32_t after = (before & ~plain) | (merged & plain);
  after &= ~(merged & writable & def.writeOneToClear);
  // Logged before the hook runs, so whatever the hook sets off appears after the write that caused
  // it.
  log(&reg, def.offset, def.width, true, merged, path);
  // The hook has the last word: its result replaces the masked value, read-only bits included.
  if (reg.writeHook) after = reg.writeHook(RegisterWrite{before, merged, after & mask});
  after &= mask;
  // Compared with the value now in the register and not with before, because the hook may have set
  // this register itself. The hook's result then overwrites what it set.
  if (after != reg.value) board_.noteStateChange();
  reg.value = after;
  show(reg, after);
}

// The lowest address goes to the lowest byte. With 2-byte registers holding 0x1234 at 0x10 and
// 0x5678 at 0x12, a 4-byte read at 0x10 gives 0x56781234, made of two register reads and two log
// records.
uint32_t RegisterFile::read(uint32_t offset, unsigned width, const AccessPath& path) {
  uint32_t result = 0;
  const uint64_t end = uint64_t{offset} + width;
  uint64_t at = offset;
  while (at < end) {
    const auto pos = static_cast<uint32_t>(at);
    if (Register* reg = registerAt(pos)) {
      // A write made through a plain pointer comes first.
      if (pending(*reg)) takePendingWrites();
      const uint32_t seen = readRegister(*reg, path);
      const uint64_t stop = std::min<uint64_t>(end, uint64_t{reg->def.offset} + reg->def.width);
      for (; at < stop; ++at) {
        // Moves a byte from its place in the register to its place in the access; the two differ
        // when the access starts inside the register or before it.
        result |= ((seen >> (8 * (at - reg->def.offset))) & 0xFF) << (8 * (at - offset));
      }
      continue;
    }
    const uint64_t stop = pieceEnd(pos, end);
    const auto* storage = storageAt(pos);
    // The piece counts its bytes from its own start, for the log, while result counts them from
    // the start of the access.
    uint32_t piece = 0;
    for (uint64_t b = at; b < stop; ++b) {
      const uint8_t byte = storage != nullptr ? storage->second[b - storage->first] : fill_;
      piece |= uint32_t{byte} << (8 * (b - at));
      result |= uint32_t{byte} << (8 * (b - offset));
    }
    log(nullptr, pos, static_cast<unsigned>(stop - at), false, piece, path);
    at = stop;
  }
  return result;
}

void RegisterFile::write(uint32_t offset, unsigned width, uint32_t value, const AccessPath& path) {
  const uint64_t end = uint64_t{offset} + width;
  uint64_t at = offset;
  while (at < end) {
    const auto pos = static_cast<uint32_t>(at);
    if (Register* reg = registerAt(pos)) {
      const uint64_t stop = std::min<uint64_t>(end, uint64_t{reg->def.offset} + reg->def.width);
      uint32_t data = 0;
      for (uint64_t b = at; b < stop; ++b) {
        // The reverse of the move in read: bytes go from their place in the access to their place
        // in the register.
        data |= ((value >> (8 * (b - offset))) & 0xFF) << (8 * (b - reg->def.offset));
      }
      // Earlier plain-pointer writes take effect first, so this write merges into their outcome
      // and the hooks see both in order.
      if (pending(*reg)) takePendingWrites();
      writeRegister(*reg, data, laneMask(reg->def.offset, at, stop), path);
      at = stop;
      continue;
    }
    const uint64_t stop = pieceEnd(pos, end);
    uint32_t piece = 0;
    for (uint64_t b = at; b < stop; ++b) {
      const auto byte = static_cast<uint8_t>(value >> (8 * (b - offset)));
      piece |= uint32_t{byte} << (8 * (b - at));
      // Writes to nothing are dropped.
      if (storageAt(static_cast<uint32_t>(b)) != nullptr)
        changeStorage(static_cast<uint32_t>(b), byte);
    }
    // Logged even when nothing held the bytes, so dropped writes still show in the log.
    log(nullptr, pos, static_cast<unsigned>(stop - at), true, piece, path);
    at = stop;
  }
}

// Meant for offsets no register holds, which each caller makes sure of: showing a storage byte
// over a register would look like a pending write to it.
void RegisterFile::changeStorage(uint32_t offset, uint8_t byte) {
  auto* storage = storageAt(offset);
  if (storage == nullptr) return;
  uint8_t& held = storage->second[offset - storage->first];
  // Storing the same byte again is not a change of state.
  if (held != byte) board_.noteStateChange();
  held = byte;
  showStorage(offset, byte);
}

// ---- memory windows ----

void RegisterFile::show(Register& reg, uint32_t value) {
  // Kept together with the window bytes written below, since pending compares the two. A window
  // that holds only part of the register is skipped here and in the comparison alike.
  reg.shown = value;
  for (const auto& window : memoryWindows_) {
    if (!window->covers(reg.def.offset, reg.def.width)) continue;
    for (unsigned i = 0; i < reg.def.width; ++i) {
      window->view()[reg.def.offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
  }
}

void RegisterFile::showStorage(uint32_t offset, uint8_t byte) {
  showStorage(offset, &byte, 1);
}

void RegisterFile::showStorage(uint32_t offset, const uint8_t* bytes, uint32_t length) {
  for (const auto& window : memoryWindows_) {
    if (offset >= window->size()) continue;
    const auto shown = static_cast<uint32_t>(std::min<uint64_t>(length, window->size() - offset));
    // Null stands for zeros, so new storage can be shown without a buffer of its own.
    if (bytes == nullptr) {
      std::fill_n(window->view() + offset, shown, uint8_t{0});
    } else {
      std::copy_n(bytes, shown, window->view() + offset);
    }
  }
}

// Compares the windows with the value last shown, not with the register's value. Only a byte that
// differs counts as a write.
bool RegisterFile::pending(const Register& reg) const {
  for (const auto& window : memoryWindows_) {
    if (!window->covers(reg.def.offset, reg.def.width)) continue;
    for (unsigned i = 0; i < reg.def.width; ++i) {
      if (window->view()[reg.def.offset + i] != static_cast<uint8_t>(reg.shown >> (8 * i))) {
        return true;
      }
    }
  }
  return false;
}

// Goes through the whole bank and not just the register that was asked for, taking the writes in
// order of offset. Each one then runs its masks, hook and log as if it had come through an
// accessor.
void RegisterFile::takePendingWrites() {
  for (auto& [offset, reg] : registers_) {
    for (const auto& window : memoryWindows_) {
      if (!window->covers(reg.def.offset, reg.def.width)) continue;
      uint32_t seen = 0;
      for (unsigned i = 0; i < reg.def.width; ++i) {
        seen |= uint32_t{window->view()[reg.def.offset + i]} << (8 * i);
      }
      if (seen == reg.shown) continue;
      // Shown again first: a hook that looks at the windows must not find it pending twice.
      show(reg, reg.shown);
      writeRegister(reg, seen, widthMask(reg.def.width), AccessPath{Via::Mapping});
      // Both show and writeRegister have rewritten this register in every window covering it, so
      // no other window has a difference left.
      break;
    }
  }
}

void RegisterFile::mapped(MemoryWindow& window, uint32_t first, uint32_t end) {
  // No register is read here: software reads each one when it loads it. What no register or
  // storage holds reads the fill value.
  uint64_t at = first;
  while (at < end) {
    const auto pos = static_cast<uint32_t>(at);
    if (const Register* reg = registerAt(pos)) {
      at = uint64_t{reg->def.offset} + reg->def.width;
      continue;
    }
    const uint64_t stop = pieceEnd(pos, end);
    if (storageAt(pos) == nullptr) {
      // The region's memory starts as zeros, so the gaps need the fill value before software loads
      // from them through a plain pointer.
      std::fill(window.view() + at, window.view() + stop, fill_);
    }
    at = stop;
  }
}

void RegisterFile::released(MemoryWindow& window, uint32_t first, uint32_t end) {
  // A register is at most 4 bytes wide, so one starting up to 3 bytes before first can still reach
  // into the range. The check against 3 keeps the subtraction from wrapping near offset 0.
  for (auto it = registers_.lower_bound(first > 3 ? first - 3 : 0);
       it != registers_.end() && it->first < end; ++it) {
    Register& reg = it->second;
    if (!window.covers(reg.def.offset, reg.def.width)) continue;
    const uint64_t start = std::max<uint64_t>(first, reg.def.offset);
    const uint64_t stop = std::min<uint64_t>(end, uint64_t{reg.def.offset} + reg.def.width);
    // Drops a register that ends before the range: one byte at 0x10 with first at 0x13 gives start
    // 0x13 and stop 0x11.
    if (start >= stop) continue;
    uint32_t seen = 0;
    for (unsigned i = 0; i < reg.def.width; ++i) {
      seen |= uint32_t{window.view()[reg.def.offset + i]} << (8 * i);
    }
    // Only the bytes inside the released range count; the rest of the register may belong to
    // another mapping that is still open.
    const uint32_t lanes = laneMask(reg.def.offset, start, stop);
    if ((seen & lanes) == (reg.shown & lanes)) continue;
    show(reg, reg.shown);
    writeRegister(reg, seen, lanes, AccessPath{Via::Mapping});
  }
  // Storage comes after the registers. It has no pending check, so what software wrote to it
  // through a plain pointer reaches the bank only here.
  uint64_t at = first;
  while (at < end) {
    const auto pos = static_cast<uint32_t>(at);
    if (const Register* reg = registerAt(pos)) {
      at = uint64_t{reg->def.offset} + reg->def.width;
      continue;
    }
    const uint64_t stop = pieceEnd(pos, end);
    if (auto* storage = storageAt(pos)) {
      uint8_t* held = storage->second.data() + (pos - storage->first);
      const uint8_t* seen = window.view() + at;
      // Compared first, so releasing a mapping that changed nothing is not noted as a change of
      // state.
      if (!std::equal(seen, seen + (stop - at), held)) {
        std::copy(seen, seen + (stop - at), held);
        board_.noteStateChange();
      }
    } else {
      // Whatever software left in a gap is wiped, so it reads as the fill value again.
      std::fill(window.view() + at, window.view() + stop, fill_);
    }
    at = stop;
  }
}

// ---- the device's side ----

uint32_t RegisterFile::value(uint32_t offset, unsigned width) const {
  // At a register's first byte the whole stored value comes back, whatever the width. No hook
  // runs, nothing is logged and pending writes stay untaken.
  if (const Register* reg = registerAt(offset); reg != nullptr && reg->def.offset == offset) {
    return reg->value;
  }
  uint32_t result = 0;
  // Anywhere else the value is put together byte by byte, at most four, from registers, storage or
  // fill.
  for (unsigned i = 0; i < width && i < 4; ++i) {
    const uint32_t at = offset + i;
    uint8_t byte = fill_;
    if (const Register* reg = registerAt(at)) {
      byte = static_cast<uint8_t>(reg->value >> (8 * (at - reg->def.offset)));
    } else if (const auto* storage = storageAt(at)) {
      byte = storage->second[at - storage->first];
    }
    result |= uint32_t{byte} << (8 * i);
  }
  return result;
}

void RegisterFile::set(uint32_t offset, uint32_t value, unsigned width) {
  // At a register's first byte the width argument is ignored and the whole register is replaced.
  // The software masks do not apply, so a device can change read-only bits.
  if (Register* reg = registerAt(offset); reg != nullptr && reg->def.offset == offset) {
    // A write software made first is taken before the device changes the register.
    if (pending(*reg)) takePendingWrites();
    const uint32_t next = value & widthMask(reg->def.width);
    if (next != reg->value) board_.noteStateChange();
    reg->value = next;
    show(*reg, next);
    return;
  }
  for (unsigned i = 0; i < width && i < 4; ++i) {
    const uint32_t at = offset + i;
    const auto byte = static_cast<uint8_t>(value >> (8 * i));
    if (Register* reg = registerAt(at)) {
      // Changes one byte inside a register and sets it whole: 0xAB at 0x11, with the register at
      // 0x10 holding 0x11223344, gives 0x1122AB44.
      const unsigned shift = 8 * (at - reg->def.offset);
      set(reg->def.offset, (reg->value & ~(0xFFu << shift)) | (uint32_t{byte} << shift));
    } else if (storageAt(at) != nullptr) {
      changeStorage(at, byte);
    } else {
      // Software's writes to nothing are dropped, but a device setting an offset it does not have
      // gets an exception. Bytes before that offset have already been set.
      throw std::out_of_range(owner_.name() + ": no register or storage at " + hexText(at));
    }
  }
}

void RegisterFile::reset() {
  // Goes through set, so writes still pending are taken, hooks included, before the reset values
  // replace them.
  for (auto& [offset, reg] : registers_) set(offset, reg.def.reset);
  for (auto& [start, bytes] : storage_) {
    for (uint32_t i = 0; i < bytes.size(); ++i) {
      // Storage bytes beneath a register keep their contents.
      if (registerAt(start + i) == nullptr) changeStorage(start + i, 0);
    }
  }
}

// ---- state ----

nlohmann::json RegisterFile::state() const {
  nlohmann::json registers = nlohmann::json::object();
  // Saves the stored values and not what a read hook would answer, so saving has no side effects
  // on the device.
  for (const auto& [offset, reg] : registers_) registers[hexText(offset)] = hexText(reg.value);
  nlohmann::json storage = nlohmann::json::object();
  for (const auto& [start, bytes] : storage_) storage[hexText(start)] = hexBytes(bytes);
  return nlohmann::json{{"registers", registers}, {"storage", storage}};
}

void RegisterFile::restore(const nlohmann::json& state) {
  const std::string where = "bank \"" + bank() + "\"";
  if (!state.is_object()) throw StateError(where + " is not an object");
  // The first pass only checks, and a part that is absent is accepted and leaves the bank's own
  // contents alone. The second pass can therefore use the parsed values without testing them
  // again.
  for (const char* part : {"registers", "storage"}) {
    auto it = state.find(part);
    if (it == state.end()) continue;
    if (!it->is_object()) throw StateError(where + ": \"" + part + "\" is not an object");
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
      const auto offset = parseHex(entry.key());
      const bool registers = std::string_view(part) == "registers";
      const bool fits =
          entry->is_string() && (registers ? parseHex(entry->get<std::string>()).has_value()
                                           : parseHexBytes(entry->get<std::string>()).has_value());
      // Checked whole before anything is taken: a refused file changes nothing.
      if (!offset || *offset > std::numeric_limits<uint32_t>::max() || !fits) {
        throw StateError(where + ": " + part + " \"" + entry.key() + "\" is not an offset " +
                         "with a hex value");
      }
    }
  }
  if (auto registers = state.find("registers"); registers != state.end()) {
    for (auto it = registers->begin(); it != registers->end(); ++it) {
      const auto offset = parseHex(it.key());
      const auto value = parseHex(it->get<std::string>());
      // A register this bank does not have belongs to another board.
      auto reg = registers_.find(static_cast<uint32_t>(*offset));
      if (reg == registers_.end()) continue;
      // Stored directly, without hooks or access masks, because read-only bits must come back too
      // and nothing should react as if software had written.
      reg->second.value = static_cast<uint32_t>(*value) & widthMask(reg->second.def.width);
      show(reg->second, reg->second.value);
    }
  }
  if (auto storage = state.find("storage"); storage != state.end()) {
    for (auto it = storage->begin(); it != storage->end(); ++it) {
      const auto offset = parseHex(it.key());
      const auto bytes = parseHexBytes(it->get<std::string>());
      auto held = storage_.find(static_cast<uint32_t>(*offset));
      // A range of another size belongs to another board.
      if (held == storage_.end() || bytes->size() != held->second.size()) continue;
      held->second = *bytes;
      for (uint32_t i = 0; i < bytes->size(); ++i) {
        // Bytes beneath a register are restored but not shown, so the windows go on holding the
        // register's value there.
        if (registerAt(held->first + i) == nullptr) showStorage(held->first + i, (*bytes)[i]);
      }
    }
  }
}

// ---- devices ----

RegisterFile& RegisterDevice::addBank(std::string bank, std::span<const RegisterDef> registers,
                                      uint8_t fill) {
  // Names must differ because bank finds a bank by name and the state file uses the name as its
  // key.
  for (const auto& existing : banks_) {
    if (existing->bank() == bank) throw std::invalid_argument("bank \"" + bank + "\" exists");
  }
  // Each bank has its own heap object, so references handed out earlier stay good when the list
  // grows.
  banks_.push_back(std::make_unique<RegisterFile>(board_, *this, std::move(bank), registers, fill));
  return *banks_.back();
}

// The bank added first serves as the device's default one.
RegisterFile& RegisterDevice::registers() {
  if (banks_.empty()) throw std::out_of_range(name() + " has no registers");
  return *banks_.front();
}

const RegisterFile& RegisterDevice::registers() const {
  if (banks_.empty()) throw std::out_of_range(name() + " has no registers");
  return *banks_.front();
}

RegisterFile& RegisterDevice::bank(const std::string& bankName) {
  for (const auto& bank : banks_) {
    if (bank->bank() == bankName) return *bank;
  }
  throw std::out_of_range(name() + " has no bank " + bankName);
}

namespace {

// A bank without a name is kept under main. Saving and loading both go through this, so the keys
// match.
std::string stateKey(const std::string& bank) {
  return bank.empty() ? "main" : bank;
}

std::filesystem::path stateFile(const std::string& dir, const std::string& name) {
  return std::filesystem::path(dir) / "devices" / (name + ".json");
}

}  // namespace

void RegisterDevice::saveState(const std::string& dir) const {
  nlohmann::json banks = nlohmann::json::object();
  for (const auto& bank : banks_) {
    if (keptInStateFile(*bank)) banks[stateKey(bank->bank())] = bank->state();
  }
  nlohmann::json doc{{"banks", banks}};
  // The device's own part is written only when it has one; loadState accepts a file without it.
  if (const nlohmann::json own = deviceState(); !own.is_null()) doc["device"] = own;
  const std::filesystem::path path = stateFile(dir, name());
  std::error_code error;
  // The form with an error code does not throw, so a failure can be reported as a StateError
  // naming the directory. A directory that already exists is no error.
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) throw StateError(path.parent_path().string() + ": cannot make: " + error.message());
  writeTextAtomically(path.string(), doc.dump(1) + "\n");
}

void RegisterDevice::loadState(const std::string& dir) {
  const std::string path = stateFile(dir, name()).string();
  const auto text = readWholeText(path);
  // Without a saved file the device keeps its present state, and stateLoaded is not called.
  if (!text) return;
  const nlohmann::json doc = parseStateJson(path, *text);
  if (!doc.is_object()) refuseStateFile(path, "not an object");
  try {
    if (auto banks = doc.find("banks"); banks != doc.end()) {
      if (!banks->is_object()) throw StateError("\"banks\" is not an object");
      // Walks the device's banks and not the file's, so an unknown bank in the file is ignored and
      // a bank the file lacks keeps its values.
      for (const auto& bank : banks_) {
        if (!keptInStateFile(*bank)) continue;
        if (auto it = banks->find(stateKey(bank->bank())); it != banks->end()) bank->restore(*it);
      }
    }
    // Comes after the banks, so the device can rely on its restored registers here.
    if (auto own = doc.find("device"); own != doc.end()) restoreDeviceState(*own);
  } catch (const StateError& error) {
    // The bank's message says what is wrong but not where, so the file's path is added here.
    refuseStateFile(path, error.what());
  }
  stateLoaded();
}

}  // namespace sim
