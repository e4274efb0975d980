#include <sys/mman.h>
#include <unistd.h>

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

SharedSection::SharedSection(size_t size) {
  const int fd = memfd_create("sim-section", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot create a shared section");
  handle_ = fd;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    throw std::runtime_error("cannot size a shared section");
  }
}

SharedSection::~SharedSection() {
  close(static_cast<int>(handle_));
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
