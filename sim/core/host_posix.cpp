#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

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

// The sections of boards that are gone, kept with their views for the next board of the same
// size: a test that brings up hundreds of boards spent more time having the kernel hand out, map
// and take back the pages of each flash than in its own code. A kept section is zeroed before it
// is handed out again.
struct View {
  uint8_t* at = nullptr;
  size_t offset = 0;
  size_t size = 0;
  int protection = 0;
  bool inUse = false;
};
struct KeptSection {
  int fd = -1;
  size_t size = 0;
  std::vector<View> views;
};
std::mutex keptMutex;
std::array<KeptSection, 2> kept;
// The views of the sections in use, by descriptor.
std::map<int, std::vector<View>> liveViews;

// The pages that hold data are zeroed through a writable view where one is mapped (no page is
// mapped again), else written; holes already read as zeros.
bool zeroSection(int fd, size_t size, const std::vector<View>& views) {
  uint8_t* whole = nullptr;
  for (const View& v : views) {
    if (v.offset == 0 && v.size == size && (v.protection & PROT_WRITE) != 0) whole = v.at;
  }
  static constexpr std::array<uint8_t, 0x10000> kZeros{};
  off_t at = 0;
  const off_t end = static_cast<off_t>(size);
  while (at < end) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) return errno == ENXIO;  // only holes from here: they read as zeros
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    if (whole != nullptr) {
      std::memset(whole + data, 0, static_cast<size_t>(hole - data));
    } else {
      for (off_t to = data; to < hole;) {
        const size_t n = static_cast<size_t>(std::min<off_t>(hole - to, kZeros.size()));
        const ssize_t wrote = pwrite(fd, kZeros.data(), n, to);
        if (wrote <= 0) return false;
        to += wrote;
      }
    }
    at = hole;
  }
  return true;
}

void unmapAll(const std::vector<View>& views) {
  for (const View& v : views) munmap(v.at, v.size);
}

// Under keptMutex.
int takeKept(size_t size) {
  for (KeptSection& k : kept) {
    if (k.fd < 0 || k.size != size) continue;
    const int fd = k.fd;
    std::vector<View> views = std::move(k.views);
    k = KeptSection{};
    if (!zeroSection(fd, size, views)) {
      unmapAll(views);
      close(fd);
      return -1;
    }
    for (View& v : views) v.inUse = false;
    liveViews[fd] = std::move(views);
    return fd;
  }
  return -1;
}

uint8_t* mapAt(intptr_t fd, uint8_t* at, size_t offset, size_t size, int protection) {
  const int flags = MAP_SHARED | (at != nullptr ? MAP_FIXED : 0);
  void* p = mmap(at, size, protection, flags, static_cast<int>(fd), static_cast<off_t>(offset));
  if (p == MAP_FAILED) throw std::runtime_error("cannot map a shared section");
  return static_cast<uint8_t*>(p);
}

}  // namespace

SharedSection::SharedSection(size_t size) {
  {
    const std::lock_guard<std::mutex> lock(keptMutex);
    if (const int reused = takeKept(size); reused >= 0) {
      handle_ = reused;
      return;
    }
  }
  const int fd = memfd_create("sim-section", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot create a shared section");
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    throw std::runtime_error("cannot size a shared section");
  }
  const std::lock_guard<std::mutex> lock(keptMutex);
  liveViews[fd];
  handle_ = fd;
}

SharedSection::~SharedSection() {
  const int fd = static_cast<int>(handle_);
  const std::lock_guard<std::mutex> lock(keptMutex);
  std::vector<View> views;
  if (auto it = liveViews.find(fd); it != liveViews.end()) {
    views = std::move(it->second);
    liveViews.erase(it);
  }
  struct stat status {};
  if (fstat(fd, &status) == 0) {
    for (KeptSection& k : kept) {
      if (k.fd >= 0) continue;
      k.fd = fd;
      k.size = static_cast<size_t>(status.st_size);
      k.views = std::move(views);
      return;
    }
  }
  unmapAll(views);
  close(fd);
}

uint8_t* SharedSection::map(size_t offset, size_t size, bool writable) {
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  const std::lock_guard<std::mutex> lock(keptMutex);
  std::vector<View>& views = liveViews[static_cast<int>(handle_)];
  for (View& v : views) {
    if (!v.inUse && v.offset == offset && v.size == size && v.protection == protection) {
      v.inUse = true;
      return v.at;
    }
  }
  // A kept view of another part (a page window moved elsewhere) is moved back, so a section
  // keeps as many views as its board uses.
  for (View& v : views) {
    if (!v.inUse && v.size == size && v.protection == protection) {
      mapAt(handle_, v.at, offset, size, protection);
      v.offset = offset;
      v.inUse = true;
      return v.at;
    }
  }
  uint8_t* at = mapAt(handle_, nullptr, offset, size, protection);
  views.push_back({at, offset, size, protection, true});
  return at;
}

void SharedSection::remapReadOnly(uint8_t* view, size_t offset, size_t size) {
  mapAt(handle_, view, offset, size, PROT_READ);
  const std::lock_guard<std::mutex> lock(keptMutex);
  for (View& v : liveViews[static_cast<int>(handle_)]) {
    if (v.at == view) {
      v.offset = offset;
      v.size = size;
      v.protection = PROT_READ;
    }
  }
}

// The view stays mapped, for the next board that takes this section, until the section goes.
void SharedSection::unmap(uint8_t* view, size_t size) {
  const std::lock_guard<std::mutex> lock(keptMutex);
  for (View& v : liveViews[static_cast<int>(handle_)]) {
    if (v.at == view && v.size == size) {
      v.inUse = false;
      return;
    }
  }
  munmap(view, size);
}

bool systemThreadAffinity(uintptr_t*) {
  return false;
}

}  // namespace sim::host
