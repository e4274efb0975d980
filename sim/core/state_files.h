// The file-system side of --state DIR: one run at a time holds the folder, every file is replaced
// whole or not at all, and a file that is there is read whole. One implementation per host
// system; nothing here names a system type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// A state file or folder that cannot be used; the message names it.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Another run holds the folder.
class BoardInUseError : public StateError {
 public:
  using StateError::StateError;
};

// "PATH: damaged state file: WHY (remove it to start that part afresh)".
[[noreturn]] void refuseStateFile(const std::string& path, const std::string& why);

// Held for the whole run: creates DIR when missing and takes it at once or throws
// BoardInUseError; never waits. Given back when destroyed (or when the process ends).
class StateLock {
 public:
  explicit StateLock(const std::string& dir);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  // Makes DIR when missing; the lock file's path in it.
  static std::string lockFile(const std::string& dir);

  intptr_t handle_ = -1;
};

// A state file holds at most this much (the largest, the variables, far less): a larger one is
// refused before it fills memory.
inline constexpr size_t kStateFileLimit = 4u << 20;

// The whole file; nullopt when there is none. A file that is there but cannot be read, or holds
// more than maxBytes, throws.
std::optional<std::vector<uint8_t>> readWholeFile(const std::string& path,
                                                  size_t maxBytes = kStateFileLimit);

// A file a user names (board file, token, lines of a run, capsule), read in pieces and never
// past maxBytes. Fails with a reason in a user's words: "no such file", "is a directory", "holds
// more than 1048576 bytes", the system's text. regularOnly refuses anything that is not a plain
// file (a FIFO, a device) without waiting on it.
struct FileRead {
  bool ok = false;
  bool tooLarge = false;  // past maxBytes
  std::vector<uint8_t> bytes;
  std::string why;
};
FileRead readFileAtMost(const std::string& path, size_t maxBytes, bool regularOnly = false);
// "holds more than N bytes": the reason a file past its bound is refused.
std::string moreThan(size_t maxBytes);
std::optional<std::string> readWholeText(const std::string& path);

// Written to a temporary file beside it, synced, renamed over it, the folder synced: after a
// crash the file holds the old bytes or the new ones. Throws StateError.
void writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes);
void writeTextAtomically(const std::string& path, const std::string& text);

// Gone, durably; no file is no error.
void removeStateFile(const std::string& path);

}  // namespace sim
