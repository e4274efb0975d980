/*
 * On platforms other than Windows, guards a state folder with a lock and reads, replaces and
 * removes the files in it. Saving goes through a sibling file that is flushed and then renamed
 * over the old one, after which the folder itself is flushed. Failures surface as StateError with
 * the path and the system's reason, while a lock held elsewhere raises BoardInUseError.
 */
#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "sim/core/state_files.h"

namespace sim {

namespace {

// Reads errno, so it has to run before another system call can overwrite it; code that must close
// a descriptor first keeps the text in a local.
std::string reason() {
  return std::strerror(errno);
}

// A bare name such as "flash.bin" has an empty parent and gives ".", which open() accepts;
// "state/flash.bin" gives "state".
std::string parentOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// A rename is durable only once the folder that holds it is on disk.
void syncFolder(const std::string& dir, const std::string& path) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw StateError(path + ": cannot sync its folder: " + reason());
  const int synced = ::fsync(fd);
  const std::string why = synced != 0 ? reason() : "";
  ::close(fd);
  // The rename or unlink has already taken effect here, so this error means its durability is in
  // doubt, not that the old file is back.
  if (synced != 0) throw StateError(path + ": cannot sync its folder: " + why);
}

// write() may take fewer bytes than asked, so the loop advances by what was taken until nothing is
// left. An empty input succeeds without a call.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

StateLock::StateLock(const std::string& dir) {
  const std::string path = lockFile(dir);
  // The lock belongs to the open file, not to the file's existence, so a lock file left by an
  // earlier run does not block this one. O_CLOEXEC keeps programs started later from inheriting
  // the descriptor and with it the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw StateError(path + ": cannot open the state lock: " + reason());
  // flock, not fcntl locks: those of one process do not exclude each other.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    const std::string why = reason();
    ::close(fd);
    if (held) {
      throw BoardInUseError(dir +
                            ": the board is in use by another run (its --state folder is "
                            "locked)");
    }
    throw StateError(path + ": cannot lock the state folder: " + why);
  }
  handle_ = fd;
}

StateLock::~StateLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// A missing file gives nullopt, an empty one an empty vector, so callers can tell the two apart.
std::optional<std::vector<uint8_t>> readWholeFile(const std::string& path, size_t maxBytes) {
  // Not waiting on a FIFO put in the folder: only a plain file is a state file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw StateError(path + ": cannot read the state file: " + reason());
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw StateError(path + ": cannot read the state file: not a plain file");
  }
  std::vector<uint8_t> bytes;
  // Room for what the file holds now (a 32 MiB flash was copied again at each doubling); the
  // bound is still kept as it is read.
  bytes.reserve(static_cast<size_t>(
                    std::min<uint64_t>(static_cast<uint64_t>(info.st_size), uint64_t{maxBytes})) +
                1);
  uint8_t chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = reason();
      ::close(fd);
      throw StateError(path + ": cannot read the state file: " + why);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
    // Checked after each chunk, so a file that grows during the read is still bounded: with
    // maxBytes 100, 100 bytes pass and 101 throw.
    if (bytes.size() > maxBytes) {
      ::close(fd);
      throw StateError(path + ": cannot read the state file: " + moreThan(maxBytes));
    }
  }
  ::close(fd);
  return bytes;
}

void writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes) {
  // The same folder keeps both names on one file system, which rename() needs.
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw StateError(path + ": cannot save the state file: " + reason());
  // Flushed before the rename; otherwise a crash could leave the final name pointing at contents
  // that never reached the disk.
  const bool written = writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  const std::string why = written ? "" : reason();
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(temporary.c_str());
    throw StateError(path + ": cannot save the state file: " + (written ? reason() : why));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string renameWhy = reason();
    ::unlink(temporary.c_str());
    throw StateError(path + ": cannot save the state file: " + renameWhy);
  }
  syncFolder(parentOf(path), path);
}

void removeStateFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    // An absent file is already the wanted result, and no folder entry changed that would need a
    // sync.
    if (errno == ENOENT) return;
    throw StateError(path + ": cannot remove the state file: " + reason());
  }
  syncFolder(parentOf(path), path);
}

}  // namespace sim

#endif
