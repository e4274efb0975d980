#include "sim/devices/cmos.h"

#include "sim/core/state_files.h"

namespace sim {

namespace {

constexpr RegisterDef kPorts[] = {
    {"CMOS_INDEX", 0},
    {"CMOS_DATA", 1},
    {"CMOS_INDEX_HIGH", 2},
    {"CMOS_DATA_HIGH", 3},
};

}  // namespace

Cmos::Cmos(Board& board) : RegisterDevice(board) {
  ports_ = &addBank("ports", kPorts);
  // The RAM is held here, in the shape cmos.bin keeps; the bank only names its accesses.
  log_ = &addBank("ram", {});
  for (uint32_t data : {1u, 3u}) {
    ports_->onRead(data, [this, data](uint32_t) -> uint32_t {
      const uint8_t index = static_cast<uint8_t>(ports_->value(data - 1));
      const uint32_t offset = data == 1 ? index & 0x7Fu : index;
      log_->note(offset, 1, false, ram_[offset], AccessPath{Via::Indirect}, true);
      return ram_[offset];
    });
    ports_->onWrite(data, [this, data](const RegisterWrite& write) {
      const uint8_t index = static_cast<uint8_t>(ports_->value(data - 1));
      const uint32_t offset = data == 1 ? index & 0x7Fu : index;
      const auto byte = static_cast<uint8_t>(write.data);
      log_->note(offset, 1, true, byte, AccessPath{Via::Indirect}, true);
      ram_[offset] = byte;
      board_.noteStateChange();
      return write.after;
    });
  }
  ports_->exposePorts(0x70, 4);
}

void Cmos::saveState(const std::string& dir) const {
  writeFileAtomically(dir + "/cmos.bin", ram_);
}

void Cmos::loadState(const std::string& dir) {
  const std::string path = dir + "/cmos.bin";
  const auto saved = readWholeFile(path);
  if (!saved) return;
  if (saved->size() != ram_.size()) {
    refuseStateFile(
        path, std::to_string(saved->size()) + " bytes; CMOS holds " + std::to_string(ram_.size()));
  }
  std::copy(saved->begin(), saved->end(), ram_.begin());
}

}  // namespace sim
