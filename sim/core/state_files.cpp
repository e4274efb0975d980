// What both systems' forms share.
#include <cerrno>
#include <cstdio>
#include <cstring>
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

std::string moreThan(size_t maxBytes) {
  return "holds more than " + std::to_string(maxBytes) + " bytes";
}

namespace {

std::string kindOf(std::filesystem::file_type type) {
  switch (type) {
    case std::filesystem::file_type::fifo:
      return "a FIFO";
    case std::filesystem::file_type::character:
      return "a character device";
    case std::filesystem::file_type::block:
      return "a block device";
    case std::filesystem::file_type::socket:
      return "a socket";
    default:
      return "not a plain file";
  }
}

}  // namespace

FileRead readFileAtMost(const std::string& path, size_t maxBytes, bool regularOnly) {
  FileRead out;
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    out.why = "no such file";
    return out;
  }
  if (error) {
    out.why = error.message();
    return out;
  }
  if (status.type() == std::filesystem::file_type::directory) {
    out.why = "is a directory";
    return out;
  }
  // Opening a FIFO would wait for a writer; a device may never end.
  if (regularOnly && status.type() != std::filesystem::file_type::regular) {
    out.why = "is " + kindOf(status.type()) + ", not a plain file";
    return out;
  }
  if (status.type() == std::filesystem::file_type::regular) {
    const auto size = std::filesystem::file_size(path, error);
    if (!error && size > maxBytes) {
      out.tooLarge = true;
      out.why = moreThan(maxBytes);
      return out;
    }
    // Room for what it holds now, as the state files' readers make (a capsule is 32 MiB).
    if (!error) out.bytes.reserve(static_cast<size_t>(size) + 1);
  }
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    out.why = errno != 0 ? std::strerror(errno) : "cannot be opened";
    return out;
  }
  // Of the vector's own type: inserting chars into it converts byte by byte, not in one copy.
  uint8_t chunk[65536];
  while (true) {
    // One byte past the bound tells a file at the bound from a larger one.
    const size_t room = maxBytes + 1 - out.bytes.size();
    const size_t got = std::fread(chunk, 1, room < sizeof chunk ? room : sizeof chunk, file);
    out.bytes.insert(out.bytes.end(), chunk, chunk + got);
    if (out.bytes.size() > maxBytes) {
      out.tooLarge = true;
      out.why = moreThan(maxBytes);
      break;
    }
    if (got == 0) {
      if (std::ferror(file)) out.why = errno != 0 ? std::strerror(errno) : "read error";
      break;
    }
  }
  std::fclose(file);
  out.ok = out.why.empty();
  if (!out.ok) out.bytes.clear();
  return out;
}

std::optional<std::string> readWholeText(const std::string& path) {
  const auto bytes = readWholeFile(path, kStateFileLimit);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

void writeTextAtomically(const std::string& path, const std::string& text) {
  writeFileAtomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace sim
