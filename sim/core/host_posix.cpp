#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "sim/core/host.h"

namespace sim::host {

uint8_t* reserveZeroed(size_t size) {
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (data == MAP_FAILED) throw std::runtime_error("cannot reserve simulated memory");
  return static_cast<uint8_t*>(data);
}

void release(uint8_t* block, size_t size) {
  munmap(block, size);
}

namespace {

// The sections of boards that are gone, kept for the next board of the same size: a test that
// brings up hundreds of boards spent more time having the kernel hand out and take back the
// pages of each flash than in its own code. A kept section is zeroed before it is handed out.
struct KeptSection {
  int fd = -1;
  size_t size = 0;
};
std::mutex keptMutex;
std::array<KeptSection, 2> kept;

bool zeroSection(int fd, size_t size) {
  static constexpr std::array<uint8_t, 0x10000> kZeros{};
  off_t at = 0;
  const off_t end = static_cast<off_t>(size);
  while (at < end) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) return errno == ENXIO;  // only holes from here: they read as zeros
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (off_t to = data; to < hole;) {
      const size_t n = static_cast<size_t>(std::min<off_t>(hole - to, kZeros.size()));
      const ssize_t wrote = pwrite(fd, kZeros.data(), n, to);
      if (wrote <= 0) return false;
      to += wrote;
    }
    at = hole;
  }
  return true;
}

int takeKept(size_t size) {
  const std::lock_guard<std::mutex> lock(keptMutex);
  for (KeptSection& k : kept) {
    if (k.fd < 0 || k.size != size) continue;
    const int fd = k.fd;
    k.fd = -1;
    if (zeroSection(fd, size)) return fd;
    close(fd);
    return -1;
  }
  return -1;
}

}  // namespace

SharedSection::SharedSection(size_t size) {
  if (const int reused = takeKept(size); reused >= 0) {
    handle_ = reused;
    return;
  }
  const int fd = memfd_create("sim-section", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot create a shared section");
  handle_ = fd;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    throw std::runtime_error("cannot size a shared section");
  }
}

SharedSection::~SharedSection() {
  const int fd = static_cast<int>(handle_);
  struct stat status {};
  if (fstat(fd, &status) == 0) {
    const std::lock_guard<std::mutex> lock(keptMutex);
    for (KeptSection& k : kept) {
      if (k.fd >= 0) continue;
      k = {fd, static_cast<size_t>(status.st_size)};
      return;
    }
  }
  close(fd);
}

namespace {

uint8_t* mapAt(intptr_t fd, uint8_t* at, size_t offset, size_t size, int protection) {
  const int flags = MAP_SHARED | (at != nullptr ? MAP_FIXED : 0);
  void* p = mmap(at, size, protection, flags, static_cast<int>(fd), static_cast<off_t>(offset));
  if (p == MAP_FAILED) throw std::runtime_error("cannot map a shared section");
  return static_cast<uint8_t*>(p);
}

}  // namespace

uint8_t* SharedSection::map(size_t offset, size_t size, bool writable) {
  return mapAt(handle_, nullptr, offset, size, writable ? PROT_READ | PROT_WRITE : PROT_READ);
}

void SharedSection::remapReadOnly(uint8_t* view, size_t offset, size_t size) {
  mapAt(handle_, view, offset, size, PROT_READ);
}

void SharedSection::unmap(uint8_t* view, size_t size) {
  munmap(view, size);
}

bool systemThreadAffinity(uintptr_t*) {
  return false;
}

}  // namespace sim::host
