#include "sim/firmware/variable_store.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "sim/core/state_files.h"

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

const Variable* VariableStore::find(const Guid& guid, const std::u16string& name) const {
  auto it = variables_.find({guid, name});
  return it == variables_.end() ? nullptr : &it->second;
}

Variable* VariableStore::find(const Guid& guid, const std::u16string& name) {
  auto it = variables_.find({guid, name});
  return it == variables_.end() ? nullptr : &it->second;
}

void VariableStore::set(const Guid& guid, const std::u16string& name, Variable variable) {
  variables_[{guid, name}] = std::move(variable);
  board_.noteStateChange();
}

bool VariableStore::erase(const Guid& guid, const std::u16string& name) {
  if (variables_.erase({guid, name}) == 0) return false;
  board_.noteStateChange();
  return true;
}

void VariableStore::saveState(const std::string& dir) const {
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& [key, variable] : variables_) {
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
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) refuseStateFile(path, "not valid JSON");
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
    if (!loaded.emplace(Key{*guid, widen(name)}, std::move(variable)).second) {
      refuseStateFile(path, at + ": the variable \"" + name + "\" is listed twice");
    }
  }
  variables_ = std::move(loaded);
}

}  // namespace sim
