#include "sim/firmware/variable_store.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "sim/core/json_text.h"
#include "sim/core/state_files.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/nvram_store.h"

namespace sim {

std::optional<Guid> Guid::parse(const std::string& text) {
  // 8-4-4-4-12 hex digits
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    hex += text[i];
  }
  auto byteAt = [&](size_t i) {
    return static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  };
  Guid guid;
  // Data1 (4 bytes), Data2 and Data3 (2 bytes each) are stored little-endian.
  const size_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < 16; ++i) guid.bytes[i] = byteAt(order[i]);
  return guid;
}

std::string Guid::text() const {
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[3],
                bytes[2], bytes[1], bytes[0], bytes[5], bytes[4], bytes[7], bytes[6], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return out;
}

std::u16string VariableStore::widen(const std::string& ascii) {
  std::u16string out;
  for (char c : ascii) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

std::string VariableStore::narrow(const std::u16string& name) {
  std::string out;
  for (char16_t c : name) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

SpiFlash* VariableStore::flash() const {
  return board_.find<SpiFlash>();
}

void VariableStore::refresh() const {
  const SpiFlash* device = flash();
  if (device == nullptr) {
    if (stale_) view_ = memory_;
    stale_ = false;
    return;
  }
  // Unchanged since the last look: nothing to read. Only bytes written through a view handed
  // out could change unseen, and then the bytes themselves tell.
  if (!stale_ && seenChanges_ == device->changes() && !device->spansHandedOut()) return;
  const auto region = device->contents(nvram::kRegionOffset, nvram::kRegionSize);
  seenChanges_ = device->changes();
  if (!stale_ && seen_.size() == region.size() &&
      std::memcmp(seen_.data(), region.data(), region.size()) == 0) {
    return;
  }
  seen_.assign(region.begin(), region.end());
  view_ = memory_;
  for (nvram::Record& record : nvram::parse(region).live) {
    Guid guid;
    guid.bytes = record.guid;
    view_[{guid, record.name}] = Variable{std::move(record.data), record.attributes};
  }
  stale_ = false;
}

const Variable* VariableStore::find(const Guid& guid, const std::u16string& name) const {
  refresh();
  auto it = view_.find({guid, name});
  return it == view_.end() ? nullptr : &it->second;
}

const std::map<VariableStore::Key, Variable>& VariableStore::all() const {
  refresh();
  return view_;
}

// Appends the new record and marks the old one deleted, as the firmware does on NOR flash; a
// store that is full, damaged or missing is written anew with what it still holds. Every program
// is read back, as a firmware variable driver does: a worn block takes a program without a word,
// and a write that did not take must not be reported as done.
VariableStore::Written VariableStore::writeNonVolatile(const Key& key, const Variable* variable,
                                                       bool factory) {
  SpiFlash& device = *flash();
  const auto program = [&](uint32_t at, std::span<const uint8_t> bytes) {
    const auto length = static_cast<uint32_t>(bytes.size());
    if (factory) {
      device.factoryProgram(at, bytes);
    } else {
      device.program(at, bytes);
    }
    return std::memcmp(device.contents(at, length).data(), bytes.data(), bytes.size()) == 0;
  };
  const auto erase = [&]() {
    if (factory) {
      device.factoryErase(nvram::kRegionOffset, nvram::kRegionSize);
    } else {
      device.erase(nvram::kRegionOffset, nvram::kRegionSize);
    }
  };
  const auto region = device.contents(nvram::kRegionOffset, nvram::kRegionSize);
  nvram::Parsed parsed = nvram::parse(region);
  const nvram::Record* old = nullptr;
  for (const nvram::Record& record : parsed.live) {
    if (record.guid == key.first.bytes && record.name == key.second) old = &record;
  }
  if (variable == nullptr && old == nullptr) return Written::Absent;
  if (variable != nullptr && old != nullptr && old->data == variable->data &&
      old->attributes == variable->attributes) {
    return Written::Done;  // nothing to write
  }
  nvram::Record fresh;
  if (variable != nullptr) {
    fresh.guid = key.first.bytes;
    fresh.name = key.second;
    fresh.attributes = variable->attributes;
    fresh.data = variable->data;
  }
  const std::vector<uint8_t> bytes =
      variable != nullptr ? nvram::encode(fresh) : std::vector<uint8_t>{};
  const bool fits =
      parsed.formatted && parsed.clean && bytes.size() <= nvram::kRegionSize - parsed.end;
  if (!fits) {
    std::vector<nvram::Record> kept;
    for (nvram::Record& record : parsed.live) {
      if (&record != old) kept.push_back(std::move(record));
    }
    if (variable != nullptr) kept.push_back(std::move(fresh));
    const std::vector<uint8_t> rewritten = nvram::regionWith(kept);
    if (rewritten.empty()) return Written::Failed;
    erase();
    // What the erase took and the program could not put back is lost, as on the board; the
    // caller learns of it.
    return program(nvram::kRegionOffset, rewritten) ? Written::Done : Written::Failed;
  }
  if (variable != nullptr) {
    const uint32_t at = nvram::kRegionOffset + parsed.end;
    // A record that did not take is never marked valid, so it stays absent.
    if (!program(at, bytes)) return Written::Failed;
    const uint8_t valid = nvram::kStateValid;
    if (!program(at + 2, {&valid, 1})) return Written::Failed;
  }
  if (old != nullptr) {
    const uint8_t deleted = nvram::kStateDeleted;
    // With a new record behind it an old one left valid is harmless: the later record wins.
    if (!program(nvram::kRegionOffset + old->at + 2, {&deleted, 1}) && variable == nullptr) {
      return Written::Failed;
    }
  }
  return Written::Done;
}

bool VariableStore::set(const Guid& guid, const std::u16string& name, Variable variable) {
  if (!store(guid, name, std::move(variable), false)) return false;
  board_.noteStateChange();
  return true;
}

bool VariableStore::plant(const Guid& guid, const std::u16string& name, Variable variable) {
  return store(guid, name, std::move(variable), true);
}

bool VariableStore::store(const Guid& guid, const std::u16string& name, Variable variable,
                          bool factory) {
  const Key key{guid, name};
  // Whatever the outcome, the flash may have changed.
  stale_ = true;
  if (flash() != nullptr && (variable.attributes & kNonVolatile) != 0) {
    if (writeNonVolatile(key, &variable, factory) == Written::Failed) return false;
    memory_.erase(key);
  } else {
    // A non-volatile record left behind would hide the volatile value.
    if (flash() != nullptr && writeNonVolatile(key, nullptr, factory) == Written::Failed) {
      return false;
    }
    memory_[key] = std::move(variable);
  }
  return true;
}

bool VariableStore::erase(const Guid& guid, const std::u16string& name) {
  const Key key{guid, name};
  stale_ = true;
  // The flash first: a record that cannot be marked deleted keeps the variable, volatile or not.
  const Written inFlash =
      flash() != nullptr ? writeNonVolatile(key, nullptr, false) : Written::Absent;
  if (inFlash == Written::Failed) return false;
  const bool erased = memory_.erase(key) != 0 || inFlash == Written::Done;
  if (!erased) return false;
  board_.noteStateChange();
  return true;
}

// The file holds what lives in memory; a power cut loses it. What NVRAM holds is in flash.bin.
void VariableStore::saveState(const std::string& dir) const {
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& [key, variable] : memory_) {
    if (board_.poweredOff()) break;
    std::string hex;
    for (uint8_t b : variable.data) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", b);
      hex += two;
    }
    doc.push_back({{"guid", key.first.text()},
                   {"name", narrow(key.second)},
                   {"attributes", variable.attributes},
                   {"hex", hex}});
  }
  writeTextAtomically(dir + "/variables.json", doc.dump(1) + "\n");
}

void VariableStore::loadState(const std::string& dir) {
  const std::string path = dir + "/variables.json";
  const auto text = readWholeText(path);
  if (!text) return;
  const nlohmann::json doc = parseStateJson(path, *text);
  if (!doc.is_array()) refuseStateFile(path, "not a list of variables");
  std::map<Key, Variable> loaded;
  auto textOf = [&](const nlohmann::json& entry, size_t index, const char* key) -> std::string {
    auto it = entry.find(key);
    if (it == entry.end()) return std::string();
    if (!it->is_string()) {
      refuseStateFile(path, "entry " + std::to_string(index) + ": \"" + key + "\" is not text");
    }
    return it->get<std::string>();
  };
  for (size_t index = 0; index < doc.size(); ++index) {
    const nlohmann::json& entry = doc[index];
    const std::string at = "entry " + std::to_string(index);
    if (!entry.is_object()) refuseStateFile(path, at + " is not an object");
    const std::string guidText = textOf(entry, index, "guid");
    const std::string hex = textOf(entry, index, "hex");
    const std::string name = textOf(entry, index, "name");
    const auto guid = Guid::parse(guidText);
    if (!guid) refuseStateFile(path, at + ": \"guid\" is not a GUID");
    if (hex.size() % 2 != 0) refuseStateFile(path, at + ": \"hex\" has an odd number of digits");
    Variable variable;
    variable.attributes = 7;
    if (auto it = entry.find("attributes"); it != entry.end()) {
      if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
        refuseStateFile(path, at + ": \"attributes\" is not a 32-bit number");
      }
      variable.attributes = static_cast<uint32_t>(it->get<uint64_t>());
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
      const auto high = static_cast<unsigned char>(hex[i]);
      const auto low = static_cast<unsigned char>(hex[i + 1]);
      if (!std::isxdigit(high) || !std::isxdigit(low)) {
        refuseStateFile(path, at + ": \"hex\" is not hex digits");
      }
      variable.data.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    // On a board with a flash, a non-volatile variable can only come from NVRAM.
    if (flash() != nullptr && (variable.attributes & kNonVolatile) != 0) {
      refuseStateFile(
          path, at + ": the non-volatile variable \"" + name + "\" belongs in the flash's NVRAM");
    }
    if (!loaded.emplace(Key{*guid, widen(name)}, std::move(variable)).second) {
      refuseStateFile(path, at + ": the variable \"" + name + "\" is listed twice");
    }
  }
  memory_ = std::move(loaded);
  stale_ = true;
}

}  // namespace sim
