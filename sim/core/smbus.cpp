/*
 * Carries one-byte SMBus reads and writes from a segment to the device at an address, and answers
 * them from a paged register bank. The segment finds the target and forwards the call; where
 * nobody is attached, it logs the failed access itself. A register target turns the command into a
 * bank offset through its current page, then decides whether to refuse, drop or perform the
 * access. Accepted writes also feed the lock and unlock sequences, whose result must stay the same
 * in the target and in its bank.
 */
#include "sim/core/smbus.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "sim/core/state_files.h"

namespace sim {

namespace {

std::string hex2(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

}  // namespace

// ---- segment ----

void SmbusSegment::attach(uint8_t address, SmbusTarget& target) {
  // Lookups clear bit 0, so a device stored under an odd address could never be found.
  if ((address & 1) != 0) {
    throw std::invalid_argument(name() + ": " + hex2(address) +
                                " is not an 8-bit SMBus address (bit 0 set)");
  }
  if (targets_.count(address) != 0) {
    throw std::invalid_argument(name() + ": a device already answers at " + hex2(address));
  }
  targets_[address] = &target;
}

// Removes the entry only while it still points at this target, so a device cannot take another
// one's place off the segment.
void SmbusSegment::detach(uint8_t address, const SmbusTarget& target) {
  auto it = targets_.find(address);
  if (it != targets_.end() && it->second == &target) targets_.erase(it);
}

SmbusTarget* SmbusSegment::target(uint8_t address) const {
  // 0xA1 and 0xA0 both find the device attached at 0xA0.
  auto it = targets_.find(static_cast<uint8_t>(address & ~1u));
  return it == targets_.end() ? nullptr : it->second;
}

void SmbusSegment::logUnanswered(uint8_t address, uint8_t command, bool write, uint8_t data) {
  if (!board_.log().streaming()) return;
  RegisterAccess access;
  // With no device to name, the entry carries the segment's own name.
  access.device = &name();
  access.offset = command;
  access.write = write;
  access.value = write ? data : 0xFF;
  access.via = Via::Bus;
  access.segment = &name();
  access.busAddress = static_cast<uint8_t>(address & ~1u);
  access.acknowledged = false;
  board_.log().noteAccess(access, board_.nowMs());
}

std::optional<uint8_t> SmbusSegment::readByteData(uint8_t address, uint8_t command) {
  SmbusTarget* device = target(address);
  if (device == nullptr) {
    logUnanswered(address, command, false, 0);
    return std::nullopt;
  }
  return device->readByteData(command);
}

bool SmbusSegment::writeByteData(uint8_t address, uint8_t command, uint8_t data) {
  SmbusTarget* device = target(address);
  if (device == nullptr) {
    logUnanswered(address, command, true, data);
    return false;
  }
  return device->writeByteData(command, data);
}

// ---- register target ----

SmbusRegisterTarget::SmbusRegisterTarget(Board& board, SmbusSegment& segment, uint8_t address,
                                         const SmbusLayout& layout)
    : RegisterDevice(board),
      segment_(segment),
      address_(address),
      layout_(layout),
      defs_(layout.registers.begin(), layout.registers.end()) {
  if (layout_.pageCount == 0) throw std::invalid_argument("an SMBus device has at least one page");
  // The copied layout still points at the caller's array; from here on it refers to the copy this
  // object owns.
  layout_.registers = defs_;
  // Were the page register paged itself, selecting page 1 would send the next write of it to 0x100
  // | register, while page() kept reading the unpaged offset, and the page could not be changed
  // again.
  if (layout_.pageRegister && !isShared(*layout_.pageRegister)) {
    layout_.shared.push_back(*layout_.pageRegister);
  }
  RegisterFile& bank = addBank("", defs_, layout_.fill);
  if (layout_.storage) bank.addStorage(0, uint32_t{layout_.pageCount} * 0x100);
  locked_ = layout_.protection && layout_.protection->lockedAtReset;
  bank.setProtected(locked_);
  // Last: a device the segment knows is a device that was built.
  segment_.attach(address, *this);
}

nlohmann::json SmbusRegisterTarget::deviceState() const {
  if (!layout_.protection) return nullptr;
  return nlohmann::json{
      {"locked", locked_}, {"unlockProgress", unlockProgress_}, {"lockProgress", lockProgress_}};
}

void SmbusRegisterTarget::restoreDeviceState(const nlohmann::json& state) {
  if (!layout_.protection) return;
  if (!state.is_object()) throw StateError("\"device\" is not an object");
  // An absent count means 0. So does one at or past the sequence's length, because track() uses
  // the progress as an index into the steps.
  const auto progress = [&](const char* key, size_t steps) -> size_t {
    auto it = state.find(key);
    if (it == state.end()) return 0;
    if (!it->is_number_unsigned()) throw StateError(std::string("\"") + key + "\" is not a count");
    const auto value = it->get<uint64_t>();
    return value < steps ? static_cast<size_t>(value) : 0;
  };
  if (auto it = state.find("locked"); it != state.end()) {
    if (!it->is_boolean()) throw StateError("\"locked\" is not true or false");
    locked_ = it->get<bool>();
  }
  unlockProgress_ = progress("unlockProgress", layout_.protection->unlock.size());
  lockProgress_ = progress("lockProgress", layout_.protection->lock.size());
  registers().setProtected(locked_);
}

// The segment is held by reference and used here, so it has to outlive the device.
SmbusRegisterTarget::~SmbusRegisterTarget() {
  segment_.detach(address_, *this);
}

bool SmbusRegisterTarget::isShared(uint8_t reg) const {
  return std::find(layout_.shared.begin(), layout_.shared.end(), reg) != layout_.shared.end();
}

uint8_t SmbusRegisterTarget::page() const {
  if (!layout_.pageRegister) return 0;
  return static_cast<uint8_t>(registers().value(*layout_.pageRegister));
}

// Register 0x10 on page 2 sits at 0x210; if shared, it sits at 0x10 whatever the page.
uint32_t SmbusRegisterTarget::offset(uint8_t pageNumber, uint8_t reg) const {
  return isShared(reg) ? reg : (uint32_t{pageNumber} << 8) | reg;
}

uint8_t SmbusRegisterTarget::value(uint8_t pageNumber, uint8_t reg) const {
  return static_cast<uint8_t>(registers().value(offset(pageNumber, reg)));
}

void SmbusRegisterTarget::set(uint8_t pageNumber, uint8_t reg, uint8_t value) {
  registers().set(offset(pageNumber, reg), value);
}

bool SmbusRegisterTarget::claimed(uint32_t at) const {
  // The page register may hold a number beyond pageCount: with two pages the limit is 0x200, so
  // page 3 is unclaimed.
  if (at >= uint32_t{layout_.pageCount} << 8) return false;
  const RegisterFile& bank = registers();
  return bank.def(at) != nullptr || bank.hasStorage(at);
}

bool SmbusRegisterTarget::guarded(uint32_t at) const {
  if (!layout_.protection) return false;
  if (const RegisterDef* def = registers().def(at)) return def->writeProtected != 0;
  if (!registers().hasStorage(at)) return false;
  const auto reg = static_cast<uint8_t>(at & 0xFF);
  if (layout_.pageRegister && reg == *layout_.pageRegister) return false;
  // Sequence registers stay writable on every page. With refuseWhileLocked, a guarded one would be
  // refused before track() saw it, and the unlock could not advance.
  for (const auto* steps : {&layout_.protection->unlock, &layout_.protection->lock}) {
    for (const SmbusProtection::Step& step : *steps) {
      if (step.reg == reg) return false;
    }
  }
  return true;
}

AccessPath SmbusRegisterTarget::path() const {
  return AccessPath{Via::Bus, &segment_.name(), address_};
}

void SmbusRegisterTarget::logRefused(uint8_t command, bool write, uint8_t data) {
  registers().note(offset(page(), command), 1, write, write ? data : 0xFF, path(), false);
}

// A sequence moves on with each write of its next step and starts over on any other write to
// the registers it uses.
void SmbusRegisterTarget::track(uint8_t reg, uint8_t data) {
  const SmbusProtection& protection = *layout_.protection;
  auto advance = [&](const std::vector<SmbusProtection::Step>& steps, size_t& progress) {
    const bool uses =
        std::any_of(steps.begin(), steps.end(),
                    [&](const SmbusProtection::Step& step) { return step.reg == reg; });
    // Writes to unrelated registers leave the progress alone. An empty sequence also ends here,
    // before its first step is indexed.
    if (!uses) return false;
    if (steps[progress].reg == reg && steps[progress].value == data) {
      if (++progress < steps.size()) return false;
      progress = 0;
      return true;
    }
    // A wrong write may itself be the first step. For steps 0x11, 0xDD on one register, writing
    // 0x11, 0x11, 0xDD still completes: the second 0x11 sets the progress to 1, not 0.
    progress = steps[0].reg == reg && steps[0].value == data ? 1 : 0;
    if (progress == steps.size()) {
      progress = 0;
      return true;
    }
    return false;
  };
  if (advance(protection.unlock, unlockProgress_)) locked_ = false;
  // Evaluated second, so a write that completes both sequences leaves the device locked.
  if (advance(protection.lock, lockProgress_)) locked_ = true;
  registers().setProtected(locked_);
}

bool SmbusRegisterTarget::nackNow() {
  // Counts even while nackEvery is 0, so a fault switched on later falls on multiples of the whole
  // count: with 3, the 3rd, 6th and 9th. Transactions met while answering is false are not
  // counted.
  ++asked_;
  return nackEvery != 0 && asked_ % nackEvery == 0;
}

std::optional<uint8_t> SmbusRegisterTarget::readByteData(uint8_t command) {
  const uint32_t at = offset(page(), command);
  if (!answering || nackNow() || (refuse_ && refuse_(false, command, 0)) ||
      (layout_.refuseUnclaimed && !claimed(at))) {
    logRefused(command, false, 0);
    return std::nullopt;
  }
  return static_cast<uint8_t>(registers().read(at, 1, path()));
}

bool SmbusRegisterTarget::writeByteData(uint8_t command, uint8_t data) {
  const uint32_t at = offset(page(), command);
  // Judged before track() runs, so the write that completes an unlock is still treated as locked.
  const bool held = locked_ && guarded(at);
  if (!answering || nackNow() || (refuse_ && refuse_(true, command, data)) ||
      (layout_.refuseUnclaimed && !claimed(at)) ||
      (held && layout_.protection->refuseWhileLocked)) {
    logRefused(command, true, data);
    return false;
  }
  // Storage has no bit rules to hold it back, so the drop happens here. A defined register goes
  // through write(), which keeps its protected bits and still changes the others.
  if (held && registers().def(at) == nullptr) {
    // A guarded storage register keeps its value; the device acknowledged all the same.
    registers().note(at, 1, true, data, path(), true);
  } else {
    registers().write(at, 1, data, path());
  }
  // Refused writes have already returned and neither advance nor restart a sequence. Steps match
  // on the command alone, whatever the page.
  if (layout_.protection) track(command, data);
  return true;
}

}  // namespace sim
