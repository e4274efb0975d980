#include "sim/devices/fch_mmio.h"

namespace sim {

FchMmio::FchMmio(Board& board) : board_(board) {
  board.memory().addRam("FCH ACPI MMIO", kBase, kSize, this);
  watch(kReleaseSignal, [this](uint8_t before, uint8_t after) {
    const bool signalled = (after & kReleaseBit) != 0 && (before & kReleaseBit) == 0;
    if (signalled) ++releaseSignals_;
    const auto cleared = static_cast<uint8_t>(after & ~kReleaseBit);
    if (signalled) {
      setByte(kReleaseSignal, cleared);
      for (const auto& listener : releaseListeners_) listener();
    }
    return cleared;
  });
}

uint8_t FchMmio::byte(uint32_t offset) const {
  return board_.memory().readValue<uint8_t>(kBase + offset);
}

void FchMmio::setByte(uint32_t offset, uint8_t value) {
  board_.memory().writeValue<uint8_t>(kBase + offset, value);
}

void FchMmio::watch(uint32_t offset, Watcher watcher) {
  watchers_[offset] = std::move(watcher);
}

void FchMmio::onMap(PhysAddr address, uint64_t size) {
  std::map<uint32_t, uint8_t> watched;
  for (const auto& [offset, watcher] : watchers_) {
    const PhysAddr at = kBase + offset;
    if (at >= address && at < address + size) watched[offset] = byte(offset);
  }
  snapshots_.emplace(std::make_pair(address, size), std::move(watched));
}

void FchMmio::onUnmap(PhysAddr address, uint64_t size) {
  auto it = snapshots_.find({address, size});
  if (it == snapshots_.end()) return;
  for (const auto& [offset, before] : it->second) {
    const uint8_t after = byte(offset);
    if (after != before) setByte(offset, watchers_.at(offset)(before, after));
  }
  snapshots_.erase(it);
}

}  // namespace sim
