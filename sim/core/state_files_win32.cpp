/*
 * On Windows, locks a state folder and reads, replaces and removes its files through Win32
 * handles. A save writes and flushes a sibling file, closes it and moves it over the target, so a
 * failed write leaves the old contents in place. Error codes are captured before cleanup calls can
 * change them and end up in the StateError text.
 */
#if defined(_WIN32)

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "sim/core/state_files.h"

namespace sim {

namespace {

// The default argument is evaluated at each call, so reason() takes the thread's last error at
// that moment; callers that clean up first pass a saved code.
std::string reason(DWORD code = GetLastError()) {
  return "system error " + std::to_string(code);
}

bool writeAll(HANDLE file, const uint8_t* data, size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5 GiB.
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

StateLock::StateLock(const std::string& dir) {
  const std::string path = lockFile(dir);
  // Sharing everything lets a second run open the file too, so that it fails at the lock below and
  // gets the "in use" error rather than an open error.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw StateError(path + ": cannot open the state lock: " + reason());
  }
  OVERLAPPED whole{};
  // Locks one byte at offset 0, which works on an empty file because a locked range may lie past
  // the end. Without waiting, a held lock is reported at once.
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      throw BoardInUseError(dir +
                            ": the board is in use by another run (its --state folder is "
                            "locked)");
    }
    throw StateError(path + ": cannot lock the state folder: " + reason(code));
  }
  handle_ = reinterpret_cast<intptr_t>(file);
}

StateLock::~StateLock() {
  // Closing the handle gives up the lock; -1 is the value of INVALID_HANDLE_VALUE and stands for
  // no lock.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<std::vector<uint8_t>> readWholeFile(const std::string& path, size_t maxBytes) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A missing folder counts as a missing file: both give nullopt, not an error.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw StateError(path + ": cannot read the state file: " + reason(code));
  }
  std::vector<uint8_t> bytes;
  // Room for what the file holds now; the bound is still kept as it is read.
  if (LARGE_INTEGER size{}; GetFileSizeEx(file, &size) && size.QuadPart >= 0) {
    bytes.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(size.QuadPart),
                                                         uint64_t{maxBytes})) +
                  1);
  }
  uint8_t chunk[65536];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(file);
      throw StateError(path + ": cannot read the state file: " + reason(code));
    }
    // A successful read of zero bytes marks the end, whatever size was reported before.
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (bytes.size() > maxBytes) {
      CloseHandle(file);
      throw StateError(path + ": cannot read the state file: " + moreThan(maxBytes));
    }
  }
  CloseHandle(file);
  return bytes;
}

void writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes) {
  const std::string temporary = path + ".new";
  // Share mode 0 keeps others from opening the file while it is written, and CREATE_ALWAYS empties
  // one left by an interrupted save.
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw StateError(path + ": cannot save the state file: " + reason());
  }
  const bool written = writeAll(file, bytes.data(), bytes.size()) && FlushFileBuffers(file);
  const DWORD code = written ? 0 : GetLastError();
  // Closed before the delete or move below, since either would fail while this unshared handle is
  // open.
  CloseHandle(file);
  if (!written) {
    DeleteFileA(temporary.c_str());
    throw StateError(path + ": cannot save the state file: " + reason(code));
  }
  // Write-through makes the call return only once the move is on disk.
  if (!MoveFileExA(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD renameCode = GetLastError();
    DeleteFileA(temporary.c_str());
    throw StateError(path + ": cannot save the state file: " + reason(renameCode));
  }
}

void removeStateFile(const std::string& path) {
  if (!DeleteFileA(path.c_str())) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
    throw StateError(path + ": cannot remove the state file: " + reason(code));
  }
}

}  // namespace sim

#endif
