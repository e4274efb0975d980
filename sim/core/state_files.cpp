// What both systems' forms share.
#include <filesystem>
#include <string>
#include <system_error>

#include "sim/core/state_files.h"

namespace sim {

void refuseStateFile(const std::string& path, const std::string& why) {
  throw StateError(path + ": damaged state file: " + why +
                   " (not replaced; remove it to start that part afresh)");
}

std::string StateLock::lockFile(const std::string& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throw StateError(dir + ": cannot make the state folder: " + error.message());
  return (std::filesystem::path(dir) / ".lock").string();
}

std::optional<std::string> readWholeText(const std::string& path) {
  const auto bytes = readWholeFile(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

void writeTextAtomically(const std::string& path, const std::string& text) {
  writeFileAtomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace sim
