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
  ram_ = &addBank("ram", {});
  ram_->addStorage(0, kSize);
  for (uint32_t data : {1u, 3u}) {
    const auto offset = [this, data] {
      const auto index = static_cast<uint8_t>(ports_->value(data - 1));
      return data == 1 ? index & 0x7Fu : uint32_t{index};
    };
    ports_->onRead(data,
                   [this, offset](uint32_t) { return ram_->read(offset(), 1, {Via::Indirect}); });
    ports_->onWrite(data, [this, offset](const RegisterWrite& write) {
      ram_->write(offset(), 1, write.data & 0xFF, {Via::Indirect});
      // A write is a change to save even when it leaves the byte as it was: a host that keeps a
      // state folder writes cmos.bin after a run that wrote CMOS.
      board_.noteStateChange();
      return write.after;
    });
  }
  ports_->exposePorts(0x70, 4);
}

std::array<uint8_t, Cmos::kSize> Cmos::ram() const {
  std::array<uint8_t, kSize> bytes{};
  for (uint32_t i = 0; i < kSize; ++i) bytes[i] = static_cast<uint8_t>(ram_->value(i));
  return bytes;
}

void Cmos::setRam(const std::array<uint8_t, kSize>& bytes) {
  for (uint32_t i = 0; i < kSize; ++i) ram_->set(i, bytes[i]);
}

void Cmos::saveState(const std::string& dir) const {
  RegisterDevice::saveState(dir);
  writeFileAtomically(dir + "/cmos.bin", ram());
}

void Cmos::loadState(const std::string& dir) {
  // Both files are checked before either is taken: a refused one changes nothing.
  const std::string path = dir + "/cmos.bin";
  const auto saved = readWholeFile(path);
  if (saved && saved->size() != kSize) {
    refuseStateFile(path,
                    std::to_string(saved->size()) + " bytes; CMOS holds " + std::to_string(kSize));
  }
  RegisterDevice::loadState(dir);
  if (!saved) return;
  std::array<uint8_t, kSize> bytes{};
  std::copy(saved->begin(), saved->end(), bytes.begin());
  setRam(bytes);
}

}  // namespace sim
